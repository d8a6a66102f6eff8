// pandel-doc-screens: the pictures of the documentation, each the frame the
// server wrote to the panel in a scene played on a real server on virtual
// devices, with the generated panel pictures and the extension 42:
//
//   pandel-doc-screens <picture directory> <docs directory>
//   pandel-doc-screens --check <picture directory> <docs directory>
//
// The first form writes docs/startup.png, docs/text-screen.png and
// docs/screens/*.png (each panel pixel a 2 x 2 block). --check plays the
// same scenes and compares every picture pixel for pixel with the one in
// the docs directory, and checks that docs/screens.md shows every picture
// of docs/screens/ and no other: the test doc_screens_current runs it.
#include "display/snapshot.h"
#include "display/window.h"
#include "system/registry.h"
#include "tools/doc_world.h"
#include "tools/replay/golden_frame.h"
#include "tools/whole_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace pandel;
using doc::client;
using doc::frame_of;
using doc::world;

// Used for writing and for checking alike, so a new value makes every committed picture fail on
// its size until the first form has been run again.
constexpr int png_scale = 2;

// This program's own messages; the server's traces go to /dev/null.
FILE *error_stream = stderr;

// One scene: what the clients do, with a picture taken wherever it says.
struct stage {
    // Refers to the world local to play(), so a stage must not outlive that call.
    world &w;
    // Path relative to the docs directory and the raw frame, in the order taken. The path also
    // decides whether check_page expects the picture on the page.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> pictures;
    // Once false it stays false. play() looks at it only after the scene has ended, so scenes need
    // no checks of their own.
    bool ok = true;

    // w.send stands before && ok, so a command still goes out after an earlier failure. The result
    // covers the sending only; what the server made of the command shows in the picture.
    void send(client &c, char command, const std::string &payload) {
        ok = w.send(c, frame_of(command, payload)) && ok;
    }
    // The braces matter: std::string{2, 1} with chars is the two bytes 2 and 1, while parentheses
    // would mean two copies of byte 1.
    void icon(client &c, char sub_code, char value) { send(c, 'B', std::string{sub_code, value}); }
    // Feeds two bytes a key, the code and then the code with its top bit set: 83 (0x53) goes in as
    // 0x53 and 0xd3. Codes must stay below 128, or both bytes would be the same.
    void key(unsigned char code) {
        ok = w.key_byte(code) && ok;
        ok = w.key_byte(static_cast<unsigned char>(0x80 | code)) && ok;
    }
    // Keeps the last frame the server wrote and asks for no redraw, so a command that draws
    // nothing yields the earlier picture again. The world's calls run the server loop before they
    // return, so no waiting is needed here.
    void picture(const std::string &name) { pictures.emplace_back(name, w.devs.last_frame()); }
    // A command, then the picture of what it drew.
    void shot(client &c, char command, const std::string &payload, const std::string &name) {
        send(c, command, payload);
        picture(name);
    }
    // A client connected on the wallpaper, as most scenes begin.
    void open(client &c) {
        w.connect(c);
        send(c, 'W', "");
    }
};

// These three are the first payload byte of the 'B' command that stage::icon sends; the second
// byte is the value.
constexpr char mute = 2;
constexpr char volume = 3;
constexpr char pending_call = 4;

struct scene {
    // Appears in error messages only; the picture files are named inside the scene.
    const char *name;
    // Clients are locals of this function, so their sockets close when it returns, while the world
    // still exists. No scene advances the manual clock, so the pictures don't depend on how fast
    // the machine is.
    std::function<void(stage &)> play;
};

