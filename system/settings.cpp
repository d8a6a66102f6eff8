#include "system/settings.h"

#include "platform/device.h"
#include "platform/framework.h"
#include "system/registry.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace pandel {

namespace {

struct settings_state {
    // What the last getsyscfg returned points here, so it stays valid until
    // the next call.
    std::string value;
};

settings_state settings;

// Calls visit(line, start, end) for each line of text; the last line need
// not end with a line end. Offsets let the editors below splice the text.
template <typename Visit> void for_each_line(std::string_view text, Visit visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t newline = text.find('\n', start);
        std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        std::size_t content_end = newline == std::string_view::npos ? text.size() : newline;
        visit(text.substr(start, content_end - start), start, end);
        start = end;
    }
}

bool line_has_key(std::string_view line, std::string_view key) {
    std::string_view line_key, line_value;
    return parse_syscfg_line(line, &line_key, &line_value) && line_key == key;
}

// Drops every line for key after the first `keep` of them; returns how many
// lines were dropped.
int drop_lines(std::string &text, std::string_view key, int keep) {
    std::string kept;
    kept.reserve(text.size());
    int seen = 0;
    int dropped = 0;
    for_each_line(text, [&](std::string_view line, std::size_t start, std::size_t end) {
        if (line_has_key(line, key) && seen++ >= keep) {
            ++dropped;
            return;
        }
        kept.append(text, start, end - start);
    });
    text = std::move(kept);
    return dropped;
}

} // namespace

bool parse_syscfg_line(std::string_view line, std::string_view *key, std::string_view *value) {
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0)
        return false;
    std::string_view rest = line.substr(equals + 1);
    if (rest.size() < 2 || rest.front() != '"')
        return false;
    // The closing quote is the first one after the opening quote and must end
    // the line; a value therefore never holds a quote.
    std::size_t closing = rest.find('"', 1);
    if (closing != rest.size() - 1)
        return false;
    *key = line.substr(0, equals);
    *value = rest.substr(1, closing - 1);
    return true;
}

bool find_syscfg_value(std::string_view text, std::string_view key, std::string *value) {
    bool found = false;
    for_each_line(text, [&](std::string_view line, std::size_t, std::size_t) {
        std::string_view line_key, line_value;
        if (!found && parse_syscfg_line(line, &line_key, &line_value) && line_key == key) {
            value->assign(line_value);
            found = true;
        }
    });
    return found;
}

bool syscfg_key_storable(std::string_view key) {
    return !key.empty() && key.find_first_of("=\"\n") == std::string_view::npos;
}

bool syscfg_value_storable(std::string_view value) {
    return value.find_first_of("\"\n") == std::string_view::npos;
}

int set_syscfg_value(std::string &text, std::string_view key, std::string_view value) {
    if (!syscfg_key_storable(key) || !syscfg_value_storable(value))
        return -1;
    drop_lines(text, key, 1);
    std::string line;
    line.append(key).append("=\"").append(value).append("\"");

    bool replaced = false;
    std::string edited;
    edited.reserve(text.size() + line.size() + 2);
    for_each_line(text, [&](std::string_view old_line, std::size_t start, std::size_t end) {
        if (!replaced && line_has_key(old_line, key)) {
            edited.append(line);
            // Keep the old line's ending: a last line without one stays so.
            edited.append(text, start + old_line.size(), end - start - old_line.size());
            replaced = true;
        } else {
            edited.append(text, start, end - start);
        }
    });
    if (!replaced) {
        if (!edited.empty() && edited.back() != '\n')
            edited.push_back('\n');
        edited.append(line).push_back('\n');
    }
    text = std::move(edited);
    return 0;
}

int unset_syscfg_value(std::string &text, std::string_view key) {
    return drop_lines(text, key, 0);
}

syscfg_health check_syscfg(const char *device, char *detail, std::size_t detail_size) {
    // detail gets text, then more (a system error's text), when it is given.
    const auto say = [&](const char *text, const char *more = "") {
        if (detail && detail_size > 0)
            std::snprintf(detail, detail_size, "%s%s", text, more);
    };
    int fd = dev_open(device, O_RDONLY);
    if (fd < 0) {
        say("cannot be read: ", std::strerror(errno));
        return syscfg_health::unreadable;
    }
    std::uint8_t header[registry_header_size];
    std::size_t got = 0;
    int err = 0;
    while (got < sizeof header) {
        ssize_t n = dev_read(fd, header + got, sizeof header - got);
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    dev_close(fd);
    if (got < sizeof header) {
        if (err != 0)
            say("cannot be read: ", std::strerror(err));
        else if (detail && detail_size > 0)
            std::snprintf(detail, detail_size, "is too short for a registry header (%zu bytes)",
                          got);
        return syscfg_health::unreadable;
    }
    if (check_header(header)) {
        say("holds a valid registry header");
        return syscfg_health::valid;
    }
    const auto all = [&](std::uint8_t byte) {
        return std::all_of(header, header + sizeof header,
                           [&](std::uint8_t b) { return b == byte; });
    };
    if (all(0x00) || all(0xFF)) {
        say("holds no registry header (erased)");
        return syscfg_health::erased;
    }
    if (std::memcmp(header, "REG", 4) != 0)
        say("holds a damaged registry header: its first bytes are not \"REG\"");
    else
        say("holds a damaged registry header: its digest does not match its entries");
    return syscfg_health::damaged;
}

void settings_reset() {
    settings = settings_state{};
}

const char *getsyscfg(const char *key) {
    if (key == nullptr)
        return nullptr;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[syscfg_capacity]);
    if (!buffer)
        return nullptr;
    int length = read_registry(syscfg_device, syscfg_record, buffer.get(), syscfg_capacity, 0);
    if (length < 0)
        return nullptr;
    // A header that gives "syscfg" more room than usual still only has the
    // first 32768 bytes looked at.
    std::size_t stored = std::min(static_cast<std::size_t>(length), syscfg_capacity);
    if (!find_syscfg_value(std::string_view(buffer.get(), stored), key, &settings.value))
        return nullptr;
    return settings.value.c_str();
}

} // namespace pandel
