/*
 * Builds immutable palette objects that bitmaps share by reference: a fixed 16-colour table made
 * once, grey ramps whose levels come from a formula, and copies of a checked logical palette.
 */
#include "platform/palette.h"

#include <algorithm>

namespace quillet {

namespace {

// A palette of count greys: entry i has the level level(i), 0 to 255.
template <class TLevel>
TPaletteRef Greys(int count, TLevel level)
{
    std::vector<TPaletteEntry> entries(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto v = uint8_t(level(i));
        entries[size_t(i)] = {v, v, v, 0};
    }
    return std::make_shared<const TPalette>(std::move(entries));
}

}  // namespace

int TPalette::GetEntries(int start, int count, TPaletteEntry* out) const
{
    // Nothing is copied for a negative start, a count of 0 or less, or a start past the end;
    // otherwise the copy stops at the last entry, so start 10 and count 10 on 16 entries copies 6.
    if (start < 0 || count <= 0 || start >= Count()) return 0;
    const int n = std::min(count, Count() - start);
    std::copy_n(FEntries.begin() + start, n, out);
    return n;
}

TPaletteRef TPalette::System16()
{
    static const TPaletteRef palette = std::make_shared<const TPalette>(std::vector<TPaletteEntry>{
        {0, 0, 0, 0}, {128, 0, 0, 0}, {0, 128, 0, 0}, {128, 128, 0, 0},
        {0, 0, 128, 0}, {128, 0, 128, 0}, {0, 128, 128, 0}, {128, 128, 128, 0},
        {192, 192, 192, 0}, {255, 0, 0, 0}, {0, 255, 0, 0}, {255, 255, 0, 0},
        {0, 0, 255, 0}, {255, 0, 255, 0}, {0, 255, 255, 0}, {255, 255, 255, 0},
    });
    return palette;
}

TPaletteRef TPalette::GreyRamp(int count)
{
    count = std::clamp(count, 2, kMaxPaletteEntries);
    // Rounds each level to the nearest whole value; count 4 gives (i*255+1)/3 = 0, 85, 170, 255.
    // The lower bound of 2 keeps count-1 from being zero.
    return Greys(count, [count](int i) { return (i * 255 + (count - 1) / 2) / (count - 1); });
}

TPaletteRef TPalette::GreyRamp(int count, int step)
{
    count = std::clamp(count, 1, kMaxPaletteEntries);
    step = std::clamp(step, 0, 255);
    // Step 0 makes every entry black; count 16 with step 17 reaches exactly 255 at entry 15.
    return Greys(count, [step](int i) { return std::min(i * step, 255); });
}

TPaletteRef CreatePalette(const TMaxLogPalette& logPalette)
{
    if (logPalette.palVersion != kPaletteVersion || logPalette.palNumEntries == 0 ||
        logPalette.palNumEntries > kMaxPaletteEntries)
        return nullptr;
    return std::make_shared<const TPalette>(
        std::vector<TPaletteEntry>(logPalette.palPalEntry, logPalette.palPalEntry + logPalette.palNumEntries));
}

}  // namespace quillet
