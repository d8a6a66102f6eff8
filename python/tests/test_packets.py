import pytest

from pandel import Packet, PacketError, PacketReader

STREAM = b"K00011I0003123C00012K0001A"
PACKETS = [Packet("K", "1"), Packet("I", "123"), Packet("C", "2"), Packet("K", "A")]


def read_all(reader):
    out = []
    while (p := reader.next()) is not None:
        out.append(p)
    return out


def test_a_stream_cut_anywhere_gives_the_same_packets():
    for cut in range(len(STREAM) + 1):
        reader = PacketReader()
        reader.feed(STREAM[:cut])
        got = read_all(reader)
        reader.feed(STREAM[cut:])
        got += read_all(reader)
        assert got == PACKETS, cut


def test_the_largest_packet_is_read_whole():
    payload = "".join(chr(0x30 + i % 10) for i in range(4089))
    reader = PacketReader()
    reader.feed(b"I4089" + payload.encode() + b"K00011")
    assert read_all(reader) == [Packet("I", payload), Packet("K", "1")]


def test_packets_print_as_they_travel():
    assert [str(p) for p in PACKETS] == ["K00011", "I0003123", "C00012", "K0001A"]
    assert bytes(Packet("I", "")) == b"I0000"


@pytest.mark.parametrize(
    "stream, message",
    [
        (b"X0001a", "unknown packet type"),
        (b"K00x1a", "length field byte 3"),
        (b"K0002ab", "a key is one character"),
        (b"K0000", "a key is one character"),
        (b"C0000", "without a line number"),
        (b"C00021x", "not a decimal line number"),
        (b"C0001\xb2", "not a decimal line number"),  # "²": a digit to str.isdigit()
        (b"I4090", "above the limit"),
    ],
)
def test_a_broken_stream_fails_and_stays_failed(stream, message):
    reader = PacketReader()
    reader.feed(stream)
    with pytest.raises(PacketError, match=message):
        reader.next()
    reader.feed(b"K00011")
    with pytest.raises(PacketError, match=message):
        reader.next()
