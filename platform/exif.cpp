#include "platform/exif.h"

#include <cstring>

#include "platform/bytes.h"

namespace quillet {

namespace {

constexpr uint8_t kExifPrefix[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr size_t kHeaderSize = 8;
constexpr size_t kEntrySize = 12;

}  // namespace

int ExifOrientation(std::span<const uint8_t> exif)
{
    if (exif.size() >= sizeof kExifPrefix && std::memcmp(exif.data(), kExifPrefix, sizeof kExifPrefix) == 0)
        exif = exif.subspan(sizeof kExifPrefix);
    if (exif.size() < kHeaderSize) return 1;
    const uint8_t* const p = exif.data();
    bool bigEndian;
    if (p[0] == 'I' && p[1] == 'I' && p[2] == 42 && p[3] == 0) bigEndian = false;
    else if (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 42) bigEndian = true;
    else return 1;
    const auto get16 = [&](size_t at) { return bigEndian ? GetBE16(p + at) : GetLE16(p + at); };
    const auto get32 = [&](size_t at) { return bigEndian ? GetBE32(p + at) : GetLE32(p + at); };

    const uint32_t directory = get32(4);
    if (directory < kHeaderSize || directory > exif.size() - 2) return 1;
    // Only the entries that lie within the block are looked at, whatever the count says.
    const size_t room = (exif.size() - directory - 2) / kEntrySize;
    const size_t count = get16(directory) < room ? get16(directory) : room;
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = directory + 2 + i * kEntrySize;
        if (get16(entry) != kOrientationTag) continue;
        const uint16_t type = get16(entry + 2);
        if (get32(entry + 4) != 1) return 1;
        // A SHORT sits in the first two bytes of the value field; some writers use a LONG.
        const uint32_t value = type == kShort ? get16(entry + 8) : type == kLong ? get32(entry + 8) : 0;
        return value >= 1 && value <= 8 ? int(value) : 1;
    }
    return 1;
}

}  // namespace quillet