// Each scene gets its own server, so their order doesn't affect the pictures. Picture names must
// be unique across all scenes, because a second one would overwrite the first in the docs
// directory. A new picture under screens/ also needs a link in screens.md.
const std::vector<scene> &scenes() {
    static const std::vector<scene> all = {
        {"startup",
         [](stage &s) {
             // Taken before a client connects, so this is what the server draws by itself when it
             // starts.
             s.picture("startup.png");
             client a;
             s.w.connect(a);
             // A text screen before any wallpaper: it lands on the start-up picture.
             s.shot(a, 'T', "disp\n<MHello\n", "screens/text-on-startup.png");
         }},
        {"text-screen",
         [](stage &s) {
             client a;
             s.open(a);
             s.send(a, 'T', "disp\n<MIncoming call\n\nnotify\n<SAnswer    Mute    Reject\n");
             s.icon(a, mute, 1);
             s.icon(a, pending_call, 1);
             s.icon(a, volume, 3);
             s.picture("text-screen.png");
         }},
        {"wallpaper",
         [](stage &s) {
             client a;
             s.open(a);
             // 'W' alone writes no frame: the panel still shows start-up.
             s.picture("screens/wallpaper-not-yet-shown.png");
             s.shot(a, 'T', "disp\n<MHello\n", "screens/wallpaper-then-text.png");
             s.shot(a, 'w', "disp\n<MFull screen\n", "screens/full-screen-text.png");
         }},
        {"icons",
         [](stage &s) {
             client a;
             s.open(a);
             s.send(a, 'T', "disp\n<MHello\n");
             s.icon(a, mute, 1);
             s.icon(a, pending_call, 1);
             s.picture("screens/icons.png");
             // No 'B' command comes between the two pictures, so any icon seen here was set before
             // this text.
             s.shot(a, 'T', "disp\n<MNext screen\n", "screens/icons-after-text.png");
         }},
        {"volume",
         [](stage &s) {
             client a, b;
             s.open(a);
             s.send(a, 'T', "disp\n<MFirst\n");
             s.icon(a, volume, 3);
             s.w.connect(b);
             // The volume was set over the connection of a, but the screen is the one sent by b.
             s.shot(b, 'T', "disp\n<MSecond client\n", "screens/volume-on-another-screen.png");
             // The cast keeps the byte 0xff whether char is signed or not.
             s.icon(b, volume, static_cast<char>(0xff));
             s.picture("screens/volume-off.png");
             // The same text as in the first picture of this scene, so the two differ only by the
             // volume command between them.
             s.shot(b, 'T', "disp\n<MSecond client\n", "screens/volume-off-then-text.png");
         }},
        {"notify",
         [](stage &s) {
             client a;
             s.open(a);
             s.shot(a, 'T', "disp\n<MCalling\n\nnotify\n<SCancel\n<SHold   Transfer\n",
                    "screens/notify.png");
             // This text has no notify part, so whatever stands in that area comes from the
             // command before. The three shots must stay in this order.
             s.shot(a, 'T', "disp\n<MIdle\n", "screens/notify-left-behind.png");
             s.shot(a, 'T', "disp\n<MIdle\n\nnotify\n<S \n", "screens/notify-one-line.png");
         }},
        {"menu",
         [](stage &s) {
             client a;
             s.open(a);
             s.shot(a, 'M', "Menu\nCall log\nContacts\nSettings", "screens/menu.png");
             // The same four lines as before, now with codes on three of them, so the two pictures
             // show what the codes do.
             s.shot(a, 'M', "<FMenu\n<RCall log\nContacts\n<ZSettings", "screens/menu-marked.png");
         }},
        {"input",
         [](stage &s) {
             client a;
             s.open(a);
             // An input screen, digits typed into it (keys 83 and 82 send '1' and '2').
             struct typed {
                 char command;
                 const char *payload;
                 std::vector<unsigned char> keys;
                 const char *name;
             };
             const typed steps[] = {
                 {'i', "disp\n<MDial\n<i1\n", {83, 82}, "screens/input.png"},
                 {'p', "disp\n<MPIN\n<i1\n", {83, 82}, "screens/input-masked.png"},
                 {'i', "disp\n<MDial\n<MNo: \n<i1\n", {83, 82}, "screens/input-after-text.png"},
                 {'i', "disp\n<MNumber: \n<i0\n", {83}, "screens/input-marker-0.png"},
             };
             // All steps share one client and one server. The first sends 'i', then the bytes
             // 0x53, 0xd3, 0x52 and 0xd2, and only then takes its picture; the next input command
             // arrives with that screen still up.
             for (const typed &t : steps) {
                 s.send(a, t.command, t.payload);
                 for (unsigned char k : t.keys)
                     s.key(k);
                 s.picture(t.name);
             }
         }},
        {"clients",
         [](stage &s) {
             client a, b;
             s.open(a);
             s.send(a, 'T', "disp\n<MClient A\n");
             s.w.connect(b);
             s.shot(b, 'T', "disp\n<MClient B\n", "screens/newest-client.png");
             // Closing through the world runs the server loop, so the server reacts before the
             // picture. The client's destructor would close the socket without that, and later
             // finds nothing left to close.
             s.w.close(b);
             s.picture("screens/client-gone.png");
             s.w.close(a);
             s.picture("screens/last-client-gone.png");
         }},
        {"menu-volume",
         [](stage &s) {
             client a;
             s.open(a);
             s.icon(a, volume, 3);
             s.send(a, 'T', "disp\n<MHello\n");
             s.shot(a, 'M', "Menu\nCall log\nContacts\nSettings", "screens/menu-over-volume.png");
             s.shot(a, 't', "1", "screens/menu-scrolled-volume.png");
         }},
        {"menu-comes-back",
         [](stage &s) {
             client a, b;
             s.open(a);
             s.send(a, 'M', "Menu\nCall log\nContacts");
             s.w.connect(b);
             s.send(b, 'T', "disp\n<MClient B\n");
             s.w.close(b);
             // Client a sends nothing after b has gone, so the menu has to come from what the
             // server kept.
             s.picture("screens/menu-client-back.png");
         }},
        {"lines",
         [](stage &s) {
             client a;
             s.open(a);
             s.shot(a, 'T', "disp\nHello world\n", "screens/no-markup-code.png");
             s.shot(a, 'T', "disp\n<L12 letters.\n<M13 to 19 letters\n<S20 letters or more....\n",
                    "screens/fonts.png");
             // The middle line holds a code and no text. It is not left wholly empty, since in
             // other scenes an empty line stands before the notify part.
             s.shot(a, 'T', "disp\n<MOne\n<M\n<MThree\n", "screens/empty-line.png");
         }},
    };
    return all;
}

