// The benchmarks' photograph-like picture: smooth shades with some grain, so that the
// compressed formats come out at a usual size for their pixels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

namespace quillet::bench {

/// Row y of a width x height picture as red, green, blue bytes; random gives the grain (one
/// generator for the whole picture, rows in order).
inline void PhotoRow(int y, int width, int height, std::mt19937& random, uint8_t* rgb)
{
    for (int x = 0; x < width; ++x) {
        const int grain = int(random() % 17) - 8;
        *rgb++ = uint8_t(std::clamp((x + y) * 255 / (width + height) + grain, 0, 255));
        *rgb++ = uint8_t(std::clamp(y * 255 / height + grain, 0, 255));
        *rgb++ = uint8_t(std::clamp(x * 255 / width + grain, 0, 255));
    }
}

}  // namespace quillet::bench
