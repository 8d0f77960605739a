#include <gtest/gtest.h>

#include "platform/appearance.h"
#include "platform/bitmap.h"
#include "tests/support/appearance.h"

namespace quillet {
namespace {

// The value of pixel (x, y) as its bits, whatever the format.
uint32_t Pixel(const TBitmap& b, int x, int y)
{
    const uint8_t* row = b.ScanLine(y);
    switch (b.PixelFormat()) {
    case TPixelFormat::pf1bit: return (row[x / 8] >> (7 - x % 8)) & 1;
    case TPixelFormat::pf4bit: return x % 2 ? row[x / 2] & 15 : row[x / 2] >> 4;
    case TPixelFormat::pf8bit: return row[x];
    case TPixelFormat::pf15bit:
    case TPixelFormat::pf16bit: return row[2 * x] | row[2 * x + 1] << 8;
    case TPixelFormat::pf24bit: return row[3 * x] | row[3 * x + 1] << 8 | row[3 * x + 2] << 16;
    default: return row[4 * x] | row[4 * x + 1] << 8 | row[4 * x + 2] << 16 | uint32_t(row[4 * x + 3]) << 24;
    }
}

// A bitmap of the format whose every pixel has its own value (as far as the bits allow),
// with a palette for the indexed formats.
void Fill(TBitmap& b, TPixelFormat format, int width, int height)
{
    b.SetPixelFormat(format);
    b.SetSize(width, height);
    if (IsIndexed(format)) b.SetPalette(TPalette::GreyRamp(1 << BitsPerPixel(format)));
    const int bits = BitsPerPixel(format) == 15 ? 16 : BitsPerPixel(format);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = b.ScanLine(y);
        for (int x = 0; x < width; ++x) {
            const uint32_t v = uint32_t(x * 7 + y * 131 + x * y) * 2654435761u >> 3;
            for (int bit = 0; bit < bits; ++bit) {
                const size_t at = size_t(x) * size_t(bits) + size_t(bit);
                // Bits within a byte from the most significant one, bytes in order.
                const int shift = bits < 8 ? 7 - int(at % 8) : int(at % 8);
                if ((v >> bit) & 1) row[at / 8] |= uint8_t(1 << shift);
                else row[at / 8] &= uint8_t(~(1 << shift));
            }
        }
    }
}


// Every pixel format, every orientation, on a picture taller than the band of rows that
// is turned at once and with rows that do not fill their last byte.
TEST(BitmapOrient, EveryPixelLandsWhereItsOrientationPutsIt)
{
    constexpr int kWidth = 13, kHeight = 37;
    for (const TPixelFormat format : {TPixelFormat::pf1bit, TPixelFormat::pf4bit, TPixelFormat::pf8bit,
                                      TPixelFormat::pf15bit, TPixelFormat::pf16bit, TPixelFormat::pf24bit,
                                      TPixelFormat::pf32bit}) {
        TBitmap stored;
        Fill(stored, format, kWidth, kHeight);
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(testing::Message() << BitsPerPixel(format) << " bits, orientation " << orientation);
            TBitmap b;
            b.CopyFrom(stored);
            b.Orient(orientation);
            const bool swapped = orientation >= 5;
            ASSERT_EQ(b.Width(), swapped ? kHeight : kWidth);
            ASSERT_EQ(b.Height(), swapped ? kWidth : kHeight);
            EXPECT_EQ(b.PixelFormat(), format);
            EXPECT_EQ(b.Palette(), stored.Palette());
            EXPECT_EQ(b.Stride(), RowStride(b.Width(), format));
            int wrong = 0;
            for (int y = 0; y < b.Height(); ++y)
                for (int x = 0; x < b.Width(); ++x) {
                    const auto [sx, sy] = test::StoredAt(orientation, x, y, kWidth, kHeight);
                    wrong += Pixel(b, x, y) != Pixel(stored, sx, sy);
                }
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST(BitmapOrient, ValuesOutsideOneToEightAndEmptyBitmapsChangeNothing)
{
    TBitmap stored;
    Fill(stored, TPixelFormat::pf24bit, 5, 3);
    for (const int orientation : {-1, 0, 1, 9, 256}) {
        TBitmap b;
        b.CopyFrom(stored);
        b.Orient(orientation);
        EXPECT_EQ(test::RgbPixels(b), test::RgbPixels(stored)) << orientation;
    }
    TBitmap empty;
    empty.Orient(6);
    EXPECT_EQ(empty.Width(), 0);
}

// The EXIF block turns the bitmap while auto-orient is on, and not while it is off.
TEST(ApplyAppearance, OrientsByTheExifBlockWhenAutoOrientIsOn)
{
    TBitmap stored;
    Fill(stored, TPixelFormat::pf24bit, 6, 4);
    const test::Bytes exif = test::ExifBlock(8, true);
    for (const bool on : {true, false}) {
        const test::TSettingsScope scope({.AutoOrient = on, .ColourManagement = true});
        TBitmap b;
        b.CopyFrom(stored);
        ApplyAppearance(b, {exif, {}});
        TBitmap expected;
        expected.CopyFrom(stored);
        if (on) expected.Orient(8);
        EXPECT_EQ(b.Width(), on ? 4 : 6);
        EXPECT_EQ(test::RgbPixels(b), test::RgbPixels(expected));
    }
}

}  // namespace
}  // namespace quillet
