"""pytest fixtures on a simulator of one's own.

    def test_ok_answers_the_menu(panel):
        panel.send(pandel.frames.menu("Menu\\nCall log\\nContacts"))
        panel.key("down")
        panel.expect("K0001w")

`panel` starts pandel-sim on the virtual clock in the test's temporary
directory (the program from --pandel-sim, $PANDEL_SIM or the PATH) and
connects one client. Subclass Panel and override the `panel_class`
fixture to add steps of one's own.

The phone's own program is tested through the same panel:

    def test_the_program_greets(panel):
        panel.program(["./my_phone.py"])
        panel.expect_screen_text("Hello")
        panel.expect_frame("hello.png")

`program` starts it with PANDEL_SOCKET naming the simulator's socket;
`expect_screen_text` waits for the screen's markup to hold a text and
`expect_frame` for the panel to equal a golden PNG (a relative name is
taken from the test file's directory). A failed frame raises
pandel.FrameMismatch with one picture, expected | actual | difference;
the picture and the output of every program the test started are
attached to the test's report. --update-frames writes the golden frames
instead of comparing them.

A session recorded with `pandelctl sim record` is a test of its own:

    def test_dialling(replay):
        replay("flows/dialling.pdl")

`replay` runs the script with `pandelctl sim run` (pandelctl from
--pandelctl, $PANDELCTL, beside pandel-sim, or the PATH) on a fresh
simulator of the test's own. A failure is a pytest failure naming the
script's line and the notes pandelctl made on the way; the pictures of the
frames that differ are attached to the test's report (a section, and the
property "pandel_diff_image"), and --update-frames writes the golden frames
instead of comparing them.
"""

import os
import time

import pytest

from . import picture as _picture
from . import replay as _replay
from .connection import Connection
from .expectations import ExpectationFailed, FrameMismatch
from .packets import Packet
from .program import Program
from .screen import MENU_MODE, text_of
from .sim import SimError, Simulator


class Panel:
    """A simulator, its control socket and one client connection; the
    programs a test starts against it."""

    expect_timeout = 2.0
    # A program under test runs on real time: starting it, and what it does
    # before its screen, takes longer than the server's answer to a step.
    screen_timeout = 5.0
    poll_interval = 0.02
    # --update-frames keeps a frame once the panel has been still this long.
    update_settle = 0.5

    def __init__(self, simulator, directory=None, golden_dir=None, update_frames=False):
        self.simulator = simulator
        self.directory = str(directory or simulator.directory)
        self.golden_dir = str(golden_dir or os.getcwd())
        self.update_frames = update_frames
        self.programs = []
        self.control = simulator.control()
        self.client = Connection(simulator.socket)
        self.control.sync()

    # Client side.
    def send(self, *frames):
        """Sends frames on the client connection and waits until the server has read them."""
        self.client.send(*frames)
        self.control.sync()

    def read_packet(self, timeout=None):
        return self.client.read_packet(self.expect_timeout if timeout is None else timeout)

    def expect(self, packet, timeout=None):
        """The next packet is packet ("K00011", or a Packet)."""
        want = str(packet)
        got = self.read_packet(timeout)
        if got is None:
            raise ExpectationFailed("expected %s, got nothing within %g s" % (want, timeout or self.expect_timeout))
        if str(got) != want:
            raise ExpectationFailed("expected %s, got %s" % (want, got))
        return got

    def expect_none(self):
        """No packet is waiting."""
        got = self.client.read_packet(0)
        if got is not None:
            raise ExpectationFailed("expected no packet, got %s" % (got,))

    # The keypad and the clock; every step returns once the server has
    # handled it and written out its packets.
    def press(self, key):
        self.control.press(key)

    def release(self, key):
        self.control.release(key)

    def key(self, key):
        self.control.key(key)

    def hold(self, key, ms):
        """Press, ms milliseconds on the virtual clock, release."""
        self.control.press(key)
        self.control.advance(ms)
        self.control.release(key)

    def advance(self, ms):
        self.control.advance(ms)

    def time(self):
        return self.control.time()

    def state(self):
        return self.control.state()

    def snapshot(self, path=None, scale=1):
        """The panel as PNG bytes, also written to path when given."""
        png = self.control.snapshot(scale)
        if path is not None:
            with open(path, "wb") as f:
                f.write(png)
        return png

    # The program under test.
    def program(self, argv, env=None):
        """Starts argv (a list, or one program's path) with PANDEL_SOCKET
        naming this simulator's socket and env's variables added to the
        test's environment, in a process group of its own; returns its
        Program (stop(), wait(), output()). Programs still running are
        ended when the test ends."""
        number = len(self.programs) + 1
        output = os.path.join(self.directory, "program-%d.out" % number)
        started = Program(argv, self.simulator.socket, output, env)
        self.programs.append(started)
        return started

    # What the screen shows.
    def screen(self):
        """(client, mode, markup) of the connection that holds the screen:
        its number (0: none), its screen mode (1 a menu) and the markup it
        sent. After a reboot the control connection is opened again."""
        try:
            return self.control.screen()
        except (SimError, OSError):
            self.control.close()
            self.control = self.simulator.control()
            return self.control.screen()

    def screen_text(self):
        """The text of the screen the server shows now: the lines of the
        markup that its active connection sent last (a text or input
        screen's disp and notify lines, a menu's lines without their
        prefixes), joined by newlines; "" when that connection has sent no
        screen. What is typed into a field is not part of it."""
        _, mode, markup = self.screen()
        return text_of(markup, menu=mode == MENU_MODE)

    def expect_screen_text(self, text, timeout=None):
        """Waits until the screen's text (screen_text) contains text;
        returns that screen text."""
        timeout = self.screen_timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while True:
            shown = self.screen_text()
            if text in shown:
                return shown
            if time.monotonic() >= deadline:
                break
            time.sleep(self.poll_interval)
        client = self.screen()[0]
        now = "client %d's screen shows %r" % (client, shown) if client else "no client is connected"
        raise ExpectationFailed("expected the screen to show %r within %g s; %s%s"
                                % (text, timeout, now, self._ended_programs()))  # fmt: skip

    def _golden_path(self, png):
        path = os.fspath(png)
        return path if os.path.isabs(path) else os.path.join(self.golden_dir, path)

    def expect_frame(self, png, timeout=None):
        """Waits until the panel equals the golden PNG png (a snapshot at
        scale 1; a relative path is taken from the test file's directory).
        Raises FrameMismatch when it does not within timeout s, having
        written the picture of expected | actual | difference beside the
        golden file as NAME.diff.png. With --update-frames the panel's
        frame, once it has been still for update_settle s, is written as
        the golden PNG instead."""
        golden_path = self._golden_path(png)
        diff_path = os.path.splitext(golden_path)[0] + ".diff.png"
        if self.update_frames:
            with open(golden_path, "wb") as f:
                f.write(self._still_frame(timeout))
            if os.path.exists(diff_path):
                os.remove(diff_path)
            return
        try:
            golden = _picture.read(golden_path)
        except FileNotFoundError:
            raise ExpectationFailed("golden frame %s is missing (run pytest with --update-frames to write it "
                                    "from the panel)" % golden_path) from None  # fmt: skip
        except _picture.PictureError as e:
            raise ExpectationFailed("golden frame %s" % e) from None
        timeout = self.screen_timeout if timeout is None else timeout
        start = time.monotonic()
        while True:
            self.control.sync()
            current = _picture.decode(self.snapshot())
            try:
                difference = _picture.compare(golden, current)
            except _picture.PictureError as e:
                raise ExpectationFailed("%s: %s" % (golden_path, e)) from None
            if difference.count == 0:
                if os.path.exists(diff_path):
                    os.remove(diff_path)
                return
            if time.monotonic() - start >= timeout:
                break
            time.sleep(self.poll_interval)
        with open(diff_path, "wb") as f:
            f.write(_picture.encode(_picture.side_by_side(golden, current)))
        raise FrameMismatch(golden_path, diff_path, difference, timeout)

    def _still_frame(self, timeout):
        """The panel's PNG once it has not changed for update_settle s (at
        most timeout s): the frame a program is still drawing towards is not
        the one to keep."""
        timeout = self.screen_timeout if timeout is None else timeout
        start = time.monotonic()
        self.control.sync()
        png, since = self.snapshot(), time.monotonic()
        while time.monotonic() - since < self.update_settle and time.monotonic() - start < timeout:
            time.sleep(self.poll_interval)
            self.control.sync()
            now = self.snapshot()
            if now != png:
                png, since = now, time.monotonic()
        return png

    def _ended_programs(self):
        ended = [p for p in self.programs if p.returncode is not None]
        return "".join("; %s ended with exit status %d" % (" ".join(p.argv), p.returncode) for p in ended)

    def close(self):
        for started in self.programs:
            started.stop()
        self.client.close()
        self.control.close()


