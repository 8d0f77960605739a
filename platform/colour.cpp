#include "platform/colour.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/bitmap.h"

namespace quillet {

namespace {

constexpr cmsUInt32Number kFlags = cmsFLAGS_NOCACHE;  // no cache: Convert on many threads at once

cmsUInt32Number InputFormat(TColourLayout layout)
{
    switch (layout) {
    case TColourLayout::Bgr: return TYPE_BGR_8;
    case TColourLayout::Bgra: return TYPE_BGRA_8;
    case TColourLayout::Grey: return TYPE_GRAY_8;
    case TColourLayout::Cmyk: return TYPE_CMYK_8;
    case TColourLayout::InvertedCmyk: return TYPE_CMYK_8_REV;
    }
    return TYPE_BGR_8;
}

cmsColorSpaceSignature Space(TColourLayout layout)
{
    switch (layout) {
    case TColourLayout::Bgr:
    case TColourLayout::Bgra: return cmsSigRgbData;
    case TColourLayout::Grey: return cmsSigGrayData;
    default: return cmsSigCmykData;
    }
}

struct TProfileCloser {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using TProfile = std::unique_ptr<void, TProfileCloser>;

// The sample colours of IsIdentity, in the transform's input layout.
std::vector<uint8_t> SampleColours(size_t bytes)
{
    std::vector<uint8_t> in;
    const auto add = [&](int b, int g, int r) {
        in.insert(in.end(), {uint8_t(b), uint8_t(g), uint8_t(r)});
        if (bytes == 4) in.push_back(255);
    };
    for (int v = 0; v < 256; ++v) {
        add(v, v, v);
        add(v, 0, 0), add(0, v, 0), add(0, 0, v);
        add(v, v, 0), add(v, 0, v), add(0, v, v);
    }
    for (int b = 0; b < 256; b += 17)
        for (int g = 0; g < 256; g += 17)
            for (int r = 0; r < 256; r += 17) add(b, g, r);
    return in;
}

// True when the transform leaves every colour of a sample as it was: all greys, every
// ramp of one and two channels, and a grid through the cube. An sRGB profile does, and a
// picture that carries one keeps its exact stored values.
bool IsIdentity(cmsHTRANSFORM transform, TColourLayout layout)
{
    std::vector<uint8_t> in, out;
    if (layout == TColourLayout::Grey) {
        for (int v = 0; v < 256; ++v) in.push_back(uint8_t(v));
        out.resize(in.size() * 3);
        cmsDoTransform(transform, in.data(), out.data(), cmsUInt32Number(in.size()));
        for (size_t v = 0; v < in.size(); ++v)
            if (out[3 * v] != v || out[3 * v + 1] != v || out[3 * v + 2] != v) return false;
        return true;
    }
    if (layout != TColourLayout::Bgr && layout != TColourLayout::Bgra) return false;
    const size_t bytes = layout == TColourLayout::Bgra ? 4 : 3;
    in = SampleColours(bytes);
    out.resize(in.size());
    cmsDoTransform(transform, in.data(), out.data(), cmsUInt32Number(in.size() / bytes));
    for (size_t i = 0; i < in.size(); ++i)
        if (bytes == 4 && i % 4 == 3) continue;
        else if (in[i] != out[i]) return false;
    return true;
}

// The transform of 8-bit samples of the layout from the profile to sRGB, or null.
cmsHTRANSFORM MakeHandle(cmsHPROFILE input, TColourLayout layout, bool skipIdentity)
{
    if (input == nullptr || cmsGetColorSpace(input) != Space(layout)) return nullptr;
    const TProfile srgb(cmsCreate_sRGBProfile());
    if (!srgb) return nullptr;
    const cmsUInt32Number output = layout == TColourLayout::Bgra ? TYPE_BGRA_8 : TYPE_BGR_8;
    const cmsUInt32Number flags = kFlags | (layout == TColourLayout::Bgra ? cmsFLAGS_COPY_ALPHA : 0);
    cmsHTRANSFORM transform = cmsCreateTransform(input, InputFormat(layout), srgb.get(), output, INTENT_PERCEPTUAL, flags);
    if (transform == nullptr) return nullptr;
    if (skipIdentity && IsIdentity(transform, layout)) {
        cmsDeleteTransform(transform);
        return nullptr;
    }
    return transform;
}

// lin = M x (r, g, b) in linear light, and back through sRGB's curve from a table of this
// many steps: near black a step is a fifth of a level.
constexpr int kEncodeSteps = 1 << 14;

bool Invert(const double (&m)[3][3], double (&inverse)[3][3])
{
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (!(std::abs(det) > 1e-12)) return false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // The cofactor of (c, r), over the determinant.
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inverse[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
        }
    return true;
}

// The colorants (as columns) and the tone curves of a matrix-shaper RGB profile.
bool ReadMatrixShaper(cmsHPROFILE profile, double (&colorants)[3][3], cmsToneCurve* (&curves)[3])
{
    if (!cmsIsMatrixShaper(profile) || cmsGetColorSpace(profile) != cmsSigRgbData) return false;
    const cmsTagSignature colorantTags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    const cmsTagSignature curveTags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    for (int c = 0; c < 3; ++c) {
        const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, colorantTags[c]));
        curves[c] = static_cast<cmsToneCurve*>(cmsReadTag(profile, curveTags[c]));
        if (xyz == nullptr || curves[c] == nullptr) return false;
        colorants[0][c] = xyz->X;
        colorants[1][c] = xyz->Y;
        colorants[2][c] = xyz->Z;
    }
    return true;
}

}  // namespace

