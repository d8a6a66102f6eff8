#!/usr/bin/env python3
"""Writes the seed corpora of the fuzzers into fuzz/corpus/<target>/.

Each seed is a small example of its format, taken from the examples the
server's documentation gives (screen texts, menus, frames, key sequences,
pictures, registry regions). Run it again after changing a fuzzer's input
layout:  python3 fuzz/make_corpus.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
COMMANDS = "BGIiPpLMSTwWmto"


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def frame(command, payload):
    if isinstance(payload, str):
        payload = payload.encode("latin-1")
    return command.encode("latin-1") + b"%04d" % len(payload) + payload


# --- markup: choices, steps, text, NUL, shown input
def markup():
    texts = {
        "factory_reset": (0, "disp\n<MFactory Reset\n", None),
        "reset_failed": (0, "disp\n<MReset Failed\n\nnotify\n<M \n", None),
        "full_screen": (1, "disp\n<LOne\n<MTwo two two two\n<SThree three three three three\n", None),
        "input_marker": (4, "disp\n<MEnter number\n<i1\n", "123"),
        "marker_zero": (4, "disp\n<MEnter number\n<i0\n", "123"),
        "notify_only": (0x10, "notify\n<Mone\n<Mtwo\n", None),
        "empty_line_ends": (0, "disp\n<Mfirst\n<M\n<Mnot drawn\n", None),
        "marker_first": (4, "<i2\n<Mdropped\ndisp\n<Ma\n", "xy"),
        "menu": (2, "Title\nOne\nTwo", None),
        "menu_prefixes": (2, "<Z<Rsixsix\n<Z\n<F<Rrev\n\nafter", None),
        "menu_input": (6, "Title\nOne", "42"),
        "menu_walk": (3, "Title\n" + "".join("Line %d\n" % i for i in range(12)) + "x" * 60, None),
    }
    for name, (choices, text, shown) in texts.items():
        steps = 9 if choices & 3 == 3 else 0
        data = bytes([choices, steps]) + text.encode()
        if shown is not None:
            data += b"\0" + shown.encode()
        write("markup", name, data)


# --- bmp: the file itself
def bmp(width, height, file_size=None, data_offset=54, pixels=None, height_field=None):
    if pixels is None:
        pixels = bytes((i * 7) & 0xFF for i in range(width * height * 3))
    size = 54 + len(pixels) if file_size is None else file_size
    h = height if height_field is None else height_field
    header = b"BM" + struct.pack("<IHHI", size, 0, 0, data_offset)
    header += struct.pack("<IiiHHIIiiII", 40, width, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + pixels


def bmps():
    write("bmp", "icon_16x16", bmp(16, 16))
    write("bmp", "truncated_pixels", bmp(16, 16)[: 54 + 100])
    write("bmp", "size_not_past_offset", bmp(16, 16, file_size=54))
    write("bmp", "negative_height", bmp(16, 16, height_field=-16))
    write("bmp", "header_only", bmp(16, 16)[:54])
    write("bmp", "claims_more", bmp(16, 16, file_size=54 + 61440))
    write("bmp", "offset_past_end", bmp(16, 16, data_offset=5000, file_size=6000))


# --- registry: name choice, length (2 bytes), base choice, shape, region
def registry():
    # shape bit 0: grow the region to three blocks; bit 1: seal its header.
    def seed(name, choice, length, base, shape, region=b""):
        write("registry", name, bytes([choice, length & 0xFF, (length >> 8) & 0xFF, base, shape]) + region)

    seed("erased_syscfg_80", 0, 80, 0, 0x01)
    seed("erased_hwinfo", 1, 16, 0, 0x01)
    seed("syscfg_4000_spans_blocks", 0, 4000, 0, 0x01)
    seed("overflow_32769", 0, 32769 & 0x7FFF, 0, 0x01)
    seed("unknown_name", 2, 10, 0, 0x01)
    seed("short_region", 0, 10, 0, 0x00, b"\0" * 100)
    seed("base_4096", 0, 80, 3, 0x01)
    # A sealed header whose entries come from the fuzzer: one record of
    # capacity 5000 (so the next starts in block 1), then "late".
    entries = b"first".ljust(16, b"\0") + struct.pack("<ii", 5000, 0)
    entries += b"late".ljust(16, b"\0") + struct.pack("<ii", 6000, 0)
    region = b"REG\0" + b"\0" * 16 + entries
    seed("sealed_late_record", 5, 300, 0, 0x03, region)
    bad = b"REG\0" + b"\0" * 16 + b"neg".ljust(16, b"\0") + struct.pack("<ii", -1, 0)
    seed("sealed_negative_capacity", 4, 8, 0, 0x03, bad)


# --- settings: key, value, text
def settings():
    write("settings", "set_lcd", "LCD\n1\nLCD=\"0\"\nSIP_LOCAL_PHONE_NUM=\"100\"\n")
    write("settings", "append", "NEW\nvalue\nLCD=\"1\"")
    write("settings", "duplicates", "LCD\n0\nLCD=\"1\"\nbroken line\nLCD=\"2\"\n")
    write("settings", "bad_key", "A=B\nv\nA=\"x\"\n")
    write("settings", "counters", 'UPTIME_COUNTER\n99\nUPTIME_COUNTER="1234"\nBOOT_CYCLE_COUNTER="56"\n')


# --- frames: a script (operation byte, then its arguments)
def frames():
    def cmd(client, command, payload):
        payload = payload.encode("latin-1") if isinstance(payload, str) else payload
        return bytes([3, client, COMMANDS.index(command), len(payload)]) + payload

    def raw(client, data):
        data = data.encode("latin-1") if isinstance(data, str) else data
        return bytes([2, client, len(data)]) + data

    def key(code):
        return bytes([5, code])

    def advance(tenths):
        return bytes([6, tenths])

    def drain(client):
        return bytes([7, client])

    write("frames", "text_screen", cmd(0, "T", "disp\n<MHello\n"))
    write("frames", "input_and_keys",
          cmd(0, "i", "disp\n<MEnter number\n<i1\n") + key(83) + key(33) + drain(0))
    write("frames", "alphabet",
          cmd(0, "i", "disp\n<MName\n<i1\n") + cmd(0, "S", "ALPHABET") + key(82) + key(82)
          + advance(12) + key(81) + cmd(0, "G", "") + drain(0))
    write("frames", "menu", cmd(0, "M", "Title\nOne\nTwo") + key(17) + cmd(0, "t", "2") + drain(0))
    write("frames", "icons", cmd(0, "B", b"\x02\x01") + cmd(0, "B", b"\x03\x03")
          + cmd(0, "B", b"\x04\x01") + cmd(0, "B", b"\x03\xff") + cmd(0, "W", ""))
    write("frames", "power", cmd(0, "o", "lock") + advance(255) + cmd(0, "o", "DISOFF")
          + cmd(0, "o", "dison") + advance(255) + advance(255))
    write("frames", "two_clients", bytes([0]) + cmd(1, "T", "disp\n<Mnewer\n")
          + cmd(0, "i", "disp\n<Molder\n<i1\n") + bytes([1, 1]) + key(83) + drain(0))
    write("frames", "mid_frame_stop", raw(0, "T0012disp") + bytes([8, 0]) + bytes([0]) + raw(1, "T00"))
    write("frames", "odd_lengths", bytes([4, 0, ord("T"), ord(" "), ord(" "), ord(" "), ord("3"), 3]) + b"abc"
          + bytes([4, 0, ord("S"), ord("-"), ord("0"), ord("0"), ord("9"), 0])
          + bytes([4, 0, ord("x"), ord("1"), ord("2"), ord("a"), ord("b"), 12]) + b"dispdisp1234")
    write("frames", "take_input", cmd(0, "i", "disp\n<M" + "x" * 70 + "\n<i1\n") + cmd(0, "L", "0x3b")
          + cmd(0, "m", "5" * 200) + cmd(0, "G", "") + drain(0))
    write("frames", "key3_hold", cmd(0, "T", "disp\n<Mhold\n") + key(3) + advance(120) + key(131))


# --- keys: screens byte, then (key, control) pairs
def keys():
    def pairs(*p):
        return bytes(b for pair in p for b in pair)

    write("keys", "dtmf_digits", bytes([1 << 2]) + pairs((83, 0), (82, 0), (33, 0x20)))
    write("keys", "alphabet_taps", bytes([2 << 2]) + pairs((82, 0), (82, 0), (82, 2), (18, 0), (146, 0x22)))
    write("keys", "menu_choice", bytes([0]) + pairs((17, 0x20), (2, 0x20)))
    write("keys", "function_key", bytes([5 << 2]) + pairs((115, 0), (83, 0), (67, 0), (83, 4), (115, 0), (33, 0x20)))
    write("keys", "key3_hold_long", bytes([5 << 2]) + pairs((3, 22), (131, 0x20)))
    write("keys", "key3_hold_short", bytes([5 << 2]) + pairs((3, 20), (131, 0x20)))
    write("keys", "release_without_press", bytes([5 << 2]) + pairs((131, 31), (131, 0)))
    write("keys", "two_clients_R", bytes([1 | (1 << 2) | (5 << 4)]) + pairs((115, 0), (33, 0x20)))
    write("keys", "masked_full", bytes([4 << 2]) + pairs((83, 0), (82, 0), (2, 0x20), (18, 0), (83, 0xC0)))


def http_requests():
    host = "Host: 127.0.0.1:8160\r\n"
    write("http_request", "get_page", "GET / HTTP/1.1\r\n" + host + "\r\n")
    write("http_request", "key_from_tool",
          "POST /api/key?code=83&action=press HTTP/1.1\r\n" + host + "X-Pandel-Client: 1\r\n\r\n")
    write("http_request", "form_body",
          "POST /api/advance HTTP/1.1\r\n" + host +
          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 8\r\n\r\nms=30000")
    write("http_request", "pipelined",
          "GET /frame.png?n=3&scale=4 HTTP/1.1\r\n" + host + "\r\n"
          "GET /api/state?log=0 HTTP/1.0\r\nConnection: close\r\n\r\n")
    write("http_request", "event_stream",
          "GET /api/events HTTP/1.1\r\n" + host + "Last-Event-ID: 42\r\n\r\n")
    write("http_request", "huge_length",
          "POST /api/key HTTP/1.1\r\n" + host + "Content-Length: 800000000\r\n\r\n")
    write("http_request", "chunked",
          "POST /api/key HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
    write("http_request", "half_sent", "GET / HT")
    write("http_request", "expect_continue",
          "POST /api/key HTTP/1.1\r\n" + host +
          "Expect: 100-continue\r\nContent-Length: 7\r\n\r\ncode=83")
    write("http_request", "bare_line_feeds", "GET / HTTP/1.1\n" + host.replace("\r", "") + "\n")
    write("http_request", "upgrade",
          "GET /api/events HTTP/1.1\r\n" + host + "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
    write("http_request", "head", "HEAD /frame.raw?n=7 HTTP/1.1\r\n" + host + "\r\n")


markup()
bmps()
registry()
settings()
frames()
keys()
http_requests()
