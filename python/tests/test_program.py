# The phone's own program under the panel fixture: started against the
# test's simulator, waited for by its screen's text and by golden frames,
# ended with the test, and reported when the test fails.
import os
import re
import sys
import textwrap
import time

import pytest

import pandel
from pandel import picture
from pandel.screen import text_of

pytest_plugins = ["pytester"]

# A small phone program: a greeting after a pause, then a menu once OK is
# pressed; it keeps its connection, and outlives the server, until it is
# stopped.
PHONE = textwrap.dedent("""\
    import os, sys, time
    import pandel
    from pandel import frames
    print("phone starting on", os.environ["PANDEL_SOCKET"], flush=True)
    time.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else 0)
    with pandel.Connection() as panel:
        panel.send(frames.wallpaper(), frames.text("disp\\n<MHello\\n\\nnotify\\n<Mready\\n"))
        try:
            while True:
                packet = panel.read_packet()
                print("got", packet, flush=True)
                if str(packet) == "K0001S":
                    panel.send(frames.menu("<RMenu\\nCall log\\nContacts"))
        except pandel.ConnectionClosed:
            print("the server has gone; waiting for it", flush=True)
            time.sleep(300)
    """)


@pytest.fixture
def phone(tmp_path):
    path = tmp_path / "phone.py"
    path.write_text(PHONE)
    return [sys.executable, str(path)]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


@pytest.mark.parametrize(
    "menu, markup, text",
    [
        (False, "disp\n<MHello\n\nnotify\n<Mready\n", "Hello\nready"),
        # An empty line ends its section; a second section replaces the first.
        (False, "disp\n<MA\n<M\n<MB\ndisp\n<LC\n", "C"),
        (False, "disp\n<MName\n<i1\n", "Name"),
        (False, "Hello\n", ""),  # not a screen text: ignored by the server
        (True, "<RMenu\n<Z<RCall log\nContacts\n\nhidden", "Menu\nCall log\nContacts"),
    ],
)
def test_the_screen_text_is_what_the_markup_shows(menu, markup, text):
    assert text_of(markup, menu) == text


def test_a_program_runs_on_the_panel_and_is_waited_for(panel, phone):
    program = panel.program(phone + ["0.3"])
    # The screen comes after the pause: the wait must outlast it.
    assert panel.expect_screen_text("Hello", timeout=10) == "Hello\nready"
    panel.key("ok")
    panel.expect_screen_text("Contacts")
    assert "phone starting on " + panel.simulator.socket in program.output()
    assert program.running()
    assert program.stop() == -15
    # Its connection has gone: the panel's own client, which has sent no
    # screen, holds the screen again.
    deadline = time.monotonic() + 5
    while panel.screen_text() != "":
        assert time.monotonic() < deadline, panel.screen_text()
        time.sleep(0.02)
    with pytest.raises(pandel.ExpectationFailed, match=r"expected the screen to show 'Hello'.*shows ''"):
        panel.expect_screen_text("Hello", timeout=0.2)


def test_stop_ends_the_programs_whole_process_group(panel, tmp_path):
    # A shell that starts a child: the child must end with it.
    program = panel.program(["sh", "-c", "sleep 300 & echo $! > %s; wait" % (tmp_path / "child")])
    deadline = time.monotonic() + 5
    while not (tmp_path / "child").exists() or not (tmp_path / "child").read_text().strip():
        assert time.monotonic() < deadline
        time.sleep(0.02)
    child = int((tmp_path / "child").read_text())
    assert os.getpgid(child) == program.pid != os.getpgid(0)
    program.stop()
    deadline = time.monotonic() + 5
    while alive(child):
        assert time.monotonic() < deadline, "the program's child outlived stop()"
        time.sleep(0.02)


def test_a_golden_frame_is_written_then_matched_and_a_mismatch_shows_all_three(panel, phone, tmp_path):
    panel.update_frames = True
    panel.program(phone)
    panel.expect_screen_text("Hello")
    panel.expect_frame(tmp_path / "hello.png")
    golden = picture.read(tmp_path / "hello.png")
    assert (golden.width, golden.height) == (160, 128)

    panel.update_frames = False
    panel.expect_frame(tmp_path / "hello.png", timeout=0)
    panel.key("ok")
    panel.expect_screen_text("Contacts")
    with pytest.raises(pandel.FrameMismatch) as failed:
        panel.expect_frame(tmp_path / "hello.png", timeout=0.2)
    mismatch = failed.value
    assert mismatch.picture == str(tmp_path / "hello.diff.png") and mismatch.count > 0
    assert "hello.png after 0.2 s in %d pixels" % mismatch.count in str(mismatch)
    shown = picture.read(mismatch.picture)
    scale, gap = picture.SCALE, picture.GAP
    assert (shown.width, shown.height) == (3 * 160 * scale + 2 * gap, 128 * scale)
    actual = picture.decode(panel.snapshot())
    x, y = mismatch.first[:2]
    # Left the golden frame, in the middle the panel, on the right the
    # differing pixel marked.
    assert shown.pixel(x * scale, y * scale) == golden.pixel(x, y) == mismatch.first[2]
    assert shown.pixel((160 + x) * scale + gap, y * scale) == actual.pixel(x, y) == mismatch.first[3]
    assert shown.pixel((320 + x) * scale + 2 * gap, y * scale) == 0xFF00FF
    assert shown.pixel(160 * scale, 0) == 0x808080


