/*
 * Checks the resampler through its public calls: worked contributor lists from
 * BuildContributorList, small grey rows scaled by ResampleBitmap, kernel values, refused arguments
 * with their messages, and bitmap sizes and formats at the edges. The helpers turn one-row
 * pictures and list entries into plain integers so expectations can be written as numbers.
 * LoadChannels fills channel lines that BlendContributors then reads, so a blend sees only what
 * the last load or resampling left there. A finished or failed resampling leaves those lines
 * empty. The last tests resample from two threads at once and under a deadline that has already
 * passed.
 */
#include "imaging/resample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/deadline.h"
#include "platform/errors.h"
#include "tests/imaging/resample_fixture.h"

namespace quillet {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using test::BothPaths;
using test::Noise;
using test::Picture;
using test::Pixels;

// ---------------------------------------------------------------------------------------
// Helpers.

// A grey row: one byte value per pixel, repeated for blue, green and red.
std::vector<uint8_t> Grey(const std::vector<int>& values)
{
    // Three equal bytes per value, so every channel carries the same number and one channel is
    // enough to check.
    std::vector<uint8_t> out;
    for (int v : values) out.insert(out.end(), 3, uint8_t(v));
    return out;
}

// Byte 0 of each pixel, which is blue in the blue, green, red order, taken row after row.
std::vector<int> BlueChannel(const TBitmap& b)
{
    std::vector<int> out;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) out.push_back(b.ScanLine(y)[3 * x]);
    return out;
}

// Scales a one-row grey picture to the given width with radius 0, which the expected values below
// treat as the filter's own reach.
std::vector<int> ScaleRow(TFilterKind filter, const std::vector<int>& row, int width)
{
    Picture source(int(row.size()), 1, Grey(row));
    TBitmap target;
    ResampleBitmap(width, 1, filter, 0.0f, source, target);
    return BlueChannel(target);
}

// Only the first Count contributors, as (weight, pixel) pairs.
std::vector<std::pair<int, int>> Pairs(const TContributorEntry& e)
{
    std::vector<std::pair<int, int>> out;
    for (int k = 0; k < e.Count; ++k) out.emplace_back(e.Contributors[size_t(k)].Weight, e.Contributors[size_t(k)].Pixel);
    return out;
}


// ---------------------------------------------------------------------------------------
// The worked cases.

TEST(Resample, EqualSizeWithTheBoxIsAnExactCopy)
{
    // Scale is 1 and the window runs from i - 1 to i + 1; Box(1) and Box(-1) are 0, so each target
    // keeps only its own pixel, at 256.
    const TContributorList list = BuildContributorList(BoxKernel, 0.5f, 5, 5);
    for (int i = 0; i < 5; ++i) EXPECT_THAT(Pairs(list[size_t(i)]), ElementsAreArray({std::pair{256, i}}));
    const auto pixels = Noise(13, 7, 1);
    BothPaths([&] {
        Picture source(13, 7, pixels);
    TBitmap target;
        ResampleBitmap(13, 7, fkBox, 0.0f, source, target);
        EXPECT_EQ(Pixels(target), pixels);
    });
}

TEST(Resample, BoxReductionsCountTheMirroredNeighbourTwice)
{
    using P = std::pair<int, int>;
    // 4 -> 2 has scale 1/3, and each in-range weight 256 / 3 rounds to 85. Position -1 folds to 1
    // but position 4 folds to 3, so the low end doubles the edge's neighbour and the high end
    // doubles the edge pixel itself.
    const TContributorList four = BuildContributorList(BoxKernel, 0.5f, 4, 2);
    EXPECT_THAT(Pairs(four[0]), ElementsAreArray({P{85, 1}, P{85, 0}, P{85, 1}}));
    EXPECT_THAT(Pairs(four[1]), ElementsAreArray({P{85, 2}, P{85, 3}, P{85, 3}}));
    // The first target is 43095 / 255 = 169, with 85 on pixel 0 and 170 on pixel 1; the second is
    // (8500 + 510) / 255, which truncates to 35.
    EXPECT_EQ(ScaleRow(fkBox, {7, 250, 100, 3}, 2), (std::vector<int>{(85 * 7 + 170 * 250) / 255, (85 * 100 + 170 * 3) / 255}));

    // Scale 49 / 99 makes each in-range weight 256 x 49 / 99 = 126.7, rounded to 127; target 49 is
    // centred on 99 and reaches 100, which folds back to 99.
    const TContributorList hundred = BuildContributorList(BoxKernel, 0.5f, 100, 50);
    EXPECT_THAT(Pairs(hundred[0]), ElementsAreArray({P{127, 1}, P{127, 0}, P{127, 1}}));
    for (int i = 1; i < 49; ++i) EXPECT_THAT(Pairs(hundred[size_t(i)]), ElementsAreArray({P{127, 2 * i}, P{127, 2 * i + 1}}));
    EXPECT_THAT(Pairs(hundred[49]), ElementsAreArray({P{127, 98}, P{127, 99}, P{127, 99}}));
}

