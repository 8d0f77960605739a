#include "platform/exif.h"

#include <gtest/gtest.h>

#include "tests/support/appearance.h"

namespace quillet {
namespace {

using test::Bytes;
using test::ExifBlock;

// Every orientation in both byte orders, with and without the "Exif\0\0" of a JPEG APP1.
TEST(ExifOrientation, ReadsTheOrientationFieldOfTheFirstDirectory)
{
    for (const bool bigEndian : {false, true})
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(testing::Message() << (bigEndian ? "MM " : "II ") << orientation);
            const Bytes block = ExifBlock(orientation, bigEndian);
            EXPECT_EQ(ExifOrientation(block), orientation);
            EXPECT_EQ(ExifOrientation(Bytes().str("Exif").u8(0).u8(0).bytes(block)), orientation);
        }
}

// Blocks that are wrong in one way each: the orientation is 1 (as stored), and nothing
// is read outside the block (each case is its own exact-size vector under ASan).
TEST(ExifOrientation, MalformedOrHostileBlocksGiveOne)
{
    const Bytes good = ExifBlock(6);
    const auto changed = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes b = good;
        for (uint8_t v : bytes) b[at++] = v;
        return b;
    };
    const auto cut = [&](size_t size) { return Bytes(std::vector<uint8_t>(good.begin(), good.begin() + long(size))); };
    const struct {
        const char* what;
        Bytes block;
    } kCases[] = {
        {"empty", Bytes()},
        {"a header only", cut(8)},
        {"not a TIFF header", changed(0, {'I', 'M'})},
        {"the wrong magic number", changed(2, {43, 0})},
        {"a directory offset past the end", changed(4, {0xFF, 0xFF, 0xFF, 0x7F})},
        {"a directory offset into the header", changed(4, {2, 0, 0, 0})},
        {"a directory at the last byte", changed(4, {uint8_t(good.size() - 1), 0, 0, 0})},
        {"a huge entry count, entries cut short", cut(8 + 2 + 12 + 6)},
        {"an orientation of 0", changed(8 + 2 + 12 + 8, {0, 0})},
        {"an orientation of 9", changed(8 + 2 + 12 + 8, {9, 0})},
        {"an orientation of 0x0106 (a byte-order mix-up)", changed(8 + 2 + 12 + 8, {6, 1})},
        {"a count of 2", changed(8 + 2 + 12 + 4, {2, 0, 0, 0})},
        {"a count of 2^32-1", changed(8 + 2 + 12 + 4, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"the type ASCII", changed(8 + 2 + 12 + 2, {2, 0})},
        {"the field outside the counted entries", changed(8, {1, 0})},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ExifOrientation(std::vector<uint8_t>(c.block)), 1);
    }
    // The entries that fit are read even when the count claims more.
    EXPECT_EQ(ExifOrientation(changed(8, {0xFF, 0xFF})), 6);
    EXPECT_EQ(ExifOrientation(changed(8 + 2 + 12 + 2, {4, 0})), 6);  // a LONG holds the value too
}

}  // namespace
}  // namespace quillet
