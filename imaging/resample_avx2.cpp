// The resampler's AVX2 loops: the horizontal pass weighs four source pixels in all three
// channels per 16-bit multiply-add, straight from the source row; the vertical pass weighs
// 32 bytes of two intermediate rows at a time. Only the functions marked QUILLET_AVX2 use
// the instructions; the passes in resample.cpp call them where the processor has them.
#include "imaging/resample_internal.h"

#ifdef QUILLET_RESAMPLE_AVX2

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace quillet::resample {

namespace {

QUILLET_AVX2 inline __m256i Load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Eight sums divided as DivideToByte does (shiftEven and shiftOdd: 64-bit shift counts of
// lanes 0, 2, 4, 6 and 1, 3, 5, 7); not yet clamped.
QUILLET_AVX2 inline __m256i DivideAvx2(__m256i n, __m256i multiplier, __m256i shiftEven, __m256i shiftOdd,
                                       __m256i negative, __m256i zero)
{
    const __m256i magnitude = _mm256_abs_epi32(n);
    const __m256i even = _mm256_srlv_epi64(_mm256_mul_epu32(magnitude, multiplier), shiftEven);
    const __m256i odd = _mm256_srlv_epi64(
        _mm256_mul_epu32(_mm256_srli_epi64(magnitude, 32), _mm256_srli_epi64(multiplier, 32)), shiftOdd);
    __m256i q = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
    q = _mm256_sign_epi32(q, n);
    q = _mm256_sub_epi32(_mm256_xor_si256(q, negative), negative);
    return _mm256_blendv_epi8(q, _mm256_srli_epi32(n, 8), zero);
}

// The same with one divisor for all eight lanes (multiplier: m in each 64-bit lane).
QUILLET_AVX2 inline __m256i DivideUniformAvx2(__m256i n, const TDivisor& d, __m256i multiplier, __m128i shift)
{
    if (d.Zero) return _mm256_srli_epi32(n, 8);
    const __m256i magnitude = _mm256_abs_epi32(n);
    const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(magnitude, multiplier), shift);
    const __m256i odd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(magnitude, 32), multiplier), shift);
    const __m256i q = _mm256_sign_epi32(_mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA), n);
    return d.Negative ? _mm256_sub_epi32(_mm256_setzero_si256(), q) : q;
}

}  // namespace

