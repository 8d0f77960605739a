/*
 * Tests reading and writing BMP files through TBitmap::ReadImage and WriteImage. Each file is
 * built with BmpFixture, starting from its defaults with one or a few fields changed, and is read
 * from a TMemoryViewStream over its bytes. The helpers Indices, Bytes0 and Colors turn the loaded
 * picture back into index values, raw row bytes and 0xRRGGBB colours for comparison. Reader tests
 * cover header sizes, colour table rules, bit-field masks, run-length opcodes, truncated files and
 * broken files with their exact messages. Writer tests check that a written file reads back byte
 * for byte and that its header fields hold the expected values.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "tests/support/bmp.h"

namespace quillet {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using test::BmpFixture;
using test::Bytes;

using Row = std::vector<uint8_t>;

// These are the BMP compression codes stored in the header: 1 is 8-bit run-length, 2 is 4-bit
// run-length and 3 is bit-field masks, while 0 (plain) is written literally in the cases.
constexpr uint32_t kRle8 = 1, kRle4 = 2, kBitfields = 3;

// Reads a picture from the bytes of file. ReadImage starts at the stream's current position, which
// is 0 here.
void Load(TBitmap& bitmap, const Bytes& file)
{
    TMemoryViewStream stream(file.data(), file.size());
    bitmap.ReadImage(stream);
}

// The index values of row y, one per pixel.
Row Indices(const TBitmap& bitmap, int y)
{
    const int bits = BitsPerPixel(bitmap.PixelFormat());
    const uint8_t* row = bitmap.ScanLine(y);
    Row out;
    // Row y is unpacked most significant bits first. At 4 bits, pixel x is the high nibble of byte
    // x / 2 when x is even; at 1 bit, it is bit 7 - x % 8 of byte x / 8. So a row byte of 0xA5
    // gives 1, 0, 1, 0, 0, 1, 0, 1.
    for (int x = 0; x < bitmap.Width(); ++x)
        out.push_back(bits == 8 ? row[x] : bits == 4 ? (row[x / 2] >> (x % 2 ? 0 : 4)) & 15 : (row[x / 8] >> (7 - x % 8)) & 1);
    return out;
}

// Returns the first n bytes of row y as held in memory, for comparing direct-colour pixels in
// blue, green, red order.
Row Bytes0(const TBitmap& bitmap, int y, size_t n) { return Row(bitmap.ScanLine(y), bitmap.ScanLine(y) + n); }

std::vector<uint32_t> Colors(const TBitmap& bitmap)
{
    std::vector<uint32_t> out;
    // Packs each palette entry as 0xRRGGBB, the layout that BmpFixture::Palette is given in, so
    // the two compare directly.
    for (const TPaletteEntry& e : bitmap.Palette()->Entries())
        out.push_back(uint32_t(e.peRed) << 16 | uint32_t(e.peGreen) << 8 | e.peBlue);
    return out;
}

// 3 x 2 pixels, 8 bits, three colours; stored bottom row first: {0,1,2} then {2,1,0}.
BmpFixture ThreeByTwo()
{
    BmpFixture f;
    f.Width = 3;
    f.Height = 2;
    f.BitCount = 8;
    f.Palette = {0xFF0000, 0x00FF00, 0x0000FF};
    f.ColorsUsed = 3;
    // Each row holds three one-byte pixels plus one padding byte, and the bottom row comes first
    // in the file.
    f.Pixels = Bytes{0, 1, 2, 0, 2, 1, 0, 0};
    return f;
}

TEST(BitmapReader, EveryHeaderKindAndColourTableGiveTheSamePicture)
{
    // colors is the palette size the reader should end with. The first three entries are the
    // fixture's, and any further ones are the zeros that resize added. The 16-byte OS/2 case and
    // the 7-entry case have no colour count, so the reader must size the table by where the pixels
    // begin, giving 3 and 7 rather than 256.
    const struct {
        const char* name;
        std::function<void(BmpFixture&)> change;
        int colors;
    } kCases[] = {
        {"BITMAPINFOHEADER", [](BmpFixture&) {}, 3},
        {"OS/2 1.x core header: 3-byte colours, table ends at the pixels", [](BmpFixture& f) { f.HeaderSize = 12; },
         3},
        {"OS/2 2.x 16-byte header", [](BmpFixture& f) { f.HeaderSize = 16; f.ColorsUsed = 0; }, 3},
        {"OS/2 2.x 64-byte header", [](BmpFixture& f) { f.HeaderSize = 64; }, 3},
        {"BITMAPV4HEADER", [](BmpFixture& f) { f.HeaderSize = 108; }, 3},
        {"BITMAPV5HEADER", [](BmpFixture& f) { f.HeaderSize = 124; }, 3},
        {"top-down rows", [](BmpFixture& f) { f.Height = -2; f.Pixels = Bytes{2, 1, 0, 0, 0, 1, 2, 0}; }, 3},
        {"gap before the pixels", [](BmpFixture& f) { f.OffBits = 200; }, 3},
        {"no pixel offset: pixels follow the table", [](BmpFixture& f) { f.OffBits = 0; }, 3},
        {"colours used", [](BmpFixture& f) { f.Palette.resize(5); f.ColorsUsed = 5; }, 5},
        {"no colour count: one per index value", [](BmpFixture& f) { f.Palette.resize(256); f.ColorsUsed = 0; }, 256},
        {"more than 256: the first 256 are kept", [](BmpFixture& f) { f.Palette.resize(300); f.ColorsUsed = 300; },
         256},
        {"no colour count: the table ends at the pixels",
         [](BmpFixture& f) { f.Palette.resize(7); f.ColorsUsed = 0; }, 7},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same 3 x 2 picture, so whatever the header looks like, the
        // indices and the first three colours must match.
        BmpFixture f = ThreeByTwo();
        c.change(f);
        TBitmap b;
        Load(b, f.Build());
        ASSERT_EQ(b.PixelFormat(), TPixelFormat::pf8bit);
        ASSERT_EQ(b.Width(), 3);
        ASSERT_EQ(b.Height(), 2);
        // Row 0 is the top, which is the second row stored. The top-down case stores it first
        // under a negative height and must give the same rows.
        EXPECT_EQ(Indices(b, 0), (Row{2, 1, 0}));
        EXPECT_EQ(Indices(b, 1), (Row{0, 1, 2}));
        std::vector<uint32_t> want = {0xFF0000, 0x00FF00, 0x0000FF};
        want.resize(size_t(c.colors), 0);
        EXPECT_EQ(Colors(b), want);
    }
}

TEST(BitmapReader, DirectPixelsTakeTheFormatTheirMasksDescribe)
{
    // kNone names an empty mask, so the case with no red bits reads clearly.
    const uint32_t kNone = 0;
    // Each case gives the expected format and the expected row bytes in blue, green, red (and
    // alpha) order. In the 4-4-4 case the bytes 0x80, 0x0F are the little-endian value 0x0F80: red
    // 0xF scales to 255, green 8 to 8 * 17 = 136 and blue 0 stays 0. In the 10-10-10 case the
    // value 0x3FF80001 splits into 0x3FF, 0x200 and 1, whose top 8 bits are 255, 128 and 0.
    const struct {
        const char* name;
        uint16_t bits;
        uint32_t compression;
        std::vector<uint32_t> masks;  // red, green, blue (alpha: V4 header)
        Bytes stored;
        TPixelFormat format;
        Row pixel;
    } kCases[] = {
        {"16 bits BI_RGB is 5-5-5", 16, 0, {}, {0x34, 0x12, 0, 0}, TPixelFormat::pf15bit, {0x34, 0x12}},
        {"5-5-5 masks", 16, kBitfields, {0x7C00, 0x03E0, 0x001F}, {0x34, 0x12, 0, 0}, TPixelFormat::pf15bit, {0x34, 0x12}},
        {"5-6-5 masks", 16, kBitfields, {0xF800, 0x07E0, 0x001F}, {0x34, 0x12, 0, 0}, TPixelFormat::pf16bit, {0x34, 0x12}},
        {"4-4-4 masks scale to full range", 16, kBitfields, {0x0F00, 0x00F0, 0x000F}, {0x80, 0x0F, 0, 0},
         TPixelFormat::pf24bit, {0, 136, 255}},
        {"4-4-4-4 with alpha", 16, kBitfields, {0x0F00, 0x00F0, 0x000F, 0xF000}, {0x0F, 0x8F, 0, 0},
         TPixelFormat::pf32bit, {255, 0, 255, 136}},
        {"1-bit channels", 16, kBitfields, {0x4, 0x2, 0x1}, {0x05, 0, 0, 0}, TPixelFormat::pf24bit, {255, 0, 255}},
        {"24 bits", 24, 0, {}, {1, 2, 3, 0}, TPixelFormat::pf24bit, {1, 2, 3}},
        {"32 bits BI_RGB", 32, 0, {}, {1, 2, 3, 4}, TPixelFormat::pf32bit, {1, 2, 3, 4}},
        {"32 bits, the usual masks", 32, kBitfields, {0xFF0000, 0xFF00, 0xFF}, {1, 2, 3, 4}, TPixelFormat::pf32bit,
         {1, 2, 3, 4}},
        {"32 bits, red in the low byte", 32, kBitfields, {0xFF, 0xFF00, 0xFF0000}, {1, 2, 3, 4},
         TPixelFormat::pf24bit, {3, 2, 1}},
        {"10-10-10 keeps the top 8 bits", 32, kBitfields, {0x3FF00000, 0x000FFC00, 0x000003FF},
         {0x01, 0x00, 0xF8, 0x3F}, TPixelFormat::pf24bit, {0, 128, 255}},
        {"mask bits above the pixel are ignored", 16, kBitfields, {0xFFFF0F00, 0x00F0, 0x000F}, {0x00, 0x0F, 0, 0},
         TPixelFormat::pf24bit, {0, 0, 255}},
        {"a channel without bits is 0", 16, kBitfields, {kNone, 0x00F0, 0x000F}, {0xFF, 0xFF, 0, 0},
         TPixelFormat::pf24bit, {255, 255, 0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        BmpFixture f;
        f.BitCount = c.bits;
        f.Compression = c.compression;
        f.Masks = c.masks;
        // A fourth mask is alpha, and only the 108-byte V4 header has room for it, so those cases
        // switch the header size.
        if (c.masks.size() == 4) f.HeaderSize = 108;
        f.Pixels = c.stored;
        TBitmap b;
        Load(b, f.Build());
        // Masks that match a native layout keep the packed pixel as stored; the others are
        // unpacked to 24 or 32 bits. For example, red in the low byte of a 32-bit pixel stored as
        // 1, 2, 3, 4 becomes blue, green, red 3, 2, 1, and the fourth byte is dropped because no
        // alpha mask was given.
        EXPECT_EQ(b.PixelFormat(), c.format);
        EXPECT_EQ(Bytes0(b, 0, c.pixel.size()), c.pixel);
    }
}

TEST(BitmapReader, IndexedRowsAreTakenAsStored)
{
    BmpFixture f;
    f.Width = 11;
    f.Height = 2;
    f.BitCount = 1;
    f.Palette = {0x000000, 0xFFFFFF};
    f.Pixels = Bytes{0xA5, 0x5F, 0, 0, 0x00, 0x20, 0xFF, 0xFF};  // padding bits set in the top row
    TBitmap b;
    Load(b, f.Build());
    ASSERT_EQ(b.PixelFormat(), TPixelFormat::pf1bit);
    // 11 one-bit pixels fit in a 4-byte row. The bottom row, 0xA5 0x5F, reads 1,0,1,0,0,1,0,1 and
    // then 0,1,0, and the top row, 0x00 0x20, has only pixel 10 set.
    EXPECT_EQ(Indices(b, 0), (Row{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(Indices(b, 1), (Row{1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(b.ScanLine(0)[2], 0);  // row padding is not carried over

    // The same bitmap is reloaded from a 3-pixel 4-bit file, so ReadImage must replace both the
    // format and the palette left by the first file.
    f.Width = 3;
    f.BitCount = 4;
    f.Palette = {0x000000, 0x111111, 0x222222, 0x333333};
    f.Pixels = Bytes{0x12, 0x30, 0, 0, 0x32, 0x10, 0, 0};
    Load(b, f.Build());
    ASSERT_EQ(b.PixelFormat(), TPixelFormat::pf4bit);
    // Each byte holds two pixels, high nibble first, so the top row, 0x32 0x10, gives 3, 2, 1.
    EXPECT_EQ(Indices(b, 0), (Row{3, 2, 1}));
    EXPECT_EQ(Indices(b, 1), (Row{1, 2, 3}));
    EXPECT_EQ(b.Palette()->Count(), 4);
}

TEST(BitmapReader, RunLengthRows)
{
    // unread counts the bytes the decoder must leave unconsumed at the end. Reading stops right
    // after the end-of-picture code, or where a cut-off opcode could not be completed. For
    // example, the cut literal reads its 0, 4 and leaves its 2 data bytes.
    const struct {
        const char* name;
        uint32_t compression;
        int width;
        Bytes data;
        std::vector<Row> rows;  // top first
        int64_t unread;         // bytes after what the decoder used
    } kCases[] = {
        {"runs, end of row, end of picture", kRle8, 4, {2, 1, 2, 2, 0, 0, 4, 3, 0, 0, 1, 1, 0, 1},
         {{1, 0, 0, 0}, {3, 3, 3, 3}, {1, 1, 2, 2}}, 0},
        {"a literal run is padded to a word", kRle8, 4, {0, 3, 1, 2, 3, 0, 1, 1, 0, 1},
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 2, 3, 1}}, 0},
        {"a step leaves the pixels it skips at 0", kRle8, 4, {0, 2, 1, 1, 2, 3, 0, 1},
         {{0, 0, 0, 0}, {0, 3, 3, 0}, {0, 0, 0, 0}}, 0},
        {"data that ends early leaves the rest at 0", kRle8, 4, {4, 1}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}}, 0},
        {"a literal run cut short is dropped", kRle8, 4, {4, 2, 0, 0, 0, 4, 1, 2},
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {2, 2, 2, 2}}, 2},
        {"a step cut short ends the picture", kRle8, 4, {4, 2, 0, 2, 1}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {2, 2, 2, 2}}, 1},
        {"bytes after the end of picture are not read", kRle8, 4, {1, 1, 0, 1, 9, 9},
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}}, 2},
        {"RLE4 runs alternate the two nibbles", kRle4, 6, {6, 0x12, 0, 0, 3, 0x30, 0, 1},
         {{0, 0, 0, 0, 0, 0}, {3, 0, 3, 0, 0, 0}, {1, 2, 1, 2, 1, 2}}, 0},
        {"RLE4 literal of 5 nibbles takes 3 bytes and a pad", kRle4, 6, {0, 5, 0x12, 0x31, 0x20, 0, 1, 0x30, 0, 1},
         {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {1, 2, 3, 1, 2, 3}}, 0},
    };
    // The codes are applied from the bottom row up. In the first case, runs of 2 x 1 and 2 x 2
    // fill the bottom row and 0,0 ends it. Then 4 x 3 fills the middle row, 0,0 ends it, 1 x 1
    // starts the top row and 0,1 ends the picture, leaving the top row 1,0,0,0.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        BmpFixture f;
        f.Width = c.width;
        f.Height = 3;
        f.BitCount = c.compression == kRle8 ? 8 : 4;
        f.Compression = c.compression;
        // Four colours are declared, so every index the cases use lies inside the table, and
        // pixels that are never written read as index 0.
        f.Palette = {0, 0x111111, 0x222222, 0x333333};
        f.ColorsUsed = 4;
        f.Pixels = c.data;
        TBitmap b;
        const Bytes file = f.Build();
        TMemoryViewStream stream(file.data(), file.size());
        b.ReadImage(stream);
        for (int y = 0; y < 3; ++y) EXPECT_EQ(Indices(b, y), c.rows[size_t(y)]) << "row " << y;
        // The position shows exactly how far the decoder read, which is checked against the unread
        // count.
        EXPECT_EQ(stream.Position(), int64_t(file.size()) - c.unread);
    }
}

TEST(BitmapReader, BrokenFilesAreRefusedWithTheReason)
{
    const char* kNotValid = "Bitmap image is not valid";
    // Returns a change that turns the fixture into a 4 x 3 run-length picture with four colours
    // holding data, so each broken-opcode case differs from a valid file only in its run data.
    auto rle8 = [](Bytes data) {
        return [data](BmpFixture& f) {
            f.BitCount = 8;
            f.Width = 4;
            f.Height = 3;
            f.Compression = kRle8;
            f.Palette.resize(4);
            f.ColorsUsed = 4;
            f.Pixels = data;
        };
    };
    // message is the exact text expected, so the reader must tell unsupported bit counts and
    // compressions apart from generally invalid files. The run-length cases expect refusal, not
    // clipping, for a run or literal longer than the 4-pixel row, a step past the right edge or
    // above the 3 rows, pixels after the top row and index 4 in a 4-colour table.
    const struct {
        const char* name;
        std::function<void(BmpFixture&)> change;
        std::string message;
    } kCases[] = {
        {"header size 66", [](BmpFixture& f) { f.HeaderSize = 66; }, kNotValid},
        {"header size 8", [](BmpFixture& f) { f.HeaderSize = 8; }, kNotValid},
        {"two planes", [](BmpFixture& f) { f.Planes = 2; }, kNotValid},
        {"width 0", [](BmpFixture& f) { f.Width = 0; }, kNotValid},
        {"negative width", [](BmpFixture& f) { f.Width = -3; }, kNotValid},
        {"height 0", [](BmpFixture& f) { f.Height = 0; }, kNotValid},
        {"2 bits per pixel", [](BmpFixture& f) { f.BitCount = 2; }, "Unsupported bitmap bit count (2)"},
        {"64 bits per pixel", [](BmpFixture& f) { f.BitCount = 64; }, "Unsupported bitmap bit count (64)"},
        {"BI_JPEG", [](BmpFixture& f) { f.BitCount = 0; f.Compression = 4; }, "Unsupported bitmap compression (BI_JPEG)"},
        {"BI_PNG", [](BmpFixture& f) { f.BitCount = 0; f.Compression = 5; }, "Unsupported bitmap compression (BI_PNG)"},
        {"BI_ALPHABITFIELDS", [](BmpFixture& f) { f.BitCount = 32; f.Compression = 6; },
         "Unsupported bitmap compression (BI_ALPHABITFIELDS)"},
        {"compression 7", [](BmpFixture& f) { f.Compression = 7; }, "Unsupported bitmap compression (7)"},
        {"OS/2 RLE24", [](BmpFixture& f) { f.HeaderSize = 64; f.Compression = 4; },
         "Unsupported bitmap compression (OS/2 RLE24)"},
        {"OS/2 Huffman", [](BmpFixture& f) { f.HeaderSize = 64; f.BitCount = 1; f.Compression = 3; },
         "Unsupported bitmap compression (OS/2 Huffman 1D)"},
        {"RLE8 of 4 bits", [](BmpFixture& f) { f.BitCount = 4; f.Compression = kRle8; }, kNotValid},
        {"RLE4 of 8 bits", [](BmpFixture& f) { f.BitCount = 8; f.Compression = kRle4; }, kNotValid},
        {"RLE of 32 bits", [](BmpFixture& f) { f.BitCount = 32; f.Compression = kRle8; }, kNotValid},
        {"bit fields of 24 bits", [](BmpFixture& f) { f.Compression = kBitfields; f.Masks = {1, 2, 4}; }, kNotValid},
        {"a mask with a hole", [](BmpFixture& f) { f.BitCount = 16; f.Compression = kBitfields; f.Masks = {0x0F0F, 0x00F0, 0}; },
         kNotValid},
        {"no mask bits at all", [](BmpFixture& f) { f.BitCount = 16; f.Compression = kBitfields; f.Masks = {0, 0, 0}; },
         kNotValid},
        {"more colours than the file holds",
         [](BmpFixture& f) { f.BitCount = 8; f.ColorsUsed = 305402420; f.Palette.resize(4); }, kNotValid},
        {"an indexed picture without colours", [](BmpFixture& f) { f.BitCount = 8; f.OffBits = 54; }, kNotValid},
        {"pixels beyond the end of the file", [](BmpFixture& f) { f.OffBits = 0xFFFF0088; }, kNotValid},
        {"pixels inside the header", [](BmpFixture& f) { f.OffBits = 20; }, kNotValid},
        {"an index outside the colour table",
         [](BmpFixture& f) { f.BitCount = 8; f.Palette.resize(3); f.ColorsUsed = 3; f.Pixels = Bytes{3, 0, 0, 0}; },
         kNotValid},
        {"a 1-bit index outside a 1-colour table",
         [](BmpFixture& f) { f.BitCount = 1; f.Palette.resize(1); f.ColorsUsed = 1; f.Pixels = Bytes{0x80, 0, 0, 0}; },
         kNotValid},
        {"RLE run past the end of its row", rle8({5, 1}), kNotValid},
        {"RLE literal past the end of its row", rle8({0, 5, 1, 1, 1, 1, 1, 0}), kNotValid},
        {"RLE step past the right edge", rle8({0, 2, 5, 0}), kNotValid},
        {"RLE step above the top", rle8({0, 2, 0, 4}), kNotValid},
        {"RLE pixels above the top row", rle8({0, 0, 0, 0, 0, 0, 1, 1}), kNotValid},
        {"RLE index outside the colour table", rle8({1, 4}), kNotValid},
        {"RLE stored top-down", [&](BmpFixture& f) { rle8({1, 1})(f); f.Height = -3; }, kNotValid},
        {"pixels cut short", [](BmpFixture& f) { f.Height = 2; }, "Stream read error"},
        {"more pixels than the limit", [](BmpFixture& f) { f.Width = 20000; f.Height = 20000; },
         "Image too large: 20000 x 20000 pixels"},
        {"2^31 rows top-down", [](BmpFixture& f) { f.Height = INT32_MIN; }, "Invalid image size: 1 x 2147483647"},
    };
    // Each case starts from a fixture holding one 4-byte pixel row and breaks one thing. Both bit
    // count and compression are named in the message when they are unsupported.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        BmpFixture f;
        f.Pixels = Bytes{1, 2, 3, 0};
        c.change(f);
        TBitmap b;
        EXPECT_THAT([&] { Load(b, f.Build()); }, ThrowsMessage<Exception>(StrEq(c.message)));
    }

    // The signature must be exactly BM: changing its second byte is refused as not valid, and so
    // is a one-byte file holding only B.
    TBitmap b;
    Bytes notBm = BmpFixture{}.Build();
    notBm[1] = 'A';
    EXPECT_THAT([&] { Load(b, notBm); }, ThrowsMessage<Exception>(StrEq(kNotValid)));
    EXPECT_THAT([&] { Load(b, Bytes{'B'}); }, ThrowsMessage<Exception>(StrEq(kNotValid)));
}

TEST(BitmapReader, EveryPrefixLoadsOrRaisesABitmapError)
{
    // A run-length file and a plain one are cut at every length. Each prefix must either load or
    // throw one of the two listed reader messages.
    BmpFixture rle;
    rle.Width = 4;
    rle.Height = 3;
    rle.BitCount = 8;
    rle.Compression = kRle8;
    rle.Palette = {0, 0x111111, 0x222222, 0x333333};
    rle.Pixels = Bytes{2, 1, 2, 2, 0, 0, 0, 3, 1, 2, 3, 0, 0, 1};
    const Bytes rleFile = rle.Build(), plainFile = ThreeByTwo().Build();
    // rleFile.size() - rle.Pixels.size() is the offset where the run data starts, so any prefix
    // that reaches it loads. The plain file loads only when no more than its final padding byte is
    // missing.
    const struct {
        Bytes file;
        size_t loadsFrom;
    } kFiles[] = {
        {plainFile, plainFile.size() - 1},              // the last row's padding may be missing
        {rleFile, rleFile.size() - rle.Pixels.size()},  // cut run-length data leaves the rest at 0
    };
    for (const auto& f : kFiles) {
        for (size_t n = 0; n < f.file.size(); ++n) {
            SCOPED_TRACE(n);
            const Bytes prefix(std::vector<uint8_t>(f.file.begin(), f.file.begin() + long(n)));
            TBitmap b;
            // A prefix of zero bytes loads as an empty bitmap; every other prefix that loads must
            // give a picture.
            if (n == 0 || n >= f.loadsFrom) {
                Load(b, prefix);
                EXPECT_EQ(b.Empty(), n == 0);
                continue;
            }
            EXPECT_THAT([&] { Load(b, prefix); },
                        ::testing::Throws<Exception>(::testing::Property(
                            &Exception::Message, ::testing::AnyOf("Bitmap image is not valid", "Stream read error"))));
        }
    }
}

TEST(BitmapReader, EmptyFileIsAnEmptyBitmap)
{
    TBitmap b;
    b.SetPixelFormat(TPixelFormat::pf24bit);
    b.SetSize(5, 5);
    // An empty stream is not an error: it empties the earlier 5 x 5 picture, including its pixels
    // and palette.
    Load(b, Bytes{});
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.Bits(), nullptr);
    EXPECT_EQ(b.Palette(), nullptr);
    TMemoryStream out;
    b.WriteImage(out);
    EXPECT_EQ(out.Size(), 0);  // and writes nothing, which reads back as the same
}

TEST(BitmapReader, ReadsFromInsideALargerStream)
{
    const Bytes file = ThreeByTwo().Build();
    Bytes wrapped;
    // Five filler bytes come before the file and four after it, so the reader must start from the
    // stream's position and stop exactly at the file's end.
    wrapped.fill(5, 'x').bytes(file).str("tail");
    TMemoryViewStream stream(wrapped.data(), wrapped.size());
    stream.SetPosition(5);
    TBitmap b;
    b.ReadImage(stream);
    EXPECT_EQ(Indices(b, 0), (Row{2, 1, 0}));
    EXPECT_EQ(stream.Position(), 5 + int64_t(file.size()));
}

// A 24-bit file may carry a colour table it does not need; without a pixel offset its
// pixels follow that table, as many entries as the colour count says.
TEST(BitmapReader, DirectPixelsWithoutAnOffsetFollowTheOptionalTable)
{
    // With 2 colours and no pixel offset, the two 4-byte table entries sit between the header and
    // the pixels and must be skipped, even though 24-bit pixels use no palette.
    for (const uint32_t colours : {0u, 2u}) {
        SCOPED_TRACE(colours);
        BmpFixture f;
        f.Width = 1;
        f.Height = 2;
        f.ColorsUsed = colours;
        f.Palette.assign(colours, 0xABCDEF);
        f.OffBits = 0;
        f.Pixels = Bytes{1, 2, 3, 0, 4, 5, 6, 0};
        TBitmap b;
        Load(b, f.Build());
        ASSERT_EQ(b.PixelFormat(), TPixelFormat::pf24bit);
        EXPECT_EQ(Bytes0(b, 0, 3), (Row{4, 5, 6}));
        EXPECT_EQ(Bytes0(b, 1, 3), (Row{1, 2, 3}));
    }
}

TEST(BitmapReader, LastRowMayLackItsPadding)
{
    BmpFixture f;
    f.Width = 1;
    f.Height = 2;
    // One 24-bit pixel takes 3 bytes padded to 4. The top row, stored last, has only its 3 bytes
    // and still loads.
    f.Pixels = Bytes{1, 2, 3, 0, 4, 5, 6};
    TBitmap b;
    Load(b, f.Build());
    EXPECT_EQ(Bytes0(b, 0, 3), (Row{4, 5, 6}));
    EXPECT_EQ(Bytes0(b, 1, 3), (Row{1, 2, 3}));
}

// --- Writer --------------------------------------------------------------------

TPaletteRef Ramp(int count)
{
    // Entry i is red i * 7, green 255 - i and blue i * 3, each taken mod 256, so neighbouring
    // entries always differ in green.
    TMaxLogPalette lp;
    lp.palNumEntries = uint16_t(count);
    for (int i = 0; i < count; ++i) lp.palPalEntry[i] = {uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3), 0};
    return CreatePalette(lp);
}

void Pattern(TBitmap& b, TPixelFormat format, TPaletteRef palette)
{
    b.SetPixelFormat(format);
    b.SetSize(5, 3);
    // used is the number of bytes in a 5-pixel row, with 15-bit pixels taking 2 bytes each: for
    // example, 5 at 8 bits, 10 at 15 or 16 bits and 15 at 24 bits.
    const size_t used = (5 * size_t(BitsPerPixel(format) == 15 ? 16 : BitsPerPixel(format)) + 7) / 8;
    const int mask = format == TPixelFormat::pf8bit ? 0x3F : 0xFF;  // indices inside the smallest table
    for (int y = 0; y < 3; ++y)
        for (size_t i = 0; i < used; ++i) b.ScanLine(y)[i] = uint8_t((y * 31 + int(i) * 11 + 5) & mask);
    // With a null palette none is set here. The writer cases then expect 16 colours for 4 bits and
    // 2 for 1 bit.
    if (palette) b.SetPalette(std::move(palette));
}

TEST(BitmapWriter, WritesItsOwnFormatAndPaletteAndReadsBack)
{
    const struct {
        TPixelFormat format;
        TPaletteRef palette;
        TPixelFormat readBack;
        int colors;
    } kCases[] = {
        {TPixelFormat::pf1bit, Ramp(2), TPixelFormat::pf1bit, 2},
        {TPixelFormat::pf4bit, Ramp(16), TPixelFormat::pf4bit, 16},
        {TPixelFormat::pf4bit, nullptr, TPixelFormat::pf4bit, 16},  // the system colours
        {TPixelFormat::pf8bit, Ramp(64), TPixelFormat::pf8bit, 64},
        {TPixelFormat::pf8bit, Ramp(200), TPixelFormat::pf8bit, 200},
        {TPixelFormat::pf15bit, nullptr, TPixelFormat::pf15bit, 0},
        {TPixelFormat::pf16bit, nullptr, TPixelFormat::pf16bit, 0},
        {TPixelFormat::pf24bit, nullptr, TPixelFormat::pf24bit, 0},
        {TPixelFormat::pf32bit, nullptr, TPixelFormat::pf32bit, 0},
        {TPixelFormat::pfDevice, nullptr, TPixelFormat::pf32bit, 0},
    };
    // Each picture is written to memory, rewound and read back. The rows must match over the whole
    // stride, and indexed formats must keep exactly their palette size, for example 200 rather
    // than 256. pfDevice comes back as pf32bit, the format it is written in.
    for (const auto& c : kCases) {
        SCOPED_TRACE(BitsPerPixel(c.format));
        TBitmap original;
        Pattern(original, c.format, c.palette);
        TMemoryStream stream;
        original.WriteImage(stream);
        stream.SetPosition(0);
        TBitmap copy;
        copy.ReadImage(stream);
        ASSERT_EQ(copy.PixelFormat(), c.readBack);
        ASSERT_EQ(copy.Width(), 5);
        ASSERT_EQ(copy.Height(), 3);
        for (int y = 0; y < 3; ++y)
            EXPECT_EQ(Bytes0(copy, y, original.Stride()), Bytes0(original, y, original.Stride())) << "row " << y;
        if (c.colors == 0) {
            EXPECT_EQ(copy.Palette(), nullptr);
            continue;
        }
        TPaletteEntry want[256], got[256];
        original.ColorTable(want);
        copy.ColorTable(got);
        EXPECT_EQ(copy.Palette()->Count(), c.colors);
        EXPECT_TRUE(std::equal(want, want + c.colors, got));
    }
}

TEST(BitmapWriter, HeaderFields)
{
    // The expected offsets follow a 14-byte file header and a 40-byte info header, so offBits is
    // 54 plus 4 bytes per colour, or plus 12 for three masks. For example, 7 colours give 54 + 28
    // = 82.
    const struct {
        TPixelFormat format;
        TPaletteRef palette;
        uint16_t bits;
        uint32_t compression, offBits, colors;
        std::vector<uint32_t> masks;
    } kCases[] = {
        {TPixelFormat::pf8bit, Ramp(7), 8, 0, 14 + 40 + 28, 7, {}},
        {TPixelFormat::pf1bit, nullptr, 1, 0, 14 + 40 + 8, 2, {}},
        {TPixelFormat::pf15bit, nullptr, 16, kBitfields, 14 + 40 + 12, 0, {0x7C00, 0x03E0, 0x001F}},
        {TPixelFormat::pf16bit, nullptr, 16, kBitfields, 14 + 40 + 12, 0, {0xF800, 0x07E0, 0x001F}},
        {TPixelFormat::pf24bit, nullptr, 24, 0, 14 + 40, 0, {}},
        {TPixelFormat::pfDevice, nullptr, 32, 0, 14 + 40, 0, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.bits);
        TBitmap b;
        Pattern(b, c.format, c.palette);
        TMemoryStream stream;
        b.WriteImage(stream);
        const uint8_t* p = stream.Memory();
        auto le32 = [&](size_t at) { return uint32_t(p[at] | p[at + 1] << 8 | p[at + 2] << 16 | uint32_t(p[at + 3]) << 24); };
        EXPECT_EQ(p[0], 'B');
        EXPECT_EQ(p[1], 'M');
        EXPECT_EQ(le32(2), uint32_t(stream.Size()));
        EXPECT_EQ(le32(10), c.offBits);
        EXPECT_EQ(le32(14), 40u);
        EXPECT_EQ(le32(18), 5u);
        EXPECT_EQ(le32(22), 3u);  // positive: bottom-up
        EXPECT_EQ(p[28], c.bits);
        EXPECT_EQ(le32(30), c.compression);
        // The image size field is the padded stride times the 3 rows, not the bare pixel bytes.
        EXPECT_EQ(le32(34), uint32_t(b.Stride() * 3));
        EXPECT_EQ(le32(46), c.colors);
        for (size_t i = 0; i < c.masks.size(); ++i) EXPECT_EQ(le32(54 + 4 * i), c.masks[i]);
        // The first row stored is the bottom one.
        EXPECT_EQ(0, std::memcmp(p + c.offBits, b.ScanLine(2), b.Stride()));
    }
}

}  // namespace
}  // namespace quillet
