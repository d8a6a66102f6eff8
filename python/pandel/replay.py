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
    text (the line), message, and diff_images (paths of pictures in which
    the differing pixels are marked)."""

    def __init__(self, script, line, text, message, diff_images):
        self.script = script
        self.line = line
        self.text = text
        self.message = message
        self.diff_images = list(diff_images)
        where = "%s:%s: %s" % (script, line, text) if line else script
        shown = "%s: %s" % (where, message)
        for path in self.diff_images:
            shown += "\n  difference: %s" % path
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


def _failed_case(report_path):
    """The failed or broken case of a JUnit report: (name, message, attachments)."""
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
        return case.get("name", ""), problem.get("message", ""), attachments
    return None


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
    failed = _failed_case(report_path)
    if failed is None:
        raise ScriptFailed(str(script), 0, "", done.stderr.strip() or "exit status %d" % done.returncode, [])
    name, message, attachments = failed
    # "line 12: expect-frame idle.png"
    head, _, text = name.partition(": ")
    line = int(head[5:]) if head.startswith("line ") and head[5:].isdigit() else 0
    pictures = [os.path.abspath(p) for p in attachments if os.path.exists(p)]
    raise ScriptFailed(str(script), line, text, message, pictures)