TEST(Resample, BoxEnlargementSendsTheHalfwayPixelToTheLowerSource)
{
    // 2 -> 3 puts target 1 at 0.5, exactly between the sources; Box(0.5) is 1 and Box(-0.5) is 0,
    // so it copies 40.
    EXPECT_EQ(ScaleRow(fkBox, {40, 200}, 3), (std::vector<int>{40, 40, 200}));
}

// Every contributor can only be pixel 0, so dividing the weighted sum by the weight sum returns
// the pixel value exactly.
TEST(Resample, OnePixelSourceIsSpreadOverTheWholeTarget)
{
    for (int f = fkBox; f <= fkMitchell; ++f) {
        SCOPED_TRACE(f);
        Picture source(1, 1, {11, 122, 233});
    TBitmap target;
        ResampleBitmap(6, 4, TFilterKind(f), 0.0f, source, target);
        std::vector<uint8_t> want;
        for (int i = 0; i < 24; ++i) want.insert(want.end(), {11, 122, 233});
        EXPECT_EQ(Pixels(target), want);
    }
}

// Scale 1/512 makes each Box weight 256 / 512 = 0.5, which rounds to 0 under ties to even, and an
// empty list blends to black.
TEST(Resample, StrongBoxReductionRoundsEveryWeightToZeroAndGivesBlack)
{
    EXPECT_EQ(BuildContributorList(BoxKernel, 0.5f, 513, 2)[0].Count, 0);
    EXPECT_EQ(BuildContributorList(BoxKernel, 0.5f, 513, 2)[1].Count, 0);
    const auto pixels = Noise(513, 3, 2);
    BothPaths([&] {
        Picture source(513, 3, pixels);
    TBitmap target;
        ResampleBitmap(2, 3, fkBox, 0.0f, source, target);
        EXPECT_EQ(Pixels(target), std::vector<uint8_t>(18, 0));
    });
}

TEST(Resample, NegativeLobesAreClampedToBlackAndWhite)
{
    // A hard edge overshoots on both sides with these two kernels.
    const std::vector<int> edge = {0, 0, 0, 255, 255, 255};
    // Enlarging 6 -> 11 across a step lets both kernels' negative lobes push the unclamped
    // quotient outside 0..255.
    for (TFilterKind f : {fkLanczos3, fkMitchell}) {
        SCOPED_TRACE(f);
        const TContributorList list = BuildContributorList(KernelTable[f], KernelRadius[f], 6, 11);
        bool below = false, above = false;
        for (const TContributorEntry& e : list) {
            int sum = 0, weights = 0;
            for (const TContributor& c : e.Contributors) {
                sum += c.Weight * edge[size_t(c.Pixel)];
                weights += c.Weight;
            }
            // Truncating division by the weight sum, as the blend does, before any clamp.
            below |= sum / weights < 0;
            above |= sum / weights > 255;
        }
        EXPECT_TRUE(below && above);
        const std::vector<int> out = ScaleRow(f, edge, 11);
        for (size_t i = 0; i < list.size(); ++i) {
            int sum = 0, weights = 0;
            for (const TContributor& c : list[i].Contributors) {
                sum += c.Weight * edge[size_t(c.Pixel)];
                weights += c.Weight;
            }
            EXPECT_EQ(out[i], std::clamp(sum / weights, 0, 255)) << i;
        }
    }
}

// ---------------------------------------------------------------------------------------
// The kernels, against values computed apart (resample_expected.py).

