"""A client connection to the server's Unix socket."""

import os
import selectors
import socket
import time

from .packets import PacketReader

DEFAULT_SOCKET = "/tmp/pandel.0"


class ConnectionClosed(ConnectionError):
    """The server closed the connection."""


def default_socket_path():
    """$PANDEL_SOCKET when it is set and not empty, else /tmp/pandel.0."""
    return os.environ.get("PANDEL_SOCKET") or DEFAULT_SOCKET


class Connection:
    """One connection, with the screen, input and input method that belong
    to it: the server shows the newest connection's screen, and that of the
    next older one again once it closes."""

    def __init__(self, path=None, connect_timeout=5.0):
        self.path = path or default_socket_path()
        self.reader = PacketReader()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(connect_timeout)
        try:
            self.sock.connect(self.path)
        except OSError as e:
            self.sock.close()
            raise ConnectionError("cannot connect to %s: %s" % (self.path, e.strerror or e)) from e
        self.sock.setblocking(False)

    def send(self, *frames):
        """Writes each frame whole, in order."""
        for frame in frames:
            self.sock.setblocking(True)
            try:
                self.sock.sendall(frame)
            finally:
                self.sock.setblocking(False)

    def read_packet(self, timeout=None):
        """The next packet, or None when timeout seconds pass first (None:
        wait for ever). Raises ConnectionClosed when the server closes."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with selectors.DefaultSelector() as sel:
            sel.register(self.sock, selectors.EVENT_READ)
            while True:
                packet = self.reader.next()
                if packet is not None:
                    return packet
                left = None if deadline is None else max(0.0, deadline - time.monotonic())
                if not sel.select(left):
                    if deadline is not None and time.monotonic() >= deadline:
                        return None
                    continue
                data = self.sock.recv(65536)
                if not data:
                    raise ConnectionClosed("the server closed the connection")
                self.reader.feed(data)

    def close(self):
        self.sock.close()

    def fileno(self):
        return self.sock.fileno()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
