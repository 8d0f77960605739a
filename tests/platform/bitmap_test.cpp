/*
 * Exercises TBitmap's pixel storage and format conversions, together with the palettes that
 * CreatePalette builds. Each test chooses a pixel format, then a size, writes raw bytes through
 * ScanLine, converts with SetPixelFormat and compares the bytes that come back. Between them the
 * tests pin down the row layout (four-byte padding, row 0 at the top), the pixel limit, the
 * palette rules and the compositing of alpha onto white. A change to any of these in the bitmap
 * code shows up as a failing byte comparison.
 */
#include "platform/bitmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <cstring>

#include "platform/errors.h"

namespace quillet {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Builds a palette from the listed entries in order, with the entry count taken from the list. A
// list of more than 256 entries would not fit the TMaxLogPalette array.
TPaletteRef Palette(std::initializer_list<TPaletteEntry> entries)
{
    TMaxLogPalette lp;
    lp.palNumEntries = uint16_t(entries.size());
    std::copy(entries.begin(), entries.end(), lp.palPalEntry);
    return CreatePalette(lp);
}

TEST(Bitmap, RowsArePaddedToFourBytesAndRowZeroIsTheTop)
{
    // Each stride is the row's bytes rounded up to a multiple of four. For example, 33 one-bit
    // pixels need 5 bytes and round to 8, three 15-bit pixels take two bytes each and round 6 to
    // 8, three 24-bit pixels round 9 to 12, and one device pixel already fills 4.
    const struct { TPixelFormat format; int width; size_t stride; } kCases[] = {
        {TPixelFormat::pf1bit, 33, 8}, {TPixelFormat::pf4bit, 9, 8},    {TPixelFormat::pf8bit, 5, 8},
        {TPixelFormat::pf15bit, 3, 8}, {TPixelFormat::pf16bit, 2, 4},   {TPixelFormat::pf24bit, 3, 12},
        {TPixelFormat::pf32bit, 3, 12}, {TPixelFormat::pfDevice, 1, 4},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(BitsPerPixel(c.format));
        TBitmap b;
        b.SetPixelFormat(c.format);
        b.SetSize(c.width, 2);
        EXPECT_EQ(b.Stride(), c.stride);
        // ScanLine(1) lying exactly one stride past ScanLine(0) shows that rows run top to bottom
        // in memory, with nothing between them beyond the padding.
        EXPECT_EQ(b.ScanLine(1) - b.ScanLine(0), ptrdiff_t(c.stride));
    }
}

TEST(Bitmap, ScanLineOutsideThePictureIsRefused)
{
    TBitmap b;
    b.SetPixelFormat(TPixelFormat::pf24bit);
    // With no size set there are no rows, so even row 0 is out of range. After SetSize(2, 2), only
    // rows 0 and 1 are accepted.
    EXPECT_THAT([&] { b.ScanLine(0); }, ThrowsMessage<Exception>(StrEq("Scan line index out of range")));
    b.SetSize(2, 2);
    EXPECT_THAT([&] { b.ScanLine(2); }, ThrowsMessage<Exception>(StrEq("Scan line index out of range")));
    EXPECT_THAT([&] { b.ScanLine(-1); }, ThrowsMessage<Exception>(StrEq("Scan line index out of range")));
}

TEST(Bitmap, SizesAreCheckedAgainstTheLimitBeforeAllocation)
{
    TBitmap b;
    b.SetPixelFormat(TPixelFormat::pf24bit);
    // 100000 x 100000 is 10^10 pixels, far past the default limit, and it must be refused with a
    // message before any buffer is made.
    EXPECT_THAT([&] { b.SetSize(100000, 100000); },
                ThrowsMessage<Exception>(StrEq("Image too large: 100000 x 100000 pixels")));
    EXPECT_THAT([&] { b.SetSize(-3, 4); }, ThrowsMessage<Exception>(StrEq("Invalid image size: -3 x 4")));
    const int64_t old = TBitmap::PixelLimit();
    // The limit is inclusive: with 99, a 10 x 10 picture (100 pixels) is refused but 9 x 11 (99
    // pixels) is allowed. The old limit is restored so that later tests see the default.
    TBitmap::SetPixelLimit(99);
    EXPECT_THAT([&] { b.SetSize(10, 10); }, ThrowsMessage<Exception>(StrEq("Image too large: 10 x 10 pixels")));
    b.SetSize(9, 11);
    TBitmap::SetPixelLimit(old);
    EXPECT_EQ(b.Width(), 9);
}

TEST(Bitmap, NewSizeKeepsFormatPaletteAndOverlappingPixels)
{
    TBitmap b;
    b.SetPixelFormat(TPixelFormat::pf8bit);
    b.SetPalette(Palette({{1, 2, 3, 0}, {4, 5, 6, 0}}));
    b.SetSize(3, 2);
    // Pixel (1, 1) lies inside both the 3 x 2 and the 5 x 4 area, so it must survive the resize,
    // while (4, 3) is new and reads as 0.
    b.ScanLine(1)[1] = 1;
    b.SetSize(5, 4);
    EXPECT_EQ(b.PixelFormat(), TPixelFormat::pf8bit);
    ASSERT_TRUE(b.Palette());
    EXPECT_EQ(b.Palette()->Count(), 2);
    EXPECT_EQ(b.ScanLine(1)[1], 1);
    EXPECT_EQ(b.ScanLine(3)[4], 0);
}

TEST(Bitmap, ReleaseImageEmptiesEverything)
{
    TBitmap b;
    b.SetPixelFormat(TPixelFormat::pf8bit);
    b.SetPalette(TPalette::System16());
    b.SetSize(4, 4);
    // Unlike SetSize, ReleaseImage also drops the format and the palette, returning the bitmap to
    // the pfDevice default.
    b.ReleaseImage();
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    EXPECT_EQ(b.PixelFormat(), TPixelFormat::pfDevice);
    EXPECT_FALSE(b.Palette());
    EXPECT_TRUE(b.Empty());
}

TEST(Palette, LogicalPalettesNeedVersion300AndAtMost256Entries)
{
    TMaxLogPalette lp;
    lp.palNumEntries = 2;
    lp.palPalEntry[1] = {9, 8, 7, 0};
    TPaletteRef p = CreatePalette(lp);
    ASSERT_TRUE(p);
    TPaletteEntry back[2];
    // Asking for 5 entries from a 2-entry palette copies and returns only the 2 that exist.
    EXPECT_EQ(p->GetEntries(0, 5, back), 2);
    EXPECT_EQ(back[1], (TPaletteEntry{9, 8, 7, 0}));
    // Both 257 entries and a version of 0x200 make CreatePalette return an empty reference instead
    // of a palette.
    lp.palNumEntries = 257;
    EXPECT_FALSE(CreatePalette(lp));
    lp.palNumEntries = 2;
    lp.palVersion = 0x200;
    EXPECT_FALSE(CreatePalette(lp));
    // System16 is a fixed 16-colour table, and entry 8 of it is the light grey 192, 192, 192.
    EXPECT_EQ(TPalette::System16()->Count(), 16);
    EXPECT_EQ(TPalette::System16()->Entry(8), (TPaletteEntry{192, 192, 192, 0}));
}

// A 4 x 1 picture in every format, converted to every other: colours that the target can
// hold exactly come back unchanged.
TEST(Bitmap, EveryPairOfFormatsConvertsThePixelsHeld)
{
    const TPaletteEntry colours[4] = {{0, 0, 0, 0}, {255, 255, 255, 0}, {255, 0, 0, 0}, {0, 0, 255, 0}};
    const TPixelFormat kFormats[] = {TPixelFormat::pf1bit,  TPixelFormat::pf4bit,  TPixelFormat::pf8bit,
                                     TPixelFormat::pf15bit, TPixelFormat::pf16bit, TPixelFormat::pf24bit,
                                     TPixelFormat::pf32bit, TPixelFormat::pfDevice};
    auto fill24 = [&](TBitmap& b) {
        b.SetPixelFormat(TPixelFormat::pf24bit);
        b.SetSize(4, 1);
        for (int x = 0; x < 4; ++x) {
            b.ScanLine(0)[3 * x] = colours[x].peBlue;
            b.ScanLine(0)[3 * x + 1] = colours[x].peGreen;
            b.ScanLine(0)[3 * x + 2] = colours[x].peRed;
        }
    };
    // Each of the 64 pairs starts from the same 24-bit picture, goes to from, then to to, then
    // back to 24 bits, so the bytes can be compared in blue, green, red order.
    for (TPixelFormat from : kFormats)
        for (TPixelFormat to : kFormats) {
            SCOPED_TRACE(testing::Message() << BitsPerPixel(from) << " -> " << BitsPerPixel(to));
            TBitmap b;
            fill24(b);
            // An indexed source needs a palette to map the four colours into. The test relies on
            // System16 holding all four of them exactly.
            if (IsIndexed(from)) b.SetPalette(TPalette::System16());
            b.SetPixelFormat(from);
            b.SetPixelFormat(to);
            b.SetPixelFormat(TPixelFormat::pf24bit);
            // 1-bit pictures keep only black and white; everything else keeps all four.
            const int exact = (from == TPixelFormat::pf1bit || to == TPixelFormat::pf1bit) ? 2 : 4;
            for (int x = 0; x < exact; ++x) {
                const uint8_t* p = b.ScanLine(0) + 3 * x;
                EXPECT_EQ(p[0], colours[x].peBlue) << x;
                EXPECT_EQ(p[1], colours[x].peGreen) << x;
                EXPECT_EQ(p[2], colours[x].peRed) << x;
            }
        }
}

TEST(Bitmap, IndexedTo24BitsGivesEachPixelItsColourAndLeavesThePaddingZero)
{
    // A fixed seed keeps the random palette and indices the same on every run, so a failure can be
    // reproduced.
    std::mt19937 random(11);
    TMaxLogPalette logPalette;
    logPalette.palNumEntries = 256;
    for (auto& e : logPalette.palPalEntry) e = {uint8_t(random()), uint8_t(random()), uint8_t(random()), 0};
    const TPaletteRef palette = CreatePalette(logPalette);
    for (const TPixelFormat format : {TPixelFormat::pf1bit, TPixelFormat::pf4bit, TPixelFormat::pf8bit})
        for (int width = 1; width <= 9; ++width) {
            SCOPED_TRACE(testing::Message() << BitsPerPixel(format) << " bits, " << width << " wide");
            TBitmap b;
            b.SetPixelFormat(format);
            b.SetSize(width, 2);
            b.SetPalette(palette);
            std::vector<int> index(size_t(width) * 2);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < width; ++x) {
                    // v is a random index that fits the format, which means below 2, 16 or 256.
                    const int v = int(random() % (1u << BitsPerPixel(format)));
                    index[size_t(y) * width + x] = v;
                    uint8_t* row = b.ScanLine(y);
                    // Indices are packed most significant first. A 4-bit pixel at an even x takes
                    // the high nibble, and 1-bit pixel x takes bit 7 - x % 8, so x = 9 sets bit 6
                    // of byte 1. The |= assumes that the rows made by SetSize start at zero.
                    if (format == TPixelFormat::pf8bit) row[x] = uint8_t(v);
                    else if (format == TPixelFormat::pf4bit) row[x / 2] |= uint8_t(v << (x % 2 ? 0 : 4));
                    else row[x / 8] |= uint8_t(v << (7 - x % 8));
                }
            b.SetPixelFormat(TPixelFormat::pf24bit);
            for (int y = 0; y < 2; ++y) {
                const uint8_t* row = b.ScanLine(y);
                for (int x = 0; x < width; ++x) {
                    const TPaletteEntry& e = logPalette.palPalEntry[index[size_t(y) * width + x]];
                    EXPECT_EQ(row[3 * x], e.peBlue);
                    EXPECT_EQ(row[3 * x + 1], e.peGreen);
                    EXPECT_EQ(row[3 * x + 2], e.peRed);
                }
                // After conversion each row holds 3 * width colour bytes, and every byte from
                // there up to the stride must be zero. For example, width 5 gives 15 bytes and one
                // padding byte in a 16-byte stride.
                for (size_t i = 3 * size_t(width); i < b.Stride(); ++i) EXPECT_EQ(row[i], 0) << "padding byte " << i;
            }
        }
}

