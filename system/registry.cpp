#include "system/registry.h"

#include "platform/device.h"
#include "platform/framework.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace pandel {

namespace {
constexpr const char *source_name = "registry";

constexpr std::size_t entry_capacity_offset = 16;
constexpr std::size_t entry_length_offset = 20;
constexpr std::size_t entries_bytes = registry_entry_count * registry_entry_size;

std::int32_t load_le32(const std::uint8_t *p) {
    return static_cast<std::int32_t>(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                     std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
}

void store_le32(std::uint8_t *p, std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

constexpr std::array<std::uint8_t, registry_header_size> make_default_reg() {
    std::array<std::uint8_t, registry_header_size> reg{};
    reg[0] = 'R';
    reg[1] = 'E';
    reg[2] = 'G';
    struct {
        const char *name;
        std::uint32_t capacity;
    } records[] = {{"hwinfo", 512}, {"syscfg", 32768}};
    std::size_t at = registry_entries_offset;
    for (const auto &record : records) {
        for (std::size_t i = 0; record.name[i] != '\0'; ++i)
            reg[at + i] = static_cast<std::uint8_t>(record.name[i]);
        for (std::size_t i = 0; i < 4; ++i)
            reg[at + entry_capacity_offset + i] = std::uint8_t(record.capacity >> (8 * i));
        at += registry_entry_size;
    }
    return reg;
}

// Where a record lives, as an offset from the base of the region.
struct record_place {
    int index;
    std::int64_t offset;
};

bool entry_has_name(const registry_entry &entry, const char *name) {
    // A name that fills all 16 bytes has no terminator and matches nothing.
    std::size_t stored = strnlen(entry.name, registry_name_size);
    return stored < registry_name_size && std::strcmp(entry.name, name) == 0;
}

// The header's capacities come from the device, and a digest only proves the
// header was written, not that it is sane: a negative capacity or a record
// ending past 2 GiB makes the header unusable rather than wrapping an offset.
// The bound also keeps every block offset within the int the messages print.
bool find_record(const registry_header &header, const char *name, record_place *place) {
    if (name == nullptr)
        return false;
    std::int64_t offset = registry_data_offset;
    for (int i = 0; i < registry_entry_count; ++i) {
        const registry_entry &entry = header.entries[i];
        if (entry.capacity < 0)
            return false;
        if (entry_has_name(entry, name)) {
            if (offset + entry.capacity > std::numeric_limits<std::int32_t>::max())
                return false;
            *place = {i, offset};
            return true;
        }
        offset += entry.capacity;
    }
    return false;
}

// Seeks to base + offset; false (errno set) unless the seek lands there.
bool seek_exactly(int fd, off_t base, std::int64_t offset) {
    off_t target;
    if (__builtin_add_overflow(base, offset, &target)) {
        errno = EOVERFLOW;
        return false;
    }
    return dev_lseek(fd, target, SEEK_SET) == target;
}

bool read_fully(int fd, std::uint8_t *buffer, std::size_t count) {
    while (count > 0) {
        ssize_t n = dev_read(fd, buffer, count);
        if (n <= 0)
            return false;
        buffer += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool whole_block(ssize_t n) {
    return n == static_cast<ssize_t>(registry_block_size);
}

} // namespace

const std::array<std::uint8_t, registry_header_size> default_reg = make_default_reg();

registry_header registry_header_decode(const std::uint8_t *block) {
    registry_header header;
    std::memcpy(header.magic, block + registry_magic_offset, sizeof header.magic);
    std::memcpy(header.digest, block + registry_digest_offset, sizeof header.digest);
    for (int i = 0; i < registry_entry_count; ++i) {
        const std::uint8_t *at = block + registry_entries_offset + i * registry_entry_size;
        registry_entry &entry = header.entries[i];
        std::memcpy(entry.name, at, registry_name_size);
        entry.capacity = load_le32(at + entry_capacity_offset);
        entry.length = load_le32(at + entry_length_offset);
    }
    return header;
}

void registry_header_encode(const registry_header &header, std::uint8_t *block) {
    std::memcpy(block + registry_magic_offset, header.magic, sizeof header.magic);
    std::memcpy(block + registry_digest_offset, header.digest, sizeof header.digest);
    for (int i = 0; i < registry_entry_count; ++i) {
        std::uint8_t *at = block + registry_entries_offset + i * registry_entry_size;
        const registry_entry &entry = header.entries[i];
        std::memcpy(at, entry.name, registry_name_size);
        store_le32(at + entry_capacity_offset, entry.capacity);
        store_le32(at + entry_length_offset, entry.length);
    }
}

namespace {
// The last header whose digest matched. Every setting read checks the
// header; while its bytes stay the same the digest need not be worked out
// again, since the same bytes give the same verdict.
struct verified_header {
    bool valid = false;
    std::array<std::uint8_t, registry_header_size> bytes{};
};
verified_header last_verified;
} // namespace

bool registry_find_record(const registry_header &header, const char *name, int *index,
                          std::int64_t *offset) {
    record_place place{};
    if (!find_record(header, name, &place))
        return false;
    *index = place.index;
    *offset = place.offset;
    return true;
}

int check_header(const std::uint8_t *block) {
    static const std::uint8_t magic[4] = {'R', 'E', 'G', 0};
    if (std::memcmp(block + registry_magic_offset, magic, sizeof magic) != 0)
        return 0;
    if (last_verified.valid &&
        std::memcmp(block, last_verified.bytes.data(), registry_header_size) == 0)
        return 1;
    std::uint8_t digest[md5_digest_size];
    MD5(block + registry_entries_offset, entries_bytes, digest);
    if (std::memcmp(digest, block + registry_digest_offset, md5_digest_size) != 0)
        return 0;
    last_verified.valid = true;
    std::memcpy(last_verified.bytes.data(), block, registry_header_size);
    return 1;
}

void update_header_digest(std::uint8_t *block) {
    MD5(block + registry_entries_offset, entries_bytes, block + registry_digest_offset);
}

namespace {

// Reads the region's first block into block, lays the default header over
// it when its header is not valid, and gives record name the new length
// with a fresh digest. false, after its message, when the block cannot be
// read, the name is unknown or the length does not fit the record.
bool prepare_header(int fd, std::uint8_t *block, const char *name, const char *shown_name,
                    int length, record_place *place) {
    if (!whole_block(dev_read(fd, block, registry_block_size))) {
        trace_err("cannot read registry header: %m\n");
        return false;
    }
    if (!check_header(block))
        std::memcpy(block, default_reg.data(), default_reg.size());

    registry_header header = registry_header_decode(block);
    if (!find_record(header, name, place)) {
        trace_err("no data named %s in registry\n", shown_name);
        return false;
    }
    // A negative length is as far outside the record as one past its end.
    if (length < 0 || length > header.entries[place->index].capacity) {
        trace_err("%s:%d: registry %s overflow!\n", source_name, __LINE__, shown_name);
        return false;
    }
    store_le32(block + registry_entries_offset + place->index * registry_entry_size +
                   entry_length_offset,
               length);
    update_header_digest(block);
    return true;
}

// A record that starts past the first block: the header block is written
// on its own, and block then holds the record's first block as read.
bool write_header_apart(int fd, off_t base, std::uint8_t *block, std::int64_t current) {
    if (!seek_exactly(fd, base, 0)) {
        trace_err("%s:%d: seek error: %m\n", source_name, __LINE__);
        return false;
    }
    if (!whole_block(dev_write(fd, block, registry_block_size))) {
        trace_err("%s:%d: write registry header error: %m\n", source_name, __LINE__);
        return false;
    }
    std::int64_t offset = current * static_cast<std::int64_t>(registry_block_size);
    if (!seek_exactly(fd, base, offset)) {
        trace_err("%s:%d: seek to %d error: %m\n", source_name, __LINE__, static_cast<int>(offset));
        return false;
    }
    if (!whole_block(dev_read(fd, block, registry_block_size))) {
        trace_err("%s:%d: read error: %m\n", source_name, __LINE__);
        return false;
    }
    return true;
}

// Writes length bytes from block `current`, byte `position` on, a whole
// block at a time; each later block is read first so that what lies
// beyond the record stays. block holds block `current` as it will be
// written. Returns length, or -1 after its message.
int write_record_blocks(int fd, off_t base, std::uint8_t *block, std::int64_t current, int position,
                        const std::uint8_t *bytes, int length, const char *shown_name) {
    int written = 0;
    for (;;) {
        std::int64_t offset = current * static_cast<std::int64_t>(registry_block_size);
        if (!seek_exactly(fd, base, offset)) {
            trace_err("%s:%d: seek to %d error: %m\n", source_name, __LINE__,
                      static_cast<int>(offset));
            return -1;
        }
        int count = std::min(length - written, static_cast<int>(registry_block_size) - position);
        if (count > 0)
            std::memcpy(block + position, bytes + written, static_cast<std::size_t>(count));
        if (!whole_block(dev_write(fd, block, registry_block_size))) {
            // Fixed words, misspelling included: log readers match them.
            trace_err("%s:%d: write regitry %s error: %m\n", source_name, __LINE__, shown_name);
            return -1;
        }
        written += count;
        if (written >= length)
            return written;
        // The write left the device at the start of the next block.
        if (!whole_block(dev_read(fd, block, registry_block_size))) {
            trace_err("%s:%d: read error: %m\n", source_name, __LINE__);
            return -1;
        }
        position = 0;
        ++current;
    }
}

} // namespace

int writeregistry(const char *device, const char *name, const void *data, int length, off_t base) {
    int fd = dev_open(device, O_RDWR);
    if (fd < 0) {
        trace_err("%s:%d: cannot open device %s: %m\n", source_name, __LINE__, device);
        return -1;
    }
    dev_lseek(fd, base, SEEK_SET);

    std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[registry_block_size]);
    if (!block) {
        dev_close(fd);
        return -1;
    }
    const char *shown_name = name ? name : "(null)";
    record_place place{};
    int written = -1;
    if (prepare_header(fd, block.get(), name, shown_name, length, &place)) {
        const std::int64_t current = place.offset / static_cast<std::int64_t>(registry_block_size);
        const auto position =
            static_cast<int>(place.offset % static_cast<std::int64_t>(registry_block_size));
        if (current == 0 || write_header_apart(fd, base, block.get(), current))
            written =
                write_record_blocks(fd, base, block.get(), current, position,
                                    static_cast<const std::uint8_t *>(data), length, shown_name);
    }
    block.reset();
    dev_close(fd);
    if (written < 0)
        return -1;
    dev_sync();
    dev_sync();
    dev_sync();
    return written;
}

int write_registry(const char *name, const void *data, int length) {
    return writeregistry("/dev/syscfg", name, data, length, 0);
}

int read_registry(const char *device, const char *name, void *buffer, std::size_t size,
                  off_t base) {
    int fd = dev_open(device, O_RDONLY);
    if (fd < 0)
        return -1;
    int result = -1;
    std::uint8_t header_bytes[registry_header_size];
    record_place place{};
    if (seek_exactly(fd, base, 0) && read_fully(fd, header_bytes, sizeof header_bytes) &&
        check_header(header_bytes)) {
        registry_header header = registry_header_decode(header_bytes);
        if (find_record(header, name, &place)) {
            const registry_entry &entry = header.entries[place.index];
            if (entry.length >= 0 && entry.length <= entry.capacity) {
                std::size_t count = std::min(static_cast<std::size_t>(entry.length), size);
                if (count == 0 || (seek_exactly(fd, base, place.offset) &&
                                   read_fully(fd, static_cast<std::uint8_t *>(buffer), count)))
                    result = entry.length;
            }
        }
    }
    dev_close(fd);
    return result;
}

} // namespace pandel
