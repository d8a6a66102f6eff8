// What the furniture, picture and power tests share: BMP files built byte
// by byte (tests/support/bmp_writer.h), the settings record, a client
// connection to refresh, and the display requests written as short words
// ("14 full", "2 off", "sync") so that a test reads like the request table
// it checks.
#pragma once

#include "display/bmp.h"
#include "display/nb_window.h"
#include "server/pandel.h"
#include "system/registry.h"
#include "system/settings.h"
#include "tests/display/display_fixture.h"
#include "tests/support/bmp_writer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pandel::testing {

// A client connection as the server keeps it, for the refresh.
struct test_connection {
    test_connection(int mode, const char *text, const char *shown_input = nullptr) {
        conn.mode = mode;
        conn.text = copy(text, &conn.text_size);
        if (shown_input)
            conn.shown_input = copy(shown_input, &conn.shown_input_size);
        ctx.active = &conn;
    }
    static std::unique_ptr<char[]> copy(const char *s, std::size_t *size) {
        *size = std::strlen(s) + PAYLOAD_SLACK;
        auto p = std::make_unique<char[]>(*size);
        std::memcpy(p.get(), s, std::strlen(s));
        return p;
    }
    uiconn conn{};
    pandel_ctx ctx{};
};

// The display requests and writes, one word each. A frame sync (161 with
// the whole panel, 8 with 0, 12 with 1, the 61440-byte write) is "sync".
inline std::vector<std::string> glcd_requests(const std::vector<device_event> &events) {
    std::vector<std::string> words;
    auto ints = [](const device_event &ev) {
        std::string s;
        for (std::size_t i = 0; i + 4 <= ev.bytes.size(); i += 4) {
            std::int32_t v = 0;
            std::memcpy(&v, ev.bytes.data() + i, 4);
            s += (s.empty() ? "" : ",") + std::to_string(v);
        }
        return s;
    };
    for (const auto &ev : events) {
        if (ev.kind == device_event::WRITE) {
            words.push_back("write " + std::to_string(ev.length));
            continue;
        }
        if (ev.kind != device_event::IOCTL)
            continue;
        std::string args = ev.request == 12 ? std::to_string(ev.value) : ints(ev);
        std::string word = std::to_string(ev.request) + " " + args;
        if (word == "14 171,74,203")
            word = "14 full";
        else if (word == "14 17,17,17")
            word = "14 dim";
        else if (word == "2 1")
            word = "2 on";
        else if (word == "2 0")
            word = "2 off";
        words.push_back(word);
    }
    std::vector<std::string> folded;
    const std::vector<std::string> sync = {"161 0,159,0,127", "8 0", "12 1", "write 61440"};
    for (std::size_t i = 0; i < words.size();) {
        if (i + 4 <= words.size() && std::equal(sync.begin(), sync.end(), words.begin() + i)) {
            folded.push_back("sync");
            i += 4;
        } else {
            folded.push_back(words[i++]);
        }
    }
    return folded;
}

class furniture_test : public display_test {
  protected:
    // The settings record "syscfg" on a fresh registry region.
    void set_syscfg(const std::string &text) {
        write_file("/dev/syscfg", std::string(36864, '\0'));
        ASSERT_EQ(write_registry("syscfg", text.data(), static_cast<int>(text.size())),
                  static_cast<int>(text.size()));
    }

    std::vector<std::string> glcd() const { return glcd_requests(devs->events_of("/dev/glcd")); }

    // Every open of a named path has its close.
    void expect_all_closed(const std::string &path) const {
        int open = 0;
        for (const auto &ev : devs->events_of(path)) {
            if (ev.kind == device_event::OPEN && ev.result >= 0)
                ++open;
            if (ev.kind == device_event::CLOSE)
                --open;
        }
        EXPECT_EQ(open, 0) << path << " left open";
    }
};

} // namespace pandel::testing
