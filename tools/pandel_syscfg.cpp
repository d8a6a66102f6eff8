// pandel-syscfg: lists, reads and edits the settings record "syscfg" of a
// registry region, the same record getsyscfg reads and the factory reset
// writes. Edits go through writeregistry, so the header and its digest are
// kept exactly as the server keeps them.
#include "platform/command_line.h"
#include "platform/device.h"
#include "platform/input_file.h"
#include "system/registry.h"
#include "system/settings.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace pandel;

constexpr const char *program = "pandel-syscfg";
// The default header, "hwinfo" and "syscfg": 256 + 512 + 32768 bytes.
constexpr std::size_t new_region_size = 33536;

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

void print_help(std::FILE *to) {
    std::fprintf(to,
                 "usage: %s [--device FILE] COMMAND\n"
                 "\n"
                 "Reads and edits the settings record \"syscfg\" of a registry region.\n"
                 "\n"
                 "commands:\n"
                 "  list                 print every setting as KEY=\"value\", in record order\n"
                 "  get KEY              print the value of KEY\n"
                 "  set KEY=VALUE...     give each KEY its VALUE, keeping the other settings\n"
                 "  unset KEY...         remove each KEY, keeping the other settings\n"
                 "\n"
                 "options:\n"
                 "  --device FILE        the region to use instead of /dev/syscfg; a FILE that\n"
                 "                       does not exist is created by set as %zu zero bytes,\n"
                 "                       room for the registry header and both of its records\n"
                 "  --force              let set and unset write over a damaged registry\n"
                 "                       header, which they otherwise refuse\n"
                 "  -h, --help           print this text\n"
                 "  --version            print the version\n"
                 "\n"
                 "An erased region (no header: all zero or all 0xFF) reads as no settings;\n"
                 "set then lays down the default header. A region whose header is damaged\n"
                 "is not written: set and unset say what it holds and change nothing, unless\n"
                 "given --force. Values may not hold '\"' or a line end.\n"
                 "\n"
                 "exit status: 0 done, 1 the region could not be read or written or KEY is\n"
                 "not set, 2 bad arguments\n",
                 program, new_region_size);
}

// An argument as it can be shown on one line: control characters become '?'.
std::string printable(const char *arg) {
    std::string shown = arg;
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}

int usage_error(const char *message, const char *detail = nullptr) {
    if (detail)
        std::fprintf(stderr, "%s: %s: %s (try --help)\n", program, message,
                     printable(detail).c_str());
    else
        std::fprintf(stderr, "%s: %s (try --help)\n", program, message);
    return exit_usage;
}

int failure(const char *message, const char *device) {
    std::fprintf(stderr, "%s: %s: %s\n", program, device, message);
    return exit_failed;
}

// The size of the region as the device reports it, or -1.
off_t region_size(const char *device) {
    int fd = dev_open(device, O_RDONLY);
    if (fd < 0)
        return -1;
    off_t end = dev_lseek(fd, 0, SEEK_END);
    dev_close(fd);
    return end;
}

// Where "syscfg" lives: the region's size, and the place, capacity and
// length its header gives (the default header's for a region whose header
// is not valid).
struct record_layout {
    off_t size = -1;
    bool header_valid = false;
    std::int64_t offset = 0;
    std::int64_t capacity = 0;
    std::int64_t length = 0;
};