def pytest_addoption(parser):
    parser.addoption("--pandel-sim", default=None, help="the pandel-sim program for the panel fixture")
    parser.addoption("--pandelctl", default=None, help="the pandelctl program for the replay fixture")
    parser.addoption("--update-frames", action="store_true", default=False,
                     help="expect_frame and replay: write the golden frames instead of comparing them")  # fmt: skip


_panels = pytest.StashKey()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    error = call.excinfo.value if call.excinfo is not None else None
    pictures = getattr(error, "diff_images", None) or []
    if pictures:
        report.sections.append(("pandel difference pictures", "\n".join(pictures)))
        # The JUnit report takes the test's properties from its last report.
        for path in pictures:
            item.user_properties.append(("pandel_diff_image", path))
    for panel in item.stash.get(_panels, []):
        for started in panel.programs:
            heading, text = started.report()
            report.sections.append(("pandel program " + heading, text))


@pytest.fixture
def pandel_sim_program(request):
    """The pandel-sim to start; None: $PANDEL_SIM or the PATH."""
    return request.config.getoption("--pandel-sim")


@pytest.fixture
def panel_class():
    return Panel


@pytest.fixture
def simulator(tmp_path, pandel_sim_program):
    sim = Simulator(tmp_path, program=pandel_sim_program)
    yield sim
    sim.stop()


@pytest.fixture
def replay(simulator, request, tmp_path):
    """replay(script[, client_program]): runs a recorded script on the test's
    own simulator; with client_program (a shell line) that program plays the
    script's clients, as pandelctl sim run --client-program."""
    pandelctl = _replay.find_pandelctl(request.config.getoption("--pandelctl"), simulator.program)
    update = request.config.getoption("--update-frames")
    simulator.control().close()  # it answers: the script may start
    runs = []

    def run(script, client_program=None):
        runs.append(script)
        report = tmp_path / ("replay-%d.xml" % len(runs))
        return _replay.run_script(simulator.socket, script, pandelctl, report, update_frames=update,
                                  client_program=client_program)  # fmt: skip

    return run


@pytest.fixture
def panel(simulator, panel_class, request, tmp_path):
    p = panel_class(simulator, directory=tmp_path, golden_dir=request.path.parent,
                    update_frames=request.config.getoption("--update-frames"))  # fmt: skip
    request.node.stash.setdefault(_panels, []).append(p)
    yield p
    p.close()


ScriptFailed = _replay.ScriptFailed

__all__ = ["Panel", "ExpectationFailed", "FrameMismatch", "Packet", "Program", "ScriptFailed"]
