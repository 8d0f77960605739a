// The resampler against a second, plain implementation of the same algorithm, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

#include "imaging/resample.h"
#include "platform/bitmap.h"
#include "tests/imaging/resample_fixture.h"

namespace quillet {
namespace {

using test::BothPaths;
using test::Noise;
using test::Picture;
using test::Pixels;

// ---------------------------------------------------------------------------------------
// A second, deliberately plain implementation of the resampler, kept apart from
// resample.cpp: no reach clipping, no blocks, 32-bit channel lines, columns loaded with a
// row step, real divisions. Where the plain algorithm has no answer it follows the choices
// resample.h documents (a one-pixel target looks at the middle of the line; positions
// outside the line fold again and again).
namespace reference {

// Rounds to float; each plain kernel computes in double and rounds through here at fixed steps,
// and those steps decide the exact bits that are compared.
float F(double v) { return static_cast<float>(v); }

// sin(pi y) / (pi y), with pi y rounded to float first; y of 0 returns 1 rather than dividing 0 by
// 0.
float Sinc(double y)
{
    if (y == 0) return 1;
    const float product = F(y * 3.14159265358979323846);
    return F(std::sin(double(product)) / product);
}

// Half-open: Box(0.5) is 1 and Box(-0.5) is 0, so a target halfway between two sources takes only
// the lower one.
float Box(float x) { return -0.5f < x && x <= 0.5f ? 1 : 0; }
float Triangle(float x) { double a = std::fabs(x); return a < 1 ? F(1 - a) : 0; }
float Hermite(float x) { double a = std::fabs(x); return a < 1 ? F((2 * a - 3) * (a * a) + 1) : 0; }
// 0.75 - x^2 below 0.5, then 0.5 (|x| - 1.5)^2 up to 1.5; both pieces give 0.5 at |x| = 0.5.
float Bell(float x)
{
    double a = std::fabs(x);
    if (a < 0.5) return F(0.75 - a * a);
    if (a >= 1.5) return 0;
    float t = F(a - 1.5);
    return F(0.5 * (double(t) * t));
}
// Both pieces reuse t = x^2 rounded to float; at 0 the value is 2/3.
float BSpline(float x)
{
    double a = std::fabs(x);
    double t = F(a * a);
    if (a < 1) return F(0.5 * t * a - t + 2.0 / 3.0);
    if (a >= 2) return 0;
    double u = F(2 - a);
    return F(u * u * u / 6);
}
float Lanczos3(float x)
{
    double a = std::fabs(x);
    return a < 3 ? F(double(Sinc(a)) * Sinc(a / 3)) : 0;
}
// Each cubic is rounded to float before the division by 6 and rounded again after it; at 0 this
// gives (16/3) / 6 = 8/9.
float Mitchell(float x)
{
    double a = std::fabs(x);
    double t = F(a * a);
    if (a < 1) return F(double(F(7 * a * t - 12 * t + 16.0 / 3.0)) / 6);
    if (a < 2) return F(double(F(-(7.0 / 3.0) * a * t + 12 * t - 20 * a + 32.0 / 3.0)) / 6);
    return 0;
}
// Tests pair kKernels[f] with KernelTable[f], so the order must follow the kinds from fkBox to
// fkMitchell.
const TKernelFunction kKernels[7] = {Box, Triangle, Hermite, Bell, BSpline, Lanczos3, Mitchell};

// Reflects until the position is inside: below 0 the edge is skipped, at the top it is repeated.
// For length 4, -1 -> 1, -2 -> 2, 4 -> 3 and 5 -> 2; for length 2, -3 -> 3 -> 0; for length 1
// every position lands on 0.
int32_t Fold(int64_t j, int32_t length)
{
    while (j < 0 || j >= length) j = j < 0 ? -j : 2 * int64_t(length) - 1 - j;
    return int32_t(j);
}

// Contributors in window order after folding; a pixel may appear twice, and the list is empty when
// every weight rounded to 0.
struct Entry {
    std::vector<TContributor> c;
};

// Scale (targets - 1) / (length - 1) maps first onto first and last onto last, falling back to
// targets / length when either side has one pixel. Example, 4 -> 2 with Box and radius 0.5: scale
// is 1/3 and s = 1.5, so target 0 has the window -2..2. Positions -1, 0 and 1 each weigh 256 / 3 =
// 85.33 -> 85, and -1 folds to 1.
std::vector<Entry> Contributors(TKernelFunction kernel, float radius, int32_t length, int32_t targets)
{
    float scale = length == 1 || targets == 1 ? F(double(targets) / length) : F(double(targets - 1) / (length - 1));
    std::vector<Entry> list{size_t(targets)};
    for (int32_t i = 0; i < targets; ++i) {
        // On reduction the kernel is stretched by 1 / scale and every weight is multiplied by
        // scale, so the weights still total about 256.
        const bool reduce = scale < 1.0f;
        // A negative radius makes s negative, which leaves at most two positions, or none, between
        // left and right.
        const float s = reduce ? radius / scale : radius;
        // A lone target among several sources sits at the middle, (length - 1) / 2.
        const float center = targets == 1 && length > 1 ? F((length - 1) / 2.0) : F(double(i) / scale);
        const double left = std::floor(double(center) - s), right = std::ceil(double(center) + s);
        for (double j = left; j <= right; ++j) {
            double weight;
            // 256 stands for a weight of 1.
            if (reduce)
                weight = double(kernel(F((double(center) - double(j)) * scale))) * scale * 256;
            else
                weight = double(kernel(F(double(center) - double(j)))) * 256;
            // An exact 0.5, as in a 513 -> 2 Box reduction (256 / 512), rounds to 0.
            const auto w = int32_t(std::nearbyint(weight));  // ties to even
            if (w != 0) list[size_t(i)].c.push_back({w, Fold(int64_t(j), length)});
        }
    }
    return list;
}

struct Lines {
    std::vector<int32_t> red, green, blue;
    // step is the byte distance between pixels: 3 along a source row, 3 * dstWidth down an
    // intermediate column. The bytes come in blue, green, red order.
    void Load(int32_t count, ptrdiff_t step, const uint8_t* pixels)
    {
        red.assign(size_t(count), 0);
        green.assign(size_t(count), 0);
        blue.assign(size_t(count), 0);
        for (int32_t k = 0; k < count; ++k) {
            red[size_t(k)] = pixels[k * step + 2];
            green[size_t(k)] = pixels[k * step + 1];
            blue[size_t(k)] = pixels[k * step];
        }
    }
    void Blend(const Entry& e, uint8_t* dest) const
    {
        int64_t w = 0, r = 0, g = 0, b = 0;
        for (const TContributor& c : e.c) {
            w += c.Weight;
            r += int64_t(c.Weight) * red[size_t(c.Pixel)];
            g += int64_t(c.Weight) * green[size_t(c.Pixel)];
            b += int64_t(c.Weight) * blue[size_t(c.Pixel)];
        }
        // Truncates toward zero before clamping: -255 / 2 is -127 and becomes 0, and -129 / -2 is
        // 64. A weight sum of 0 instead takes the sum's low 32 bits as unsigned and shifts them by
        // 8: 65280 gives 255, -1 gives 16777215 and so 255, and an empty entry gives 0.
        auto channel = [w](int64_t sum) -> uint8_t {
            const int64_t v = w != 0 ? sum / w : int64_t(uint32_t(int32_t(sum)) >> 8);
            return uint8_t(std::min<int64_t>(std::max<int64_t>(v, 0), 255));
        };
        dest[0] = channel(b);
        dest[1] = channel(g);
        dest[2] = channel(r);
    }
};

// Source: rows of 3 * width bytes. Returns the target's rows, 3 * dstWidth bytes each.
std::vector<uint8_t> Resample(TKernelFunction kernel, float radius, const std::vector<uint8_t>& source,
                              int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t dstHeight)
{
    // The horizontal pass fills a dstWidth x srcHeight intermediate, and the vertical pass then
    // reads its columns.
    std::vector<uint8_t> middle(size_t(3 * dstWidth * srcHeight));
    std::vector<uint8_t> target(size_t(3 * dstWidth * dstHeight));
    Lines lines;
    // A list depends only on the lengths and the kernel, so one per direction serves every row or
    // column.
    const auto across = Contributors(kernel, radius, srcWidth, dstWidth);
    for (int32_t y = 0; y < srcHeight; ++y) {
        lines.Load(srcWidth, 3, &source[size_t(3 * srcWidth * y)]);
        for (int32_t x = 0; x < dstWidth; ++x) lines.Blend(across[size_t(x)], &middle[size_t(3 * (dstWidth * y + x))]);
    }
    const auto down = Contributors(kernel, radius, srcHeight, dstHeight);
    for (int32_t x = 0; x < dstWidth; ++x) {
        lines.Load(srcHeight, 3 * dstWidth, &middle[size_t(3 * x)]);
        for (int32_t y = 0; y < dstHeight; ++y) lines.Blend(down[size_t(y)], &target[size_t(3 * (dstWidth * y + x))]);
    }
    return target;
}

}  // namespace reference

// Weights change sign exactly, since the rounding is symmetric, and truncating division gives (-a)
// / (-b) = a / b. The plain Blend's results therefore differ only where a weight sum is 0.
template <TKernelFunction K>
float Negated(float x) { return -K(x); }

// Weights that add up to 0 around the centre: the shifted-sum path with nonzero sums.
float OddStep(float x) { return x > -1.0f && x < 1.0f ? (x >= 0 ? 1.0f : -1.0f) : 0.0f; }

// ---------------------------------------------------------------------------------------
// Bit for bit against the plain implementation.

struct Size {
    int srcWidth, srcHeight, dstWidth, dstHeight;
};

// Reductions, enlargements, equal sizes, one-pixel sides and axes going opposite ways, such as 7 x
// 13 -> 23 x 5.
const Size kSizes[] = {
    {40, 30, 10, 8},  {37, 23, 5, 7},   {64, 48, 16, 12}, {100, 3, 33, 3}, {9, 9, 9, 9},    {16, 16, 16, 16},
    {5, 4, 11, 9},    {3, 2, 29, 17},   {7, 13, 23, 5},   {1, 1, 7, 3},    {1, 9, 12, 4},   {9, 1, 3, 6},
    {12, 12, 1, 1},   {20, 6, 1, 9},    {6, 20, 14, 1},   {2, 2, 3, 3},    {2, 5, 40, 2},   {50, 2, 49, 3},
    {33, 17, 32, 16}, {19, 41, 71, 11}, {24, 8, 11, 10},  {17, 3, 16, 35}, {600, 2, 7, 2},  {130, 4, 20, 9},
};

// The expected pixels are computed once with the plain kernel; the real kernel then runs on both
// loop paths against them.
void ExpectSameAsReference(TKernelFunction kernel, TKernelFunction plain, float radius, const Size& s, unsigned seed)
{
    const auto pixels = Noise(s.srcWidth, s.srcHeight, seed);
    const auto want = reference::Resample(plain, radius, pixels, s.srcWidth, s.srcHeight, s.dstWidth, s.dstHeight);
    BothPaths([&] {
        const Picture source(s.srcWidth, s.srcHeight, pixels);
        TBitmap target;
        target.SetPixelFormat(TPixelFormat::pf24bit);
        target.SetSize(s.dstWidth, s.dstHeight);
        ResampleWithKernel(kernel, source, target, radius);
        // ASSERT_EQ only leaves the lambda, so the caller checks HasFatalFailure.
        ASSERT_EQ(Pixels(target), want);
    });
}

TEST(Resample, MatchesThePlainImplementationBitForBit)
{
    // 0 picks the filter's own reach below, and -0.7 is a negative radius.
    const float kRadii[] = {0.0f, 0.3f, 0.75f, 1.0f, 2.5f, 4.0f, -0.7f};
    unsigned seed = 10;
    for (int f = fkBox; f <= fkMitchell; ++f) {
        for (float radius : kRadii) {
            const float r = radius == 0.0f ? KernelRadius[f] : radius;
            for (const Size& s : kSizes) {
                SCOPED_TRACE(testing::Message() << "filter " << f << " radius " << r << " " << s.srcWidth << "x"
                                                << s.srcHeight << " -> " << s.dstWidth << "x" << s.dstHeight);
                ExpectSameAsReference(KernelTable[f], reference::kKernels[f], r, s, ++seed);
                if (HasFatalFailure()) return;
            }
        }
    }
}

TEST(Resample, NegativeAndZeroWeightSumsMatchThePlainImplementation)
{
    // Negated kernels divide negative sums by negative weight sums; the odd step gives
    // weight sums of 0 with sums of either sign.
    const struct { TKernelFunction kernel, plain; float radius; } kCases[] = {
        {Negated<TriangleKernel>, Negated<reference::Triangle>, 1.0f},
        {Negated<Lanczos3Kernel>, Negated<reference::Lanczos3>, 3.0f},
        {OddStep, OddStep, 1.0f},
        {OddStep, OddStep, 2.0f},
    };
    // The first test used seeds 11 to 1186 (7 x 7 x 24 cases), so these start clear of them.
    unsigned seed = 5000;
    for (const auto& c : kCases)
        for (const Size& s : kSizes) {
            SCOPED_TRACE(testing::Message() << c.radius << " " << s.srcWidth << "x" << s.srcHeight << " -> "
                                            << s.dstWidth << "x" << s.dstHeight);
            ExpectSameAsReference(c.kernel, c.plain, c.radius, s, ++seed);
            if (HasFatalFailure()) return;
        }
}

// 31 x 17 -> 12 x 40 reduces across and enlarges down; the real resampler is compared with itself.
TEST(Resample, NegatedKernelGivesTheSameImage)
{
    const auto pixels = Noise(31, 17, 77);
    const Picture source(31, 17, pixels);
    TBitmap plain, negated;
    for (TBitmap* b : {&plain, &negated}) {
        b->SetPixelFormat(TPixelFormat::pf24bit);
        b->SetSize(12, 40);
    }
    ResampleWithKernel(TriangleKernel, source, plain, 1.0f);
    ResampleWithKernel(Negated<TriangleKernel>, source, negated, 1.0f);
    EXPECT_EQ(Pixels(plain), Pixels(negated));
}

TEST(Resample, LargeSourcesMatchThePlainImplementation)
{
    ExpectSameAsReference(BoxKernel, reference::Box, 0.5f, {3000, 20, 160, 3}, 1);
    ExpectSameAsReference(Lanczos3Kernel, reference::Lanczos3, 3.0f, {64, 48, 1280, 96}, 2);
    ExpectSameAsReference(MitchellKernel, reference::Mitchell, 2.0f, {301, 211, 97, 53}, 3);
}

TEST(Resample, ListsLongerThanOneBlockMatchThePlainImplementation)
{
    // Lists are built and applied in blocks of at most 65536 target pixels and about 2^20
    // kernel evaluations: more targets than that, and more evaluations than that.
    ExpectSameAsReference(BoxKernel, reference::Box, 0.5f, {70001, 2, 70001, 1}, 4);
    // Scale 999 / 299999 makes s = 3 / scale about 901, so each target evaluates about 1803
    // positions, some 1.8 million for all 1000 targets.
    ExpectSameAsReference(Lanczos3Kernel, reference::Lanczos3, 3.0f, {300000, 1, 1000, 2}, 5);
}

TEST(Resample, RandomSizesAndOddRadiiMatchThePlainImplementation)
{
    // Tiny, denormal, negative, beyond the reach and infinite radii on sizes around the
    // vector loops' block edges; above 8 the plain implementation runs at twice the reach,
    // which a table kernel cannot tell apart.
    const float kRadii[] = {1e-30f, 1e-45f, -1e-30f, 0.49f, 0.5f, 1.5f, 3.0f, 7.5f, -3.0f, 1e6f, -1e6f, INFINITY, -INFINITY};
    std::mt19937 random(2024);
    for (int round = 0; round < 300; ++round) {
        const Size s = {int(random() % 40) + 1, int(random() % 12) + 1, int(random() % 40) + 1, int(random() % 12) + 1};
        const int f = int(random() % 7);
        const float radius = kRadii[random() % std::size(kRadii)];
        // Radii up to 8, the negative and infinitely negative ones included, go to the plain
        // implementation unchanged.
        const float plain = radius > 8 ? 2 * KernelRadius[f] : radius;
        SCOPED_TRACE(testing::Message() << "filter " << f << " radius " << radius << " " << s.srcWidth << "x"
                                        << s.srcHeight << " -> " << s.dstWidth << "x" << s.dstHeight);
        const auto pixels = Noise(s.srcWidth, s.srcHeight, unsigned(round));
        const auto want = reference::Resample(reference::kKernels[f], plain, pixels, s.srcWidth, s.srcHeight,
                                              s.dstWidth, s.dstHeight);
        BothPaths([&] {
            Picture source(s.srcWidth, s.srcHeight, pixels);
            TBitmap target;
            // The target is left unsized, and ResampleBitmap sizes it.
            ResampleBitmap(s.dstWidth, s.dstHeight, TFilterKind(f), radius, source, target);
            ASSERT_EQ(Pixels(target), want);
        });
        if (HasFatalFailure()) return;
    }
}

TEST(Resample, RadiusBeyondTheKernelsReachChangesNothing)
{
    // The kernels are 0 beyond their reach, so any larger radius gives what twice the reach
    // gives, without visiting (or allocating for) the positions out there.
    const auto pixels = Noise(45, 20, 9);
    for (int f = fkBox; f <= fkMitchell; ++f) {
        SCOPED_TRACE(f);
        // 45 -> 13 reduces across and 20 -> 29 enlarges down, so the huge radii meet both the
        // stretched and the unstretched kernel.
        const auto want = reference::Resample(reference::kKernels[f], 2 * KernelRadius[f], pixels, 45, 20, 13, 29);
        // 3e38 is near the float maximum; divided by the across scale 12 / 44, it exceeds that
        // maximum.
        for (float radius : {1e6f, 3e38f, INFINITY}) {
            Picture source(45, 20, pixels);
    TBitmap target;
            ResampleBitmap(13, 29, TFilterKind(f), radius, source, target);
            EXPECT_EQ(Pixels(target), want) << radius;
        }
    }
}

}  // namespace
}  // namespace quillet
