// The registry reader and writer on a damaged region. The region is made
// from the fuzzer's bytes (often around a valid header, so that the digest
// check is passed and the entries themselves are what is damaged); then one
// record is written. Whatever the region held, the write may change only
// the header and the first length bytes of the record it writes, never the
// region's size; on success the record reads back as written, and a failed
// write before the header goes out leaves the region as it was.
//
// Input: five bytes of choices (name, length, base, shape), then the region.
#include "fuzz/fuzz_env.h"
#include "platform/framework.h"
#include "system/registry.h"
#include "system/settings.h"

#include <cstring>
#include <string>
#include <vector>

namespace pandel::fuzz {
namespace {

constexpr const char *device = "/dev/syscfg";

std::int32_t le32(const std::string &s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + i])) << (8 * i);
    return static_cast<std::int32_t>(v);
}

// The region's header made valid: its entries as they are, the magic and
// a digest that matches them.
void seal(std::string &region, std::size_t base) {
    if (region.size() < base + registry_header_size)
        region.resize(base + registry_header_size, '\0');
    auto *block = reinterpret_cast<std::uint8_t *>(region.data() + base);
    std::memcpy(block, "REG", 4);
    update_header_digest(block);
}

// The name of entry i of the region's header as stored (cut at 16 bytes).
std::string entry_name(const std::string &region, std::size_t base, int i) {
    const std::size_t at = base + registry_entries_offset + i * registry_entry_size;
    if (region.size() < at + registry_name_size)
        return "";
    std::string name(region.data() + at, registry_name_size);
    return name.substr(0, name.find('\0'));
}

struct record_span {
    bool found = false;
    std::int64_t offset = 0; // from the base
    std::int32_t capacity = 0;
};

// Where the writer is allowed to put the record: the header it will use
// (the region's own if valid, else the default one) decides.
record_span span_of(const std::string &region, std::size_t base, const std::string &name) {
    std::uint8_t header[registry_header_size] = {};
    if (region.size() >= base + registry_header_size)
        std::memcpy(header, region.data() + base, registry_header_size);
    if (!check_header(header))
        std::memcpy(header, default_reg.data(), registry_header_size);
    const std::string h(reinterpret_cast<const char *>(header), registry_header_size);
    record_span span;
    std::int64_t offset = registry_data_offset;
    for (int i = 0; i < registry_entry_count; ++i) {
        const std::size_t at = registry_entries_offset + i * registry_entry_size;
        const std::int32_t capacity = le32(h, at + 16);
        std::string stored(h.data() + at, registry_name_size);
        const bool terminated = stored.find('\0') != std::string::npos;
        stored = stored.substr(0, stored.find('\0'));
        if (terminated && stored == name) {
            span.found = true;
            span.offset = offset;
            span.capacity = capacity;
            return span;
        }
        offset += capacity;
    }
    return span;
}

} // namespace
} // namespace pandel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace pandel;
    using namespace pandel::fuzz;
    world();
    byte_reader in{data, size};
    const std::uint8_t name_choice = in.next();
    const std::uint8_t length_low = in.next();
    const std::uint8_t length_high = in.next();
    const std::uint8_t base_choice = in.next();
    const std::uint8_t shape = in.next();
    std::string region = in.rest();

    static const std::size_t bases[] = {0, 0, 0, 4096, 512, 1};
    const std::size_t base = bases[base_choice % 6];
    // Often a region of several blocks, so that records past the first
    // block are reached; the fuzzer's bytes then make its start.
    if ((shape & 0x01) != 0 && region.size() < base + 3 * registry_block_size)
        region.resize(base + 3 * registry_block_size, static_cast<char>(shape));
    if ((shape & 0x02) != 0)
        seal(region, base);

    std::string name;
    switch (name_choice % 8) {
    case 0:
        name = "syscfg";
        break;
    case 1:
        name = "hwinfo";
        break;
    case 2:
        name = "SYSCFG";
        break;
    case 3:
        name = "";
        break;
    default:
        name = entry_name(region, base, name_choice % 8);
        break;
    }
    int length = length_low | (length_high & 0x7F) << 8;
    if ((length_high & 0x80) != 0)
        length = -length;
    std::vector<std::uint8_t> record(length > 0 ? static_cast<std::size_t>(length) : 0);
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<std::uint8_t>(i * 13 + shape);

    write_file(device, region);
    std::vector<std::uint8_t> readback(64);
    read_registry(device, name.c_str(), readback.data(), readback.size(), static_cast<off_t>(base));
    // getsyscfg reads the same region through the settings parser.
    if (base == 0)
        getsyscfg("LCD");

    const int result =
        writeregistry(device, name.c_str(), record.data(), length, static_cast<off_t>(base));
    const std::string after = read_file(device);
    if (after.size() != region.size())
        broken("the write changed the region's size");

    const record_span span = span_of(region, base, name);
    if (result >= 0) {
        if (result != length || !span.found || length > span.capacity)
            broken("a write was reported that the header does not allow");
        if (!check_header(reinterpret_cast<const std::uint8_t *>(after.data() + base)))
            broken("a successful write left no valid header");
        std::vector<std::uint8_t> back(record.size() + 1);
        if (read_registry(device, name.c_str(), back.data(), back.size(),
                          static_cast<off_t>(base)) != length ||
            (!record.empty() && std::memcmp(back.data(), record.data(), record.size()) != 0))
            broken("the record does not read back as written");
    }
    // Nothing outside the header and the record's first length bytes moves.
    for (std::size_t i = 0; i < region.size(); ++i) {
        if (after[i] == region[i])
            continue;
        const std::int64_t from_base =
            static_cast<std::int64_t>(i) - static_cast<std::int64_t>(base);
        const bool in_header =
            from_base >= 0 && from_base < static_cast<std::int64_t>(registry_header_size);
        const bool in_record = span.found && length > 0 && from_base >= span.offset &&
                               from_base < span.offset + length;
        if (!in_header && !in_record)
            broken("a byte outside the header and the record changed");
    }
    return 0;
}
