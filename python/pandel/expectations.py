"""The failures of the panel fixture's expectations."""


class ExpectationFailed(AssertionError):
    """A packet, a screen or a frame that did not come."""

    __module__ = "pandel"


class FrameMismatch(ExpectationFailed):
    """The panel did not come to equal a golden frame: golden (its path),
    picture (the path of one PNG, expected | actual | difference, scaled up),
    count (pixels that differ) and first (x, y from the top left, and the
    expected and the actual colour as 0xRRGGBB, of the first of them)."""

    __module__ = "pandel"

    def __init__(self, golden, picture, difference, waited):
        self.golden = str(golden)
        self.picture = str(picture) if picture else None
        self.count = difference.count
        self.first = (difference.x, difference.y, difference.expected, difference.actual)
        self.diff_images = [self.picture] if self.picture else []
        message = ("the panel still differs from %s after %g s in %d %s, the first at x=%d y=%d "
                   "from the top left: #%06x expected, #%06x now"
                   % (golden, waited, self.count, "pixel" if self.count == 1 else "pixels",
                      difference.x, difference.y, difference.expected, difference.actual))  # fmt: skip
        if self.picture:
            message += "\n  expected | actual | difference: %s" % self.picture
        super().__init__(message)
