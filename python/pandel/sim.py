"""The simulator: its control socket (keys, virtual clock, snapshots) and a
pandel-sim process of its own in a directory.

The control socket is the client socket's path followed by ".sim". It
greets with "pandel-sim boot=N clock=virtual|real time=MS"; every command
line gets one answer line, "ok ..." or "error ...", sent once the server has
handled the command and written out every packet it produced.
"""

import os
import shutil
import socket
import subprocess
import time

from . import keys


class SimError(RuntimeError):
    """The simulator refused a command or went away."""


def _fields(line):
    out = {}
    for word in line.split():
        key, eq, value = word.partition("=")
        if eq:
            out[key] = value
    return out


# What a simulator may announce; more is a hostile or broken answer, and the
# reader stops rather than grow to hold it (pandelctl keeps the same bounds).
LINE_LIMIT = 4096
MARK_NAME_LIMIT = 100
SCREEN_LIMIT = 9999  # a command's payload


def png_limit(scale):
    """The largest PNG of a frame at scale: rows unfiltered, stored uncompressed."""
    width, rows = 160 * scale, 128 * scale
    raw = rows * (1 + 3 * width)
    return raw + raw // 16000 * 5 + raw // 8192 * 12 + 1024


def _control_byte(text):
    return next((c for c in text if (ord(c) < 0x20 and c != "\t") or c == "\x7f"), None)


def mark_name_refusal(name):
    """Why name cannot be a mark's name, or None: one word of at most 100
    bytes, without spaces or control characters."""
    size = len(name.encode())
    if size > MARK_NAME_LIMIT:
        return "a mark name is at most %d bytes, not %d" % (MARK_NAME_LIMIT, size)
    bad = next((c for c in name if ord(c) <= 0x20 or c == "\x7f"), None)
    if bad is not None:
        return "a mark name is one word without control characters; %r is not allowed in it" % bad
    return None


