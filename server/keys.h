// The keypad's keys: the one table of their codes, their names and the key
// characters the key map turns them into (what a 'K' packet carries). The
// key map is built from it, and so are pandelctl's key names (scripts,
// watch, the recorder's notes); the simulator's page is given it when the
// build makes the page, and the Python client's names are checked against
// it by a test. Those last two read this file as text: keep one row a line,
// in the form the rows have. The rows go as the keypad does, top to bottom.
#pragma once

#include <cstddef>
#include <string_view>

namespace pandel {

struct key_row {
    // The byte a press sends on "/dev/kbd"; a release is code | 0x80.
    unsigned char code;
    // The key's one name: in scripts, in the Python client, in recordings.
    const char *name;
    // The key character of a press and of a release; 0: none.
    unsigned char press;
    unsigned char release;
    // A digit's character while the function key is armed (0 for the other
    // keys), and whether giving it disarms the function key.
    unsigned char second;
    bool disarms;
    // What types the key on the simulator's page and in pandelctl watch:
    // a character, or a key's name as browsers give it (Enter, ArrowUp),
    // blank-separated. A letter stands for itself in either case.
    const char *typed;
    // The key's label on the device's keypad.
    const char *label;
};

// clang-format off
constexpr key_row key_table[] = {
    {1, "back", 'B', 'b', 0, false, "Escape", "Back"},
    {97, "up", 'W', 0, 0, false, "ArrowUp", "Up"},
    {17, "ok", 'S', 'A', 0, false, "Enter", "OK"},
    {114, "left", 'l', 0, 0, false, "ArrowLeft", "Left"},
    {98, "down", 'w', 0, 0, false, "ArrowDown", "Down"},
    {113, "right", 'r', 0, 0, false, "ArrowRight", "Right"},
    {115, "function", 'z', 0, 0, false, "f", "Fn"},
    {18, "delete", 'C', 0xC1, 0, false, "Backspace Delete", "Del"},
    {19, "vol", 'V', 0, 0, false, "v", "Vol"},
    {2, "call", 'Y', 'Z', 0, false, "c", "Call"},
    {3, "hold", 'h', 0, 0, false, "h", "Hold"},
    {83, "1", '1', 0, 'G', false, "1", "1"},
    {82, "2", '2', 0, 'g', false, "2", "2"},
    {81, "3", '3', 0, 's', true, "3", "3"},
    {67, "4", '4', 0, 'M', true, "4", "4"},
    {66, "5", '5', 0, 'L', false, "5", "5"},
    {65, "6", '6', 0, 'E', true, "6", "6"},
    {51, "7", '7', 0, 'q', false, "7", "7"},
    {50, "8", '8', 0, 'a', false, "8", "8"},
    {49, "9", '9', 0, 'p', false, "9", "9"},
    {35, "*", '*', 0, '*', false, "*", "*"},
    {34, "0", '0', 0, 'y', false, "0", "0"},
    {33, "#", '#', 0, 'R', false, "#", "#"},
};
// clang-format on

constexpr unsigned char key_release_bit = 0x80;

// The row of a key code (without the release bit), or nullptr.
constexpr const key_row *find_key(unsigned code) {
    for (const key_row &key : key_table)
        if (key.code == code)
            return &key;
    return nullptr;
}

// The row of a key's name, or nullptr.
constexpr const key_row *find_key_named(std::string_view name) {
    for (const key_row &key : key_table)
        if (name == key.name)
            return &key;
    return nullptr;
}

// The row of a key typed as `typed` (one of the words of its `typed`
// column; a letter in either case), or nullptr.
constexpr const key_row *find_key_typed(std::string_view typed) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const key_row &key : key_table) {
        std::string_view words = key.typed;
        while (!words.empty()) {
            const std::size_t end = words.find(' ');
            const std::string_view word = words.substr(0, end);
            if (word == typed ||
                (word.size() == 1 && typed.size() == 1 && lower(word[0]) == lower(typed[0])))
                return &key;
            words.remove_prefix(end == std::string_view::npos ? words.size() : end + 1);
        }
    }
    return nullptr;
}

} // namespace pandel
