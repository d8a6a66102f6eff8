# The control connection against a fake simulator that answers badly: every
# read is bounded in size, every call in time, and what a caller names is
# refused before it could become a second command. A golden picture is
# checked before it is read, and inflated no further than its rows.
import os
import socket
import struct
import threading
import time
import tracemalloc
import zlib

import pytest

from pandel import picture
from pandel.picture import PictureError
from pandel.sim import Control, SimError

GREETING = b"pandel-sim boot=1 clock=virtual time=0\n"


class FakeSimulator:
    """Greets, then answers every command line with answer(line, conn)."""

    def __init__(self, path, answer):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(1)
        self.answer = answer
        self.lines = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.listener.accept()
        with conn:
            conn.sendall(GREETING)
            buffer = b""
            while not self.stop.is_set():
                try:
                    data = conn.recv(4096)
                except OSError:
                    return
                if not data:
                    return
                buffer += data
                while b"\n" in buffer:
                    line, _, buffer = buffer.partition(b"\n")
                    self.lines.append(line)
                    try:
                        self.answer(line, conn, self.stop)
                    except OSError:
                        return

    def close(self):
        self.stop.set()
        self.listener.close()
        self.thread.join(5)


def flood(line, conn, stop):
    # 100 MB that never ends a line.
    chunk = b"x" * 65536
    for _ in range(1600):
        if stop.is_set():
            return
        conn.sendall(chunk)


def trickle(line, conn, stop):
    # A byte every 50 ms: each read succeeds, the answer never ends.
    conn.sendall(b"ok ")
    while not stop.is_set():
        conn.sendall(b"1")
        time.sleep(0.05)


def huge_picture(line, conn, stop):
    conn.sendall(b"ok png=4000000000\n")


def negative_picture(line, conn, stop):
    conn.sendall(b"ok png=-5\n")


def ok(line, conn, stop):
    conn.sendall(b"ok time=0 boot=1\n")


@pytest.mark.parametrize(
    "answer, call, message, within",
    [
        (flood, lambda c: c.time(), "without a line end", 5.0),
        (trickle, lambda c: c.time(), "within 1 s", 2.5),
        (huge_picture, lambda c: c.snapshot(1), "announced 4000000000 bytes", 2.0),
        (negative_picture, lambda c: c.snapshot(1), "announced -5 bytes", 2.0),
    ],
    ids=["no line end", "an answer that never ends", "an announced size too big", "a negative size"],
)
def test_a_bad_answer_fails_the_call_in_bounded_time(tmp_path, answer, call, message, within):
    path = os.path.join(tmp_path, "p.0.sim")
    fake = FakeSimulator(path, answer)
    try:
        control = Control(path, timeout=1.0)
        start = time.monotonic()
        with pytest.raises(SimError, match=message):
            call(control)
        assert time.monotonic() - start < within
        assert len(control.buffer) <= 4096 + 65536
        # The connection is closed: a late answer is never taken for the next one.
        with pytest.raises(SimError, match="closed"):
            control.time()
    finally:
        fake.close()


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.call("mark a\ntrace"),
        lambda c: c.call("time\r"),
        lambda c: c.call("mark a\0b"),
        lambda c: c.mark("a b"),
        lambda c: c.mark("a\tb"),
        lambda c: c.mark("n" * 101),
        lambda c: c.snapshot(17),
    ],
    ids=["line end", "carriage return", "zero byte", "two words", "tab", "101 bytes", "scale 17"],
)
def test_what_a_caller_names_is_refused_before_it_is_sent(tmp_path, call):
    path = os.path.join(tmp_path, "p.0.sim")
    fake = FakeSimulator(path, ok)
    try:
        control = Control(path, timeout=1.0)
        with pytest.raises(ValueError):
            call(control)
        control.mark("n" * 100)
        control.mark()
        assert control.time() == 0
        assert fake.lines == [b"mark " + b"n" * 100, b"mark", b"time"]
        control.close()
    finally:
        fake.close()


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda d: "/dev/zero", "is a character device, not a regular file"),
        (lambda d: os.mkfifo(d / "pipe.png") or d / "pipe.png", "is a named pipe"),
        (lambda d: d, "is a directory"),
        (lambda d: os.truncate(_touch(d / "big.png"), (4 << 20) + 1) or d / "big.png", "more than the"),
    ],
    ids=["/dev/zero", "a named pipe", "a directory", "4 MiB and a byte"],
)
def test_a_golden_picture_is_checked_before_it_is_read(tmp_path, make, message):
    start = time.monotonic()
    with pytest.raises(PictureError, match=message):
        picture.read(make(tmp_path))
    assert time.monotonic() - start < 2.0


def _touch(path):
    path.write_bytes(b"")
    return path


def test_a_png_that_announces_more_pixels_than_its_rows_hold_is_not_inflated_past_them():
    # 160 x 128 RGB whose data inflates to 64 MiB of zeros.
    rows = 128 * (1 + 160 * 3)
    header = struct.pack(">IIBBBBB", 160, 128, 8, 2, 0, 0, 0)
    idat = zlib.compress(b"\0" * (64 << 20), 9)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = picture.SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")
    tracemalloc.start()
    try:
        image = picture.decode(png)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert (image.width, image.height, len(image.pixels)) == (160, 128, rows - 128)
    assert peak < 16 << 20, "%d bytes held to decode a 160 x 128 picture" % peak


def reboot_on_release(line, conn, stop):
    # A long hold of key 3 ends in a factory reset: the server reboots
    # before it answers the release.
    if line.startswith(b"release"):
        conn.shutdown(socket.SHUT_RDWR)
        raise OSError("rebooted")
    conn.sendall(b"ok\n")


@pytest.mark.parametrize("call, fails", [(lambda c: c.release(3), False), (lambda c: c.press(3), True)],
                         ids=["release", "press"])  # fmt: skip
def test_a_connection_that_ends_on_a_release_is_the_reboot_it_started(tmp_path, call, fails):
    path = os.path.join(tmp_path, "p.0.sim")
    answer = reboot_on_release if not fails else (lambda line, conn, stop: conn.shutdown(socket.SHUT_RDWR))
    fake = FakeSimulator(path, answer)
    try:
        control = Control(path, timeout=1.0)
        if fails:
            with pytest.raises(SimError, match="closed the control connection"):
                call(control)
        else:
            call(control)
        assert control.lost
        with pytest.raises(SimError, match="closed"):
            control.time()
    finally:
        fake.close()
