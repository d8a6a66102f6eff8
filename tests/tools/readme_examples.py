#!/usr/bin/python3
"""Runs every shell example of the README, in order, in one shell, against
a simulator of its own, as a user would paste them.

    readme_examples.py README BUILD_DIR SOURCE_DIR

The examples are the ```sh blocks. An HTML comment on the line before a
block says how to treat it:

    <!-- readme-test: skip (why) -->            not run
    <!-- readme-test: keys 83 82 33 -->         run in the background; the
        keys are pressed on the simulator once its screen is up, then the
        block must end by itself
    <!-- readme-test: keys 17; prints C00012 --> and these lines, in this
        order, must be in what it printed

The shell starts in a scratch directory laid out like a checkout after
scripts/run-sim.sh: build/plain is the build under test, python/ a copy of
the client. PANDEL_SOCKET names the simulator's socket, so examples that
talk to "the" simulator reach this one.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

MARK = re.compile(r"<!--\s*readme-test:\s*(.*?)\s*-->")


def examples(readme):
    lines = open(readme, encoding="utf-8").read().split("\n")
    out = []
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```sh":
            start = i + 1
            end = start
            while end < len(lines) and lines[end].strip() != "```":
                end += 1
            mark = MARK.search(lines[i - 1]) if i > 0 else None
            out.append((start, "\n".join(lines[start:end]) + "\n", mark.group(1) if mark else ""))
            i = end
        i += 1
    return out


def parse_mark(mark):
    keys, prints, skip = [], [], mark.startswith("skip")
    for part in mark.split(";"):
        words = part.split()
        if words and words[0] == "keys":
            keys = [int(w) for w in words[1:]]
        if words and words[0] == "prints":
            prints = words[1:]
    return skip, keys, prints


def main():
    readme, build, source = (os.path.abspath(a) for a in sys.argv[1:4])
    work = tempfile.mkdtemp(prefix="pandel-readme-")
    sim = None
    try:
        os.makedirs(os.path.join(work, "build"))
        os.symlink(build, os.path.join(work, "build", "plain"))
        shutil.copytree(os.path.join(source, "python"), os.path.join(work, "python"),
                        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        ctl = os.path.join(build, "tools", "pandelctl")
        socket = os.path.join(work, "pandel.0")
        sim = subprocess.Popen([os.path.join(build, "sim", "pandel-sim"), "--state",
                                os.path.join(work, "state"), "--socket", socket, "--port", "0"],
                               stdout=open(os.path.join(work, "sim.log"), "wb"),
                               stderr=subprocess.STDOUT)
        subprocess.run([ctl, "--socket", socket, "sim", "wait", "20"], check=True,
                       stdout=subprocess.DEVNULL)

        script = ["set -e -o pipefail",
                  "frames() { %s sim state | sed 's/.*frames=\\([0-9]*\\).*/\\1/'; }" % shlex.quote(ctl),
                  "screen_after() { for i in $(seq 500); do [ \"$(frames)\" -gt \"$1\" ] && return 0; sleep 0.01; done; return 1; }",
                  # A failed example shows what it printed.
                  "current=/dev/null",
                  "trap 'status=$?; [ $status -eq 0 ] || { echo \"== it printed:\"; cat \"$current\"; }' EXIT"]
        checks = []
        ran = 0
        for number, (line, body, mark) in enumerate(examples(readme), 1):
            skip, keys, prints = parse_mark(mark)
            where = "README line %d" % line
            if skip:
                print("skipped: %s: %s" % (where, mark))
                continue
            ran += 1
            path = os.path.join(work, "example-%d.sh" % number)
            out = path + ".out"
            with open(path, "w") as f:
                f.write(body)
            script.append("echo '== example %d (%s)'" % (number, where))
            script.append("current=%s" % shlex.quote(out))
            if not keys:
                # Sourced, not in a pipe, so that an export reaches the next.
                script.append(". %s >%s 2>&1" % (shlex.quote(path), shlex.quote(out)))
                script.append("cat %s" % shlex.quote(out))
            else:
                script.append("before=$(frames)")
                script.append("timeout 20 bash -e -o pipefail %s >%s 2>&1 &" % (shlex.quote(path), shlex.quote(out)))
                script.append("pid=$!")
                script.append("screen_after \"$before\" || { echo '%s: its screen did not come up'; exit 1; }" % where)
                for key in keys:
                    # Time for the example to answer the key before the next.
                    script.append("sleep 0.3; %s sim key %d" % (shlex.quote(ctl), key))
                script.append("wait $pid || { echo '%s failed:'; cat %s; exit 1; }" % (where, shlex.quote(out)))
                script.append("cat %s" % shlex.quote(out))
            if prints:
                checks.append((where, out, prints))
        runner = os.path.join(work, "run.sh")
        with open(runner, "w") as f:
            f.write("\n".join(script) + "\n")
        env = dict(os.environ, PANDEL_SOCKET=socket)
        r = subprocess.run(["timeout", "300", "bash", runner], cwd=work, env=env)
        if r.returncode != 0:
            print("FAIL: an example failed (status %d); the last one shown above" % r.returncode)
            return 1
        for where, out, prints in checks:
            printed = open(out).read().split("\n")
            at = 0
            for want in prints:
                while at < len(printed) and printed[at].strip() != want:
                    at += 1
                if at == len(printed):
                    print("FAIL: %s should print %s in order; it printed:\n%s"
                          % (where, " ".join(prints), "\n".join(printed)))
                    return 1
                at += 1
        print("%d README examples ran as pasted" % ran)
        return 0
    finally:
        if sim is not None:
            sim.terminate()
            sim.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
