// What the resampler's passes (resample.cpp) and their AVX2 loops (resample_avx2.cpp)
// share: the exact division by a weight sum, a block of a contributor list laid out flat,
// and the vector loops of both passes. The AVX2 functions carry the target attribute
// themselves, so that nothing else in either file is compiled for AVX2 and a program
// runs on processors without it (the passes ask the processor before they call them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/resample.h"

#if defined(__x86_64__) || defined(__i386__)
#define QUILLET_RESAMPLE_AVX2 1
#define QUILLET_AVX2 __attribute__((target("avx2")))
#endif

namespace quillet::resample {

// Division of a weighted sum by its weights' sum d, truncating toward zero, as a multiply
// and a shift: with 2^(l-1) < |d| <= 2^l, shift = 31 + l and m = ceil(2^shift / |d|) < 2^32.
// For n = q |d| + r (0 <= n <= 2^31), n m / 2^shift = n / |d| + n e / (|d| 2^shift) with
// e = m |d| - 2^shift < 2^l, so the second term is below 1 / |d| and the floor is exactly q.
struct TDivisor {
    uint32_t Multiplier = 0;
    uint32_t Shift = 0;
    bool Negative = false;
    bool Zero = false;  // the weights add up to 0: the sum is shifted instead
};

inline TDivisor MakeDivisor(int32_t d)
{
    TDivisor divisor;
    if (d == 0) {
        divisor.Zero = true;
        return divisor;
    }
    const uint32_t magnitude = d < 0 ? 0u - uint32_t(d) : uint32_t(d);
    uint32_t l = 0;
    while ((uint64_t(1) << l) < magnitude) ++l;
    divisor.Shift = 31 + l;
    divisor.Multiplier = uint32_t(((uint64_t(1) << divisor.Shift) + magnitude - 1) / magnitude);
    divisor.Negative = d < 0;
    return divisor;
}

// Sums wrap as 32-bit integers do; the passes never come near that.
inline int32_t WeightSum(const TContributor* c, int32_t count)
{
    uint32_t sum = 0;
    for (int32_t k = 0; k < count; ++k) sum += uint32_t(c[k].Weight);
    return int32_t(sum);
}

// One block of a contributor list, flat: entry k uses Items[Offsets[k] .. Offsets[k + 1]).
struct TContributorBlock {
    int32_t First = 0;
    int32_t Count = 0;
    std::vector<int32_t> Offsets;
    std::vector<TContributor> Items;

    const TContributor* Entry(int32_t k) const { return Items.data() + Offsets[size_t(k)]; }
    int32_t EntryCount(int32_t k) const { return Offsets[size_t(k) + 1] - Offsets[size_t(k)]; }
};

#ifdef QUILLET_RESAMPLE_AVX2
// The horizontal pass's vector loop for one block of target columns: Plan once per block,
// then Row for every source row.
class THorizontalAvx2 {
public:
    /// Lays out the block's weights. Its contributors are rebased onto the span that
    /// starts at source pixel low; sourceWidth bounds what the loads may read.
    void Plan(const TContributorBlock& block, int32_t low, int32_t sourceWidth);
    /// The block's target pixels at dest from row, the source row from pixel low on.
    QUILLET_AVX2 void Row(const TContributorBlock& block, const uint8_t* row, uint8_t* dest);

private:
    template <int32_t Chunks>
    QUILLET_AVX2 void Dots(int32_t count, const uint8_t* row, int32_t* sums) const;

    static constexpr int32_t kMostFixedChunks = 8;
    size_t FLanes = 0;
    int32_t FFixed = 0;  // the chunks of every target when they are the same, else 0
    std::vector<int32_t> FStart, FChunks, FScalar;
    std::vector<size_t> FWeightAt;
    std::vector<int16_t> FWeights;
    // Division parameters per output byte, padded to a multiple of 8 lanes.
    std::vector<uint32_t> FMultiplier;
    std::vector<uint64_t> FShiftEven, FShiftOdd;
    std::vector<int32_t> FNegative, FZero, FSums;
};

// The vertical pass's vector loop: one target row from whole intermediate rows.
class TVerticalAvx2 {
public:
    /// dest, rowBytes bytes (at least 32), as the sum of rows[t] weighted by c[t] for the
    /// n contributors, divided by divisor.
    QUILLET_AVX2 void Row(const uint8_t* const* rows, const TContributor* c, int32_t n, const TDivisor& divisor,
                          size_t rowBytes, uint8_t* dest);

private:
    std::vector<int32_t> FPairs;
};
#endif

}  // namespace quillet::resample
