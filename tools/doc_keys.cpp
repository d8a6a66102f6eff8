// pandel-doc-keys: writes docs/keys.md, the packets each key sends, from a
// real server on virtual devices: every key code is pressed and released in
// every kind of screen, and what comes back over the socket is what the
// page lists.
//
//   pandel-doc-keys OUTPUT.md
//
// Screens whose packets turn out the same as another's for every key are
// named beside it instead of getting a column; one that differs gets its
// own. The test doc_keys_current runs this and compares with the committed
// file, so the page cannot drift from the key map or the dispatch.
#include "server/keys.h"
#include "tools/doc_world.h"
#include "tools/whole_file.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace pandel;
using doc::client;
using doc::frame_of;
using doc::world;

FILE *error_stream = stderr;

// The keys by their labels on the keypad, top to bottom, from the key
// table; what each one does comes from the server.
constexpr unsigned char function_key = find_key_named("function")->code;

// A kind of screen: the frames that put it up afresh before every key.
struct screen {
    std::string name;
    std::vector<std::string> frames;
    // Shown as a column, or named beside the column it behaves like.
    bool column;
    std::string like;
};

std::vector<screen> screens() {
    const std::string input = "disp\n<MDial\n<i1\n";
    const std::string with_12 = frame_of('m', "12");
    const std::string letters = frame_of('S', "ALPHABET");
    return {
        {"text screen (`T`)", {frame_of('T', "disp\n<MText\n")}, true, ""},
        {"menu (`M`)", {frame_of('M', "Menu\nOne\nTwo")}, true, ""},
        {"input field, empty (`i`)", {frame_of('i', input)}, true, ""},
        {"input field holding 12 (`i`, then `m`)", {frame_of('i', input), with_12}, true, ""},
        {"no screen sent yet", {}, false, "text screen (`T`)"},
        {"full-screen text (`w`)", {frame_of('w', "disp\n<MText\n")}, false, "text screen (`T`)"},
        {"masked input (`p`)", {frame_of('p', input)}, false, "input field, empty (`i`)"},
        {"full-screen input (`I`)", {frame_of('I', input)}, false, "input field, empty (`i`)"},
        {"full-screen masked input (`P`)",
         {frame_of('P', input)},
         false,
         "input field, empty (`i`)"},
        {"letters (`S` ALPHABET)",
         {frame_of('i', input), letters},
         false,
         "input field, empty (`i`)"},
        {"masked input holding 12",
         {frame_of('p', input), with_12},
         false,
         "input field holding 12 (`i`, then `m`)"},
        {"letters, holding 12",
         {frame_of('i', input), letters, with_12},
         false,
         "input field holding 12 (`i`, then `m`)"},
    };
}

// What one key does on one screen.
struct outcome {
    std::string press;
    std::string release;
    bool operator==(const outcome &) const = default;
};

std::string shown(const std::vector<std::string> &packets) {
    std::string out;
    for (const std::string &p : packets) {
        std::string text;
        for (unsigned char c : p) {
            if (c >= 0x20 && c < 0x7f) {
                text += static_cast<char>(c);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                text += hex;
            }
        }
        out += (out.empty() ? "" : " ") + ("`" + text + "`");
    }
    return out.empty() ? "—" : out;
}

// A fresh screen, then the key's press and release; then time for every
// timer the key started (the function key's 1.5 s, a letter's 1 s) to run
// out before the next key.
outcome press_and_release(world &w, const screen &s, unsigned char code) {
    // A connection of its own each time: nothing of the last key's screen
    // (a menu's selection, an input's text) is left over.
    client c;
    if (!w.connect(c))
        return {"(no connection)", "(no connection)"};
    for (const std::string &f : s.frames)
        w.send(c, f);
    c.take();
    outcome o;
    w.key_byte(code);
    o.press = shown(c.take());
    w.key_byte(static_cast<unsigned char>(0x80 | code));
    w.advance(2000);
    o.release = shown(c.take());
    return o;
}

// Fn, then the key, on a screen of the newer of two clients: the packet and
// who got it, the older (first) client or the one whose screen is shown.
std::string after_function_key(world &w, client &older, const screen &s, unsigned char code) {
    client newer;
    if (!w.connect(newer))
        return "(no connection)";
    for (const std::string &f : s.frames)
        w.send(newer, f);
    older.take();
    newer.take();
    w.key_byte(function_key);
    w.key_byte(0x80 | function_key);
    newer.take();
    w.key_byte(code);
    std::string out;
    std::vector<std::string> to_older = older.take();
    std::vector<std::string> to_newer = newer.take();
    if (!to_newer.empty())
        out = shown(to_newer);
    if (!to_older.empty())
        out += (out.empty() ? "" : "; ") + shown(to_older) + " to the first client";
    if (out.empty())
        out = "—";
    w.key_byte(static_cast<unsigned char>(0x80 | code));
    // The same key again at once: is the function key still armed?
    w.key_byte(code);
    std::vector<std::string> again = newer.take();
    std::vector<std::string> again_older = older.take();
    w.key_byte(static_cast<unsigned char>(0x80 | code));
    w.advance(2000);
    older.take();
    newer.take();
    bool still_armed =
        !again_older.empty() || (!to_newer.empty() && shown(again) == shown(to_newer));
    return out + (still_armed ? "" : " (Fn ends)");
}

std::string key_name(unsigned char code) {
    if (const key_row *key = find_key(code))
        return key->label;
    return "code " + std::to_string(code);
}