// False, with why, when the region cannot be read or its header cannot
// describe a record on it.
bool read_layout(const char *device, record_layout &layout, std::string &why) {
    layout.size = region_size(device);
    if (layout.size < 0) {
        why = std::string("cannot read the region: ") + std::strerror(errno);
        return false;
    }
    std::uint8_t bytes[registry_header_size] = {};
    int fd = dev_open(device, O_RDONLY);
    std::size_t got = 0;
    while (fd >= 0 && got < sizeof bytes) {
        ssize_t n = dev_read(fd, bytes + got, sizeof bytes - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (fd >= 0)
        dev_close(fd);
    layout.header_valid = got == sizeof bytes && check_header(bytes);
    const std::uint8_t *header_bytes = layout.header_valid ? bytes : default_reg.data();
    registry_header header = registry_header_decode(header_bytes);
    int index = 0;
    if (!registry_find_record(header, syscfg_record, &index, &layout.offset)) {
        why = "the registry header has no usable record \"syscfg\"";
        return false;
    }
    layout.capacity = header.entries[index].capacity;
    layout.length = layout.header_valid ? header.entries[index].length : 0;
    return true;
}

// The record text, or false (with why) when it cannot be read. Nothing is
// allocated beyond what the region really holds, whatever its header says.
bool read_settings(const char *device, std::string *text, std::string &why) {
    record_layout layout;
    if (!read_layout(device, layout, why))
        return false;
    if (!layout.header_valid) {
        why = "the region holds no valid registry header (erased?)";
        return false;
    }
    if (layout.length < 0 || layout.length > layout.capacity) {
        why = "the registry header gives \"syscfg\" a length of " + std::to_string(layout.length) +
              " bytes in a record of " + std::to_string(layout.capacity);
        return false;
    }
    if (layout.offset + layout.length > layout.size) {
        why = "the registry header gives \"syscfg\" " + std::to_string(layout.length) +
              " bytes at byte " + std::to_string(layout.offset) + ", past the end of the " +
              std::to_string(layout.size) + "-byte region";
        return false;
    }
    std::vector<char> buffer(static_cast<std::size_t>(layout.length));
    int length = read_registry(device, syscfg_record, buffer.data(), buffer.size(), 0);
    if (length != layout.length) {
        why = "cannot read the settings record";
        return false;
    }
    text->assign(buffer.data(), buffer.size());
    return true;
}

enum class header_state { unreadable, missing, not_valid, valid };

header_state probe_header(const char *device) {
    int fd = dev_open(device, O_RDONLY);
    if (fd < 0)
        return errno == ENOENT ? header_state::missing : header_state::unreadable;
    std::uint8_t header[registry_header_size];
    std::size_t got = 0;
    while (got < sizeof header) {
        ssize_t n = dev_read(fd, header + got, sizeof header - got);
        if (n < 0) {
            dev_close(fd);
            return header_state::unreadable;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    dev_close(fd);
    // A region too short for a header is one the writer will refuse; it
    // reports that itself.
    if (got < sizeof header)
        return header_state::not_valid;
    return check_header(header) ? header_state::valid : header_state::not_valid;
}

bool create_region(const char *device) {
    int fd = dev_open(device, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    std::vector<std::uint8_t> zeros(new_region_size);
    bool ok = dev_write(fd, zeros.data(), zeros.size()) == static_cast<ssize_t>(zeros.size());
    return dev_close(fd) == 0 && ok;
}

// What lies at the usual place of "syscfg" (byte 768 under the default
// header) in a region whose header cannot be trusted: the text up to the
// first zero byte and how many of its lines read as settings, so that a
// person can judge whether the settings are still there to recover.
std::string text_at_usual_place(const char *device) {
    constexpr off_t usual_place = 768;
    int fd = dev_open(device, O_RDONLY);
    if (fd < 0 || dev_lseek(fd, usual_place, SEEK_SET) != usual_place) {
        if (fd >= 0)
            dev_close(fd);
        return "nothing readable at byte 768";
    }
    std::vector<char> bytes(syscfg_capacity);
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = dev_read(fd, bytes.data() + got, bytes.size() - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    dev_close(fd);
    std::string_view text(bytes.data(), got);
    text = text.substr(0, text.find('\0'));
    int settings = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t newline = rest.find('\n');
        std::string_view key, value;
        if (parse_syscfg_line(rest.substr(0, newline), &key, &value))
            ++settings;
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    }
    return "at byte 768, the usual place of the settings, " + std::to_string(text.size()) +
           " bytes of text with " + std::to_string(settings) + " lines of the form KEY=\"value\"";
}

// The current text for an edit: an erased region counts as no settings,
// but a region whose valid record cannot be read is never overwritten, nor
// (without force) one whose header is damaged: the settings behind it may
// still be there, and a write would lay the default header over them.
bool load_for_edit(const char *device, bool may_create, bool force, std::string *text,
                   std::string &why) {
    switch (probe_header(device)) {
    case header_state::missing:
        if (!may_create || !create_region(device))
            return false;
        text->clear();
        return true;
    case header_state::unreadable:
        return false;
    case header_state::not_valid: {
        char holds[syscfg_detail_size];
        if (check_syscfg(device, holds, sizeof holds) == syscfg_health::damaged && !force) {
            why = std::string("the region ") + holds + "; " + text_at_usual_place(device) +
                  ". Writing would lay the default header over it and keep only the new "
                  "settings (--force writes all the same)";
            return false;
        }
        text->clear();
        return true;
    }
    case header_state::valid:
        return read_settings(device, text, why);
    }
    return false;
}

// What the region holds now, in words, after a write that did not end as
// it should.
std::string now_on_device(const char *device, const std::string &before, const std::string &after) {
    std::string text, why;
    if (!read_settings(device, &text, why))
        return "the settings can no longer be read: " + why;
    if (text == before)
        return "the region still holds its earlier settings, unchanged";
    if (text == after)
        return "the region holds the new settings";
    return "the record now holds " + std::to_string(text.size()) +
           " bytes that are neither the earlier settings nor the new ones";
}

// Writes text over the record whose current text is before. The region
// must hold every block the write touches before anything is written, and
// the record is read back afterwards.
int store_settings(const char *device, const std::string &before, const std::string &text) {
    std::string why;
    record_layout layout;
    if (!read_layout(device, layout, why))
        return failure((why + "; nothing was written").c_str(), device);
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return failure("the settings are too long; nothing was written", device);
    // The header's block, then the blocks from the record's first byte to
    // the last byte written, each read and written whole.
    const auto block = static_cast<std::int64_t>(registry_block_size);
    const std::int64_t last =
        layout.offset + std::max<std::int64_t>(static_cast<std::int64_t>(text.size()), 1) - 1;
    const std::int64_t needed = (last / block + 1) * block;
    if (layout.size < needed) {
        std::string message = "the region is " + std::to_string(layout.size) +
                              " bytes, but writing " + std::to_string(text.size()) +
                              " bytes of settings at byte " + std::to_string(layout.offset) +
                              " needs " + std::to_string(needed) +
                              "; nothing was written: " + now_on_device(device, before, before);
        return failure(message.c_str(), device);
    }
    int length = static_cast<int>(text.size());
    bool written = writeregistry(device, syscfg_record, text.data(), length, 0) == length;
    std::string back;
    if (written && read_settings(device, &back, why) && back == text)
        return exit_ok;
    std::string message = std::string(written ? "the settings read back are not the ones written"
                                              : "cannot write the settings record") +
                          ": " + now_on_device(device, before, text);
    return failure(message.c_str(), device);
}

int list_settings(const char *device) {
    std::string text, why;
    if (!read_settings(device, &text, why))
        return failure(why.c_str(), device);
    std::vector<std::string_view> shown;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        std::string_view key, value;
        if (!parse_syscfg_line(line, &key, &value))
            continue;
        // Only the first line of a key counts, as for getsyscfg.
        bool seen = false;
        for (std::string_view k : shown)
            seen = seen || k == key;
        if (seen)
            continue;
        shown.push_back(key);
        std::printf("%.*s=\"%.*s\"\n", static_cast<int>(key.size()), key.data(),
                    static_cast<int>(value.size()), value.data());
    }
    return exit_ok;
}

int get_setting(const char *device, const char *key) {
    std::string text, value, why;
    if (!read_settings(device, &text, why))
        return failure(why.c_str(), device);
    if (!find_syscfg_value(text, key, &value)) {
        std::fprintf(stderr, "%s: %s is not set\n", program, key);
        return exit_failed;
    }
    std::printf("%s\n", value.c_str());
    return exit_ok;
}

int set_settings(const char *device, bool may_create, bool force, char **assignments, int count) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (int i = 0; i < count; ++i) {
        std::string_view assignment = assignments[i];
        std::size_t equals = assignment.find('=');
        if (equals == std::string_view::npos)
            return usage_error("expected KEY=VALUE", assignments[i]);
        std::string_view key = assignment.substr(0, equals);
        std::string_view value = assignment.substr(equals + 1);
        if (!syscfg_key_storable(key))
            return usage_error("bad key", assignments[i]);
        if (!syscfg_value_storable(value))
            return usage_error("values may not hold '\"' or a line end", assignments[i]);
        pairs.emplace_back(key, value);
    }
    std::string text, why = "cannot read the settings record";
    if (!load_for_edit(device, may_create, force, &text, why))
        return failure((why + "; nothing was written").c_str(), device);
    const std::string before = text;
    for (const auto &[key, value] : pairs)
        set_syscfg_value(text, key, value);
    return store_settings(device, before, text);
}

int unset_settings(const char *device, bool force, char **keys, int count) {
    for (int i = 0; i < count; ++i)
        if (!syscfg_key_storable(keys[i]))
            return usage_error("bad key", keys[i]);
    std::string text, why = "cannot read the settings record";
    if (!load_for_edit(device, false, force, &text, why))
        return failure((why + "; nothing was written").c_str(), device);
    const std::string before = text;
    int dropped = 0;
    for (int i = 0; i < count; ++i)
        dropped += unset_syscfg_value(text, keys[i]);
    // Nothing to remove: the region is left exactly as it was.
    if (dropped == 0)
        return exit_ok;
    return store_settings(device, before, text);
}

} // namespace

int main(int argc, char **argv) {
    const char *device = syscfg_device;
    bool device_given = false;
    bool force = false;
    static const cli_option options[] = {{"device", 0, true}, {"force", 0, false}};
    const command_line line{program, print_help, options, true};
    int status = 0;
    int i = parse_command_line(
        argc, argv, line,
        [&](std::size_t option, const char *value) {
            if (option == 1) {
                force = true;
                return 0;
            }
            device = value;
            device_given = true;
            return 0;
        },
        status);
    if (i < 0)
        return status;
    if (i >= argc)
        return usage_error("no command given");

    // A named pipe would hold the tool for ever, an image of gigabytes is
    // not one of a registry.
    std::string refused = region_file_refusal(device, registry_image_limit);
    if (!refused.empty()) {
        std::fprintf(stderr, "%s: %s\n", program, printable(refused.c_str()).c_str());
        return exit_failed;
    }

    std::string_view command = argv[i];
    char **operands = argv + i + 1;
    int operand_count = argc - i - 1;
    if (command == "list") {
        if (operand_count != 0)
            return usage_error("list takes no operands");
        return list_settings(device);
    }
    if (command == "get") {
        if (operand_count != 1)
            return usage_error("get takes one KEY");
        return get_setting(device, operands[0]);
    }
    if (command == "set") {
        if (operand_count < 1)
            return usage_error("set needs KEY=VALUE");
        // Only an image file named on the command line is ever created.
        return set_settings(device, device_given, force, operands, operand_count);
    }
    if (command == "unset") {
        if (operand_count < 1)
            return usage_error("unset needs a KEY");
        return unset_settings(device, force, operands, operand_count);
    }
    return usage_error("unknown command", argv[i]);
}
