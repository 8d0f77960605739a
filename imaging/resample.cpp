// The separable filtered resampler. Kernels and contributor lists are computed in floating
// point once per direction; the pixel passes are integer only and run over contiguous
// memory: source rows split into 16-bit channel lines, one dot product per target pixel
// and channel, then the intermediate bitmap's rows accumulated in blocks for the vertical
// pass. Divisions by a weight sum use a multiply-shift that is exact for every sum. The
// passes' AVX2 loops are in resample_avx2.cpp.
#include "imaging/resample.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "imaging/resample_internal.h"
#include "platform/errors.h"

namespace quillet {

using resample::MakeDivisor;
using resample::TContributorBlock;
using resample::TDivisor;
using resample::WeightSum;

// ---------------------------------------------------------------------------------------
// Kernels. Named intermediate values are rounded to float where they are formed (the
// casts below); everything else is double.

namespace {

constexpr double kPi = 3.14159265358979323846;

// y is not rounded; the product with pi is.
float Sinc(double y)
{
    if (y == 0.0) return 1.0f;
    const float product = float(y * kPi);
    return float(std::sin(double(product)) / double(product));
}

}  // namespace

float BoxKernel(float x) { return (x > -0.5f && x <= 0.5f) ? 1.0f : 0.0f; }

float TriangleKernel(float x)
{
    const float a = std::fabs(x);
    return a < 1.0f ? float(1.0 - a) : 0.0f;
}

float HermiteKernel(float x)
{
    const double a = std::fabs(x);
    return a < 1.0 ? float((2.0 * a - 3.0) * (a * a) + 1.0) : 0.0f;
}

float BellKernel(float x)
{
    const double a = std::fabs(x);
    if (a < 0.5) return float(0.75 - a * a);
    if (a < 1.5) {
        const double t = float(a - 1.5);
        return float(0.5 * (t * t));
    }
    return 0.0f;
}

float BSplineKernel(float x)
{
    const double a = std::fabs(x);
    const double t = float(a * a);
    if (a < 1.0) return float(0.5 * t * a - t + 2.0 / 3.0);
    if (a < 2.0) {
        const double u = float(2.0 - a);
        return float(u * u * u / 6.0);
    }
    return 0.0f;
}

float Lanczos3Kernel(float x)
{
    const double a = std::fabs(x);
    if (a >= 3.0) return 0.0f;
    return float(double(Sinc(a)) * double(Sinc(a / 3.0)));
}

float MitchellKernel(float x)
{
    const double a = std::fabs(x);
    const double t = float(a * a);
    if (a < 1.0) {
        const double numerator = float(7.0 * a * t - 12.0 * t + 16.0 / 3.0);
        return float(numerator / 6.0);
    }
    if (a < 2.0) {
        const double numerator = float(-(7.0 / 3.0) * a * t + 12.0 * t - 20.0 * a + 32.0 / 3.0);
        return float(numerator / 6.0);
    }
    return 0.0f;
}

const TKernelFunction KernelTable[7] = {BoxKernel,     TriangleKernel, HermiteKernel, BellKernel,
                                        BSplineKernel, Lanczos3Kernel, MitchellKernel};
const float KernelRadius[7] = {0.5f, 1.0f, 1.0f, 1.5f, 2.0f, 3.0f, 2.0f};

// ---------------------------------------------------------------------------------------
// Contributor lists.

namespace {

constexpr int32_t kMaxWeightSum = 32767;       // keeps every sum exact in 32 bits (and weights in 16)
constexpr int64_t kMaxWindow = int64_t(1) << 20;  // positions per target pixel, unknown kernels
constexpr int64_t kBlockWindow = int64_t(1) << 20;  // positions evaluated per block of a list
constexpr int32_t kBlockEntries = 65536;           // target pixels per block of a list

// Round half to even; w is well inside the int32 range.
int32_t RoundHalfEven(double w)
{
    const double f = std::floor(w);
    const double fraction = w - f;  // exact
    auto r = int32_t(f);
    if (fraction > 0.5 || (fraction == 0.5 && (r & 1) != 0)) ++r;
    return r;
}

// The edge mirror: -1 -> 1, L -> L - 1. Positions farther out fold again; the two mirrors
// together repeat with period 2L - 1, so one remainder finds the pixel.
int32_t Fold(int64_t j, int32_t length)
{
    if (j >= 0 && j < length) return int32_t(j);
    const int64_t period = 2 * int64_t(length) - 1;
    int64_t m = j % period;
    if (m < 0) m += period;
    return int32_t(m < length ? m : period - m);
}

// How far a kernel of the table reaches (its default radius), or -1 for another kernel.
double KernelReach(TKernelFunction kernel)
{
    for (int k = 0; k < 7; ++k)
        if (KernelTable[k] == kernel) return KernelRadius[k];
    return -1.0;
}

// One direction's geometry.
class TContributorBuilder {
public:
    TContributorBuilder(TKernelFunction kernel, float radius, int32_t sourceLength, int32_t targetLength)
        : FKernel(kernel), FLength(sourceLength), FTargets(targetLength),
          FScale(ResampleScale(sourceLength, targetLength)), FReduce(FScale < 1.0f),
          FSupport(FReduce ? radius / FScale : radius), FReach(KernelReach(kernel)),
          FWindowBudget(16 * (int64_t(sourceLength) + targetLength) + kMaxWindow)
    {
        // The seven kernels stay within -1 ... 1: at Scale * 256 <= 0.5 every weight rounds to 0.
        FAllZero = FReach >= 0 && FReduce && double(FScale) * 256.0 <= 0.5;
    }

