"""A program under test: the phone's own program started against a
simulator, in a process group of its own so that stopping it ends every
process it started too."""

import os
import signal
import subprocess

OUTPUT_SHOWN = 64 * 1024  # the end of a program's output that a report shows


class Program:
    """A started program: argv, process (a Popen), output_path (its standard
    output and standard error, interleaved)."""

    def __init__(self, argv, socket_path, output_path, env=None):
        if isinstance(argv, (str, bytes, os.PathLike)):
            argv = [argv]
        self.argv = [os.fspath(a) for a in argv]
        if not self.argv:
            raise ValueError("program: argv is empty")
        environment = dict(os.environ)
        environment.update(env or {})
        environment["PANDEL_SOCKET"] = str(socket_path)
        self.output_path = str(output_path)
        self._stopped = False
        with open(self.output_path, "wb") as out:
            self.process = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, env=environment,
                                            start_new_session=True)  # fmt: skip

    @property
    def pid(self):
        return self.process.pid

    @property
    def returncode(self):
        """None while it runs; its exit status, or -N for signal N."""
        return self.process.poll()

    def running(self):
        return self.process.poll() is None

    def wait(self, timeout=None):
        """Its exit status once it has ended (subprocess.TimeoutExpired after timeout s)."""
        return self.process.wait(timeout)

    def output(self):
        """Everything it has written so far, as text."""
        with open(self.output_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def _signal_group(self, sig):
        try:
            os.killpg(self.process.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass

    def stop(self, timeout=5.0):
        """Ends it and every process of its group: SIGTERM, then SIGKILL after
        timeout seconds. Returns its exit status."""
        if self._stopped:
            return self.process.returncode
        self._stopped = True
        self._signal_group(signal.SIGTERM)
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self._signal_group(signal.SIGKILL)
            self.process.wait()
        # The leader may have gone before what it started.
        self._signal_group(signal.SIGKILL)
        return self.process.returncode

    def report(self):
        """The heading and the end of its output for a test's report."""
        status = self.process.poll()
        state = "running" if status is None else "exit status %d" % status
        text = self.output()
        if len(text) > OUTPUT_SHOWN:
            text = "[... %d characters before]\n" % (len(text) - OUTPUT_SHOWN) + text[-OUTPUT_SHOWN:]
        return "%s (pid %d, %s)" % (" ".join(self.argv), self.process.pid, state), text