// The vector loop reads each target pixel's source pixels straight from the row, four
// at a time: a 16-byte load spread by one shuffle into the words Bp Bp+1 Gp Gp+1 Rp
// Rp+1 0 0 | Bp+2 Bp+3 ..., so that one 16-bit multiply-add weighs four pixels in all
// three channels. Its weights are laid out alike from its lowest contributor on:
// w0 w1 w0 w1 w0 w1 0 0 | w2 w3 w2 w3 w2 w3 0 0, a pixel named twice with the sum of its
// weights, zeros in the gaps. Every target gets the same number of chunks (a loop that
// always runs as often is unrolled, or at least predicts well) unless that would more
// than double the work. A target whose loads would pass the end of the row is summed
// from its contributors.
void THorizontalAvx2::Plan(const TContributorBlock& block, int32_t low, int32_t sourceWidth)
{
    const auto count = size_t(block.Count);
    FStart.assign(count, 0);
    FChunks.assign(count, 0);
    FScalar.clear();
    size_t exact = 0;
    int32_t most = 0;
    for (size_t k = 0; k < count; ++k) {
        const TContributor* c = block.Entry(int32_t(k));
        const int32_t n = block.EntryCount(int32_t(k));
        int32_t first = INT32_MAX, last = -1;
        for (int32_t t = 0; t < n; ++t) {
            first = std::min(first, c[t].Pixel);
            last = std::max(last, c[t].Pixel);
        }
        FStart[k] = n == 0 ? 0 : first;
        FChunks[k] = n == 0 ? 0 : (last - first) / 4 + 1;
        exact += size_t(FChunks[k]);
        most = std::max(most, FChunks[k]);
    }
    // Loads of a target starting at pixel p end at byte 3 (p + 4 (chunks - 1)) + 16.
    const int64_t rowBytes = 3 * (int64_t(sourceWidth) - low);
    auto fits = [rowBytes](int64_t start, int64_t chunks) { return 3 * (start + 4 * (chunks - 1)) + 16 <= rowBytes; };
    FFixed = size_t(most) * count <= 2 * exact + count && most <= kMostFixedChunks && fits(0, most) ? most : 0;
    FWeightAt.assign(count, 0);
    FWeights.clear();
    for (size_t k = 0; k < count; ++k) {
        const int32_t chunks = FFixed > 0 ? FFixed : FChunks[k];
        FChunks[k] = chunks;
        if (chunks > 0 && !fits(FStart[k], chunks)) {
            // Summed from its contributors instead; the fixed loop reads zeros' worth
            // at the start of the row for it.
            FScalar.push_back(int32_t(k));
            FStart[k] = 0;
            FChunks[k] = FFixed;
        }
        FWeightAt[k] = FWeights.size();
        FWeights.resize(FWeights.size() + 16 * size_t(FChunks[k]), 0);
        int16_t* w = FWeights.data() + FWeightAt[k];
        const TContributor* c = block.Entry(int32_t(k));
        const bool scalar = !FScalar.empty() && FScalar.back() == int32_t(k);
        for (int32_t t = 0; !scalar && t < block.EntryCount(int32_t(k)); ++t) {
            const int32_t p = c[t].Pixel - FStart[k];
            int16_t* at = w + 16 * (p / 4) + 8 * ((p % 4) / 2) + p % 2;
            for (int channel = 0; channel < 3; ++channel) at[2 * channel] = int16_t(at[2 * channel] + c[t].Weight);
        }
    }
    FLanes = 3 * count;
    const size_t padded = (FLanes + 7) / 8 * 8;
    FMultiplier.assign(padded, 0);
    FShiftEven.assign(padded / 2, 0);
    FShiftOdd.assign(padded / 2, 0);
    FNegative.assign(padded, 0);
    FZero.assign(padded, 0);
    FSums.assign(padded + 1, 0);
    for (size_t k = 0; k < count; ++k) {
        const TDivisor d = MakeDivisor(WeightSum(block.Entry(int32_t(k)), block.EntryCount(int32_t(k))));
        for (size_t lane = 3 * k; lane < 3 * k + 3; ++lane) {
            FMultiplier[lane] = d.Multiplier;
            (lane % 2 == 0 ? FShiftEven : FShiftOdd)[lane / 2] = d.Shift;
            FNegative[lane] = d.Negative ? -1 : 0;
            FZero[lane] = d.Zero ? -1 : 0;
        }
    }
}

// The weighted sums of every target pixel of a row, Chunks chunks each (0: as planned).
template <int32_t Chunks>
QUILLET_AVX2 void THorizontalAvx2::Dots(int32_t count, const uint8_t* row, int32_t* sums) const
{
    const __m256i spread = _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1,  //
                                            6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1);
    const int16_t* w = FWeights.data();
    for (int32_t k = 0; k < count; ++k) {
        const uint8_t* x = row + 3 * size_t(FStart[size_t(k)]);
        if (Chunks == 0) w = FWeights.data() + FWeightAt[size_t(k)];
        const int32_t chunks = Chunks > 0 ? Chunks : FChunks[size_t(k)];
        __m256i acc = _mm256_setzero_si256();
        for (int32_t q = 0; q < chunks; ++q, x += 12, w += 16) {
            const __m256i v = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(v, spread), Load256(w)));
        }
        const __m128i total = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 3 * k), total);  // b g r 0
    }
}