struct TColourTransform::TMatrixShaper {
    // Fixed point: linear light in 16 bits, the matrix in 14, sums shifted to the table's
    // 14 bits.
    static constexpr int kMatrixBits = 14;
    static constexpr int kShift = 16 + kMatrixBits - 14;
    int32_t Linear[3][256];  // red, green, blue sample -> linear light, 0 to 65535
    int32_t Matrix[3][3];    // the profile's linear red, green, blue -> sRGB's
    uint8_t Encode[kEncodeSteps];
    size_t Bytes = 3;

    uint8_t Encoded(int64_t sum) const
    {
        const int64_t i = (sum + (int64_t(1) << (kShift - 1))) >> kShift;
        return Encode[std::clamp<int64_t>(i, 0, kEncodeSteps - 1)];
    }

    void Convert(const uint8_t* in, uint8_t* out, size_t pixels) const noexcept
    {
        for (size_t i = 0; i < pixels; ++i, in += Bytes, out += Bytes) {
            const int64_t r = Linear[0][in[2]], g = Linear[1][in[1]], b = Linear[2][in[0]];
            const uint8_t blue = Encoded(Matrix[2][0] * r + Matrix[2][1] * g + Matrix[2][2] * b);
            const uint8_t green = Encoded(Matrix[1][0] * r + Matrix[1][1] * g + Matrix[1][2] * b);
            const uint8_t red = Encoded(Matrix[0][0] * r + Matrix[0][1] * g + Matrix[0][2] * b);
            if (Bytes == 4) out[3] = in[3];
            out[0] = blue;
            out[1] = green;
            out[2] = red;
        }
    }
};

namespace {

// The matrix-shaper form of a transform, when the profile is one and the form gives
// lcms2's result within a level on every sample colour; else null.
std::unique_ptr<TColourTransform::TMatrixShaper> MakeMatrixShaper(cmsHPROFILE input, cmsHTRANSFORM transform,
                                                                   TColourLayout layout)
{
    if (layout != TColourLayout::Bgr && layout != TColourLayout::Bgra) return nullptr;
    const TProfile srgb(cmsCreate_sRGBProfile());
    double in[3][3], out[3][3], outInverse[3][3];
    cmsToneCurve* inCurves[3];
    cmsToneCurve* outCurves[3];
    if (!srgb || !ReadMatrixShaper(input, in, inCurves) || !ReadMatrixShaper(srgb.get(), out, outCurves) ||
        !Invert(out, outInverse))
        return nullptr;
    cmsToneCurve* reverse = cmsReverseToneCurve(outCurves[0]);
    if (reverse == nullptr) return nullptr;
    auto shaper = std::make_unique<TColourTransform::TMatrixShaper>();
    shaper->Bytes = layout == TColourLayout::Bgra ? 4 : 3;
    using TShaper = TColourTransform::TMatrixShaper;
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v)
            shaper->Linear[c][v] = int32_t(std::lround(65535.0 * cmsEvalToneCurveFloat(inCurves[c], float(v) / 255.0f)));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            const double m = outInverse[r][0] * in[0][c] + outInverse[r][1] * in[1][c] + outInverse[r][2] * in[2][c];
            // A colorant far outside sRGB would overflow the fixed point: lcms2 then.
            if (!(std::abs(m) < 64)) return nullptr;
            shaper->Matrix[r][c] = int32_t(std::lround(m * (1 << TShaper::kMatrixBits)));
        }
    for (int i = 0; i < kEncodeSteps; ++i) {
        const float v = cmsEvalToneCurveFloat(reverse, float(i) / float(kEncodeSteps - 1));
        shaper->Encode[i] = uint8_t(std::clamp(v * 255.0f + 0.5f, 0.0f, 255.0f));
    }
    cmsFreeToneCurve(reverse);

    const std::vector<uint8_t> samples = SampleColours(shaper->Bytes);
    std::vector<uint8_t> byLcms(samples.size()), byTables(samples.size());
    const size_t count = samples.size() / shaper->Bytes;
    cmsDoTransform(transform, samples.data(), byLcms.data(), cmsUInt32Number(count));
    shaper->Convert(samples.data(), byTables.data(), count);
    for (size_t i = 0; i < samples.size(); ++i)
        if (std::abs(int(byLcms[i]) - int(byTables[i])) > 1) return nullptr;
    return shaper;
}

}  // namespace

TColourTransform::TColourTransform(void* handle, TColourLayout layout) : FHandle(handle), FLayout(layout) {}

