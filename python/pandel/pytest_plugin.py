"""pytest fixtures on a simulator of one's own.

    def test_ok_answers_the_menu(panel):
        panel.send(pandel.frames.menu("Menu\\nCall log\\nContacts"))
        panel.press("down")
        panel.expect("K0001B")

`panel` starts pandel-sim on the virtual clock in the test's temporary
directory (the program from --pandel-sim, $PANDEL_SIM or the PATH) and
connects one client. Subclass Panel and override the `panel_class`
fixture to add steps of one's own.

A session recorded with `pandelctl sim record` is a test of its own:

    def test_dialling(replay):
        replay("flows/dialling.pdl")

`replay` runs the script with `pandelctl sim run` (pandelctl from
--pandelctl, $PANDELCTL, beside pandel-sim, or the PATH) on a fresh
simulator of the test's own. A failure is a pytest failure naming the
script's line; the pictures of the frames that differ are attached to the
test's report (a section, and the property "pandel_diff_image"), and
--update-frames writes the golden frames instead of comparing them.
"""

import pytest

from . import replay as _replay
from .connection import Connection
from .packets import Packet
from .sim import Simulator


class ExpectationFailed(AssertionError):
    pass


class Panel:
    """A simulator, its control socket and one client connection."""

    expect_timeout = 2.0

    def __init__(self, simulator):
        self.simulator = simulator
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

    def close(self):
        self.client.close()
        self.control.close()


def pytest_addoption(parser):
    parser.addoption("--pandel-sim", default=None, help="the pandel-sim program for the panel fixture")
    parser.addoption("--pandelctl", default=None, help="the pandelctl program for the replay fixture")
    parser.addoption("--update-frames", action="store_true", default=False,
                     help="replay: write the golden frames instead of comparing them")  # fmt: skip


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    error = call.excinfo.value if call.excinfo is not None else None
    if report.when == "call" and isinstance(error, _replay.ScriptFailed) and error.diff_images:
        report.sections.append(("pandel difference pictures", "\n".join(error.diff_images)))
        # The JUnit report takes the test's properties from its last report.
        for path in error.diff_images:
            item.user_properties.append(("pandel_diff_image", path))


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
def panel(simulator, panel_class):
    p = panel_class(simulator)
    yield p
    p.close()


ScriptFailed = _replay.ScriptFailed

__all__ = ["Panel", "ExpectationFailed", "Packet", "ScriptFailed"]