    // Appends the entries from target index first on until a block is full; returns the
    // index after the last one appended.
    int32_t BuildBlock(int32_t first, std::vector<int32_t>& offsets, std::vector<TContributor>& items)
    {
        offsets.assign(1, 0);
        items.clear();
        int64_t evaluated = 0;
        int32_t i = first;
        while (i < FTargets && i - first < kBlockEntries && evaluated < kBlockWindow) {
            evaluated += AppendEntry(i, items);
            offsets.push_back(int32_t(items.size()));
            ++i;
        }
        return i;
    }

private:
    float Center(int32_t i) const
    {
        if (FTargets == 1 && FLength > 1) return float((double(FLength) - 1.0) / 2.0);
        return float(double(i) / double(FScale));
    }

    int64_t AppendEntry(int32_t i, std::vector<TContributor>& items)
    {
        if (FAllZero) return 0;
        const double center = Center(i);
        double left = std::floor(center - double(FSupport));
        double right = std::ceil(center + double(FSupport));
        if (FReach >= 0) {
            // Beyond its reach a table kernel is 0, whatever the radius: positions out there
            // would be skipped, so they are not visited. The margin covers float rounding.
            const double extent = FReach * (1.0 + 1.0 / 65536.0) / (FReduce ? double(FScale) : 1.0);
            left = std::max(left, std::ceil(center - extent) - 1.0);
            right = std::min(right, std::floor(center + extent) + 1.0);
        }
        if (!(left <= right)) return 0;
        const double window = right - left + 1.0;
        FWindowTotal += window;
        if (window > double(kMaxWindow) || FWindowTotal > double(FWindowBudget)) throw Exception(kResampleTooWide);

        int32_t weightSum = 0;
        for (auto j = int64_t(left); j <= int64_t(right); ++j) {
            const float x = FReduce ? float((center - double(j)) * double(FScale)) : float(center - double(j));
            const float v = FKernel(x);
            const double w = FReduce ? double(v) * double(FScale) * 256.0 : double(v) * 256.0;
            if (!(std::fabs(w) <= double(kMaxWeightSum))) throw Exception(kResampleBadWeights);
            const int32_t weight = RoundHalfEven(w);
            if (weight == 0) continue;
            weightSum += std::abs(weight);
            if (weightSum > kMaxWeightSum) throw Exception(kResampleBadWeights);
            items.push_back({weight, Fold(j, FLength)});
        }
        return int64_t(window);
    }