TEST(Resample, KernelValues)
{
    // Points inside, on and past each kernel's pieces; the expected floats are written in hex so
    // they are exact.
    const float kAt[] = {0.0f, 0.25f, 0.5f, 1.0f, 1.25f, 1.75f, 2.5f};
    const struct { TFilterKind filter; float want[7]; } kCases[] = {
        {fkBox, {1, 1, 1, 0, 0, 0, 0}},
        {fkTriangle, {1, 0.75f, 0.5f, 0, 0, 0, 0}},
        {fkHermite, {1, 0x1.bp-1f, 0.5f, 0, 0, 0, 0}},
        {fkBell, {0.75f, 0x1.6p-1f, 0.5f, 0.125f, 0x1p-5f, 0, 0}},
        {fkBSpline, {0x1.555556p-1f, 0x1.395556p-1f, 0x1.eaaaaap-2f, 0x1.555556p-3f, 0x1.2p-4f, 0x1.555556p-9f, 0}},
        {fkLanczos3, {1, 0x1.c7b6dep-1f, 0x1.374238p-1f, -0x1.8b5d1p-26f, -0x1.101eaep-3f, -0x1.15ac62p-4f, 0x1.8e694p-6f}},
        {fkMitchell, {0x1.c71c72p-1f, 0x1.9071c8p-1f, 0x1.11c71cp-1f, 0x1.c71c72p-5f, -0x1.8p-6f, -0x1.e38e38p-7f, 0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.filter);
        for (int k = 0; k < 7; ++k) {
            EXPECT_EQ(KernelTable[c.filter](kAt[k]), c.want[k]) << kAt[k];
            // The kernels are even except Box at -0.5, which is 0 because Box is half-open.
            EXPECT_EQ(KernelTable[c.filter](-kAt[k]), c.filter == fkBox && k == 2 ? 0.0f : c.want[k]) << -kAt[k];
        }
    }
    EXPECT_EQ(KernelRadius[fkBox], 0.5f);
    EXPECT_EQ(KernelRadius[fkLanczos3], 3.0f);
}

TEST(Resample, EveryKernelScalesASmallRowAsComputedApart)
{
    const std::vector<int> row = {10, 200, 30, 255, 0, 90};
    const struct { TFilterKind filter; std::vector<int> down; std::vector<int> up; } kCases[] = {
        {fkBox, {10, 115, 127, 90}, {10, 10, 200, 200, 200, 30, 30, 255, 255}},
        {fkTriangle, {93, 121, 131, 70}, {10, 81, 152, 178, 115, 51, 86, 170, 255}},
        {fkHermite, {88, 111, 140, 71}, {10, 70, 170, 192, 115, 37, 65, 183, 255}},
        {fkBell, {104, 121, 119, 70}, {57, 84, 141, 153, 115, 79, 98, 168, 226}},
        {fkBSpline, {107, 121, 115, 71}, {73, 93, 128, 138, 115, 95, 113, 164, 217}},
        {fkLanczos3, {98, 126, 125, 57}, {10, 67, 171, 194, 115, 36, 52, 151, 255}},
        {fkMitchell, {101, 121, 126, 66}, {30, 77, 155, 175, 113, 54, 80, 168, 242}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.filter);
        BothPaths([&] {
            // 6 -> 4 reduces with scale 3/5, and the first four pixels to 9 enlarges with scale
            // 8/3.
            EXPECT_EQ(ScaleRow(c.filter, row, 4), c.down);
            EXPECT_EQ(ScaleRow(c.filter, {row.begin(), row.begin() + 4}, 9), c.up);
        });
    }
}

// ---------------------------------------------------------------------------------------
// What the plain algorithm leaves open.

TEST(Resample, OnePixelTargetAveragesTheWholeLineWithTheBox)
{
    const std::vector<int> row = {0, 9, 200, 31, 77, 255, 1};
    const int sum = 0 + 9 + 200 + 31 + 77 + 255 + 1;
    // The single target is centred on pixel 3, and seven equal Box weights of 256 / 7 = 36.57 ->
    // 37 cover the line, so the result is the truncated mean 573 / 7 = 81.
    EXPECT_EQ(ScaleRow(fkBox, row, 1), std::vector<int>{sum / 7});
    Picture column(1, 7, Grey(row));
    TBitmap target;
    ResampleBitmap(1, 1, fkBox, 0.0f, column, target);
    // The same line as a column goes through the vertical pass and must give the same average.
    EXPECT_EQ(BlueChannel(target), std::vector<int>{sum / 7});
}

TEST(Resample, KernelReachingPastASmallLineStaysInsideIt)
{
    // Lanczos3 on 2 pixels reaches 3 positions out: more than the line, folded repeatedly.
    const TContributorList list = BuildContributorList(Lanczos3Kernel, 3.0f, 2, 7);
    for (const TContributorEntry& e : list) {
        EXPECT_EQ(size_t(e.Count), e.Contributors.size());
        for (const TContributor& c : e.Contributors) {
            EXPECT_GE(c.Pixel, 0);
            EXPECT_LT(c.Pixel, 2);
        }
    }
    // A radius below the reach lets more positions through than 2 * s + 1.
    const TContributorList narrow = BuildContributorList(Lanczos3Kernel, 1.0f, 10, 19);
    // Scale 2 puts target 1 at 0.5 with s = 1, so the window -1..2 holds four positions, each with
    // a nonzero Lanczos3 weight.
    EXPECT_EQ(narrow[1].Count, 4);
}

TEST(Resample, SizesAndArgumentsThatCannotBeScaled)
{
    Picture source(4, 3, Noise(4, 3, 1));
    TBitmap target, empty;
    empty.SetPixelFormat(TPixelFormat::pf24bit);
    // Each call is refused with its own message; the lambdas run only in the loop below, after
    // target has been sized.
    const struct { const char* name; std::function<void()> call; const char* message; } kCases[] = {
        {"negative width", [&] { ResampleBitmap(-1, 5, fkBox, 0, source, target); }, "Invalid image size: -1 x 5"},
        {"negative height", [&] { ResampleBitmap(5, -2, fkBox, 0, source, target); }, "Invalid image size: 5 x -2"},
        {"above the pixel limit", [&] { ResampleBitmap(100000, 100000, fkBox, 0, source, target); },
         "Image too large: 100000 x 100000 pixels"},
        {"no such filter", [&] { ResampleBitmap(2, 2, TFilterKind(7), 0, source, target); }, kResampleBadFilter},
        {"radius not a number", [&] { ResampleBitmap(2, 2, fkBox, NAN, source, target); }, kResampleBadRadius},
        {"empty source", [&] { ResampleBitmap(2, 2, fkBox, 0, empty, target); }, kResampleEmptySource},
        {"weights too large", [&] { ResampleWithKernel([](float) { return 1e6f; }, source, target, 1.0f); },
         kResampleBadWeights},
        {"foreign kernel, huge radius", [&] { ResampleWithKernel([](float) { return 0.0f; }, source, target, 1e9f); },
         kResampleTooWide},
        {"not 24-bit", [&] {
             // Passed to ResampleWithKernel, which refuses it; ResampleBitmap's conversion of a
             // 32-bit source is tested further down.
             TBitmap indexed;
             indexed.SetPixelFormat(TPixelFormat::pf8bit);
             indexed.SetSize(2, 2);
             ResampleWithKernel(BoxKernel, indexed, target, 0.5f);
         }, kResampleNot24Bit},
    };
    // ResampleWithKernel scales into the target's own size, so these calls need a sized 24-bit
    // target.
    target.SetPixelFormat(TPixelFormat::pf24bit);
    target.SetSize(3, 3);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(c.call, ThrowsMessage<Exception>(StrEq(c.message)));
    }
}

