// What the resampler's tests share: a picture made of given rows, its rows back, noise to
// scale, and running a check over both the vector and the portable loops.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "imaging/resample.h"
#include "platform/bitmap.h"

namespace quillet::test {

// A 24-bit bitmap holding the given rows.
struct Picture : TBitmap {
    Picture(int width, int height, const std::vector<uint8_t>& pixels)
    {
        SetPixelFormat(TPixelFormat::pf24bit);
        SetSize(width, height);
        for (int y = 0; y < height; ++y) std::memcpy(ScanLine(y), &pixels[size_t(3 * width * y)], size_t(3 * width));
    }
};

inline std::vector<uint8_t> Pixels(const TBitmap& b)
{
    std::vector<uint8_t> out;
    for (int y = 0; y < b.Height(); ++y) out.insert(out.end(), b.ScanLine(y), b.ScanLine(y) + 3 * b.Width());
    return out;
}

// Random bytes with runs of black and white, so that negative lobes overshoot.
inline std::vector<uint8_t> Noise(int width, int height, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> out(size_t(3 * width * height));
    for (size_t i = 0; i < out.size(); ++i) {
        const unsigned r = random() % 8;
        out[i] = r == 0 ? 0 : r == 1 ? 255 : uint8_t(random());
    }
    return out;
}

// Runs the body once with the vector loops and once with the portable ones.
template <typename Body>
void BothPaths(Body body)
{
    for (bool vectorized : {true, false}) {
        SCOPED_TRACE(vectorized ? "vector loops" : "portable loops");
        SetResampleVectorized(vectorized);
        body();
    }
    SetResampleVectorized(true);
}

}  // namespace quillet::test