TEST(Bitmap, IndexedToIndexedKeepsIndicesAndPaletteWhenTheyFit)
{
    TBitmap b;
    b.SetPixelFormat(TPixelFormat::pf4bit);
    b.SetPalette(Palette({{10, 0, 0, 0}, {20, 0, 0, 0}, {30, 0, 0, 0}}));
    b.SetSize(3, 1);
    b.ScanLine(0)[0] = 0x12;  // pixels 1, 2
    b.ScanLine(0)[1] = 0x00;
    // Going from 4 to 8 bits unpacks the high nibble first, so 0x12 becomes the bytes 1 and 2. The
    // three-entry palette is kept as it is rather than widened.
    b.SetPixelFormat(TPixelFormat::pf8bit);
    EXPECT_EQ(b.ScanLine(0)[0], 1);
    EXPECT_EQ(b.ScanLine(0)[1], 2);
    EXPECT_EQ(b.Palette()->Count(), 3);
}

TEST(Bitmap, CopyFromIsIndependent)
{
    TBitmap a;
    a.SetPixelFormat(TPixelFormat::pf24bit);
    a.SetSize(2, 2);
    a.ScanLine(1)[5] = 77;
    TBitmap b;
    b.CopyFrom(a);
    // A write to the source after CopyFrom must not show up in the copy, so the copy needs its own
    // pixel buffer.
    a.ScanLine(1)[5] = 1;
    EXPECT_EQ(b.ScanLine(1)[5], 77);
    EXPECT_EQ(b.PixelFormat(), TPixelFormat::pf24bit);
}

