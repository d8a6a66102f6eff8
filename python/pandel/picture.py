"""Panel pictures as PNG files: reading and writing them in pure Python,
comparing a frame with a golden one, and the picture a failure shows.

An Image is 8-bit RGB, top row first: width, height and pixels, a bytes
object of width * height * 3.
"""

import os
import stat
import struct
import zlib
from collections import namedtuple

SIGNATURE = b"\x89PNG\r\n\x1a\n"
LARGEST_SIDE = 4096
# The largest PNG file read: a frame of the panel is about 62 KB at most;
# the rest is room for what an image editor adds (the C++ tools' bound).
FILE_LIMIT = 4 << 20

# The failure picture: expected | actual | difference, each scaled up and
# parted by a grey column. pandelctl sim run draws the same picture.
SCALE = 3
GAP = 8
GAP_COLOUR = b"\x80\x80\x80"
MARKED = b"\xff\x00\xff"  # a colour the panel's screens do not use


class PictureError(ValueError):
    """Not a PNG this module reads, or of the wrong size."""


class Image(namedtuple("Image", "width height pixels")):
    __slots__ = ()

    def pixel(self, x, y):
        """The colour at x, y (from the top left) as 0xRRGGBB."""
        i = (y * self.width + x) * 3
        p = self.pixels
        return p[i] << 16 | p[i + 1] << 8 | p[i + 2]


def _chunks(data):
    pos = len(SIGNATURE)
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos : pos + 8])
        body = data[pos + 8 : pos + 8 + length]
        if len(body) != length:
            raise PictureError("not a PNG: a chunk is cut short")
        yield kind, body
        pos += 12 + length
        if kind == b"IEND":
            return
    raise PictureError("not a PNG: it ends without IEND")


def _unfilter(raw, width, height, bpp):
    stride = width * bpp
    out = bytearray(stride * height)
    prev = bytearray(stride)
    pos = 0
    for y in range(height):
        if pos + 1 + stride > len(raw):
            raise PictureError("the PNG cannot be decoded: its pixel data is cut short")
        kind = raw[pos]
        line = bytearray(raw[pos + 1 : pos + 1 + stride])
        pos += 1 + stride
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 255
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 255
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b = prev[i]
                c = prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        elif kind != 0:
            raise PictureError("the PNG cannot be decoded: unknown row filter %d" % kind)
        out[y * stride : (y + 1) * stride] = line
        prev = line
    return out


