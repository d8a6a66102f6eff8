// The system settings behind getsyscfg: the registry record "syscfg" of
// "/dev/syscfg", a text of lines KEY="value". The factory reset writes the
// same form, so the reader and the settings tool share this one parser.
#pragma once

#include <string>
#include <string_view>

namespace pandel {

constexpr const char *syscfg_device = "/dev/syscfg";
constexpr const char *syscfg_record = "syscfg";
// The capacity of "syscfg" in the default registry header.
constexpr std::size_t syscfg_capacity = 32768;

// The system settings: the value for key, or nullptr. The text stays valid
// until the next call; the caller never frees it. Read from the registry
// record "syscfg" of "/dev/syscfg" at every call.
const char *getsyscfg(const char *key);

// Splits one line (without its line end) of the form KEY="value". false for
// anything else: no '=', an empty key, no opening or closing quote, or
// anything after the closing quote. The views point into line.
bool parse_syscfg_line(std::string_view line, std::string_view *key, std::string_view *value);

// The value of the first well-formed line for key; false when there is none.
bool find_syscfg_value(std::string_view text, std::string_view key, std::string *value);

// A key can be stored when it is not empty and holds no '=', '"' or line
// end; a value when it holds no '"' or line end. Either would corrupt the
// record's line form.
bool syscfg_key_storable(std::string_view key);
bool syscfg_value_storable(std::string_view value);

// Gives key the value: the first line for key is replaced in place and any
// later line for it dropped, or a line is appended. Other lines, malformed
// ones included, stay as they are. -1 when key or value cannot be stored.
int set_syscfg_value(std::string &text, std::string_view key, std::string_view value);
// Drops every line for key; returns the number of lines dropped.
int unset_syscfg_value(std::string &text, std::string_view key);

// What a settings region holds at its start, for the lines that say so: a
// valid registry header; none at all (erased flash: all 0x00 or all 0xFF);
// a damaged one (the settings behind it cannot be trusted or found); or a
// region that cannot be read.
enum class syscfg_health { valid, erased, damaged, unreadable };
// Reads the header of the region at base 0 of device. detail, when given,
// gets a few words on what the region holds ("holds a damaged registry
// header: its digest does not match its entries"), cut to detail_size
// bytes with their zero byte; syscfg_detail_size is room for any of them.
constexpr std::size_t syscfg_detail_size = 160;
syscfg_health check_syscfg(const char *device, char *detail = nullptr, std::size_t detail_size = 0);

// Forgets the last value handed out by getsyscfg.
void settings_reset();

} // namespace pandel