class Control:
    """One connection to a simulator's control socket. timeout bounds each
    whole call (its answer and any bytes after it), not each read; a call
    that runs out of time closes the connection, whose later answers could
    no longer be matched to their commands."""

    def __init__(self, path, timeout=10.0):
        self.path = path
        self.timeout = timeout
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        try:
            self.sock.connect(path)
        except OSError as e:
            self.sock.close()
            raise SimError("cannot connect to %s: %s" % (path, e.strerror or e)) from e
        self.buffer = b""
        self.lost = False
        try:
            greeting = self._line(time.monotonic() + timeout)
        except SimError:
            self.close()
            raise
        if not greeting.startswith("pandel-sim "):
            self.close()
            raise SimError("no greeting from the simulator on %s" % path)
        fields = _fields(greeting)
        self.boot = int(fields.get("boot", -1))
        self.clock = fields.get("clock", "")

    def _fail(self, message):
        self.close()
        raise SimError(message)

    def _fill(self, deadline):
        if self.sock.fileno() < 0:
            raise SimError("the control connection is closed")
        left = deadline - time.monotonic()
        if left <= 0:
            self._fail("no answer from the simulator on %s within %g s" % (self.path, self.timeout))
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(65536)
        except TimeoutError:
            self._fail("no answer from the simulator on %s within %g s" % (self.path, self.timeout))
        except OSError as e:
            self._fail("the control connection failed: %s" % (e.strerror or e))
        if not data:
            self.lost = True
            self._fail("the simulator closed the control connection")
        self.buffer += data

    def _line(self, deadline):
        while True:
            nl = self.buffer.find(b"\n")
            if 0 <= nl <= LINE_LIMIT:
                line, self.buffer = self.buffer[:nl], self.buffer[nl + 1 :]
                return line.decode("utf-8", "replace")
            if len(self.buffer) > LINE_LIMIT:
                self._fail("the simulator's answer runs over %d bytes without a line end: "
                           "not a pandel-sim control socket?" % LINE_LIMIT)  # fmt: skip
            self._fill(deadline)

    def _bytes(self, size, limit, deadline):
        if not 0 < size <= limit:
            self._fail("the simulator announced %d bytes; 1 to %d can be right here"
                       % (size, limit))  # fmt: skip
        while len(self.buffer) < size:
            self._fill(deadline)
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def _call(self, command, deadline):
        bad = _control_byte(command)
        if bad is not None:
            raise ValueError("a command is one line without control characters, not %r" % command)
        if self.sock.fileno() < 0:
            raise SimError("the control connection is closed")
        self.sock.settimeout(max(deadline - time.monotonic(), 0.001))
        try:
            self.sock.sendall(command.encode() + b"\n")
        except OSError as e:
            self._fail("cannot send to the simulator: %s" % (e.strerror or e))
        reply = self._line(deadline)
        if reply == "ok" or reply.startswith("ok "):
            return reply[3:]
        raise SimError(reply[6:] if reply.startswith("error ") else reply)

    def call(self, command):
        """Sends one command line; returns the answer after "ok"."""
        return self._call(command, time.monotonic() + self.timeout)

    def press(self, key):
        self.call("press %d" % keys.code(key))

    def release(self, key):
        """A release of key 3 after a long hold starts the factory reset,
        and the simulator may reboot the server before it answers: the
        connection then ends without a reply, which is that reboot, not a
        failure. The next call needs a new Control."""
        self.lost = False
        try:
            self.call("release %d" % keys.code(key))
        except SimError:
            if not self.lost:
                raise

    def key(self, key):
        self.call("key %d" % keys.code(key))

    def advance(self, ms):
        if ms < 0:
            raise ValueError("the clock only moves on")
        self.call("advance %d" % ms)

    def time(self):
        """The server's clock in milliseconds."""
        return int(_fields(self.call("time"))["time"])

    def state(self):
        """The display as the server left it: on, dot, backlight, frames, time, boot."""
        return _fields(self.call("state"))

    def sync(self):
        """Returns once the server has read everything sent to it before."""
        self.call("sync")

    def mark(self, name=""):
        """A golden frame here, for a recording under way (named, or numbered)."""
        why = mark_name_refusal(name)
        if why:
            raise ValueError(why)
        self.call("mark " + name if name else "mark")

    def snapshot(self, scale=1):
        """The panel as PNG bytes (scale 1..16)."""
        if not 1 <= scale <= 16:
            raise ValueError("a snapshot's scale is 1..16")
        deadline = time.monotonic() + self.timeout
        fields = _fields(self._call("snapshot %d" % scale, deadline))
        try:
            size = int(fields["png"])
        except (KeyError, ValueError):
            self._fail("the simulator's snapshot answer names no size")
        return self._bytes(size, png_limit(scale), deadline)

    def screen(self):
        """The screen the server shows: (client, mode, markup) of its active
        connection — its number (0: none), its screen mode (1 a menu) and
        the text, input or menu markup it keeps, as str."""
        deadline = time.monotonic() + self.timeout
        fields = _fields(self._call("screen", deadline))
        try:
            client, mode, size = int(fields["client"]), int(fields["mode"]), int(fields["text"])
        except (KeyError, ValueError):
            self._fail("the simulator's screen answer is not client=N mode=N text=N")
        markup = self._bytes(size, SCREEN_LIMIT, deadline) if size else b""
        return client, mode, markup.decode("latin-1")

    def close(self):
        self.sock.close()


def find_pandel_sim(explicit=None):
    """explicit, else $PANDEL_SIM, else pandel-sim on the PATH."""
    path = explicit or os.environ.get("PANDEL_SIM") or shutil.which("pandel-sim")
    if not path:
        raise SimError("pandel-sim not found: set PANDEL_SIM or put it on the PATH")
    return path


class Simulator:
    """A pandel-sim of its own: state directory, client socket and page port
    (any free one) under directory; the virtual clock unless told otherwise."""

    def __init__(self, directory, program=None, virtual_clock=True, settings=None, extra_args=()):
        self.directory = str(directory)
        self.socket = os.path.join(self.directory, "pandel.sock")
        self.control_path = self.socket + ".sim"
        self.program = find_pandel_sim(program)
        args = [self.program, "--state", os.path.join(self.directory, "state"),
                "--socket", self.socket, "--port", "0"]  # fmt: skip
        if virtual_clock:
            args.append("--virtual-clock")
        for key, value in (settings or {}).items():
            args += ["--set", "%s=%s" % (key, value)]
        args += list(extra_args)
        self.log = open(os.path.join(self.directory, "pandel-sim.out"), "wb")
        self.process = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)

    def control(self, timeout=20.0):
        """A control connection, once the simulator answers (waits up to timeout s)."""
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise SimError("pandel-sim exited with status %d; see %s"
                               % (self.process.returncode, self.log.name))  # fmt: skip
            try:
                return Control(self.control_path)
            except (SimError, OSError):
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