TEST(Resample, IntermediateBitmapIsCheckedAgainstThePixelLimit)
{
    // 10 x 1000 and 1000 x 10 fit a limit of 10000, the 1000 x 1000 in between does not.
    struct Limit {
        // Saves the class-wide limit and restores it on scope exit, even when the expectation
        // fails.
        int64_t old = TBitmap::PixelLimit();
        Limit() { TBitmap::SetPixelLimit(10000); }
        ~Limit() { TBitmap::SetPixelLimit(old); }
    } limit;
    Picture source(10, 1000, Noise(10, 1000, 3));
    TBitmap target;
    EXPECT_THAT([&] { ResampleBitmap(1000, 10, fkBox, 0, source, target); },
                ThrowsMessage<Exception>(StrEq("Image too large: 1000 x 1000 pixels")));
}

TEST(Resample, ZeroSizesGiveAnEmptyTarget)
{
    const struct { int width, height; } kCases[] = {{0, 0}, {0, 7}, {7, 0}};
    for (const auto& c : kCases) {
        // The 2 x 2 target starts out filled, so the test sees it cut to the zero size rather than
        // left as it was.
        Picture source(4, 3, Noise(4, 3, 1)), target(2, 2, Noise(2, 2, 2));
        ResampleBitmap(c.width, c.height, fkLanczos3, 0, source, target);
        EXPECT_EQ(target.Width(), c.width);
        EXPECT_EQ(target.Height(), c.height);
        EXPECT_EQ(target.PixelFormat(), TPixelFormat::pf24bit);
    }
    TBitmap empty, target;
    // An empty source with a zero-sized target succeeds, although the same empty source with a 2 x
    // 2 target is refused.
    ResampleBitmap(0, 0, fkBox, 0, empty, target);
    EXPECT_EQ(target.Width(), 0);
}

