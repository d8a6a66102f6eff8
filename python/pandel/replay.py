"""Recorded sessions as tests: a script that `pandelctl sim record` wrote,
run with `pandelctl sim run` against a simulator, its failure turned into
an exception that names the script's line and carries the pictures of the
frames that differ.
"""

import os
import shutil
import subprocess
import xml.etree.ElementTree as ElementTree

from .sim import SimError


class ScriptFailed(AssertionError):
    """A recorded script stopped at a line: script, line (its number),
    text (the line), message, diff_images (paths of pictures of the expected
    frame, the current one and the differing pixels) and notes (what
    pandelctl noticed on the way, such as a client program that sent other
    bytes than the recording has)."""

    __module__ = "pandel"

    def __init__(self, script, line, text, message, diff_images, notes=()):
        self.script = script
        self.line = line
        self.text = text
        self.message = message
        self.diff_images = list(diff_images)
        self.notes = list(notes)
        where = "%s:%s: %s" % (script, line, text) if line else script
        shown = "%s: %s" % (where, message)
        for note in self.notes:
            shown += "\n  note: %s" % note
        for path in self.diff_images:
            if path not in message:
                shown += "\n  expected | actual | difference: %s" % path
        super().__init__(shown)


def find_pandelctl(explicit=None, pandel_sim=None):
    """explicit, else $PANDELCTL, else the pandelctl of pandel-sim's build
    or installation, else pandelctl on the PATH."""
    if explicit or os.environ.get("PANDELCTL"):
        return explicit or os.environ["PANDELCTL"]
    if pandel_sim:
        here = os.path.dirname(os.path.abspath(pandel_sim))
        for candidate in (os.path.join(here, "pandelctl"), os.path.join(here, "..", "tools", "pandelctl")):
            if os.access(candidate, os.X_OK):
                return os.path.normpath(candidate)
    path = shutil.which("pandelctl")
    if not path:
        raise SimError("pandelctl not found: set PANDELCTL or put it on the PATH")
    return path


NOTE = "pandelctl: note: "


def _failed_case(report_path):
    """The failure of a JUnit report: (message, attachments), or None."""
    try:
        root = ElementTree.parse(report_path).getroot()
    except (OSError, ElementTree.ParseError):
        return None
    for case in root.iter("testcase"):
        problem = case.find("failure")
        if problem is None:
            problem = case.find("error")
        if problem is None:
            continue
        out = case.findtext("system-out") or ""
        attachments = [part[len("[[ATTACHMENT|"):-2] for part in out.split()
                       if part.startswith("[[ATTACHMENT|") and part.endswith("]]")]  # fmt: skip
        return problem.get("message", ""), attachments
    return None


def _script_line(script, number):
    try:
        with open(script, encoding="utf-8", errors="replace") as f:
            for i, text in enumerate(f, 1):
                if i == number:
                    return text.rstrip("\n")
    except OSError:
        pass
    return None


def _split_failure(script, message):
    """ "line 12: expect-frame idle.png: the frame differs ..." -> (12, the line, why)."""
    head, _, rest = message.partition(": ")
    if not (head.startswith("line ") and head[5:].isdigit()):
        return 0, "", message
    line = int(head[5:])
    text = _script_line(script, line)
    if text is not None and rest.startswith(text + ": "):
        return line, text, rest[len(text) + 2 :]
    text, _, why = rest.partition(": ")
    return line, text, why


def run_script(socket_path, script, pandelctl, report_path, update_frames=False, client_program=None,
               timeout=600):  # fmt: skip
    """Runs script against the simulator on socket_path (with client_program,
    a shell line, playing its clients); returns pandelctl's summary line, or
    raises ScriptFailed."""
    args = [pandelctl, "--socket", socket_path, "sim", "run", "--junit", str(report_path)]
    if update_frames:
        args.append("--update-frames")
    if client_program:
        args += ["--client-program", client_program]
    args.append(str(script))
    done = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if done.returncode == 0:
        return done.stdout.strip()
    notes = [line[len(NOTE):] for line in done.stderr.splitlines() if line.startswith(NOTE)]
    failed = _failed_case(report_path)
    if failed is None:
        raise ScriptFailed(str(script), 0, "", done.stderr.strip() or "exit status %d" % done.returncode, [],
                           notes)  # fmt: skip
    message, attachments = failed
    line, text, why = _split_failure(str(script), message)
    pictures = [os.path.abspath(p) for p in attachments if os.path.exists(p)]
    raise ScriptFailed(str(script), line, text, why, pictures, notes)