QUILLET_AVX2 void THorizontalAvx2::Row(const TContributorBlock& block, const uint8_t* row, uint8_t* dest)
{
    int32_t* sums = FSums.data();
    switch (FFixed) {
    case 1: Dots<1>(block.Count, row, sums); break;
    case 2: Dots<2>(block.Count, row, sums); break;
    case 3: Dots<3>(block.Count, row, sums); break;
    case 4: Dots<4>(block.Count, row, sums); break;
    case 5: Dots<5>(block.Count, row, sums); break;
    case 6: Dots<6>(block.Count, row, sums); break;
    case 7: Dots<7>(block.Count, row, sums); break;
    case 8: Dots<8>(block.Count, row, sums); break;
    default: Dots<0>(block.Count, row, sums); break;
    }
    for (const int32_t k : FScalar) {
        int32_t b = 0, g = 0, r = 0;
        const TContributor* c = block.Entry(k);
        for (int32_t t = 0; t < block.EntryCount(k); ++t) {
            const uint8_t* px = row + 3 * size_t(c[t].Pixel);
            b += c[t].Weight * px[0];
            g += c[t].Weight * px[1];
            r += c[t].Weight * px[2];
        }
        sums[3 * k] = b;
        sums[3 * k + 1] = g;
        sums[3 * k + 2] = r;
    }
    for (size_t lane = 0; lane < FLanes; lane += 8) {
        const __m256i q = DivideAvx2(Load256(sums + lane), Load256(FMultiplier.data() + lane),
                                     Load256(FShiftEven.data() + lane / 2), Load256(FShiftOdd.data() + lane / 2),
                                     Load256(FNegative.data() + lane), Load256(FZero.data() + lane));
        // Saturating packs clamp to 0 ... 255; the eight bytes end up in dwords 0 and 4.
        const __m256i words = _mm256_packs_epi32(q, q);
        const __m256i bytes = _mm256_packus_epi16(words, words);
        const __m128i ordered =
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0)));
        if (lane + 8 <= FLanes) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dest + lane), ordered);
        } else {
            uint8_t tail[8];
            _mm_storel_epi64(reinterpret_cast<__m128i*>(tail), ordered);
            std::memcpy(dest + lane, tail, FLanes - lane);
        }
    }
}

QUILLET_AVX2 void TVerticalAvx2::Row(const uint8_t* const* rows, const TContributor* c, int32_t n,
                                     const TDivisor& divisor, size_t rowBytes, uint8_t* dest)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i multiplier = _mm256_set1_epi64x(divisor.Multiplier);
    const __m128i shift = _mm_cvtsi32_si128(int(divisor.Shift));
    // Weight pairs for 16-bit multiply-adds over the interleaved bytes of two rows; an
    // odd last row is paired with zeros.
    FPairs.clear();
    for (int32_t t = 0; t < n; t += 2) {
        const int32_t second = t + 1 < n ? c[t + 1].Weight : 0;
        FPairs.push_back(int32_t((uint32_t(c[t].Weight) & 0xFFFF) | (uint32_t(second) << 16)));
    }
    for (size_t at = 0;;) {
        if (at + 32 > rowBytes) at = rowBytes - 32;  // the last block overlaps the one before
        __m256i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
        for (int32_t t = 0; t < n; t += 2) {
            const __m256i a = Load256(rows[size_t(t)] + at);
            const __m256i b = t + 1 < n ? Load256(rows[size_t(t) + 1] + at) : zero;
            const __m256i w = _mm256_set1_epi32(FPairs[size_t(t) / 2]);
            const __m256i low = _mm256_unpacklo_epi8(a, b);
            const __m256i high = _mm256_unpackhi_epi8(a, b);
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(_mm256_unpacklo_epi8(low, zero), w));
            s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_unpackhi_epi8(low, zero), w));
            s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_unpacklo_epi8(high, zero), w));
            s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(_mm256_unpackhi_epi8(high, zero), w));
        }
        s0 = DivideUniformAvx2(s0, divisor, multiplier, shift);
        s1 = DivideUniformAvx2(s1, divisor, multiplier, shift);
        s2 = DivideUniformAvx2(s2, divisor, multiplier, shift);
        s3 = DivideUniformAvx2(s3, divisor, multiplier, shift);
        // The packs undo the lane order of the unpacks above (and clamp to 0 ... 255).
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(s0, s1), _mm256_packs_epi32(s2, s3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + at), bytes);
        at += 32;
        if (at >= rowBytes) break;
    }
}

}  // namespace quillet::resample

#endif