def test_png_files_read_back_as_written():
    image = picture.Image(3, 2, bytes(range(18)))
    assert picture.decode(picture.encode(image)) == image
    with pytest.raises(picture.PictureError, match="not a PNG"):
        picture.decode(b"GIF89a")


def test_a_failed_test_reports_its_programs_output_and_its_picture(pytester, request, tmp_path):
    pytester.makepyfile(phone=PHONE)
    pytester.makepyfile(test_phone="""
import sys

def test_greeting(panel):
    panel.program([sys.executable, "phone.py"])
    panel.expect_screen_text("ready")
    panel.expect_frame("hello.png", timeout=0.5)

def test_menu(panel):
    panel.program([sys.executable, "phone.py"])
    panel.expect_screen_text("ready")
    panel.key("ok")
    panel.expect_screen_text("Settings", timeout=0.5)
""")
    # A short base: the simulator's socket lives under it.
    args = ["--basetemp", str(tmp_path / "b"), "--junitxml", str(tmp_path / "suite.xml")]
    if not request.config.pluginmanager.has_plugin("pandel"):
        args = ["-p", "pandel.pytest_plugin"] + args
    pytester.runpytest_subprocess(*args, "--update-frames", "-k", "greeting").assert_outcomes(passed=1)
    assert (pytester.path / "hello.png").exists()
    # The greeting changes: its golden frame no longer matches.
    pytester.makepyfile(phone=PHONE.replace("<MHello", "<MHallo"))
    result = pytester.runpytest_subprocess(*args)
    result.assert_outcomes(failed=2)
    result.stdout.fnmatch_lines([
        "*pandel.FrameMismatch: the panel still differs from *hello.png after 0.5 s in * pixels*",
        "*expected | actual | difference: *hello.diff.png",
        "*pandel difference pictures*",
        "*pandel program * phone.py (pid *, running)*",
        "phone starting on *",
    ])  # fmt: skip
    result.stdout.fnmatch_lines([
        "*expected the screen to show 'Settings' within 0.5 s; client 2's screen shows 'Menu*Call log*Contacts'",
        "*pandel program * phone.py (pid *, running)*",
        "got K0001S",
    ])  # fmt: skip
    # Both programs were still running when their tests failed; the tests'
    # ends stopped them.
    pids = [int(pid) for pid in re.findall(r"phone.py \(pid (\d+), running\)", result.stdout.str())]
    assert len(pids) == 2 and not any(alive(pid) for pid in pids)
    assert picture.read(pytester.path / "hello.diff.png").width == 3 * 160 * picture.SCALE + 2 * picture.GAP
    suite = (tmp_path / "suite.xml").read_text()
    assert 'name="pandel_diff_image"' in suite and "hello.diff.png" in suite


def test_update_frames_keeps_the_frame_the_program_settles_on(panel, tmp_path):
    # Two screens 0.2 s apart: the golden frame is the second.
    drawer = tmp_path / "drawer.py"
    drawer.write_text(textwrap.dedent("""\
        import time
        import pandel
        from pandel import frames
        with pandel.Connection() as panel:
            panel.send(frames.wallpaper(), frames.text("disp\\n<MFirst\\n"))
            time.sleep(0.2)
            panel.send(frames.text("disp\\n<MSecond\\n"))
            time.sleep(300)
        """))
    panel.program([sys.executable, str(drawer)])
    panel.expect_screen_text("First")
    panel.update_frames = True
    panel.expect_frame(tmp_path / "settled.png")
    panel.update_frames = False
    assert panel.screen_text() == "Second"
    panel.expect_frame(tmp_path / "settled.png", timeout=0)


@pytest.mark.parametrize(
    "content, message",
    [
        (picture.encode(picture.Image(80, 64, bytes(80 * 64 * 3))), "80 x 64 pixels, the panel 160 x 128"),
        (b"not a picture", "not a PNG"),
    ],
)
def test_a_golden_frame_that_cannot_be_compared_fails_with_the_reason(panel, tmp_path, content, message):
    (tmp_path / "golden.png").write_bytes(content)
    with pytest.raises(pandel.ExpectationFailed, match=message):
        panel.expect_frame(tmp_path / "golden.png", timeout=0)
    with pytest.raises(pandel.ExpectationFailed, match="missing .*--update-frames"):
        panel.expect_frame(tmp_path / "absent.png", timeout=0)


def test_the_screen_is_read_again_after_the_device_reboots(panel, tmp_path):
    # A program that connects again whenever the server goes: after a
    # factory reset (key 3 held for 11 s) its screen is that of the new boot.
    again = tmp_path / "again.py"
    again.write_text(textwrap.dedent("""\
        import time
        import pandel
        from pandel import frames
        boots = 0
        while True:
            try:
                with pandel.Connection() as panel:
                    boots += 1
                    panel.send(frames.text("disp\\n<MRun %d\\n" % boots))
                    while True:
                        panel.read_packet()
            except (ConnectionError, OSError):
                time.sleep(0.05)
        """))
    panel.program([sys.executable, str(again)])
    panel.expect_screen_text("Run 1")
    first_boot = panel.control.boot
    panel.hold("hold", 11000)
    panel.expect_screen_text("Run 2", timeout=20)
    assert panel.control.boot == first_boot + 1
