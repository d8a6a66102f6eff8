#include "tests/server/server_fixture.h"

#include <sys/resource.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pandel {
namespace {

using connection_test = testing::server_test;

TEST_F(connection_test, the_newest_client_is_active_and_the_first_is_primary) {
    ASSERT_TRUE(start());
    auto a = connect();
    uiconn *conn_a = ctx()->active;
    auto b = connect();
    uiconn *conn_b = ctx()->active;
    ASSERT_NE(conn_a, nullptr);
    ASSERT_NE(conn_b, conn_a);
    EXPECT_EQ(ctx()->primary, conn_a);
    EXPECT_EQ(conn_b->next, conn_a);
    EXPECT_EQ(conn_b->mode, 0);
    EXPECT_EQ(conn_b->text, nullptr);

    b->close_now();
    pump();
    EXPECT_EQ(ctx()->active, conn_a);
    EXPECT_EQ(ctx()->primary, conn_a);
    a->close_now();
    pump();
    EXPECT_EQ(ctx()->active, nullptr);
    EXPECT_EQ(ctx()->primary, nullptr);

    auto c = connect();
    EXPECT_EQ(ctx()->primary, ctx()->active);
}

TEST_F(connection_test, when_the_primary_closes_first_the_next_client_becomes_primary) {
    ASSERT_TRUE(start());
    auto a = connect();
    auto b = connect();
    uiconn *conn_b = ctx()->active;
    a->close_now();
    pump();
    EXPECT_EQ(ctx()->active, conn_b);
    EXPECT_EQ(conn_b->next, nullptr);
    EXPECT_EQ(ctx()->primary, nullptr);
    auto c = connect();
    EXPECT_EQ(ctx()->primary, ctx()->active);
    EXPECT_EQ(ctx()->active->next, conn_b);
}

TEST_F(connection_test, packets_carry_their_payload_length_in_four_digits) {
    struct {
        std::size_t payload;
        int result;
        const char *digits;
    } cases[] = {
        {0, 5, "0000"},
        {1, 6, "0001"},
        {4089, 4094, "4089"},
        {4090, -1, nullptr},
    };
    for (const auto &c : cases) {
        std::string payload(c.payload, 'p');
        char *packet = nullptr;
        int n = fill_packet('K', payload.c_str(), &packet);
        EXPECT_EQ(n, c.result) << c.payload;
        if (n > 0) {
            EXPECT_EQ(std::string(packet, 5), std::string("K") + c.digits);
            EXPECT_EQ(std::string(packet + 5, c.payload), payload);
            free(packet);
        }
    }
}

TEST_F(connection_test, queued_packets_go_out_in_order_one_per_output_event) {
    ASSERT_TRUE(start());
    auto client = connect();
    uiconn *conn = ctx()->active;
    uiconn_send(conn, 'K', "1");
    uiconn_send(conn, 'I', "123");
    uiconn_send(conn, 'C', "2");

    std::vector<std::string> per_event;
    for (int i = 0; i < 3; ++i) {
        app_run_once(0);
        per_event.push_back(client->received());
    }
    EXPECT_EQ(per_event, (std::vector<std::string>{"K00011", "I0003123", "C00012"}));

    // Frames sent while packets were queued wait; the next output event
    // finds the queue empty and input is watched again.
    client->send("S");
    app_run_once(0);
    EXPECT_EQ(conn->frame.stage, 0);
    app_run_once(0);
    EXPECT_EQ(conn->frame.stage, 1);
}

TEST_F(connection_test, a_client_that_does_not_read_gets_every_packet_whole_and_in_order) {
    ASSERT_TRUE(start());
    auto client = connect();
    uiconn *conn = ctx()->active;
    std::string expected;
    for (int i = 0; i < 120; ++i) {
        std::string payload(4089, static_cast<char>('a' + i % 26));
        uiconn_send(conn, 'I', payload.c_str());
        expected += "I4089" + payload;
    }
    pump(400); // fills the socket; the rest waits, some packet is cut short
    std::string got;
    for (int i = 0; i < 2000 && got.size() < expected.size(); ++i) {
        got += client->received();
        app_run_once(1);
    }
    got += client->received();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST_F(connection_test, a_client_gone_with_packets_queued_is_torn_down_and_the_server_goes_on) {
    ASSERT_TRUE(start());
    auto stays = connect();
    auto goes = connect();
    uiconn *conn = ctx()->active;
    uiconn_send(conn, 'K', "1");
    uiconn_send(conn, 'K', "2");
    goes->close_now();
    pump();
    EXPECT_NE(ctx()->active, conn);
    ASSERT_NE(ctx()->active, nullptr);
    uiconn_send(ctx()->active, 'K', "3");
    EXPECT_EQ(receive(*stays, 6), "K00013");
}

TEST_F(connection_test, out_of_descriptors_the_server_pauses_accepting_instead_of_spinning) {
    ASSERT_TRUE(start());
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    int lowest_free = dup(0);
    close(lowest_free);
    // The client's own socket takes the last descriptor; accept finds none.
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
    setrlimit(RLIMIT_NOFILE, &tight);
    auto client = std::make_unique<testing::test_client>(socket_path);
    for (int i = 0; i < 20; ++i)
        app_run_once(0);
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_EQ(logs_containing("SYS ERROR: Too many open files").size(), 1u);
    EXPECT_EQ(ctx()->accept_paused, 1);
    EXPECT_EQ(ctx()->active, nullptr);

    app_advance_clock(1000);
    pump();
    EXPECT_EQ(ctx()->accept_paused, 0);
    EXPECT_NE(ctx()->active, nullptr);
}

TEST_F(connection_test, without_a_keypad_init_fails_but_clients_are_served) {
    devs->fail_open("/dev/kbd", ENOENT);
    EXPECT_FALSE(start());
    EXPECT_EQ(logs_containing("SYS ERROR: No such file or directory").size(), 1u);
    auto client = connect();
    EXPECT_NE(ctx()->active, nullptr);
}

TEST_F(connection_test, an_occupied_socket_path_fails_init_with_failed) {
    write_file("/tmp/pandel.0", "not a socket");
    EXPECT_FALSE(start());
    EXPECT_EQ(logs_containing("FAILED").size(), 1u);
    EXPECT_EQ(read_file("/tmp/pandel.0"), "not a socket");
}

} // namespace
} // namespace pandel