    TKernelFunction FKernel;
    int32_t FLength;
    int32_t FTargets;
    float FScale;
    bool FReduce;
    float FSupport;
    double FReach;
    int64_t FWindowBudget;
    double FWindowTotal = 0;
    bool FAllZero = false;
};

}  // namespace

float ResampleScale(int32_t SourceLength, int32_t TargetLength)
{
    if (SourceLength == 1 || TargetLength == 1) return float(double(TargetLength) / double(SourceLength));
    return float((double(TargetLength) - 1.0) / (double(SourceLength) - 1.0));
}

TContributorList BuildContributorList(TKernelFunction Kernel, float Radius, int32_t SourceLength,
                                      int32_t TargetLength)
{
    if (Kernel == nullptr) throw Exception(kResampleBadFilter);
    if (std::isnan(Radius)) throw Exception(kResampleBadRadius);
    TContributorList list(size_t(std::max(TargetLength, 0)));
    if (list.empty()) return list;
    if (SourceLength <= 0) throw Exception(kResampleEmptySource);
    TContributorBuilder builder(Kernel, Radius, SourceLength, TargetLength);
    std::vector<int32_t> offsets;
    std::vector<TContributor> items;
    for (int32_t first = 0; first < TargetLength;) {
        const int32_t next = builder.BuildBlock(first, offsets, items);
        for (int32_t i = first; i < next; ++i) {
            TContributorEntry& entry = list[size_t(i)];
            entry.Count = offsets[size_t(i - first) + 1] - offsets[size_t(i - first)];
            entry.Contributors.assign(items.begin() + offsets[size_t(i - first)],
                                      items.begin() + offsets[size_t(i - first) + 1]);
        }
        first = next;
    }
    return list;
}

// ---------------------------------------------------------------------------------------
// Channel lines and the per-pixel steps.

namespace {

// 16-bit lines: the values are bytes. (The vector loops read the rows directly.)
struct TChannelLines {
    std::vector<int16_t> Red, Green, Blue;
    int32_t Loaded = 0;

