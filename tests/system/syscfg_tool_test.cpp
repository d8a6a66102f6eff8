// Runs the built pandel-syscfg on image files in a temporary directory, on
// the real POSIX devices, and checks the records it leaves through the store.
#include "system/registry.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace pandel {
namespace {

std::string shell_quote(const std::string &arg) {
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class syscfg_tool_test : public ::testing::Test {
  protected:
    struct outcome {
        int status;
        std::string out;
        std::string err;
    };

    outcome run(const std::vector<std::string> &args) {
        // In a cross build the tool runs under the emulator, as this test does.
        std::string command = PANDEL_TARGET_RUNNER + shell_quote(PANDEL_SYSCFG_TOOL);
        for (const auto &arg : args)
            command += " " + shell_quote(arg);
        command += " >" + shell_quote(dir.path + "/out") + " 2>" + shell_quote(dir.path + "/err");
        int raw = std::system(command.c_str());
        int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return {status, slurp(dir.path + "/out"), slurp(dir.path + "/err")};
    }

    outcome tool(std::vector<std::string> args) {
        args.insert(args.begin(), {"--device", image});
        return run(args);
    }

    // The record as the store reads it back, or "<none>".
    std::string record() {
        std::string buffer(32768, '\0');
        int n = read_registry(image.c_str(), "syscfg", buffer.data(), buffer.size(), 0);
        return n < 0 ? "<none>" : buffer.substr(0, std::size_t(n));
    }

    void store(const std::string &text) {
        ::testing::internal::CaptureStderr();
        int n = writeregistry(image.c_str(), "syscfg", text.data(), int(text.size()), 0);
        ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(n, int(text.size()));
    }

    testing::temp_dir dir;
    std::string image = dir.path + "/syscfg.img";
};

TEST_F(syscfg_tool_test, set_get_list_unset) {
    outcome r = tool({"set", "LCD=1", "NAME=a b", "EMPTY="});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // A missing image is made as the default region: header and both records.
    EXPECT_EQ(slurp(image).size(), 33536u);
    EXPECT_EQ(record(), "LCD=\"1\"\nNAME=\"a b\"\nEMPTY=\"\"\n");

    r = tool({"get", "NAME"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a b\n");
    r = tool({"get", "EMPTY"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n");

    r = tool({"set", "LCD=0", "NEW=x=y"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(record(), "LCD=\"0\"\nNAME=\"a b\"\nEMPTY=\"\"\nNEW=\"x=y\"\n");

    r = tool({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "LCD=\"0\"\nNAME=\"a b\"\nEMPTY=\"\"\nNEW=\"x=y\"\n");

    r = tool({"unset", "NAME", "EMPTY"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(record(), "LCD=\"0\"\nNEW=\"x=y\"\n");

    r = tool({"get", "NAME"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");

    // Removing what is not there leaves the image alone.
    std::string before = slurp(image);
    r = tool({"unset", "NAME"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(image), before);
}

TEST_F(syscfg_tool_test, list_shows_what_getsyscfg_would_see) {
    spit(image, std::string(36864, '\0'));
    store("A=\"1\"\ngarbage\nB=\"open\nA=\"2\"\nC=\"3\"");
    outcome r = tool({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "A=\"1\"\nC=\"3\"\n");
    r = tool({"get", "A"});
    EXPECT_EQ(r.out, "1\n");
}

TEST_F(syscfg_tool_test, an_erased_image_gets_the_default_header) {
    std::string erased(36864, '\0');
    erased[40000 % 36864] = 'k'; // in the data area past "syscfg"'s first bytes
    spit(image, erased);
    outcome r = tool({"set", "LCD=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string after = slurp(image);
    ASSERT_EQ(after.size(), erased.size());
    EXPECT_EQ(check_header(reinterpret_cast<const std::uint8_t *>(after.data())), 1);
    EXPECT_EQ(after.substr(768, 8), "LCD=\"1\"\n");
    EXPECT_EQ(after[40000 % 36864], 'k');
    EXPECT_EQ(record(), "LCD=\"1\"\n");
}

// One damaged header byte: the settings behind it are still on the region,
// and a write would lay the default header over them and keep only the new
// ones. set refuses, says what the region holds and changes nothing;
// --force writes all the same.
TEST_F(syscfg_tool_test, a_damaged_header_is_not_written_over_without_force) {
    spit(image, std::string(36864, '\0'));
    store("LCD=\"1\"\nSIP_LOCAL_PHONE_NUM=\"201\"\nUPTIME_COUNTER=\"77\"\n");
    std::string damaged = slurp(image);
    damaged[60] ^= 0x01; // a byte of the "syscfg" entry
    spit(image, damaged);
    for (const char *command : {"set", "unset"}) {
        SCOPED_TRACE(command);
        outcome r = tool({command, std::string(command) == "set" ? "NEW=1" : "LCD"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "pandel-syscfg: " + image +
                             ": the region holds a damaged registry header: its digest does not "
                             "match its entries; at byte 768, the usual place of the settings, 54 "
                             "bytes of text with 3 lines of the form KEY=\"value\". Writing would "
                             "lay the default header over it and keep only the new settings "
                             "(--force writes all the same); nothing was written\n");
        EXPECT_EQ(slurp(image), damaged);
    }
    outcome r = run({"--device", image, "--force", "set", "NEW=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(record(), "NEW=\"1\"\n");
}

TEST_F(syscfg_tool_test, bad_arguments_change_nothing) {
    spit(image, std::string(36864, '\0'));
    store("A=\"1\"\n");
    const std::string before = slurp(image);
    std::vector<std::vector<std::string>> rows = {
        {},
        {"--device", image},
        {"--device", image, "frob"},
        {"--device", image, "list", "extra"},
        {"--device", image, "get"},
        {"--device", image, "get", "A", "B"},
        {"--device", image, "set"},
        {"--device", image, "set", "NOEQUALS"},
        {"--device", image, "set", "=v"},
        {"--device", image, "set", "B=2", "C=x\"y"},
        {"--device", image, "set", "B=2", "C=x\ny"},
        {"--device", image, "set", "B\"=2"},
        {"--device", image, "unset"},
        {"--device", image, "unset", "A=1"},
    };
    for (const auto &args : rows) {
        SCOPED_TRACE(::testing::PrintToString(args));
        outcome r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
        EXPECT_EQ(slurp(image), before);
    }
    // A mistake in the options is named first, then the usage follows.
    const std::vector<std::pair<std::vector<std::string>, std::string>> option_rows = {
        {{"--device"}, "pandel-syscfg: --device needs a value\n"},
        {{"--bogus", "list"}, "pandel-syscfg: unknown option --bogus\n"},
        {{"-x", "--device", image, "list"}, "pandel-syscfg: unknown option -x\n"},
    };
    for (const auto &[args, first_line] : option_rows) {
        SCOPED_TRACE(::testing::PrintToString(args));
        outcome r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, first_line.size()), first_line);
        EXPECT_NE(r.err.find("\nusage: pandel-syscfg [--device FILE] COMMAND\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(slurp(image), before);
    }
}

TEST_F(syscfg_tool_test, failed_reads_and_writes) {
    // Reading a missing image neither succeeds nor creates it.
    for (const char *command : {"list", "get"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command};
        if (std::string(command) == "get")
            args.push_back("A");
        EXPECT_EQ(tool(args).status, 1);
        EXPECT_FALSE(exists(image));
    }
    EXPECT_EQ(tool({"unset", "A"}).status, 1);
    EXPECT_FALSE(exists(image));

    // An erased image has no settings to show.
    spit(image, std::string(36864, '\0'));
    EXPECT_EQ(tool({"list"}).status, 1);

    // More than the record holds: the store refuses and says so.
    store("A=\"1\"\n");
    const std::string before = slurp(image);
    outcome r = tool({"set", "BIG=" + std::string(32768, 'x')});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("registry syscfg overflow!"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(image), before);

    // A valid header without the record: nothing to edit, nothing overwritten.
    std::string header(212, '\0');
    header.replace(0, 4, std::string("REG\0", 4));
    header.replace(20, 6, "hwinfo");
    header[20 + 17] = 2;
    MD5(header.data() + 20, 192, reinterpret_cast<std::uint8_t *>(header.data() + 4));
    spit(image, header + std::string(8192 - 212, '\0'));
    const std::string no_record = slurp(image);
    r = tool({"set", "A=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(image), no_record);

    // A directory is not a region.
    r = run({"--device", dir.path, "set", "A=1"});
    EXPECT_EQ(r.status, 1);
}

// A valid registry header with the records given (name, capacity, length).
std::string
header_with(const std::vector<std::tuple<std::string, std::int32_t, std::int32_t>> &rows) {
    registry_header h{};
    std::memcpy(h.magic, "REG", 4);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto &[name, capacity, length] = rows[i];
        std::memcpy(h.entries[i].name, name.data(), name.size());
        h.entries[i].capacity = capacity;
        h.entries[i].length = length;
    }
    std::string bytes(registry_header_size, '\0');
    auto *block = reinterpret_cast<std::uint8_t *>(bytes.data());
    registry_header_encode(h, block);
    update_header_digest(block);
    return bytes;
}

TEST_F(syscfg_tool_test, a_header_that_claims_more_than_the_region_holds_is_not_believed) {
    // 40 KB, and a valid header giving "syscfg" a length of almost 2 GiB.
    const std::int32_t huge = 0x7ff00000;
    spit(image, header_with({{"hwinfo", 512, 0}, {"syscfg", huge, huge}}) +
                    std::string(40960 - registry_header_size, '\0'));
    const std::string before = slurp(image);
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"list"}, {"get", "LCD"}, {"set", "LCD=1"}}) {
        SCOPED_TRACE(args[0]);
        outcome r = tool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("gives \"syscfg\" " + std::to_string(huge) +
                             " bytes at byte 768, past the end of the 40960-byte region"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(slurp(image), before);
    }
}

TEST_F(syscfg_tool_test, a_region_too_short_for_the_new_record_is_left_as_it_was) {
    // The header and the record fit the region's one block; settings that
    // would reach into a second block do not.
    const std::string settings = "LCD=\"1\"\nSIP_LOCAL_PHONE_NUM=\"100\"\n";
    std::string region =
        header_with(
            {{"hwinfo", 512, 0}, {"syscfg", 32768, static_cast<std::int32_t>(settings.size())}}) +
        std::string(4096 - registry_header_size, '\0');
    region.replace(768, settings.size(), settings);
    spit(image, region);
    ASSERT_EQ(record(), settings);

    outcome r = tool({"set", "LONG=" + std::string(4000, 'x')});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the region is 4096 bytes, but writing"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("needs 8192; nothing was written: the region still holds its earlier "
                         "settings, unchanged"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(image), region);
    EXPECT_EQ(tool({"get", "LCD"}).out, "1\n");

    // What fits the block is written and read back.
    r = tool({"set", "SHORT=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(record(), settings + "SHORT=\"1\"\n");
}

TEST_F(syscfg_tool_test, help) {
    outcome r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: pandel-syscfg", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("33536"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

} // namespace
} // namespace pandel