def decode(data):
    """An Image from PNG bytes: 8-bit grey, RGB, palette, grey + alpha or
    RGBA, not interlaced (alpha laid over black)."""
    data = bytes(data)
    if not data.startswith(SIGNATURE):
        raise PictureError("not a PNG" + (": the file is empty" if not data else ""))
    header, palette, idat = None, b"", []
    for kind, body in _chunks(data):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = body
        elif kind == b"IDAT":
            idat.append(body)
    if header is None:
        raise PictureError("not a PNG: no IHDR")
    width, height, depth, colour, _, _, interlace = header
    if width > LARGEST_SIDE or height > LARGEST_SIDE or not width or not height:
        raise PictureError("a PNG of %d x %d pixels is larger than any frame" % (width, height))
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise PictureError("a PNG of bit depth %d, colour type %d%s is not read here "
                           "(a snapshot is 8-bit RGB)" % (depth, colour, ", interlaced" if interlace else ""))  # fmt: skip
    # No more is inflated than the rows can hold: a small file may
    # announce gigabytes of pixel data.
    needed = height * (1 + width * channels)
    try:
        raw = zlib.decompressobj().decompress(b"".join(idat), needed)
    except zlib.error as e:
        raise PictureError("the PNG cannot be decoded: %s" % e) from None
    px = _unfilter(raw, width, height, channels)
    if colour == 2:
        rgb = bytes(px)
    elif colour == 0:
        rgb = bytes(v for v in px for _ in range(3))
    elif colour == 3:
        if any(3 * v + 2 >= len(palette) for v in px):
            raise PictureError("the PNG cannot be decoded: a pixel outside its palette")
        rgb = b"".join(palette[3 * v : 3 * v + 3] for v in px)
    else:
        step = channels
        out = bytearray()
        for i in range(0, len(px), step):
            alpha = px[i + step - 1]
            colours = px[i : i + 1] * 3 if step == 2 else px[i : i + 3]
            out += bytes(c * alpha // 255 for c in colours)
        rgb = bytes(out)
    return Image(width, height, rgb)


def _kind(mode):
    for test, name in ((stat.S_ISDIR, "a directory"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a named pipe"),
                       (stat.S_ISSOCK, "a socket")):  # fmt: skip
        if test(mode):
            return name
    return "not a regular file"


def read_file(path, limit=FILE_LIMIT):
    """The bytes of path, once it is known to be a regular file of at most
    limit bytes: a device (/dev/zero), a named pipe or a directory is
    refused before a byte is read, and opening never waits."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise PictureError("%s is %s, not a regular file" % (path, _kind(info.st_mode)))
        if info.st_size > limit:
            raise PictureError("%s is %d bytes, more than the %d a picture can be" % (path, info.st_size, limit))
        os.set_blocking(fd, True)
        data = b""
        while len(data) <= limit:
            chunk = os.read(fd, min(1 << 20, limit + 1 - len(data)))
            if not chunk:
                break
            data += chunk
    finally:
        os.close(fd)
    if len(data) > limit:
        raise PictureError("%s grew past %d bytes while it was read" % (path, limit))
    return data


def read(path):
    data = read_file(path)
    try:
        return decode(data)
    except PictureError as e:
        raise PictureError("%s: %s" % (path, e)) from None


def encode(image):
    """PNG bytes of an Image."""
    stride = image.width * 3
    raw = b"".join(b"\0" + image.pixels[y * stride : (y + 1) * stride] for y in range(image.height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", image.width, image.height, 8, 2, 0, 0, 0)
    return SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")


Difference = namedtuple("Difference", "count x y expected actual")


def compare(expected, actual):
    """A Difference: how many pixels differ and the first in reading order
    (x, y from the top left, both colours as 0xRRGGBB); count 0: the same."""
    if (expected.width, expected.height) != (actual.width, actual.height):
        raise PictureError("the golden frame is %d x %d pixels, the panel %d x %d "
                           "(a golden frame is a snapshot at scale 1)"
                           % (expected.width, expected.height, actual.width, actual.height))  # fmt: skip
    a, b = expected.pixels, actual.pixels
    if a == b:
        return Difference(0, -1, -1, 0, 0)
    count, first = 0, None
    for i in range(0, len(a), 3):
        if a[i : i + 3] != b[i : i + 3]:
            count += 1
            if first is None:
                first = i // 3
    x, y = first % expected.width, first // expected.width
    return Difference(count, x, y, expected.pixel(x, y), actual.pixel(x, y))


def _scaled_rows(image, scale):
    stride = image.width * 3
    for y in range(image.height):
        row = image.pixels[y * stride : (y + 1) * stride]
        wide = b"".join(row[i : i + 3] * scale for i in range(0, stride, 3))
        for _ in range(scale):
            yield wide


def difference_image(expected, actual):
    """actual at a quarter of its brightness, every differing pixel magenta."""
    a, b = expected.pixels, actual.pixels
    out = bytearray(len(b))
    for i in range(0, len(b), 3):
        out[i : i + 3] = MARKED if a[i : i + 3] != b[i : i + 3] else bytes(c // 4 for c in b[i : i + 3])
    return Image(actual.width, actual.height, bytes(out))


def side_by_side(expected, actual, scale=SCALE):
    """One Image: expected | actual | difference, each scaled by scale, with
    a grey column of GAP pixels between them."""
    parts = [expected, actual, difference_image(expected, actual)]
    gap = GAP_COLOUR * GAP
    rows = zip(*(_scaled_rows(p, scale) for p in parts))
    pixels = b"".join(gap.join(r) for r in rows)
    return Image(3 * expected.width * scale + 2 * GAP, expected.height * scale, pixels)
