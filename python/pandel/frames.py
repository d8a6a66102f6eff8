"""Command frames: one command byte, four decimal length digits, the payload.

Every function returns the whole frame as bytes, or raises FrameError when
the server would refuse or misread it. Texts are str (encoded as Latin-1,
one byte a character, as the panel's fonts are) or bytes.
"""

MAX_PAYLOAD = 9999  # four length digits
MAX_INPUT_VALUE = 187  # the server keeps 188 bytes, the last its terminator


class FrameError(ValueError):
    """A frame the server would refuse or misread."""


def _bytes(text):
    if isinstance(text, (bytes, bytearray)):
        return bytes(text)
    return text.encode("latin-1")


def build(command, payload=b""):
    """Any command byte with any payload."""
    command = _bytes(command)
    payload = _bytes(payload)
    if len(command) != 1:
        raise FrameError("a command is one byte, not %r" % command)
    if len(payload) > MAX_PAYLOAD:
        raise FrameError(
            "payload of %d bytes does not fit the four length digits (at most %d)"
            % (len(payload), MAX_PAYLOAD)
        )
    return command + b"%04d" % len(payload) + payload


def _text(command, text, what):
    data = _bytes(text)
    # The server ends every text but that of 'B' at its first zero byte.
    if b"\0" in data:
        raise FrameError(
            "%s holds a zero byte at offset %d; the server would end the text there"
            % (what, data.index(b"\0"))
        )
    return build(command, data)


def text(screen):
    """'T': a text screen, e.g. "disp\\n<MHello\\n"."""
    return _text("T", screen, "the screen text")


def full_text(screen):
    """'w': a text screen over the whole panel, without the title bar."""
    return _text("w", screen, "the screen text")


def menu(lines):
    """'M': a menu, lines separated by "\\n", the first the heading."""
    return _text("M", lines, "the menu text")


INPUT_COMMANDS = {"plain": "i", "masked": "p", "full": "I", "full_masked": "P"}


def input_screen(screen, kind="plain"):
    """'i', 'p', 'I' or 'P': an input screen; it starts with digit entry."""
    if kind not in INPUT_COMMANDS:
        raise FrameError("input kind is one of %s, not %r" % (", ".join(INPUT_COMMANDS), kind))
    return _text(INPUT_COMMANDS[kind], screen, "the screen text")


def input_method(method):
    """'S': "alphabet" (multi-tap letters) or "dtmf" (digits)."""
    words = {"alphabet": "ALPHABET", "dtmf": "DTMF"}
    if method not in words:
        raise FrameError("the input method is alphabet or dtmf, not %r" % method)
    return build("S", words[method])


def input_value(value):
    """'m': replaces the input and shows it."""
    data = _bytes(value)
    if len(data) > MAX_INPUT_VALUE:
        raise FrameError(
            "an input value of %d characters is longer than the input field (%d)"
            % (len(data), MAX_INPUT_VALUE)
        )
    return _text("m", data, "the input value")


def take_input(count):
    """'L': the last count (1..59) characters of the screen text become the input."""
    if not 1 <= count <= 59:
        raise FrameError("take-input count %d is outside 1..59" % count)
    return build("L", str(count))


def give_input():
    """'G': ends the input; the server answers with an 'I' packet if it is not empty."""
    return build("G")


def scroll(lines):
    """'t': moves the menu selection down by lines and redraws (0 only redraws)."""
    if not 0 <= lines <= 0x7FFFFFFF:
        raise FrameError("scroll count %d is outside 0..2147483647" % lines)
    return build("t", "%x" % lines)


MUTE, VOLUME, PENDING_CALL = 2, 3, 4


def mute(on):
    """'B' 2: shows or clears the mute icon."""
    return build("B", bytes([MUTE, 1 if on else 0]))


def pending_call(on):
    """'B' 4: shows or clears the pending-call icon."""
    return build("B", bytes([PENDING_CALL, 1 if on else 0]))


def volume(level):
    """'B' 3: the volume bar at level 0..127 (5 and above fill all five
    bars), or None to stop drawing it."""
    if level is None:
        return build("B", bytes([VOLUME, 0xFF]))
    if not 0 <= level <= 127:
        raise FrameError("volume %d is outside 0..127 (or None to hide the bar)" % level)
    return build("B", bytes([VOLUME, level]))


def wallpaper():
    """'W': wallpaper and title bar, shown with the next frame write."""
    return build("W")


DISPLAY_WORDS = {"lock": "lock", "unlock": "unlock", "on": "dison", "off": "disoff"}


def display(power):
    """'o': "lock", "unlock", "on" or "off"."""
    if power not in DISPLAY_WORDS:
        raise FrameError("display takes lock, unlock, on or off, not %r" % power)
    return build("o", DISPLAY_WORDS[power])
