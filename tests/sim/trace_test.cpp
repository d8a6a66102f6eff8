// The simulator's trace records: what goes over the report pipe comes back
// the same, a cut or padded record is refused, and the lines a person reads
// show every payload byte.
#include "sim/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pandel::sim {
namespace {

// Builds the record the tests below share. The payload takes an explicit length of 14 and then
// gains a zero byte, so it is 15 bytes long and holds control, high and zero bytes that text
// handling could lose. Client 3 is active but not primary, which fixes the tags its printed line
// shows.
trace_event command_event() {
    trace_event e;
    e.kind = trace_kind::command;
    e.time_ms = 1234;
    e.boot = 2;
    e.frame = 77;
    e.client = 3;
    e.active = 3;
    e.primary = 1;
    e.code = 'i';
    e.payload = std::string("disp\n<MEnter\x01\xff", 14);
    e.payload += '\0';
    e.text = "text after the payload";
    return e;
}

// The zero byte inside the payload and the text right behind it show that decoding finds the end
// of the payload without relying on a terminator. The negative value shows that the sign survives.
TEST(trace, a_record_comes_back_from_its_bytes_field_by_field) {
    trace_event e = command_event();
    e.value = -5;
    trace_event back;
    ASSERT_TRUE(trace_decode(trace_encode(e), back));
    EXPECT_EQ(back.kind, e.kind);
    EXPECT_EQ(back.time_ms, e.time_ms);
    EXPECT_EQ(back.boot, e.boot);
    EXPECT_EQ(back.frame, e.frame);
    EXPECT_EQ(back.client, e.client);
    EXPECT_EQ(back.active, e.active);
    EXPECT_EQ(back.primary, e.primary);
    EXPECT_EQ(back.code, e.code);
    EXPECT_EQ(back.value, e.value);
    EXPECT_EQ(back.payload, e.payload);
    EXPECT_EQ(back.text, e.text);
}

TEST(trace, a_record_cut_anywhere_inside_its_fixed_part_or_payload_is_refused) {
    trace_event e = command_event();
    e.text.clear();
    std::string bytes = trace_encode(e);
    // With no text after it, the payload ends the record: every shorter
    // record lacks part of it or of the fixed fields.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        trace_event back;
        EXPECT_FALSE(trace_decode(bytes.substr(0, cut), back)) << "cut at " << cut;
    }
    // This record keeps its full length, so only the changed first byte can be the reason it is
    // refused.
    std::string unknown = bytes;
    unknown[0] = 'Z';
    trace_event back;
    EXPECT_FALSE(trace_decode(unknown, back));
}

TEST(trace, lines_name_the_client_the_command_and_every_payload_byte) {
    struct row {
        const char *name;
        trace_event event;
        std::string line;
    };
    trace_event packet;
    packet.kind = trace_kind::packet;
    packet.client = 2;
    packet.active = 3;
    packet.primary = 2;
    packet.code = 'K';
    packet.payload = "1";
    trace_event key;
    key.kind = trace_kind::key;
    // The high bit marks a release: 0x80 | 83 is 0xd3, and the line gives back both the raw byte
    // and key 83.
    key.code = 0x80 | 83;
    trace_event closed;
    closed.kind = trace_kind::closed;
    closed.client = 4;
    closed.active = 1;
    const std::vector<row> rows = {
        {"command", command_event(),
         "client 3 command 'i' 0015 [active] \"disp\\n<MEnter\\x01\\xff\\x00\""},
        {"packet to the primary", packet, "client 2 packet 'K' 0001 [primary] \"1\""},
        {"release", key, "kbd 0xd3 (release of key 83)"},
        {"close", closed, "client 4 closed (active 1, primary 0)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(trace_describe(r.event), r.line);
    }
}

// Both subscribers write to one list, so it also records the order of the calls within a publish.
// After the first leaves, record 2 reaches only the second, which gives a1, b1, b2.
TEST(trace, subscribers_see_each_record_in_order_until_they_leave) {
    trace_bus bus;
    std::vector<std::string> seen;
    int first = bus.subscribe([&](const trace_event &e) { seen.push_back("a" + e.text); });
    bus.subscribe([&](const trace_event &e) { seen.push_back("b" + e.text); });
    trace_event e;
    e.text = "1";
    bus.publish(e);
    bus.unsubscribe(first);
    e.text = "2";
    bus.publish(e);
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1", "b2"}));
}

} // namespace
} // namespace pandel::sim