TEST(Resample, SourceIsConvertedTo24BitsAndMayBeTheTarget)
{
    const auto pixels = Noise(9, 6, 4);
    Picture plain(9, 6, pixels);
    TBitmap want;
    ResampleBitmap(5, 11, fkMitchell, 0, plain, want);

    Picture wide(9, 6, pixels);
    TBitmap target;
    // Switched to 32 bits after being built; the call turns the caller's bitmap back to 24 bits
    // with the same bytes.
    wide.SetPixelFormat(TPixelFormat::pf32bit);
    ResampleBitmap(5, 11, fkMitchell, 0, wide, target);
    EXPECT_EQ(wide.PixelFormat(), TPixelFormat::pf24bit);
    EXPECT_EQ(Pixels(wide), pixels);
    EXPECT_EQ(Pixels(target), Pixels(want));

    Picture same(9, 6, pixels);
    // Source and target are one object, and the result still matches the one written to a separate
    // target.
    ResampleBitmap(5, 11, fkMitchell, 0, same, same);
    EXPECT_EQ(Pixels(same), Pixels(want));
}

// ---------------------------------------------------------------------------------------
// Channel lines and the per-pixel steps.

TEST(Resample, BlendDividesByTheActualWeightSumTruncatingAtEveryBoundary)
{
    // Two contributors with weights d - 1 and 1 give sums just below, at and above a
    // multiple of d; every divisor a list can produce is tried.
    const uint8_t pixels[] = {0, 0, 0, 128, 128, 128, 127, 127, 127, 129, 129, 129, 255, 255, 255, 254, 254, 254};
    // Six pixels whose channels hold 0, 128, 127, 129, 255 and 254, at a step of 3 bytes.
    LoadChannels(6, 3, pixels);
    for (int d = 2; d <= 32767; ++d) {
        // With weights d - 1 and 1, 128d - 1 truncates to 127, 128d + 1 stays 128, and 255d - 1
        // gives 254; for d = 2, 255 / 2 is 127.
        const struct { int pixel, other, want; } kCases[] = {{1, 2, 127}, {1, 1, 128}, {1, 3, 128}, {4, 5, 254}, {4, 4, 255}};
        for (const auto& c : kCases) {
            const TContributor contributors[] = {{d - 1, c.pixel}, {1, c.other}};
            uint8_t out[3];
            BlendContributors(2, contributors, out);
            ASSERT_EQ(out[0], c.want) << d;
        }
    }
    // Negative sums and weight sums, and the unsigned shift when the weights add up to 0.
    const struct { const char* name; std::vector<TContributor> c; int want; } kSigns[] = {
        {"both negative", {{-3, 1}, {-1, 2}}, 127},    // -511 / -4
        {"odd negative", {{-3, 1}, {1, 4}}, 64},       // -129 / -2
        {"negative result", {{3, 0}, {-1, 4}}, 0},     // -255 / 2
        {"zero sum of weights", {{256, 4}, {-256, 0}}, 255},  // 65280 >> 8
        {"small positive", {{1, 1}, {-1, 2}}, 0},      // 1 >> 8
        {"small negative", {{1, 2}, {-1, 1}}, 255},    // -1 as unsigned, >> 8
        {"nothing", {}, 0},
    };
    for (const auto& c : kSigns) {
        uint8_t out[3];
        BlendContributors(int32_t(c.c.size()), c.c.data(), out);
        EXPECT_EQ(out[0], c.want) << c.name;
    }
    // Anything below 0 becomes 0 and anything above 255 becomes 255, INT32_MIN included.
    EXPECT_EQ(ClampToByte(-1), 0);
    EXPECT_EQ(ClampToByte(256), 255);
    EXPECT_EQ(ClampToByte(INT32_MIN), 0);
}

