# Recorded scripts as pytest tests: the replay fixture, its failure with the
# difference picture, and the report a CI shows.
import os

import pytest

import pandel
from pandel import replay

pytest_plugins = ["pytester"]

SCRIPT = """client 1
connect
text "disp\\n<MHello\\n"
expect-frame hello.png
key 83
expect K00011
"""


def write_script(directory, text=SCRIPT):
    path = directory / "hello.pdl"
    path.write_text(text)
    return path


def update(simulator, script, tmp_path):
    pandelctl = replay.find_pandelctl(None, simulator.program)
    simulator.control().close()
    return replay.run_script(simulator.socket, script, pandelctl, tmp_path / "update.xml", update_frames=True)


def test_a_script_passes_once_its_golden_frames_are_written(simulator, tmp_path):
    script = write_script(tmp_path)
    assert "1 golden frames written" in update(simulator, script, tmp_path)
    assert (tmp_path / "hello.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_a_changed_screen_fails_at_its_line_with_the_difference(simulator, tmp_path):
    update(simulator, write_script(tmp_path), tmp_path)
    script = write_script(tmp_path, SCRIPT.replace("Hello", "Jello"))
    pandelctl = replay.find_pandelctl(None, simulator.program)
    with pytest.raises(pandel.ScriptFailed) as failed:
        replay.run_script(simulator.socket, script, pandelctl, tmp_path / "run.xml")
    assert failed.value.line == 4
    assert failed.value.text == "expect-frame hello.png"
    assert "pixels, the first at" in failed.value.message
    assert failed.value.diff_images == [str(tmp_path / "hello.diff.png")]
    assert os.path.exists(failed.value.diff_images[0])


def test_the_fixture_reports_a_failed_replay_with_the_picture_attached(pytester, request, tmp_path):
    # A suite of its own: one recorded script whose golden frame is of
    # another screen. The failure names the line; the picture is in the
    # report's section and in the JUnit properties.
    (tmp_path / "writer").mkdir()
    sim = pandel.sim.Simulator(tmp_path / "writer", program=request.config.getoption("--pandel-sim"))
    try:
        update(sim, write_script(pytester.path), tmp_path)
    finally:
        sim.stop()
    write_script(pytester.path, SCRIPT.replace("Hello", "Jello"))
    pytester.makepyfile(test_flow="""
def test_hello(replay):
    replay("hello.pdl")
""")
    # A short base: the simulator's socket lives under it.
    args = ["--basetemp", str(tmp_path / "b"), "--junitxml", str(tmp_path / "suite.xml")]
    if not request.config.pluginmanager.has_plugin("pandel"):
        args = ["-p", "pandel.pytest_plugin"] + args
    result = pytester.runpytest_subprocess(*args)
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["*hello.pdl:4: expect-frame hello.png: the frame differs*",
                                 "*pandel difference pictures*", "*hello.diff.png*"])  # fmt: skip
    suite = (tmp_path / "suite.xml").read_text()
    assert 'name="pandel_diff_image"' in suite and "hello.diff.png" in suite


def test_a_client_program_plays_the_scripts_client(simulator, tmp_path):
    # The script's client is played by a program that sends the same text
    # screen with pandelctl and keeps its connection while listening.
    update(simulator, write_script(tmp_path), tmp_path)
    pandelctl = replay.find_pandelctl(None, simulator.program)
    program = "%s text 'disp\\n<MHello\\n' + listen" % pandelctl
    summary = replay.run_script(simulator.socket, write_script(tmp_path), pandelctl, tmp_path / "live.xml",
                                client_program=program)  # fmt: skip
    assert "expectations met" in summary


def test_a_client_program_that_sends_other_bytes_is_noted_in_the_failure(simulator, tmp_path):
    update(simulator, write_script(tmp_path), tmp_path)
    pandelctl = replay.find_pandelctl(None, simulator.program)
    program = "%s text 'disp\\n<MJello\\n' + listen" % pandelctl
    with pytest.raises(pandel.ScriptFailed) as failed:
        replay.run_script(simulator.socket, write_script(tmp_path), pandelctl, tmp_path / "live.xml",
                          client_program=program)  # fmt: skip
    # The note says what the program sent; the golden frame decides.
    assert failed.value.notes == ["client 1 sent T0013disp\\n<MJello\\n where the recording has "
                                  "T0013disp\\n<MHello\\n"]  # fmt: skip
    assert (failed.value.line, failed.value.text) == (4, "expect-frame hello.png")
    assert "note: client 1 sent T0013disp\\n<MJello" in str(failed.value)
    report = (tmp_path / "live.xml").read_text()
    assert report.count("<testcase") == 1 and "line 3: text" in report and "note: client 1 sent" in report


def test_golden_frames_are_not_updated_from_a_client_program(simulator, tmp_path):
    pandelctl = replay.find_pandelctl(None, simulator.program)
    simulator.control().close()
    with pytest.raises(pandel.ScriptFailed, match="--update-frames cannot be used with --client-program"):
        replay.run_script(simulator.socket, write_script(tmp_path), pandelctl, tmp_path / "u.xml",
                          update_frames=True, client_program="true")  # fmt: skip
    assert not (tmp_path / "hello.png").exists()
