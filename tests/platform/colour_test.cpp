#include "platform/colour.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include "platform/appearance.h"
#include "platform/bitmap.h"
#include "platform/files.h"
#include "tests/support/appearance.h"
#include "tests/support/files.h"

namespace quillet {
namespace {

using test::RgbPixels;

constexpr int kTolerance = 2;  // levels per channel against the independent conversion

// 24 x 20 colours across the cube: ramps, saturated and dark corners, greys.
void Colours(TBitmap& b)
{
    b.SetPixelFormat(TPixelFormat::pf24bit);
    b.SetSize(24, 20);
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
            uint8_t* p = b.ScanLine(y) + 3 * x;
            p[0] = uint8_t(x * 11);
            p[1] = uint8_t(y * 13);
            p[2] = uint8_t((x * 37 + y * 53) % 256);
        }
}

class ColourManagement : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::PillowToSrgb("RGB", 1, 1, {0, 0, 0}, Write("probe.icc", test::DisplayP3Profile())))
            GTEST_SKIP() << "Pillow with ImageCms (python3-pil) is needed as the reference";
    }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        test::WriteFile(dir / name, bytes);
        return dir / name;
    }
    test::TempDir dir;
};

// A Display P3 profile on each kind of bitmap that readers make: the pixels (or the
// palette's colours) as Pillow's ImageCms converts them, the format, indices and alpha
// kept.
TEST_F(ColourManagement, AnRgbProfileConvertsEveryPixelFormatToSrgb)
{
    const std::vector<uint8_t> p3 = test::DisplayP3Profile();
    const std::string p3Path = Write("p3.icc", p3);
    for (const TPixelFormat format : {TPixelFormat::pf24bit, TPixelFormat::pf32bit, TPixelFormat::pf8bit,
                                      TPixelFormat::pf16bit}) {
        SCOPED_TRACE(BitsPerPixel(format));
        TBitmap b;
        Colours(b);
        b.SetPixelFormat(format);
        if (format == TPixelFormat::pf32bit)
            for (int y = 0; y < b.Height(); ++y) b.ScanLine(y)[3 * 4 + 3] = uint8_t(y * 10);
        const std::vector<uint8_t> stored = RgbPixels(b);
        TBitmap before;
        before.CopyFrom(b);

        ApplyAppearance(b, {{}, p3});

        EXPECT_EQ(b.PixelFormat(), format);
        const auto expected = test::PillowToSrgb("RGB", b.Width(), b.Height(), stored, p3Path);
        ASSERT_TRUE(expected);
        // A 16-bit pixel is rounded to 5 and 6 bits again after its conversion.
        const int tolerance = format == TPixelFormat::pf16bit ? 8 : kTolerance;
        EXPECT_LE(test::MaxDifference(RgbPixels(b), *expected), tolerance);
        EXPECT_GT(test::MaxDifference(RgbPixels(b), stored), 10) << "P3 colours must change";
        if (format == TPixelFormat::pf8bit) {
            for (int y = 0; y < b.Height(); ++y) {
                EXPECT_EQ(std::vector<uint8_t>(b.ScanLine(y), b.ScanLine(y) + b.Width()),
                          std::vector<uint8_t>(before.ScanLine(y), before.ScanLine(y) + b.Width()));
            }
        }
        if (format == TPixelFormat::pf32bit) {
            for (int y = 0; y < b.Height(); ++y) EXPECT_EQ(b.ScanLine(y)[3 * 4 + 3], uint8_t(y * 10));
        }
    }
}

// A grey profile on a grey picture: each grey becomes the sRGB grey it stands for.
TEST_F(ColourManagement, AGreyProfileConvertsGreys)
{
    const std::vector<uint8_t> grey = test::GreyProfile();
    TBitmap b;
    b.SetPixelFormat(TPixelFormat::pf8bit);
    b.SetSize(16, 16);
    b.SetPalette(TPalette::GreyRamp(256));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) b.ScanLine(y)[x] = uint8_t(y * 16 + x);
    std::vector<uint8_t> levels(256);
    for (int v = 0; v < 256; ++v) levels[size_t(v)] = uint8_t(v);

    ApplyAppearance(b, {{}, grey});

    const auto expected = test::PillowToSrgb("L", 16, 16, levels, Write("grey.icc", grey));
    ASSERT_TRUE(expected);
    EXPECT_LE(test::MaxDifference(RgbPixels(b), *expected), kTolerance);
    EXPECT_EQ(b.PixelFormat(), TPixelFormat::pf8bit);
}

// Profiles that give no conversion leave the stored values exactly: an sRGB one (a
// picture that says it is sRGB is already), broken ones, and ones of another colour space.
TEST(ColourManagementKeeps, StoredValuesWhenTheProfileGivesNoConversion)
{
    std::vector<uint8_t> p3 = test::DisplayP3Profile();
    std::vector<uint8_t> truncated(p3.begin(), p3.begin() + long(p3.size() / 2));
    std::vector<uint8_t> wrongSize = p3;
    wrongSize[3] ^= 0x40;  // the header's size no longer matches
    std::vector<uint8_t> garbage(600);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 7);
    const struct {
        const char* what;
        std::vector<uint8_t> profile;
    } kCases[] = {
        {"sRGB", test::SrgbProfile()},
        {"truncated", truncated},
        {"a wrong size in the header", wrongSize},
        {"not a profile", garbage},
        {"a few bytes", {1, 2, 3}},
        {"CMYK on an RGB bitmap", test::CmykProfile()},
    };
    TBitmap stored;
    Colours(stored);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.profile.empty()) continue;
        TBitmap b;
        b.CopyFrom(stored);
        ApplyAppearance(b, {{}, c.profile});
        EXPECT_EQ(RgbPixels(b), RgbPixels(stored));
    }
    // And any profile while colour management is off.
    const test::TSettingsScope off({.AutoOrient = true, .ColourManagement = false});
    TBitmap b;
    b.CopyFrom(stored);
    ApplyAppearance(b, {{}, p3});
    EXPECT_EQ(RgbPixels(b), RgbPixels(stored));
}

TEST(ColourTransform, TheStandardCmykProfileIsThere)
{
    if (!FileExists(kStandardCmykProfile)) GTEST_SKIP() << kStandardCmykProfile << " (libgs-common) is missing";
    ASSERT_NE(TColourTransform::StandardCmyk(false), nullptr);
    ASSERT_NE(TColourTransform::StandardCmyk(true), nullptr);
    // No ink is white, and inverted samples mean the same colours.
    const uint8_t none[4] = {0, 0, 0, 0}, noneInverted[4] = {255, 255, 255, 255};
    uint8_t white[3], whiteToo[3];
    TColourTransform::StandardCmyk(false)->Convert(none, white, 1);
    TColourTransform::StandardCmyk(true)->Convert(noneInverted, whiteToo, 1);
    EXPECT_GE(std::min({white[0], white[1], white[2]}), 250);
    EXPECT_EQ(std::vector<uint8_t>(white, white + 3), std::vector<uint8_t>(whiteToo, whiteToo + 3));
}

}  // namespace
}  // namespace quillet