// A 32-bit picture whose fourth byte is its alpha: four pixels from opaque to clear.
void FillAlphaRamp(TBitmap& b, bool hasAlpha)
{
    b.SetPixelFormat(TPixelFormat::pf32bit);
    b.SetSize(4, 1);
    // Pixels are in blue, green, red, alpha order, with alpha values 255, 128, 1 and 0.
    const uint8_t pixels[16] = {10, 20, 30, 255, 10, 20, 30, 128, 200, 100, 0, 1, 10, 20, 30, 0};
    std::memcpy(b.ScanLine(0), pixels, sizeof pixels);
    // The flag is set after the pixels, so HasAlpha reflects this call and not what the fourth
    // bytes contain.
    b.SetHasAlpha(hasAlpha);
}

// Transparency is composited onto white when the alpha leaves, into every format without
// it; a bitmap that does not say it has alpha keeps its colours whatever its fourth byte.
TEST(Bitmap, PicturesWithAlphaAreCompositedOntoWhiteWhenTheyLeave32Bits)
{
    // Each colour c with alpha a becomes (c * a + 255 * (255 - a)) / 255, rounded. For example,
    // blue 10 at a = 128 gives 5.02 + 127, which is 132, and red 200 at a = 1 gives 0.78 + 254 =
    // 254.78, which rounds to 255.
    const uint8_t onWhite[12] = {10, 20, 30, 132, 137, 142, 255, 254, 254, 255, 255, 255};
    // These are the first three bytes of each pixel with the fourth dropped, whatever it held.
    const uint8_t asStored[12] = {10, 20, 30, 10, 20, 30, 200, 100, 0, 10, 20, 30};
    for (bool hasAlpha : {true, false}) {
        SCOPED_TRACE(hasAlpha);
        TBitmap b;
        FillAlphaRamp(b, hasAlpha);
        EXPECT_EQ(b.HasAlpha(), hasAlpha);
        b.SetPixelFormat(TPixelFormat::pf24bit);
        // 24 bits have nowhere to keep alpha, so the conversion clears the flag in both cases.
        EXPECT_FALSE(b.HasAlpha());
        EXPECT_EQ(std::vector<uint8_t>(b.ScanLine(0), b.ScanLine(0) + 12),
                  std::vector<uint8_t>(hasAlpha ? onWhite : asStored, (hasAlpha ? onWhite : asStored) + 12));
    }
    // Through the indexed formats the clear pixel is white too, not black.
    TBitmap b;
    FillAlphaRamp(b, true);
    // Compositing happens on the way into 8 bits, so the fully clear fourth pixel enters the
    // palette as white. Bytes 9 and 11 are its blue and red.
    b.SetPixelFormat(TPixelFormat::pf8bit);
    b.SetPixelFormat(TPixelFormat::pf24bit);
    EXPECT_EQ(b.ScanLine(0)[9], 255);
    EXPECT_EQ(b.ScanLine(0)[11], 255);
}