    void Reserve(int32_t count)
    {
        const auto size = size_t(count);
        if (Red.size() < size) {
            Red.resize(size);
            Green.resize(size);
            Blue.resize(size);
        }
        Loaded = count;
    }
    void Release()
    {
        std::vector<int16_t>().swap(Red);
        std::vector<int16_t>().swap(Green);
        std::vector<int16_t>().swap(Blue);
        Loaded = 0;
    }
};

thread_local TChannelLines tLines;

// Empties this thread's lines when a resampling ends, normally or by an exception.
struct TLinesGuard {
    TLinesGuard() = default;
    TLinesGuard(const TLinesGuard&) = delete;
    TLinesGuard& operator=(const TLinesGuard&) = delete;
    ~TLinesGuard() { tLines.Release(); }
};

std::atomic<bool> gVectorized{true};

bool UseAvx2()
{
#ifdef QUILLET_RESAMPLE_AVX2
    static const bool present = __builtin_cpu_supports("avx2");
    return present && gVectorized.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

// One channel's value from its weighted sum.
inline uint8_t DivideToByte(int32_t sum, const TDivisor& d)
{
    if (d.Zero) return uint8_t(ClampToByte(int32_t(uint32_t(sum) >> 8)));
    const uint32_t magnitude = sum < 0 ? 0u - uint32_t(sum) : uint32_t(sum);
    const auto q = int64_t((uint64_t(magnitude) * d.Multiplier) >> d.Shift);
    return uint8_t(std::clamp<int64_t>((sum < 0) != d.Negative ? -q : q, 0, 255));
}

void LoadChannelsPortable(int32_t count, ptrdiff_t step, const uint8_t* pixels)
{
    int16_t* red = tLines.Red.data();
    int16_t* green = tLines.Green.data();
    int16_t* blue = tLines.Blue.data();
    for (int32_t k = 0; k < count; ++k, pixels += step) {
        red[k] = pixels[2];
        green[k] = pixels[1];
        blue[k] = pixels[0];
    }
}

}  // namespace

void LoadChannels(int32_t Count, ptrdiff_t Step, const uint8_t* Pixels)
{
    Count = std::max(Count, 0);
    tLines.Reserve(Count);
    LoadChannelsPortable(Count, Step, Pixels);
}

void BlendContributors(int32_t Count, const TContributor* Contributors, uint8_t* Dest)
{
    uint32_t red = 0, green = 0, blue = 0;
    for (int32_t k = 0; k < Count; ++k) {
        const auto [weight, pixel] = Contributors[k];
        if (pixel < 0 || pixel >= tLines.Loaded) throw Exception(kScanLineOutOfRange);
        red += uint32_t(weight) * uint32_t(tLines.Red[size_t(pixel)]);
        green += uint32_t(weight) * uint32_t(tLines.Green[size_t(pixel)]);
        blue += uint32_t(weight) * uint32_t(tLines.Blue[size_t(pixel)]);
    }
    const TDivisor divisor = MakeDivisor(WeightSum(Contributors, Count));
    Dest[0] = DivideToByte(int32_t(blue), divisor);
    Dest[1] = DivideToByte(int32_t(green), divisor);
    Dest[2] = DivideToByte(int32_t(red), divisor);
}

void SetResampleVectorized(bool Enabled) { gVectorized.store(Enabled, std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------
// The passes.

namespace {

// The horizontal pass of one block of target columns over every source row. The block's
// contributors are rebased onto the span of source pixels they use: only that span is
// split into channel lines per row (or read by the vector loop).
class THorizontalPass {
public:
    THorizontalPass(const TBitmap& source, TBitmap& intermediate) : FSource(source), FTarget(intermediate) {}

    void Run(TContributorBlock& block)
    {
        int32_t low = INT32_MAX, high = -1;
        for (const TContributor& c : block.Items) {
            low = std::min(low, c.Pixel);
            high = std::max(high, c.Pixel);
        }
        if (high < 0) low = high = 0;
        for (TContributor& c : block.Items) c.Pixel -= low;
        const int32_t span = high - low + 1;
#ifdef QUILLET_RESAMPLE_AVX2
        if (UseAvx2()) {
            FAvx2.Plan(block, low, FSource.Width());
            for (int y = 0; y < FSource.Height(); ++y)
                FAvx2.Row(block, FSource.ScanLine(y) + 3 * size_t(low), FTarget.ScanLine(y) + 3 * size_t(block.First));
            return;
        }
#endif
        for (int y = 0; y < FSource.Height(); ++y) {
            LoadChannels(span, 3, FSource.ScanLine(y) + 3 * size_t(low));
            uint8_t* dest = FTarget.ScanLine(y) + 3 * size_t(block.First);
            for (int32_t k = 0; k < block.Count; ++k, dest += 3) BlendContributors(block.EntryCount(k), block.Entry(k), dest);
        }
    }

private:
    const TBitmap& FSource;
    TBitmap& FTarget;
#ifdef QUILLET_RESAMPLE_AVX2
    resample::THorizontalAvx2 FAvx2;
#endif
};

// The vertical pass of one block of target rows: each target row is the weighted sum of
// whole intermediate rows (the weights are the same for every byte of a row), accumulated
// 32 bytes at a time over every contributor before the next 32.
class TVerticalPass {
public:
    TVerticalPass(const TBitmap& intermediate, TBitmap& target)
        : FSource(intermediate), FTarget(target), FRowBytes(3 * size_t(target.Width()))
    {
    }

    void Run(const TContributorBlock& block)
    {
        for (int32_t k = 0; k < block.Count; ++k) {
            const TContributor* c = block.Entry(k);
            const int32_t n = block.EntryCount(k);
            FRows.resize(size_t(n));
            for (int32_t t = 0; t < n; ++t) FRows[size_t(t)] = FSource.ScanLine(c[t].Pixel);
            const TDivisor divisor = MakeDivisor(WeightSum(c, n));
            uint8_t* dest = FTarget.ScanLine(block.First + k);
#ifdef QUILLET_RESAMPLE_AVX2
            if (UseAvx2() && FRowBytes >= 32) {
                FAvx2.Row(FRows.data(), c, n, divisor, FRowBytes, dest);
                continue;
            }
#endif
            RowPortable(c, n, divisor, dest);
        }
    }

private:
    void RowPortable(const TContributor* c, int32_t n, const TDivisor& divisor, uint8_t* dest)
    {
        FSums.assign(FRowBytes, 0);
        int32_t* sums = FSums.data();
        for (int32_t t = 0; t < n; ++t) {
            const int32_t weight = c[t].Weight;
            const uint8_t* row = FRows[size_t(t)];
            for (size_t b = 0; b < FRowBytes; ++b) sums[b] += weight * row[b];
        }
        for (size_t b = 0; b < FRowBytes; ++b) dest[b] = DivideToByte(sums[b], divisor);
    }

    const TBitmap& FSource;
    TBitmap& FTarget;
    size_t FRowBytes;
    std::vector<const uint8_t*> FRows;
    std::vector<int32_t> FSums;
#ifdef QUILLET_RESAMPLE_AVX2
    resample::TVerticalAvx2 FAvx2;
#endif
};

}  // namespace

void ResampleWithKernel(TKernelFunction Kernel, const TBitmap& Source, TBitmap& Target, float Radius)
{
    if (Kernel == nullptr) throw Exception(kResampleBadFilter);
    if (Source.PixelFormat() != TPixelFormat::pf24bit || Target.PixelFormat() != TPixelFormat::pf24bit)
        throw Exception(kResampleNot24Bit);
    if (std::isnan(Radius)) throw Exception(kResampleBadRadius);
    const int32_t srcWidth = Source.Width(), srcHeight = Source.Height();
    const int32_t dstWidth = Target.Width(), dstHeight = Target.Height();
    if (dstWidth == 0 || dstHeight == 0) return;
    if (srcWidth == 0 || srcHeight == 0) throw Exception(kResampleEmptySource);

    const TLinesGuard guard;
    TBitmap intermediate;
    intermediate.SetPixelFormat(TPixelFormat::pf24bit);
    intermediate.SetSize(dstWidth, srcHeight);

    TContributorBlock block;
    {
        TContributorBuilder builder(Kernel, Radius, srcWidth, dstWidth);
        THorizontalPass pass(Source, intermediate);
        for (block.First = 0; block.First < dstWidth; block.First += block.Count) {
            block.Count = builder.BuildBlock(block.First, block.Offsets, block.Items) - block.First;
            pass.Run(block);
        }
    }
    {
        TContributorBuilder builder(Kernel, Radius, srcHeight, dstHeight);
        TVerticalPass pass(intermediate, Target);
        for (block.First = 0; block.First < dstHeight; block.First += block.Count) {
            block.Count = builder.BuildBlock(block.First, block.Offsets, block.Items) - block.First;
            pass.Run(block);
        }
    }
}

void ResampleBitmap(int32_t NewWidth, int32_t NewHeight, TFilterKind Filter, float Radius, TBitmap& Source,
                    TBitmap& Target)
{
    if (Filter > fkMitchell) throw Exception(kResampleBadFilter);
    if (std::isnan(Radius)) throw Exception(kResampleBadRadius);
    TBitmap::CheckSize(NewWidth, NewHeight);
    if (Radius == 0.0f) Radius = KernelRadius[Filter];
    // Scaling a bitmap into itself: the target's image is discarded first, so keep a copy.
    TBitmap copy;
    const TBitmap* source = &Source;
    if (&Source == &Target) {
        Source.SetPixelFormat(TPixelFormat::pf24bit);
        copy.CopyFrom(Source);
        source = &copy;
    }
    Target.ReleaseImage();
    Target.SetPixelFormat(TPixelFormat::pf24bit);
    Target.SetWidth(NewWidth);
    Target.SetHeight(NewHeight);
    Source.SetPixelFormat(TPixelFormat::pf24bit);
    ResampleWithKernel(KernelTable[Filter], *source, Target, Radius);
}

}  // namespace quillet
