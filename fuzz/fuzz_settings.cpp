// The settings text of the record "syscfg" through its one parser and its
// editors. The record comes from flash that a factory reset, a half-done
// write or another tool may have left in any state; the editors must keep
// every line they do not own and produce a text in which the key reads back
// as set, or as gone.
//
// Input: the key up to the first line end, the value up to the next, then
// the settings text.
#include "fuzz/fuzz_env.h"
#include "system/settings.h"

#include <string>
#include <string_view>

namespace {

// The lines of text that do not belong to key, each with its line end.
std::string lines_not_of(std::string_view text, std::string_view key) {
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t newline = text.find('\n', start);
        std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        std::string_view line =
            text.substr(start, (newline == std::string_view::npos ? end : newline) - start);
        std::string_view k, v;
        if (!(pandel::parse_syscfg_line(line, &k, &v) && k == key)) {
            kept.append(line);
            kept.push_back('\n');
        }
        start = end;
    }
    return kept;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace pandel;
    using pandel::fuzz::broken;
    std::string_view all(reinterpret_cast<const char *>(data), size);
    std::size_t first = all.find('\n');
    std::string_view key = all.substr(0, first);
    std::string_view rest =
        first == std::string_view::npos ? std::string_view() : all.substr(first + 1);
    std::size_t second = rest.find('\n');
    std::string_view value = rest.substr(0, second);
    std::string_view text =
        second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

    std::string_view k, v;
    if (parse_syscfg_line(key, &k, &v)) {
        // A line that parses is KEY="value" exactly.
        if (k.empty() || std::string(k) + "=\"" + std::string(v) + "\"" != key)
            broken("a parsed line is not its key and quoted value");
    }
    std::string found;
    find_syscfg_value(text, key, &found);

    std::string edited(text);
    const int set = set_syscfg_value(edited, key, value);
    const bool storable = syscfg_key_storable(key) && syscfg_value_storable(value);
    if ((set == 0) != storable)
        broken("set_syscfg_value refused a storable pair, or stored another");
    if (set == 0) {
        std::string back;
        if (!find_syscfg_value(edited, key, &back) || back != value)
            broken("a set value does not read back");
        // Other keys' lines, malformed ones included, survive in order.
        if (lines_not_of(edited, key) != lines_not_of(text, key))
            broken("setting one key changed another line");
        std::string twice(edited);
        set_syscfg_value(twice, key, value);
        if (twice != edited)
            broken("setting the same value again changed the text");
    }
    std::string removed(text);
    unset_syscfg_value(removed, key);
    std::string none;
    if (find_syscfg_value(removed, key, &none))
        broken("an unset key still reads");
    if (lines_not_of(removed, key) != lines_not_of(text, key))
        broken("unsetting one key changed another line");
    return 0;
}