// The settings record with the extension number the title shows.
bool write_settings(const std::string &root, const std::string &text) {
    // Needs a world that already exists: write_registry is given no root, only the name. play()
    // therefore calls this after building the world and before starting the server.
    std::filesystem::create_directories(root + "/dev");
    std::ofstream region(root + "/dev/syscfg", std::ios::binary | std::ios::trunc);
    const std::string blank(36864, '\0');
    region.write(blank.data(), static_cast<std::streamsize>(blank.size()));
    // Closed first so that the zeros are out of the stream's buffer before the record is written;
    // flushed later, they could overwrite it. The test of region below also catches a failed write
    // or close.
    region.close();
    return region && write_registry("syscfg", text.data(), static_cast<int>(text.size())) ==
                         static_cast<int>(text.size());
}

// Wants all five files that pandel-make-icons writes and stops at the first that can't be copied.
// A failure to create the directory is not tested separately, because the copy into it then fails
// and is reported.
bool copy_pictures(const std::string &pictures, const std::string &root) {
    std::error_code ec;
    std::filesystem::create_directories(root + "/usr/etc/icon", ec);
    for (const char *name : {"startup.bmp", "wallpaper.bmp", "title.bmp", "mute.bmp", "call.bmp"}) {
        std::filesystem::copy_file(pictures + "/" + name, root + "/usr/etc/icon/" + name,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            std::fprintf(error_stream, "pandel-doc-screens: %s/%s: %s\n", pictures.c_str(), name,
                         ec.message().c_str());
            return false;
        }
    }
    return true;
}

// Plays one scene on a server of its own: its pictures, or false.
bool play(const scene &sc, const std::string &pictures, const std::string &root,
          std::vector<std::pair<std::string, std::vector<std::uint8_t>>> &out) {
    if (!copy_pictures(pictures, root))
        return false;
    world w(root);
    // "Extension 42" ends at x = 127, clear of the pending-call icon.
    if (!write_settings(root, "SIP_LOCAL_PHONE_NUM=\"42\"\n") || !w.start()) {
        std::fprintf(error_stream, "pandel-doc-screens: %s: the server did not start\n", sc.name);
        return false;
    }
    // Declared after w, so it is destroyed before the world it refers to.
    stage s{w, {}};
    sc.play(s);
    if (!s.ok) {
        std::fprintf(error_stream, "pandel-doc-screens: %s: a command or key did not go through\n",
                     sc.name);
        return false;
    }
    // Reached only when the whole scene went through, so out never receives part of a failed
    // scene.
    for (auto &p : s.pictures)
        out.push_back(std::move(p));
    return true;
}

