# The panel fixture against a real pandel-sim on the virtual clock.
import pandel
from pandel import frames, keys


def test_keys_reach_the_client_and_a_menu_answers_its_line(panel):
    panel.send(frames.menu("Menu\nCall log\nContacts\nSettings"))
    panel.key("down")
    # The arrow is the client's to follow: it moves the selection with 't'.
    panel.expect("K0001w")
    panel.send(frames.scroll(1))
    panel.press("ok")
    panel.expect("C00012")
    panel.release("ok")
    panel.expect("K0001A")
    panel.expect_none()


def test_multi_tap_commits_after_a_second_of_virtual_time(panel):
    panel.send(frames.input_screen("disp\n<MName\n<i1\n"), frames.input_method("alphabet"))
    start = panel.time()
    panel.key("2")
    panel.expect("K00012")
    panel.key("2")
    panel.expect("K00012")
    panel.advance(1000)
    assert panel.time() - start == 1000
    # A key's cycle starts with its own digit: the second tap of 2 is "a".
    panel.press("ok")
    panel.expect("I0001a")
    panel.release("ok")
    panel.expect("K0001A")


def test_the_display_dims_on_the_clock_and_a_snapshot_is_a_png(panel, tmp_path):
    panel.send(frames.text("disp\n<MHello\n"))
    assert panel.state()["on"] == "1"
    png = panel.snapshot(tmp_path / "panel.png", scale=2)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert (tmp_path / "panel.png").read_bytes() == png
    panel.advance(30000)
    assert panel.state()["dot"] == "17,17,17"


def test_a_hold_is_counted_on_the_virtual_clock(panel):
    start = panel.time()
    panel.hold(keys.OK, 2500)
    assert panel.time() - start == 2500
