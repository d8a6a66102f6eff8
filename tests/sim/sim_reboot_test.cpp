// The reboot path in the simulator: key 3 held over ten seconds erases the
// flash images, keeps the two counters in the registry image, shows the
// three screens of the factory reset, and the server comes back in a fresh
// process with the start-up picture.
//
// The screens are checked against the same markup drawn here by the display
// code on virtual devices with the same pictures and settings, so that what
// is asserted is the sequence the simulator shows.
#include "display/nb_window.h"
#include "display/window.h"
#include "server/core_state.h"
#include "system/registry.h"
#include "system/settings.h"
#include "tests/sim/sim_harness.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace pandel::testing {
namespace {

using frame = std::vector<std::uint8_t>;

const std::string counters = "UPTIME_COUNTER=\"1234\"\nBOOT_CYCLE_COUNTER=\"56\"\n";

class sim_reboot : public test_env {
  protected:
    long state_number(const std::string &json, const char *key) {
        std::smatch m;
        std::regex field(std::string("\"") + key + "\":([0-9]+)");
        return std::regex_search(json, m, field) ? std::stol(m[1]) : -1;
    }

    // The screens as the display code draws them, from the start-up picture.
    std::vector<frame> expected_screens() {
        std::filesystem::create_directories(real_path("/usr/etc/icon"));
        for (const auto &e : std::filesystem::directory_iterator(PANDEL_TEST_ICON_DIR))
            std::filesystem::copy_file(e.path(),
                                       real_path("/usr/etc/icon/" + e.path().filename().string()));
        write_file("/dev/syscfg", std::string(33536, '\0'));
        // A fresh state directory's settings, with the counters of --set.
        const std::string before = "LCD=\"1\"\nSIP_LOCAL_PHONE_NUM=\"100\"\n" + counters;
        writeregistry("/dev/syscfg", "syscfg", before.data(), static_cast<int>(before.size()), 0);
        devs->add_display_and_gpio();
        core_reset();

        std::vector<frame> screens;
        nb_windows_init();
        screens.push_back(devs->last_frame()); // the start-up picture
        show_string("disp\n<MFactory Reset\n", nullptr, 0);
        sync_fb();
        screens.push_back(devs->last_frame());
        // The counters are saved before the next screen: its title has no
        // extension any more.
        writeregistry("/dev/syscfg", "syscfg", counters.data(), static_cast<int>(counters.size()),
                      0);
        settings_reset();
        show_string("disp\n<MReset Success !\n\nnotify\n<M \n", nullptr, 0);
        sync_fb();
        screens.push_back(devs->last_frame());
        show_string("disp\n<MReboot.\n\nnotify\n<M \n", nullptr, 0);
        sync_fb();
        screens.push_back(devs->last_frame());
        core_reset();
        return screens;
    }
};

TEST_F(sim_reboot, a_factory_reset_hold_erases_keeps_the_counters_and_reboots) {
    std::vector<frame> want = expected_screens();
    ASSERT_EQ(want.size(), 4u);
    for (std::size_t i = 1; i < want.size(); ++i)
        ASSERT_NE(want[i], want[i - 1]) << "screen " << i << " looks like the one before";

    temp_dir sim_dir;
    sim_process sim(sim_dir.path, {"--virtual-clock", "--set", "UPTIME_COUNTER=1234", "--set",
                                   "BOOT_CYCLE_COUNTER=56"});
    const long first_frame = state_number(sim.http_get("/api/state"), "frame");
    ASSERT_GT(first_frame, 0);

    run_result r = sim.ctl({"sim", "run", "-"}, "connect\n"
                                                "press 3\n"
                                                "advance 11000\n"
                                                "release 3\n"
                                                "wait-reboot\n"
                                                "time\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim.state_field("boot"), 2);

    // Every flash image erased to its end with zeros.
    for (const char *name : {"fla5", "fla6", "fla7"}) {
        std::string image = read_whole_file(sim.state + "/dev/" + name);
        ASSERT_EQ(image.size(), 1u << 20) << name;
        EXPECT_EQ(image.find_first_not_of('\0'), std::string::npos) << name;
    }
    // The registry image holds the counters, and nothing else but the
    // cleared mark of the reset under way.
    const std::string finished = counters + "PANDEL_RESET_UNDER_WAY=\"0\"\n";
    set_devices(nullptr);
    char record[syscfg_capacity];
    int length =
        read_registry((sim.state + "/dev/syscfg").c_str(), "syscfg", record, sizeof record, 0);
    set_devices(devs.get());
    ASSERT_EQ(length, static_cast<int>(finished.size()));
    EXPECT_EQ(std::string(record, static_cast<std::size_t>(length)), finished);

    // The frames from the first start on, repeats folded: the start-up
    // picture, the three screens, and the start-up picture of the new boot.
    std::vector<frame> shown;
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::string state = sim.http_get("/api/state");
        if (state_number(state, "boot") == 2 && state.find("\"running\"") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const long last_frame = state_number(sim.http_get("/api/state"), "frame");
    for (long n = first_frame; n <= last_frame; ++n) {
        std::string raw = sim.http_get("/frame.raw?n=" + std::to_string(n));
        ASSERT_EQ(raw.size(), 61440u) << "frame " << n;
        frame f(raw.begin(), raw.end());
        if (shown.empty() || shown.back() != f)
            shown.push_back(f);
    }
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[0], want[0]) << "start-up picture";
    EXPECT_EQ(shown[1], want[1]) << "Factory Reset";
    EXPECT_EQ(shown[2], want[2]) << "Reset Success !";
    EXPECT_EQ(shown[3], want[3]) << "Reboot.";
    EXPECT_EQ(shown[4], want[0]) << "start-up picture after the reboot";

    // The supervisor's log tells the story in order.
    std::string log = sim.http_get("/api/state?log=0");
    std::size_t erase = log.find("/dev/fla5: 1048576 bytes written, all zero (erased)");
    std::size_t reboot = log.find("svcctl: \\\"start reboot\\\" received");
    std::size_t boot2 = log.find("boot 2: pandel starts");
    EXPECT_NE(erase, std::string::npos);
    EXPECT_NE(reboot, std::string::npos);
    EXPECT_NE(boot2, std::string::npos);
    EXPECT_LT(erase, reboot);
    EXPECT_LT(reboot, boot2);
}

} // namespace
} // namespace pandel::testing