// An empty file counts as read; false means that it could not be opened.
bool read_file(const std::string &path, std::vector<std::uint8_t> &bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The picture as committed must be the frame of now, pixel for pixel.
bool check_picture(const std::string &path, const std::vector<std::uint8_t> &png) {
    std::vector<std::uint8_t> committed;
    if (!read_file(path, committed)) {
        std::fprintf(error_stream, "pandel-doc-screens: %s is missing\n", path.c_str());
        return false;
    }
    // want is the committed picture and got the new one. Both are decoded, so files that differ
    // only in how the PNG was compressed still match.
    replay::rgb_image want, got;
    std::string error;
    if (replay::png_decode(committed, want, error) != 0 ||
        replay::png_decode(png, got, error) != 0) {
        std::fprintf(error_stream, "pandel-doc-screens: %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    // Settled before compare_images, which therefore gets two pictures of equal size.
    if (want.width != got.width || want.height != got.height) {
        std::fprintf(error_stream, "pandel-doc-screens: %s is %d x %d, the frame %d x %d\n",
                     path.c_str(), want.width, want.height, got.width, got.height);
        return false;
    }
    replay::frame_difference d = replay::compare_images(want, got);
    if (d.count != 0) {
        std::fprintf(error_stream,
                     "pandel-doc-screens: %s differs from what the server draws now in %ld "
                     "pixels, the first at %d,%d (#%06x there, #%06x now)\n",
                     path.c_str(), d.count, d.x, d.y, static_cast<unsigned>(d.golden),
                     static_cast<unsigned>(d.current));
        return false;
    }
    return true;
}

// docs/screens.md shows each picture of docs/screens/ that a scene makes,
// and no other.
bool check_page(const std::string &docs, const std::set<std::string> &made) {
    std::vector<std::uint8_t> bytes;
    if (!read_file(docs + "/screens.md", bytes)) {
        std::fprintf(error_stream, "pandel-doc-screens: %s/screens.md is missing\n", docs.c_str());
        return false;
    }
    const std::string page(bytes.begin(), bytes.end());
    bool ok = true;
    // A set, so the page may show a picture more than once.
    std::set<std::string> shown;
    for (std::size_t at = page.find("](screens/"); at != std::string::npos;
         at = page.find("](screens/", at + 1)) {
        // The name lies between "](" and the next ")". For "](screens/menu.png)" with at = 100,
        // end is 118 and 16 characters are taken from 102: "screens/menu.png". The text must be
        // the bare path, as a link title would become part of the name.
        std::size_t end = page.find(')', at);
        if (end != std::string::npos)
            shown.insert(page.substr(at + 2, end - at - 2));
    }
    // Only names that begin with "screens/" are required here, so startup.png and text-screen.png
    // may be shown elsewhere.
    for (const std::string &name : made)
        if (name.rfind("screens/", 0) == 0 && !shown.count(name)) {
            std::fprintf(error_stream, "pandel-doc-screens: screens.md does not show %s\n",
                         name.c_str());
            ok = false;
        }
    for (const std::string &name : shown)
        if (!made.count(name)) {
            std::fprintf(error_stream,
                         "pandel-doc-screens: screens.md shows %s, which no scene makes\n",
                         name.c_str());
            ok = false;
        }
    return ok;
}

int run(bool check, const std::string &pictures, const std::string &docs,
        const std::string &scratch) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> frames;
    int n = 0;
    // Every scene is played before a picture is written, so a failing scene leaves the docs
    // directory untouched. Each has its own root, scratch/0, scratch/1 and so on, and finds no
    // files of an earlier one.
    for (const scene &sc : scenes())
        if (!play(sc, pictures, scratch + "/" + std::to_string(n++), frames))
            return 1;
    bool ok = true;
    std::set<std::string> made;
    for (const auto &[name, frame] : frames) {
        // Recorded even if the frame turns out unusable, so that check_page doesn't also complain
        // that no scene makes it.
        made.insert(name);
        std::vector<std::uint8_t> png;
        // The size is tested first because frame_to_png gets a bare pointer and no length.
        if (frame.size() != shadow_fb_size || frame_to_png(frame.data(), png, png_scale) != 0) {
            std::fprintf(error_stream, "pandel-doc-screens: no frame for %s\n", name.c_str());
            ok = false;
            continue;
        }
        const std::string path = docs + "/" + name;
        if (check) {
            // The check comes before && ok, so one run reports every picture that differs, not
            // just the first.
            ok = check_picture(path, png) && ok;
            continue;
        }
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (!tools::write_whole_file(path, png)) {
            std::fprintf(error_stream, "pandel-doc-screens: cannot write %s\n", path.c_str());
            ok = false;
        }
    }
    // Needs the complete set of names, hence after the loop. It runs even when pictures differ, so
    // page errors show up in the same run.
    if (check)
        ok = check_page(docs, made) && ok;
    if (check && ok)
        std::fprintf(error_stream,
                     "pandel-doc-screens: %zu pictures are what the server draws now\n",
                     frames.size());
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    bool check = argc == 4 && std::strcmp(argv[1], "--check") == 0;
    if (argc != 3 && !check) {
        std::fprintf(error_stream, "usage: pandel-doc-screens [--check] <picture directory> <docs "
                                   "directory>\n");
        return 2;
    }
    // With --check both directories stand one place further on.
    const std::string pictures = argv[check ? 2 : 1];
    const std::string docs = argv[check ? 3 : 2];
    std::string root = (std::filesystem::temp_directory_path() / "pandel-doc-XXXXXX").string();
    // mkdtemp replaces the six X in place, so root must be a modifiable string and holds the real
    // directory name afterwards. Output is not yet redirected here, so perror still reaches the
    // user.
    if (mkdtemp(root.data()) == nullptr) {
        std::perror("pandel-doc-screens: mkdtemp");
        return 1;
    }
    // The server's traces and log lines are not this program's output.
    error_stream = doc::quiet_server_output();
    if (error_stream == nullptr)
        return 1;
    int status = run(check, pictures, docs, root);
    std::error_code ec;
    // Every world was destroyed inside play(), so nothing uses the directory now. It is removed
    // after failures too, and an error in removing it doesn't change the exit status.
    std::filesystem::remove_all(root, ec);
    return status;
}
