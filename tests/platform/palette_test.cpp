/*
 * Checks that TPalette::GreyRamp builds grey palettes by comparing each result's levels with an
 * expected list. Levels checks that every entry is a plain grey and collects its level, and Series
 * builds arithmetic expectations. The one-argument form spreads the count from black to white,
 * rounding to nearest: three entries give 0, 128 and 255, since 255 / 2 = 127.5. The stepped form
 * caps levels at white: GreyRamp(4, 100) gives 0, 100, 200, then 255 in place of 300.
 */
#include "platform/palette.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillet {
namespace {

// The grey levels of a palette, one per entry; a grey has equal channels and no flags.
std::vector<int> Levels(const TPalette& palette)
{
    std::vector<int> levels;
    for (const TPaletteEntry& e : palette.Entries()) {
        // EXPECT rather than ASSERT, so a coloured entry is reported but its red level is still
        // collected and compared.
        EXPECT_EQ(e, (TPaletteEntry{e.peRed, e.peRed, e.peRed, 0}));
        levels.push_back(e.peRed);
    }
    return levels;
}

std::vector<int> Series(int count, int first, int step)
{
    std::vector<int> levels;
    // Series(16, 0, 17) ends exactly at white, since 15 × 17 = 255.
    for (int i = 0; i < count; ++i) levels.push_back(first + i * step);
    return levels;
}

TEST(Palette, GreyRampsRunFromBlackToWhiteOrRiseByTheirStep)
{
    const struct {
        const char* name;
        TPaletteRef palette;
        std::vector<int> want;
    } kCases[] = {
        {"two: black and white", TPalette::GreyRamp(2), {0, 255}},
        {"sixteen spread to white", TPalette::GreyRamp(16), Series(16, 0, 17)},
        {"three round to nearest", TPalette::GreyRamp(3), {0, 128, 255}},
        {"every byte", TPalette::GreyRamp(256), Series(256, 0, 1)},
        {"counts are held to 2 ... 256", TPalette::GreyRamp(1), {0, 255}},
        {"above 256", TPalette::GreyRamp(300), Series(256, 0, 1)},
        {"high four bits", TPalette::GreyRamp(16, 16), Series(16, 0, 16)},
        {"unscaled sixteen", TPalette::GreyRamp(16, 1), Series(16, 0, 1)},
        {"a step of 255 is black and white", TPalette::GreyRamp(2, 255), {0, 255}},
        {"levels stop at white", TPalette::GreyRamp(4, 100), {0, 100, 200, 255}},
        {"stepped counts are held to 1 ... 256", TPalette::GreyRamp(0, 1), {0}},
        {"and the step to 0 ... 255", TPalette::GreyRamp(3, -5), {0, 0, 0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Stops the test before a null palette reference would be dereferenced below.
        ASSERT_TRUE(c.palette);
        EXPECT_EQ(Levels(*c.palette), c.want);
    }
}

}  // namespace
}  // namespace quillet
