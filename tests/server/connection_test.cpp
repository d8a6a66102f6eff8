#include "display/nb_window.h"
#include "system/settings.h"
#include "tests/server/server_fixture.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <memory>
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

// A second start while a server runs: the first one is shut down (its
// clients closed, their queues deleted) before the new record replaces it,
// and the new one serves.
TEST_F(connection_test, a_second_start_shuts_the_first_server_down) {
    ASSERT_TRUE(start());
    auto old_client = connect();
    uiconn_send(ctx()->active, 'K', "1");
    ASSERT_EQ(pandel_init(), 0);
    pump();
    char byte = 0;
    EXPECT_EQ(::recv(old_client->fd, &byte, 1, MSG_DONTWAIT), 0) << "the old client is not closed";
    EXPECT_EQ(ctx()->active, nullptr);
    auto fresh = connect();
    ASSERT_NE(ctx()->active, nullptr);
    fresh->send_frame('T', "disp\n<MHi\n");
    pump();
    press(83);
    EXPECT_EQ(receive(*fresh, 6), "K00011");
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
        std::unique_ptr<char[]> packet;
        int n = fill_packet('K', payload.c_str(), packet);
        EXPECT_EQ(n, c.result) << c.payload;
        if (n > 0) {
            EXPECT_EQ(std::string(packet.get(), 5), std::string("K") + c.digits);
            EXPECT_EQ(std::string(packet.get() + 5, c.payload), payload);
        } else {
            EXPECT_FALSE(packet);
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

// A small send buffer makes the kernel take a 4094-byte packet in part: the
// rest must follow before the next packet starts, byte for byte. The loop
// reports room to write only once a quarter of a Unix socket's buffer is
// free, when a whole packet always fits; so the output handler is called on
// every step here, as for a socket that reports room for a single byte.
TEST_F(connection_test, a_packet_cut_short_by_a_full_socket_is_finished_before_the_next) {
    ASSERT_TRUE(start());
    auto client = connect();
    uiconn *conn = ctx()->active;
    const int small = 1; // the kernel's smallest buffer
    ASSERT_EQ(setsockopt(conn->client_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string expected;
    for (int i = 0; i < 12; ++i) {
        std::string payload;
        for (int j = 0; j < 4089; ++j)
            payload += static_cast<char>('a' + (i * 7 + j) % 26);
        uiconn_send(conn, 'I', payload.c_str());
        expected += "I4089" + payload;
    }
    uiconn_send(conn, 'K', "1");
    expected += "K00011";

    std::string got;
    int cut_short = 0;
    for (int i = 0; i < 5000 && got.size() < expected.size(); ++i) {
        uiconn_callback(conn, EVENT_OUT);
        if (conn->out_current && conn->out_sent > 0)
            ++cut_short;
        char piece[700];
        ssize_t n = ::recv(client->fd, piece, sizeof piece, 0);
        if (n > 0)
            got.append(piece, static_cast<std::size_t>(n));
    }
    EXPECT_GT(cut_short, 0) << "no packet was ever written in part";
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(conn->out_bytes, 0u);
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

// Out of descriptors, accept fails while the listening socket stays
// readable. Accepting pauses, and comes back as soon as a descriptor may
// be free again: when a connection closes, or else a second later.
TEST_F(connection_test, out_of_descriptors_the_server_pauses_accepting_instead_of_spinning) {
    ASSERT_TRUE(start());
    // A client connects while the server has no descriptor left for it.
    auto connect_to_a_full_server = [this] {
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        int lowest_free = dup(0);
        close(lowest_free);
        // The client's own socket takes the last descriptor; accept finds none.
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
        setrlimit(RLIMIT_NOFILE, &tight);
        auto client = std::make_unique<testing::test_client>(socket_path);
        for (int i = 0; i < 20; ++i)
            app_run_once(0);
        setrlimit(RLIMIT_NOFILE, &saved);
        return client;
    };

    auto first = connect();
    uiconn *first_conn = ctx()->active;
    ASSERT_NE(first_conn, nullptr);
    auto second = connect_to_a_full_server();
    EXPECT_EQ(logs_containing("SYS ERROR: Too many open files").size(), 1u);
    EXPECT_EQ(ctx()->accept_paused, 1);
    EXPECT_EQ(ctx()->active, first_conn);
    // A connection closes: the waiting client is taken at once.
    first->close_now();
    pump();
    EXPECT_EQ(ctx()->accept_paused, 0);
    uiconn *second_conn = ctx()->active;
    ASSERT_NE(second_conn, nullptr) << "the waiting client was not accepted";

    // Nothing closes: a second later accepting is tried again.
    auto third = connect_to_a_full_server();
    EXPECT_EQ(ctx()->accept_paused, 1);
    EXPECT_EQ(ctx()->active, second_conn);
    app_advance_clock(1000);
    pump();
    EXPECT_EQ(ctx()->accept_paused, 0);
    EXPECT_NE(ctx()->active, second_conn) << "the waiting client was not accepted";
}

// A client that stops reading is closed once more than 64 KiB wait for
// it; a queue of exactly 64 KiB is still kept and written out whole.
TEST_F(connection_test, a_queue_of_exactly_64_kib_is_kept_and_one_packet_more_closes) {
    ASSERT_TRUE(start());
    auto client = connect();
    uiconn *conn = ctx()->active;
    // Sixteen of the largest packets and one of 32 bytes: 65,536 bytes.
    auto queue_64_kib = [conn] {
        std::string queued;
        for (int i = 0; i < 17; ++i) {
            const std::string payload(i < 16 ? 4089 : 27, static_cast<char>('a' + i));
            std::unique_ptr<char[]> packet;
            const int n = fill_packet('I', payload.c_str(), packet);
            EXPECT_EQ(uiconn_write_to_user(conn, std::move(packet), n), 0) << "packet " << i;
            queued += std::string("I") + (i < 16 ? "4089" : "0027") + payload;
        }
        return queued;
    };
    const std::string expected = queue_64_kib();
    ASSERT_EQ(expected.size(), 65536u);
    EXPECT_TRUE(receive(*client, expected.size()) == expected);
    EXPECT_TRUE(logs_containing("stopped reading").empty());

    // Full again, and one packet more.
    queue_64_kib();
    std::unique_ptr<char[]> packet;
    ASSERT_EQ(fill_packet('K', "1", packet), 6);
    EXPECT_EQ(uiconn_write_to_user(conn, std::move(packet), 6), -1);
    EXPECT_EQ(logs_containing("stopped reading").size(), 1u);
}

TEST_F(connection_test, the_socket_file_gets_its_mode_whatever_the_umask) {
    for (mode_t mask : {0000, 0022, 0077, 0777}) {
        SCOPED_TRACE(mask);
        mode_t saved = umask(mask);
        bool started = start();
        umask(saved);
        ASSERT_TRUE(started);
        struct stat st {};
        ASSERT_EQ(lstat(socket_path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        pandel_shutdown();
        framework_reset();
    }
}

TEST_F(connection_test, a_letter_pending_on_the_active_client_is_not_committed_on_accept) {
    ASSERT_TRUE(start());
    auto a = connect();
    uiconn *conn_a = ctx()->active;
    a->send_frame('i', "disp\n<MName\n<i1\n");
    a->send_frame('S', "ALPHABET");
    pump();
    press(82); // key 2: a letter pending
    pump();
    const char pending = conn_a->last_key;
    ASSERT_NE(pending, 0);
    ASSERT_TRUE(timer_running(ctx()->input_timer));

    auto b = connect();
    EXPECT_FALSE(timer_running(ctx()->input_timer));
    app_advance_clock(1000);
    pump();
    EXPECT_EQ(conn_a->last_key, pending);
    EXPECT_EQ(conn_a->input_len, 0);
}

TEST_F(connection_test, only_the_exact_lcd_settings_make_the_backlight_timer) {
    const struct {
        const char *settings;
        bool timer;
        int switched;
    } rows[] = {
        {"LCD=\"1\"\n", true, 1},
        {"LCD=\"0\"\n", true, 0},
        {"LCD=\"10\"\n", false, 0},
        {"LCD=\"01\"\n", false, 0},
        {"LCD=\"1 \"\n", false, 0},
        {"LCD=\"\"\n", false, 0},
        {"", false, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.settings);
        write_settings(row.settings);
        ASSERT_TRUE(start());
        EXPECT_EQ(ctx()->backlight_timer != 0, row.timer);
        EXPECT_EQ(ctx()->lcd_backlight, row.switched);
        pandel_shutdown();
        framework_reset();
    }
}

// Failures are logged under the function of the protocol they happen in:
// the read of the command byte in the connection's callback, the rest of
// the frame in the command, the packet's write in the callback again.
TEST_F(connection_test, failures_are_logged_under_the_protocols_function_names) {
    const struct {
        const char *what;
        std::string partial; // sent before the client goes with data unread
        const char *function;
    } rows[] = {
        {"the command byte", "", "uiconn_callback"},
        {"the length field", "T0", "uiconn_process_cmd"},
        {"the payload", "T0005ab", "uiconn_process_cmd"},
    };
    ASSERT_TRUE(start());
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        auto client = connect();
        // A packet the client never reads: its close then resets the
        // connection, and the server's next read fails.
        uiconn_send(ctx()->active, 'K', "1");
        pump();
        if (!row.partial.empty()) {
            client->send(row.partial);
            pump();
        }
        logs.clear();
        client->close_now();
        pump();
        auto failed = logs_containing("SYS ERROR: ");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].function, row.function);
        EXPECT_EQ(failed[0].file, "pandel");
        EXPECT_EQ(ctx()->active, nullptr);
    }

    // The write: the client has gone before its packet goes out.
    auto client = connect();
    client->close_now();
    uiconn_send(ctx()->active, 'K', "1");
    logs.clear();
    pump();
    auto failed = logs_containing("SYS ERROR: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].function, "uiconn_callback");
}

// A keypad whose driver loads late: the server starts as usual (clients,
// timers, dimming) and opens the keypad on its one-second retry once the
// device is there; one line for the missing keypad, one when it opens.
TEST_F(connection_test, a_keypad_missing_at_start_is_opened_when_it_appears) {
    devs->fail_open("/dev/kbd", ENOENT);
    ASSERT_TRUE(start());
    EXPECT_EQ(logs_containing("SYS ERROR: No such file or directory").size(), 1u);
    EXPECT_EQ(ctx()->kbd_fd, -1);
    EXPECT_NE(ctx()->input_timer, 0u);
    EXPECT_NE(ctx()->fcn_timer, 0u);
    EXPECT_TRUE(timer_running(oled_power().oled_timer));
    auto client = connect();
    ASSERT_NE(ctx()->active, nullptr);

    app_advance_clock(500);
    EXPECT_EQ(ctx()->kbd_fd, -1);
    devs->fail_open("/dev/kbd", 0); // the driver has loaded
    app_advance_clock(500);
    ASSERT_GE(ctx()->kbd_fd, 0);
    // Nothing more was said while it was missing.
    EXPECT_EQ(logs_containing("SYS ERROR").size(), 1u);
    ASSERT_EQ(logs_containing("keypad open").size(), 1u);
    EXPECT_EQ(logs_containing("keypad open").front().message, "keypad open");

    press(83);
    EXPECT_EQ(receive(*client, 6), "K00011");
    // Dimmed 30 s after the last key, switched off 30 s later.
    app_advance_clock(29999);
    EXPECT_EQ(oled_power().oled_step, 2);
    app_advance_clock(1);
    EXPECT_EQ(oled_power().oled_step, 1);
    app_advance_clock(30000);
    EXPECT_EQ(oled_power().oled_step, 0);
    EXPECT_FALSE(timer_running(ctx()->kbd_timer));
}

// Settings that cannot be read are said at start-up, once, naming the
// device; readable ones are not mentioned.
TEST_F(connection_test, settings_that_cannot_be_read_are_said_at_start_up) {
    struct {
        const char *what;
        int damage_at; // -1: erased, -2: readable
        const char *message;
    } rows[] = {
        {"readable", -2, nullptr},
        {"one damaged header byte", 60,
         "settings: /dev/syscfg holds a damaged registry header: its digest does not match its "
         "entries; every setting reads as unset"},
        {"erased", -1,
         "settings: /dev/syscfg holds no registry header (erased); every setting reads as unset"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        write_settings("LCD=\"1\"\n");
        std::string region = read_file("/dev/syscfg");
        if (row.damage_at >= 0)
            region[static_cast<std::size_t>(row.damage_at)] ^= 0x01;
        else if (row.damage_at == -1)
            region.assign(region.size(), '\0');
        write_file("/dev/syscfg", region);
        settings_reset();
        logs.clear();
        ASSERT_TRUE(start());
        auto said = logs_containing("/dev/syscfg");
        if (!row.message) {
            EXPECT_TRUE(said.empty());
        } else {
            ASSERT_EQ(said.size(), 1u);
            EXPECT_EQ(said[0].message, row.message);
            EXPECT_EQ(said[0].level, 2);
        }
        pandel_shutdown();
        framework_reset();
    }
}

// The server starts on a device where a power cut ended a factory reset:
// the reset is finished first, with its screens and the reboot request.
TEST_F(connection_test, a_factory_reset_cut_short_is_finished_at_start_up) {
    write_settings(
        "UPTIME_COUNTER=\"9\"\nBOOT_CYCLE_COUNTER=\"3\"\nPANDEL_RESET_UNDER_WAY=\"1\"\n");
    for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"}) {
        devs->add_flash(p, 8192);
        write_file(p, std::string(8192, '\x5A'));
    }
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(start());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("reset: a factory reset was cut short (power lost?): finishing it\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("reset: the factory reset cut short is finished\n"), std::string::npos)
        << err;
    EXPECT_NE(out.find("Reset success\n"), std::string::npos) << out;
    for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
        EXPECT_EQ(read_file(p), std::string(8192, '\0')) << p;
    settings_reset();
    EXPECT_STREQ(getsyscfg("UPTIME_COUNTER"), "9");
    EXPECT_STREQ(getsyscfg("PANDEL_RESET_UNDER_WAY"), "0");
    // And the server goes on as usual.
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
