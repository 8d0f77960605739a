/*
 * Tests the CUT image reader by building CUT images and palette files in memory and loading them
 * from a stream or from a temporary directory. A CUT image is a six-byte header followed by one
 * length-prefixed, run-length coded line per row. A same-named .pal file beside the image supplies
 * the colours. A stream load knows no file name, so only a file load can find a palette, and a
 * later stream load on the same object keeps the palette already found. The checks cover pixel
 * rows, palette entries and their block layout, dimensions, and the read errors.
 */
#include "imaging/readers/cut.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imaging/ImageFormats.h"
#include "platform/errors.h"
#include "platform/picture.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/read_graphic.h"
#include "tests/support/reader_fixture.h"

namespace quillet {
namespace {

using test::AllRows;
using test::Bytes;
using test::PaletteEntries;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using Rows = std::vector<std::vector<uint8_t>>;

// One coded line: its 2-byte length, runs of three or more equal bytes as run packets
// (0x80 | count, value), the rest as literal packets (count, bytes), and the end byte 0.
Bytes CodeLine(const std::vector<uint8_t>& row)
{
    Bytes packets;
    for (size_t i = 0; i < row.size();) {
        size_t run = 1;
        while (i + run < row.size() && run < 127 && row[i + run] == row[i]) ++run;
        // A run of three or more equal bytes becomes one run packet. For row {9,9,9,9,9,9,9}, run
        // reaches 7 and the packet is 0x87, 9. Both loops stop at 127, so a count never sets the
        // high bit that marks a run.
        if (run >= 3) {
            packets.u8(0x80 | unsigned(run)).u8(row[i]);
            i += run;
            continue;
        }
        size_t n = 0;
        // The literal grows until a position where three equal bytes start, leaving those bytes to
        // the run branch. For {0,0,8,8,8,1,2} at i=0 this gives n=2 (bytes 0,0), then a run 0x83,
        // 8, then a literal 2 with bytes 1,2.
        while (i + n < row.size() && n < 127 &&
               !(i + n + 2 < row.size() && row[i + n] == row[i + n + 1] && row[i + n] == row[i + n + 2]))
            ++n;
        packets.u8(unsigned(n)).bytes(std::vector<uint8_t>(row.begin() + long(i), row.begin() + long(i + n)));
        i += n;
    }
    packets.u8(0);
    // The length word counts the packets and the end byte but not itself. For the row {1..7} that
    // is a literal 0x07, seven bytes and the 0, so 9.
    return Bytes{}.le16(unsigned(packets.size())).bytes(packets);
}

Bytes CutFile(unsigned width, const Rows& rows)
{
    // The header is width, height and a zero word, each little-endian, six bytes in all. This is
    // why prefixes shorter than 6 bytes fail further down.
    Bytes file = Bytes{}.le16(width).le16(unsigned(rows.size())).le16(0);
    for (const auto& row : rows) file.bytes(CodeLine(row));
    return file;
}

// A palette file: entry i is (i, 2i, 255 - i) with a high byte that must not count.
// Entries are placed by the block rule; those beyond the file's blocks are left out.
Bytes PaletteFile(unsigned highestIndex, int entries, int blocks)
{
    Bytes file;
    file.resize(size_t(512 * blocks), 0);
    // The highest index sits little-endian at offset 12, so the entry count is one more than it.
    // The tests pass 15 for 16 entries.
    file[12] = uint8_t(highestIndex);
    file[13] = uint8_t(highestIndex >> 8);
    // The first entry starts at byte 40 of block 0.
    size_t block = 0, at = 40;
    for (int i = 0; i < entries; ++i) {
        // An entry that would start past offset 506 moves to the next 512-byte block. Block 0
        // therefore holds offsets 40..502, which is 78 entries, and each later block holds 0..504,
        // which is 85 entries. Entry 163 thus starts block 2 at byte 1024.
        if (at > 506) {
            ++block;
            at = 0;
        }
        // Entries that fall beyond the given blocks are dropped, so the header can claim more
        // entries than the file holds.
        if (block >= size_t(blocks)) break;
        uint8_t* e = file.data() + block * 512 + at;
        const uint8_t rgb[3] = {uint8_t(i), uint8_t(2 * i), uint8_t(255 - i)};
        for (int c = 0; c < 3; ++c) {
            // Each component is a little-endian word whose high byte 0x01 must be ignored by the
            // reader.
            e[2 * c] = rgb[c];
            e[2 * c + 1] = 0x01;
        }
        at += 6;
    }
    return file;
}

// Components wrap through uint8_t. For example, i=200 gives (200, 144, 55).
TPaletteEntry Entry(int i) { return {uint8_t(i), uint8_t(2 * i), uint8_t(255 - i), 0}; }

const Rows kRows = {{1, 2, 3, 4, 5, 6, 7}, {9, 9, 9, 9, 9, 9, 9}, {0, 0, 8, 8, 8, 1, 2}};

// Writes name.cut (and name.pal when a palette is given) into dir and loads the image
// through the file operation.
std::unique_ptr<TCUTGraphic> LoadFile(const test::TempDir& dir, const Bytes& image, const Bytes* palette = nullptr)
{
    // The image is always named photo.cut, so photo.pal is the palette name that belongs to it.
    test::WriteFile(dir / "photo.cut", image);
    if (palette != nullptr) test::WriteFile(dir / "photo.pal", *palette);
    auto graphic = std::make_unique<TCUTGraphic>();
    graphic->ReadImageFile(dir / "photo.cut");
    return graphic;
}

TEST(CUTGraphic, LinesDecodeIntoRowsTopFirst)
{
    const auto image = test::ReadGraphic<TCUTGraphic>(CutFile(7, kRows));
    EXPECT_EQ(image->PixelFormat(), TPixelFormat::pf8bit);
    EXPECT_EQ(image->Width(), 7);
    EXPECT_EQ(image->Height(), 3);
    EXPECT_EQ(AllRows(*image), kRows);
}

TEST(CUTGraphic, PaletteFileBesideTheImageGivesTheColours)
{
    test::TempDir dir;
    const Bytes palette = PaletteFile(15, 16, 1);
    const auto image = LoadFile(dir, CutFile(7, kRows), &palette);
    EXPECT_EQ(image->PalettePath(), dir / "photo.pal");
    EXPECT_EQ(AllRows(*image), kRows);
    const auto entries = PaletteEntries(*image);
    ASSERT_EQ(entries.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(entries[size_t(i)], Entry(i)) << i;
}

TEST(CUTGraphic, WithoutAPaletteFileTheColoursAreAGreyRamp)
{
    test::TempDir dir;
    const Bytes palette = PaletteFile(15, 16, 1);
    // other.pal does not share the image's base name, so it is not used.
    test::WriteFile(dir / "other.pal", palette);
    const auto fromFile = LoadFile(dir, CutFile(7, kRows));
    // The derived photo.pal path is reported even though no such file exists.
    EXPECT_EQ(fromFile->PalettePath(), dir / "photo.pal");
    // A load from a stream alone knows no file name, even with a .pal file about.
    const auto fromStream = test::ReadGraphic<TCUTGraphic>(CutFile(7, kRows));
    EXPECT_EQ(fromStream->PalettePath(), "");
    for (const TCUTGraphic* image : {fromFile.get(), fromStream.get()}) {
        const auto entries = PaletteEntries(*image);
        ASSERT_EQ(entries.size(), 256u);
        for (int i = 0; i < 256; ++i) EXPECT_EQ(entries[size_t(i)], (TPaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i), 0}));
    }
}

TEST(CUTGraphic, PaletteEntriesFollowTheBlockRule)
{
    test::TempDir dir;
    const struct { const char* name; unsigned highest; int entries, blocks; size_t want; } kCases[] = {
        {"256 entries over four blocks", 255, 256, 4, 256},
        {"78 entries fill block 0", 77, 78, 1, 78},
        {"79 entries need block 1", 78, 79, 2, 79},
        // A palette holds 256 colours at most: the rest are not read.
        {"highest index 300", 300, 256, 4, 256},
        {"highest index 0xFFFF", 0xFFFF, 256, 4, 256},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Bytes palette = PaletteFile(c.highest, c.entries, c.blocks);
        const auto entries = PaletteEntries(*LoadFile(dir, CutFile(7, kRows), &palette));
        ASSERT_EQ(entries.size(), c.want);
        for (size_t i = 0; i < c.want; ++i) EXPECT_EQ(entries[i], Entry(int(i))) << i;
    }
    // Where the entries sit: 77 ends block 0, 78 starts block 1, 248 starts block 3.
    const Bytes palette = PaletteFile(255, 256, 4);
    // Each value checked is the red byte of an entry, which equals its index. Byte 502 holds entry
    // 77 at the end of block 0, and byte 512+504 holds entry 162 at the end of block 1.
    EXPECT_EQ(palette[502], 77);
    EXPECT_EQ(palette[512], 78);
    EXPECT_EQ(palette[512 + 504], 162);
    EXPECT_EQ(palette[1024], 163);
    EXPECT_EQ(palette[1536], 248);
}

TEST(CUTGraphic, OnlyTheLowByteOfAPaletteWordCountsAndIsNotRescaled)
{
    test::TempDir dir;
    Bytes palette = Bytes{}.fill(512, 0);
    palette[12] = 1;  // two entries
    // Entry 0 takes the low bytes of the first three words (255, 255, 63) and entry 1 those of the
    // last three (32, 0, 1). The value 63 stays 63.
    const unsigned words[] = {0x00FF, 0x01FF, 0x003F, 0x1020, 0xFF00, 0x0001};
    for (int k = 0; k < 6; ++k) {
        palette[size_t(40 + 2 * k)] = uint8_t(words[k]);
        palette[size_t(41 + 2 * k)] = uint8_t(words[k] >> 8);
    }
    EXPECT_THAT(PaletteEntries(*LoadFile(dir, CutFile(7, kRows), &palette)),
                ElementsAre(TPaletteEntry{255, 255, 63, 0}, TPaletteEntry{32, 0, 1, 0}));
}

TEST(CUTGraphic, PaletteFileShorterThanItsEntriesNeedFails)
{
    test::TempDir dir;
    // The header claims 256 entries, but three blocks hold only 78+85+85 = 248, so the read runs
    // out.
    const Bytes palette = PaletteFile(255, 256, 3);
    EXPECT_THAT([&] { LoadFile(dir, CutFile(7, kRows), &palette); }, ThrowsMessage<Exception>(StrEq("Stream read error")));
    // This header is all zeros, which means a single entry lying inside the 300 bytes, yet a file
    // shorter than one block still fails.
    const Bytes halfBlock(std::vector<uint8_t>(300, 0));
    EXPECT_THAT([&] { LoadFile(dir, CutFile(7, kRows), &halfBlock); }, ThrowsMessage<Exception>(StrEq("Stream read error")));
}

TEST(CUTGraphic, LaterStreamLoadReusesThePalettePath)
{
    test::TempDir dir;
    const Bytes palette = PaletteFile(3, 4, 1);
    const auto image = LoadFile(dir, CutFile(7, kRows), &palette);
    // The 2×1 image comes from a stream with no file name, yet the 4-entry palette from the
    // earlier file load remains.
    const Bytes again = CutFile(2, {{3, 2}});
    TMemoryViewStream stream(again.data(), again.size());
    image->ReadImage(stream);
    EXPECT_EQ(PaletteEntries(*image).size(), 4u);
    EXPECT_EQ(AllRows(*image), Rows({{3, 2}}));
}

TEST(CUTGraphic, DataThatEndsEarlyLeavesTheRestIndexZero)
{
    const Bytes whole = CutFile(7, kRows);
    // Every prefix: shorter than the header is a read error; anything longer loads, each
    // row holding what its line supplied and zeros after.
    for (size_t n = 0; n <= whole.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes prefix(std::vector<uint8_t>(whole.begin(), whole.begin() + long(n)));
        // A prefix shorter than the six-byte header cannot be read. Every longer prefix decodes,
        // with each pixel either correct or zero.
        if (n < 6) {
            EXPECT_THAT([&] { test::ReadGraphic<TCUTGraphic>(prefix); }, ThrowsMessage<Exception>(StrEq("Stream read error")));
            continue;
        }
        const auto image = test::ReadGraphic<TCUTGraphic>(prefix);
        ASSERT_EQ(image->Height(), 3);
        for (int y = 0; y < 3; ++y) {
            const auto row = test::RowBytes(*image, y);
            for (size_t x = 0; x < 7; ++x) EXPECT_TRUE(row[x] == kRows[size_t(y)][x] || row[x] == 0) << y << " " << x;
        }
    }
    const Bytes headerOnly(std::vector<uint8_t>(whole.begin(), whole.begin() + 6));
    // With the header alone, all 3×7 pixels are index 0.
    EXPECT_EQ(AllRows(*test::ReadGraphic<TCUTGraphic>(headerOnly)), Rows(3, std::vector<uint8_t>(7, 0)));
}

TEST(CUTGraphic, LinesLongerThanTheRowOrTheDataStayInside)
{
    // In the first case, the run 0x85 of 7 is clipped to the 3-wide row, and a 2-byte run leaves
    // the last pixel 0. In the second, the length and literal claim 9 bytes but only 2 exist. In
    // the third, the missing end byte leaves the second row unread.
    const struct { const char* name; Bytes data; Rows rows; } kCases[] = {
        {"run past the row", Bytes{}.le16(3).le16(2).le16(0).le16(3).u8(0x85).u8(7).u8(0).le16(3).u8(0x82).u8(5).u8(0),
         {{7, 7, 7}, {5, 5, 0}}},
        {"literal past the data", Bytes{}.le16(4).le16(2).le16(0).le16(9).u8(0x09).u8(1).u8(2), {{1, 2, 0, 0}, {0, 0, 0, 0}}},
        {"no end byte", Bytes{}.le16(2).le16(2).le16(0).le16(3).u8(0x02).u8(4).u8(6), {{4, 6}, {0, 0}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AllRows(*test::ReadGraphic<TCUTGraphic>(c.data)), c.rows);
    }
}

TEST(CUTGraphic, SidesAreUnsigned)
{
    // The width 0x8000 reads as 32768, not as a negative number. A run packet with a count of 1
    // (0x81) is also accepted.
    const auto image = test::ReadGraphic<TCUTGraphic>(Bytes{}.le16(0x8000).le16(1).le16(0).le16(4).u8(0x81).u8(3).u8(0));
    EXPECT_EQ(image->Width(), 32768);
    EXPECT_EQ(image->ScanLine(0)[0], 3);
    EXPECT_THAT([] { test::ReadGraphic<TCUTGraphic>(Bytes{}.le16(0xFFFF).le16(0xFFFF).le16(0)); },
                ThrowsMessage<Exception>(StrEq("Image too large: 65535 x 65535 pixels")));
}

TEST(CUTGraphic, LoadsThroughThePictureWithItsPalette)
{
    test::RegisterFormatsOnce();
    test::TempDir dir;
    // The upper-case .CUT extension loads through the picture, and the lower-case photo.pal beside
    // it still supplies 16 entries.
    test::WriteFile(dir / "photo.CUT", CutFile(7, kRows));
    test::WriteFile(dir / "photo.pal", PaletteFile(15, 16, 1));
    TPicture picture;
    picture.Load(dir / "photo.CUT");
    const auto* image = dynamic_cast<TCUTGraphic*>(picture.Graphic());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(PaletteEntries(*image).size(), 16u);
}

}  // namespace
}  // namespace quillet
