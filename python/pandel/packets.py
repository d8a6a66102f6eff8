"""Packets from the server: type, four decimal length digits, payload."""

from collections import namedtuple

MAX_PAYLOAD = 4089
TYPES = b"KIC"


class PacketError(ValueError):
    """The stream is not a packet stream; it cannot be resynchronised."""


class Packet(namedtuple("Packet", "type payload")):
    """type: "K" (key), "I" (input) or "C" (menu choice); payload: str."""

    __slots__ = ()

    def __bytes__(self):
        data = self.payload.encode("latin-1")
        return self.type.encode() + b"%04d" % len(data) + data

    def __str__(self):
        return bytes(self).decode("latin-1")


class PacketReader:
    """Collects bytes and cuts them into packets. Once the stream breaks the
    packet form the reader stays failed."""

    def __init__(self):
        self.buffer = bytearray()
        self.error = None

    def feed(self, data):
        if self.error is None:
            self.buffer += data

    def next(self):
        """The next whole packet, or None while more bytes are needed."""
        if self.error is not None:
            raise PacketError(self.error)
        b = self.buffer
        if not b:
            return None
        if b[0] not in TYPES:
            return self._fail("unknown packet type %r (the server sends only K, I and C)" % chr(b[0]))
        digits = b[1:5]
        for i, c in enumerate(digits):
            if not 0x30 <= c <= 0x39:
                return self._fail(
                    "packet %s: length field byte %d is %r, not a decimal digit" % (chr(b[0]), i + 1, chr(c))
                )
        if len(digits) < 4:
            return None
        length = int(digits)
        kind = chr(b[0])
        if length > MAX_PAYLOAD:
            return self._fail("packet %s: payload length %d is above the limit of %d" % (kind, length, MAX_PAYLOAD))
        if kind == "K" and length != 1:
            return self._fail("key packet with a payload of %d bytes; a key is one character" % length)
        if kind == "C" and length == 0:
            return self._fail("menu-choice packet without a line number")
        if len(b) < 5 + length:
            return None
        payload = bytes(b[5 : 5 + length]).decode("latin-1")
        # ASCII digits only: str.isdigit() also takes "²" and other scripts' digits.
        if kind == "C" and payload.strip("0123456789"):
            return self._fail('menu-choice packet payload "%s" is not a decimal line number' % payload)
        del b[: 5 + length]
        return Packet(kind, payload)

    def _fail(self, message):
        self.error = message
        raise PacketError(message)
