import pytest

from pandel import frames
from pandel.frames import FrameError


@pytest.mark.parametrize(
    "frame, wire",
    [
        (frames.text("disp\n<MHello\n"), b"T0013disp\n<MHello\n"),
        (frames.full_text("disp\n"), b"w0005disp\n"),
        (frames.menu("Menu\nA"), b"M0006Menu\nA"),
        (frames.input_screen("disp\n<i1\n"), b"i0009disp\n<i1\n"),
        (frames.input_screen("x", "masked"), b"p0001x"),
        (frames.input_screen("x", "full"), b"I0001x"),
        (frames.input_screen("x", "full_masked"), b"P0001x"),
        (frames.input_method("alphabet"), b"S0008ALPHABET"),
        (frames.input_method("dtmf"), b"S0004DTMF"),
        (frames.input_value("123"), b"m0003123"),
        (frames.take_input(59), b"L000259"),
        (frames.give_input(), b"G0000"),
        # The scroll count travels in hexadecimal.
        (frames.scroll(26), b"t00021a"),
        (frames.mute(True), b"B0002\x02\x01"),
        (frames.pending_call(False), b"B0002\x04\x00"),
        (frames.volume(127), b"B0002\x03\x7f"),
        (frames.volume(None), b"B0002\x03\xff"),
        (frames.wallpaper(), b"W0000"),
        (frames.display("on"), b"o0005dison"),
        (frames.display("off"), b"o0006disoff"),
        (frames.build("Z", b"\x00\xff"), b"Z0002\x00\xff"),
        (frames.build("T", "x" * 9999)[:5], b"T9999"),
    ],
)
def test_frames_on_the_wire(frame, wire):
    assert frame == wire


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: frames.text("disp\n\0<MHi"), "zero byte at offset 5"),
        (lambda: frames.build("T", "x" * 10000), "four length digits"),
        (lambda: frames.build("TT"), "one byte"),
        (lambda: frames.input_value("1" * 188), "longer than the input field"),
        (lambda: frames.take_input(0), "1..59"),
        (lambda: frames.take_input(60), "1..59"),
        (lambda: frames.scroll(-1), "outside"),
        (lambda: frames.volume(128), "0..127"),
        (lambda: frames.input_method("Alphabet"), "alphabet or dtmf"),
        (lambda: frames.display("dim"), "lock, unlock, on or off"),
        (lambda: frames.input_screen("x", "big"), "input kind"),
    ],
)
def test_frames_the_server_would_refuse(make, message):
    with pytest.raises(FrameError, match=message):
        make()