TEST(Resample, LoadChannelsSplitsBlueGreenRedAndFollowsANegativeStep)
{
    std::vector<uint8_t> pixels;
    // Pixel k holds k, 100 + k and 200 + k in blue, green and red, so a blended byte names both
    // its pixel and its channel.
    for (int k = 0; k < 40; ++k) pixels.insert(pixels.end(), {uint8_t(k), uint8_t(100 + k), uint8_t(200 + k)});
    BothPaths([&] {
        // Counts on either side of 16 plus a longer one, on both loop paths.
        for (int count : {1, 15, 16, 17, 40}) {
            LoadChannels(count, 3, pixels.data());
            // A single weight of 256 returns the last loaded pixel unchanged.
            const TContributor last[] = {{256, count - 1}};
            uint8_t out[3];
            BlendContributors(1, last, out);
            EXPECT_THAT(out, ElementsAreArray({uint8_t(count - 1), uint8_t(99 + count), uint8_t(199 + count)}));
        }
        // Starting at pixel 39 with step -3 loads the row backwards, so line position 0 is pixel
        // 39 and position 39 is pixel 0.
        LoadChannels(40, -3, pixels.data() + 3 * 39);
        const TContributor first[] = {{256, 0}}, end[] = {{256, 39}};
        uint8_t out[3];
        BlendContributors(1, first, out);
        EXPECT_EQ(out[0], 39);
        BlendContributors(1, end, out);
        EXPECT_EQ(out[0], 0);
        // Position 40 lies past the 40 loaded pixels, and blending it throws.
        const TContributor outside[] = {{256, 40}};
        EXPECT_THAT([&] { BlendContributors(1, outside, out); },
                    ThrowsMessage<Exception>(StrEq("Scan line index out of range")));
    });
}

// Counts kernel calls; from the 101st call on, the kernel returns NaN.
int gCalls = 0;
float BoxThenNothing(float x) { return ++gCalls > 100 ? NAN : BoxKernel(x); }

TEST(Resample, ChannelLinesAreEmptiedWhenAResamplingEnds)
{
    const TContributor first[] = {{256, 0}};
    uint8_t out[3];
    auto linesAreEmpty = [&] {
        EXPECT_THAT([&] { BlendContributors(1, first, out); },
                    ThrowsMessage<Exception>(StrEq("Scan line index out of range")));
    };
    Picture source(30, 30, Noise(30, 30, 6));
    TBitmap target;
    ResampleBitmap(20, 20, fkBox, 0, source, target);
    linesAreEmpty();
    // This kernel fails while the vertical list is built (the horizontal one takes 90
    // calls), after every row was split into the lines.
    target.SetSize(30, 20);
    gCalls = 0;
    // Three positions, i - 1 to i + 1, for each of the 30 targets across account for the 90 calls
    // before the vertical list.
    EXPECT_THAT([&] { ResampleWithKernel(BoxThenNothing, source, target, 0.5f); },
                ThrowsMessage<Exception>(StrEq(kResampleBadWeights)));
    EXPECT_EQ(gCalls, 101);
    linesAreEmpty();
}

TEST(Resample, ThreadsResampleIndependently)
{
    const auto pixels = Noise(200, 150, 8);
    Picture source(200, 150, pixels);
    TBitmap want;
    ResampleBitmap(61, 47, fkLanczos3, 0, source, want);
    std::vector<std::vector<uint8_t>> results(2);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of results, five times over, with its own source and
    // target.
    for (auto& result : results)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                Picture s(200, 150, pixels);
    TBitmap t;
                ResampleBitmap(61, 47, fkLanczos3, 0, s, t);
                result = Pixels(t);
            }
        });
    for (auto& t : threads) t.join();
    for (const auto& result : results) EXPECT_EQ(result, Pixels(want));
}

TEST(Resample, BothPassesStopWhenTheirPagesTimeIsUp)
{
    // A wide source makes the horizontal pass run first, a tall one the vertical.
    for (const auto& [width, height] : {std::pair{300, 40}, std::pair{40, 300}}) {
        SCOPED_TRACE(width);
        Picture source(width, height, Noise(width, height, 2));
        TBitmap target;
        // A deadline 1 ms in the past, so the time is already up before the call starts.
        const TDeadlineScope passed(TDeadlineClock::now() - std::chrono::milliseconds(1));
        EXPECT_THAT([&] { ResampleBitmap(20, 20, fkLanczos3, 0, source, target); },
                    ThrowsMessage<EOutOfTime>(StrEq("The page ran out of time")));
    }
}

}  // namespace
}  // namespace quillet
