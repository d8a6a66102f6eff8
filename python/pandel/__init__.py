"""Client of the pandel front-panel server.

The phone's programs talk to the server over a Unix stream socket: they send
frames (one command byte, four decimal length digits, the payload) and read
packets back ('K' key, 'I' input, 'C' menu choice, in the same form).

    import pandel
    with pandel.Connection() as panel:
        panel.send(pandel.frames.menu("Menu\\nCall log\\nContacts"))
        packet = panel.read_packet(timeout=5)

`pandel.frames` builds every command, `pandel.PacketReader` cuts a byte
stream into packets, `pandel.sim` drives the simulator, and the pytest
plugin `pandel.pytest_plugin` offers the `panel` fixture (which also starts
the program under test and waits for its screens and golden frames) and
`replay`, which runs a session recorded with `pandelctl sim record` as a test.
"""

from . import frames, keys, sim
from .connection import Connection, ConnectionClosed, default_socket_path
from .expectations import ExpectationFailed, FrameMismatch
from .packets import Packet, PacketError, PacketReader
from .replay import ScriptFailed

__all__ = [
    "frames",
    "keys",
    "Connection",
    "ConnectionClosed",
    "ExpectationFailed",
    "FrameMismatch",
    "default_socket_path",
    "Packet",
    "PacketError",
    "PacketReader",
    "ScriptFailed",
]
__version__ = "0.1"
