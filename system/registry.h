// The registry: named records of fixed capacity on a raw storage region.
// A 212-byte header at the start of the region names up to eight records;
// an MD5 over its entries tells a written header from erased or damaged
// flash. Every value is little-endian on the device whatever the host, so
// the header is always read and written through the codec below, never by
// overlaying a struct on the block.
#pragma once

#include "system/md5.h"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace pandel {

constexpr std::size_t registry_block_size = 4096;
constexpr int registry_entry_count = 8;
constexpr std::size_t registry_name_size = 16;
constexpr std::size_t registry_entry_size = 24;
constexpr std::size_t registry_magic_offset = 0;
constexpr std::size_t registry_digest_offset = 4;
constexpr std::size_t registry_entries_offset = 20;
constexpr std::size_t registry_header_size =
    registry_entries_offset + registry_entry_count * registry_entry_size; // 212
// Bytes 212-255 belong to nobody and are left as found.
constexpr std::size_t registry_data_offset = 256;

struct registry_entry {
    char name[registry_name_size]; // zero-terminated within the 16 bytes; unused: all zero
    std::int32_t capacity;
    std::int32_t length;
};

struct registry_header {
    char magic[4]; // "REG" and a zero byte
    std::uint8_t digest[md5_digest_size];
    registry_entry entries[registry_entry_count];
};

// The 212-byte image at block, in device byte order.
registry_header registry_header_decode(const std::uint8_t *block);
void registry_header_encode(const registry_header &header, std::uint8_t *block);

// Laid over the first 212 bytes of a region whose header is not valid:
// "hwinfo" of 512 bytes, then "syscfg" of 32768, the digest left zero.
extern const std::array<std::uint8_t, registry_header_size> default_reg;

// Where record name lives in a region with this header: its entry's index
// and its offset from the region's base. False for an unknown name, or a
// header whose capacities cannot be right (negative, or past 2 GiB).
bool registry_find_record(const registry_header &header, const char *name, int *index,
                          std::int64_t *offset);

// 1 when the header at the start of block is valid, else 0.
int check_header(const std::uint8_t *block);
// Recomputes the digest of the header at the start of block from its entries.
void update_header_digest(std::uint8_t *block);

// Stores length bytes as the record name of the registry at base on device.
// Returns length, or -1 after one message on standard error.
int writeregistry(const char *device, const char *name, const void *data, int length, off_t base);
// The one registry of the system: "/dev/syscfg" at base 0.
int write_registry(const char *name, const void *data, int length);

// Copies min(stored length, size) bytes of record name into buffer and
// returns the stored length; -1 when the region cannot be read, its header
// is not valid, the name is unknown or the record does not fit the region's
// bounds. Silent: callers decide whether a missing record is worth a word.
int read_registry(const char *device, const char *name, void *buffer, std::size_t size, off_t base);

} // namespace pandel