int run(const std::string &out_path, const std::string &root) {
    world w(root);
    if (!w.start()) {
        std::fprintf(error_stream, "pandel-doc-keys: the server did not start\n");
        return 1;
    }
    // The first connection, which the function key's 'R' goes to; every
    // screen below is a newer connection's.
    client older;
    if (!w.connect(older)) {
        std::fprintf(error_stream, "pandel-doc-keys: %s\n", client_error());
        return 1;
    }

    std::vector<screen> all = screens();
    // Every code that does something somewhere, in keypad order first.
    std::vector<unsigned char> codes;
    for (const key_row &k : key_table)
        codes.push_back(k.code);
    std::map<unsigned char, std::vector<outcome>> results;
    for (int code = 0; code < 128; ++code) {
        std::vector<outcome> row;
        bool any = false;
        for (const screen &s : all) {
            row.push_back(press_and_release(w, s, static_cast<unsigned char>(code)));
            any = any || row.back().press != "—" || row.back().release != "—";
        }
        if (any && find_key(static_cast<unsigned>(code)) == nullptr)
            codes.push_back(static_cast<unsigned char>(code));
        results[static_cast<unsigned char>(code)] = row;
    }

    // A screen named beside another keeps its place only while every key
    // does the same on both.
    std::vector<std::size_t> columns;
    std::map<std::string, std::vector<std::string>> alike;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].column) {
            columns.push_back(i);
            continue;
        }
        std::size_t ref = 0;
        while (ref < all.size() && all[ref].name != all[i].like)
            ++ref;
        bool same = ref < all.size();
        for (unsigned char code : codes)
            same = same && results[code][i] == results[code][ref];
        if (same)
            alike[all[ref].name].push_back(all[i].name);
        else
            columns.push_back(i);
    }

    std::ostringstream md;
    // Both tables have a column for each screen named on its own.
    auto table_head = [&] {
        md << "| key | code |";
        for (std::size_t i : columns)
            md << " " << all[i].name << " |";
        md << "\n| --- | --- |";
        for (std::size_t i = 0; i < columns.size(); ++i)
            md << " --- |";
        md << "\n";
    };
    md << "# Keys and the packets they send\n\n"
          "<!-- Made by pandel-doc-keys from a run of the server; the test doc_keys_current\n"
          "     fails when this file and the server differ. To remake it:\n"
          "     cmake --build build/plain --target pandel_doc_keys -->\n\n"
          "The keypad sends a key's code when it is pressed and the code with bit 7\n"
          "set (code | 0x80) when it is released. The server turns each into a key\n"
          "character, or into nothing, and what it sends to the client whose screen\n"
          "is shown depends on that screen. Each cell below is what the client\n"
          "receives, in order: `K` a key packet, `I` the input field's text, `C`\n"
          "the menu line chosen (the line below the heading is 1); — nothing.\n"
          "Bytes that are not printable are written `\\xNN`.\n\n"
          "Before each key the screen was sent afresh; the menu is `Menu\\nOne\\nTwo`\n"
          "and the input field `disp\\n<MDial\\n<i1\\n`, as sent with `pandelctl menu`\n"
          "and `pandelctl input`.\n\n";
    table_head();
    for (unsigned char code : codes) {
        for (int release = 0; release < 2; ++release) {
            md << "| " << (release ? key_name(code) + " released" : key_name(code)) << " | "
               << (release ? 0x80 | code : code) << " |";
            for (std::size_t i : columns) {
                const outcome &o = results[code][i];
                md << " " << (release ? o.release : o.press) << " |";
            }
            md << "\n";
        }
    }
    md << "\n";
    for (const auto &[ref, names] : alike) {
        md << "The same as the " << ref << ", for every key:";
        for (std::size_t i = 0; i < names.size(); ++i)
            md << (i ? (i + 1 == names.size() ? " and " : ", ") : " ") << names[i];
        md << ".\n";
    }
    md << "\nAny other code, pressed or released, sends nothing in every screen.\n\n";

    md << "## After Fn\n\n"
          "For 1.5 seconds after Fn the digit keys give a second character. In both\n"
          "tables another client had connected first, and the screen shown was the\n"
          "newer client's; a packet that goes to the first client instead says so. \"(Fn ends)\" "
          "marks the\n"
          "keys after which the next key is plain again; after the others Fn stays\n"
          "armed until its 1.5 s have passed. Fn itself sends `K0001z` (table above).\n\n";
    table_head();
    for (const key_row &k : key_table) {
        if (k.second == 0)
            continue;
        md << "| Fn, " << k.label << " | " << static_cast<int>(k.code) << " |";
        for (std::size_t i : columns)
            md << " " << after_function_key(w, older, all[i], k.code) << " |";
        md << "\n";
    }
    md << "\n## Hold\n\n"
          "Hold (code 3) released more than ten seconds after its press, counted in\n"
          "whole seconds of the clock (hold it for 11), starts the factory reset\n"
          "instead of anything above; the press still sends its packet.\n";

    if (!tools::write_whole_file(out_path, md.str())) {
        std::fprintf(error_stream, "pandel-doc-keys: cannot write %s\n", out_path.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(error_stream, "usage: pandel-doc-keys <output.md>\n");
        return 2;
    }
    // The server's traces and log lines are not the page.
    error_stream = doc::quiet_server_output();
    if (error_stream == nullptr)
        return 1;
    std::string root = (std::filesystem::temp_directory_path() / "pandel-keys-XXXXXX").string();
    if (mkdtemp(root.data()) == nullptr) {
        std::fprintf(error_stream, "pandel-doc-keys: mkdtemp failed\n");
        return 1;
    }
    int status = run(argv[1], root);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}
