// The state directory: what the device keeps between boots. A fresh
// directory gets a registry image with a few settings, blank flash images
// and the project's pictures; --set changes settings at every start. What
// has gone from it by a later boot is made again.
#include "sim/sim.h"

#include "platform/input_file.h"

#include "system/registry.h"
#include "system/settings.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

namespace pandel::sim {

namespace {

namespace fs = std::filesystem;

// What a fresh image holds, so that the first start already shows an
// extension in the title and switches the backlight.
const std::pair<const char *, const char *> fresh_settings[] = {
    {"LCD", "1"},
    {"SIP_LOCAL_PHONE_NUM", "100"},
    {"UPTIME_COUNTER", "0"},
    {"BOOT_CYCLE_COUNTER", "0"},
};

// The simulator writes, truncates and resizes what the state directory
// holds; a symbolic link there would hand that to whatever file it names.
bool refuse_link(const std::string &path, std::string &error) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        error = path +
                " is a symbolic link; the state directory holds plain files and directories only "
                "(remove the link, or choose another --state)";
        return true;
    }
    return false;
}

bool make_file(const std::string &path, std::size_t size, char fill, std::string &error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(4096, fill);
    for (std::size_t done = 0; out && done < size; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
    if (!out) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

int set_settings(const std::string &image,
                 const std::vector<std::pair<std::string, std::string>> &settings,
                 std::string &error) {
    if (settings.empty())
        return 0;
    std::unique_ptr<char[]> buffer(new char[syscfg_capacity]);
    int length = read_registry(image.c_str(), syscfg_record, buffer.get(), syscfg_capacity, 0);
    std::string text;
    if (length > 0)
        text.assign(buffer.get(),
                    std::min<std::size_t>(static_cast<std::size_t>(length), syscfg_capacity));
    for (const auto &[key, value] : settings) {
        if (set_syscfg_value(text, key, value) < 0) {
            error = "cannot store the setting " + key + "=" + value +
                    " (a key holds no =, \" or line end; a value no \" or line end)";
            return -1;
        }
    }
    if (writeregistry(image.c_str(), syscfg_record, text.data(), static_cast<int>(text.size()), 0) <
        0) {
        error = "cannot write the settings into " + image;
        return -1;
    }
    return 0;
}

// What the state directory holds is read by the server and by this
// process; a device or a pipe in its place would be read for ever.
bool refuse_odd_file(const std::string &path, std::size_t limit, const char *what,
                     std::string &error) {
    std::string why = input_file_refusal(path, limit);
    if (why.empty())
        return false;
    error = why + " (" + what + ")";
    return true;
}

int prepare(const options &opt, bool first, std::string &error) {
    const std::string &root = opt.state_dir;
    std::error_code ec;
    for (const char *name : {"/dev", "/tmp", "/usr", "/usr/etc", "/usr/etc/icon", "/dev/syscfg",
                             "/dev/fla5", "/dev/fla6", "/dev/fla7", "/pandel.log"}) {
        if (refuse_link(root + name, error))
            return -1;
    }
    for (const char *dir : {"/dev", "/tmp", "/usr/etc/icon"}) {
        fs::create_directories(root + dir, ec);
        if (ec) {
            error = "cannot create " + root + dir + ": " + ec.message();
            return -1;
        }
    }

    std::string image = root + "/dev/syscfg";
    if (refuse_odd_file(image, registry_image_limit, "the registry image is a plain file", error))
        return -1;
    // At the first start --set goes into the image; before a later boot
    // only into one made anew, so that what the server stored stays.
    const bool fresh_image = !fs::exists(image);
    std::vector<std::pair<std::string, std::string>> settings;
    if (first || fresh_image)
        settings = opt.settings;
    if (fresh_image) {
        if (!make_file(image, registry_image_size, '\0', error))
            return -1;
        std::vector<std::pair<std::string, std::string>> fresh;
        for (const auto &[k, v] : fresh_settings)
            fresh.emplace_back(k, v);
        settings.insert(settings.begin(), fresh.begin(), fresh.end());
    } else if (fs::file_size(image, ec) < registry_image_size) {
        fs::resize_file(image, registry_image_size, ec);
    }
    if (set_settings(image, settings, error) < 0)
        return -1;

    // Blank flash reads as all ones, so that an erase by the factory reset
    // shows as zeros.
    for (const char *name : {"/dev/fla5", "/dev/fla6", "/dev/fla7"}) {
        std::string path = root + name;
        if (refuse_odd_file(path, std::numeric_limits<std::size_t>::max(),
                            "a flash image is a plain file", error))
            return -1;
        if (!fs::exists(path) && !make_file(path, opt.flash_size, '\xff', error))
            return -1;
    }

    if (!opt.icon_dir.empty()) {
        bool copied = false;
        for (const auto &entry : fs::directory_iterator(opt.icon_dir, ec)) {
            if (entry.path().extension() != ".bmp")
                continue;
            const std::string to = root + "/usr/etc/icon/" + entry.path().filename().string();
            if (refuse_link(to, error) || refuse_odd_file(entry.path().string(), picture_file_limit,
                                                          "a picture is a plain BMP file", error))
                return -1;
            // Before a later boot only a picture that has gone: one put in
            // the state directory in between is the one to show.
            fs::copy_file(
                entry.path(), to,
                first ? fs::copy_options::overwrite_existing : fs::copy_options::skip_existing, ec);
            if (ec) {
                error = "cannot copy " + entry.path().string() + ": " + ec.message();
                return -1;
            }
            copied = true;
        }
        if (!copied)
            std::fprintf(stderr, "pandel-sim: no pictures in %s; the panel shows none\n",
                         opt.icon_dir.c_str());
    }

    // The service controller's endpoint: a named pipe, as on the device.
    std::string svcctl = root + "/tmp/svcctl";
    struct stat st {};
    if (lstat(svcctl.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode))
        unlink(svcctl.c_str());
    if (lstat(svcctl.c_str(), &st) != 0 && mkfifo(svcctl.c_str(), 0600) != 0) {
        error = "cannot create the named pipe " + svcctl + ": " + std::strerror(errno);
        return -1;
    }
    return 0;
}

} // namespace

int prepare_state(const options &opt, std::string &error) {
    return prepare(opt, true, error);
}

int restore_state(const options &opt, std::string &error) {
    return prepare(opt, false, error);
}

} // namespace pandel::sim