TEST(Bitmap, TheAlphaFlagTravelsWithCopiesAndEndsWithTheImageOrTheFormat)
{
    TBitmap a;
    FillAlphaRamp(a, true);
    TBitmap copy;
    copy.CopyFrom(a);
    EXPECT_TRUE(copy.HasAlpha());
    // Resizing keeps the flag, just as it keeps the format and the palette.
    a.SetSize(8, 2);
    EXPECT_TRUE(a.HasAlpha());
    a.ReleaseImage();
    EXPECT_FALSE(a.HasAlpha());
    // A picture without pixels that changes format loses the flag as well, so that it
    // does not come back with a later 32-bit format.
    TBitmap empty;
    empty.SetPixelFormat(TPixelFormat::pf32bit);
    empty.SetHasAlpha(true);
    empty.SetPixelFormat(TPixelFormat::pf24bit);
    empty.SetPixelFormat(TPixelFormat::pf32bit);
    EXPECT_FALSE(empty.HasAlpha());
    // Only a 32-bit picture can carry it.
    TBitmap grey;
    grey.SetPixelFormat(TPixelFormat::pf8bit);
    // SetHasAlpha on an 8-bit picture is ignored rather than stored for later.
    grey.SetHasAlpha(true);
    EXPECT_FALSE(grey.HasAlpha());
}

}  // namespace
}  // namespace quillet
