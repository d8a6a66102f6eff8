"""The keypad's key codes: a press sends the code, a release code | 0x80.

The names and codes are those of the server's key table (server/keys.h);
tests/test_keys.py checks them against it.
"""

DIGITS = {
    "1": 83, "2": 82, "3": 81,
    "4": 67, "5": 66, "6": 65,
    "7": 51, "8": 50, "9": 49,
    "*": 35, "0": 34, "#": 33,
}  # fmt: skip
FUNCTION = 115
DELETE = 18
OK = 17
BACK = 1
CALL = 2
HOLD = 3
VOL = 19
UP = 97
DOWN = 98
LEFT = 114
RIGHT = 113

NAMES = dict(DIGITS)
NAMES.update(
    function=FUNCTION, delete=DELETE, ok=OK, back=BACK, call=CALL, hold=HOLD,
    vol=VOL, up=UP, down=DOWN, left=LEFT, right=RIGHT,
)  # fmt: skip


def code(key):
    """A key code from a code or a name ("5", "ok", "up")."""
    if isinstance(key, int):
        if not 0 <= key <= 127:
            raise ValueError("a key code is 0..127, not %d" % key)
        return key
    try:
        return NAMES[key.lower()]
    except KeyError:
        raise ValueError("unknown key %r (known: %s)" % (key, " ".join(NAMES))) from None