std::unique_ptr<TColourTransform> TColourTransform::FromProfile(std::span<const uint8_t> profile,
                                                                TColourLayout layout)
{
    if (profile.empty() || profile.size() > UINT32_MAX) return nullptr;
    const TProfile input(cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size())));
    cmsHTRANSFORM handle = MakeHandle(input.get(), layout, true);
    if (handle == nullptr) return nullptr;
    std::unique_ptr<TColourTransform> transform(new TColourTransform(handle, layout));
    transform->FMatrixShaper = MakeMatrixShaper(input.get(), handle, layout);
    return transform;
}

const TColourTransform* TColourTransform::StandardCmyk(bool inverted)
{
    // Made on first use and kept, unchanged, for the life of the process: a CMYK profile's
    // tables take tens of milliseconds to prepare.
    const auto make = [](TColourLayout layout) -> std::unique_ptr<TColourTransform> {
        const TProfile input(cmsOpenProfileFromFile(kStandardCmykProfile, "r"));
        cmsHTRANSFORM handle = MakeHandle(input.get(), layout, false);
        if (handle == nullptr) return nullptr;
        return std::unique_ptr<TColourTransform>(new TColourTransform(handle, layout));
    };
    if (inverted) {
        static const std::unique_ptr<TColourTransform> transform = make(TColourLayout::InvertedCmyk);
        return transform.get();
    }
    static const std::unique_ptr<TColourTransform> transform = make(TColourLayout::Cmyk);
    return transform.get();
}

TColourTransform::~TColourTransform() { cmsDeleteTransform(FHandle); }

void TColourTransform::Convert(const uint8_t* in, uint8_t* out, size_t pixels) const noexcept
{
    if (FMatrixShaper) {
        FMatrixShaper->Convert(in, out, pixels);
        return;
    }
    // lcms2 counts pixels in 32 bits.
    const size_t bytesIn = FLayout == TColourLayout::Grey ? 1 : FLayout == TColourLayout::Bgr ? 3 : 4;
    const size_t bytesOut = FLayout == TColourLayout::Bgra ? 4 : 3;
    constexpr size_t kChunk = size_t(1) << 30;
    while (pixels > 0) {
        const size_t n = std::min(pixels, kChunk);
        cmsDoTransform(FHandle, in, out, cmsUInt32Number(n));
        in += n * bytesIn;
        out += n * bytesOut;
        pixels -= n;
    }
}

void ConvertToSrgb(TBitmap& bitmap, std::span<const uint8_t> profile)
{
    if (profile.empty() || bitmap.Bits() == nullptr) return;
    const TPixelFormat format = bitmap.PixelFormat();
    const bool indexed = IsIndexed(format);
    if (indexed && !bitmap.Palette()) return;
    const bool alpha = format == TPixelFormat::pf32bit || format == TPixelFormat::pfDevice;
    const size_t pixelBytes = alpha ? 4 : 3;
    const std::unique_ptr<TColourTransform> rgb =
        TColourTransform::FromProfile(profile, alpha ? TColourLayout::Bgra : TColourLayout::Bgr);
    // A grey profile maps each channel as a grey, through a table of the 256 greys.
    uint8_t table[3][256];
    if (!rgb) {
        const std::unique_ptr<TColourTransform> grey = TColourTransform::FromProfile(profile, TColourLayout::Grey);
        if (!grey) return;
        uint8_t ramp[256], bgr[3 * 256];
        for (int v = 0; v < 256; ++v) ramp[v] = uint8_t(v);
        grey->Convert(ramp, bgr, 256);
        for (int v = 0; v < 256; ++v)
            for (int c = 0; c < 3; ++c) table[c][v] = bgr[3 * v + c];
    }
    const auto convert = [&](uint8_t* pixels, size_t count) {
        if (rgb) {
            rgb->Convert(pixels, pixels, count);
            return;
        }
        for (uint8_t* p = pixels; count > 0; --count, p += pixelBytes)
            for (int c = 0; c < 3; ++c) p[c] = table[c][p[c]];
    };

    if (indexed) {
        std::vector<TPaletteEntry> entries = bitmap.Palette()->Entries();
        std::vector<uint8_t> bgr;
        for (const TPaletteEntry& e : entries) bgr.insert(bgr.end(), {e.peBlue, e.peGreen, e.peRed});
        convert(bgr.data(), entries.size());
        for (size_t i = 0; i < entries.size(); ++i)
            entries[i] = {bgr[3 * i + 2], bgr[3 * i + 1], bgr[3 * i], entries[i].peFlags};
        bitmap.SetPalette(std::make_shared<const TPalette>(std::move(entries)));
        return;
    }
    // 15 and 16 bits go through 24 and back.
    const bool packed = format == TPixelFormat::pf15bit || format == TPixelFormat::pf16bit;
    if (packed) bitmap.SetPixelFormat(TPixelFormat::pf24bit);
    for (int y = 0; y < bitmap.Height(); ++y) convert(bitmap.ScanLine(y), size_t(bitmap.Width()));
    if (packed) bitmap.SetPixelFormat(format);
}

}  // namespace quillet
