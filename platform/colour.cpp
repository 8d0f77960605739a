/*
 * Converts a bitmap's colours from an embedded ICC profile to sRGB through lcms2 transforms.
 * FromProfile opens the profile from memory and MakeHandle builds a transform to sRGB for one
 * pixel layout; when a sample of colours comes out unchanged, it deletes the transform and returns
 * null, so callers skip the work. StandardCmyk builds one transform for each CMYK variant on first
 * use and keeps it for the life of the process. ConvertToSrgb tries an RGB transform first, then
 * falls back to a grey one applied to each channel through a 256-entry table. Indexed bitmaps
 * convert only their palette, and 15- and 16-bit ones are widened to 24 bits and converted back.
 */
#include "platform/colour.h"

#include <lcms2.h>

#include <algorithm>
#include <vector>

#include "platform/bitmap.h"

namespace quillet {

namespace {

// Without a cache, a transform keeps no state between calls, so one handle can be shared across
// threads.
constexpr cmsUInt32Number kFlags = cmsFLAGS_NOCACHE;  // no cache: Convert on many threads at once

// Maps a layout to lcms2's 8-bit pixel type; the final return covers values outside the enum.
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

// The colour space a profile must have for the layout. MakeHandle refuses a mismatch, so a grey
// profile gives no Bgr transform and ConvertToSrgb takes its grey path.
cmsColorSpaceSignature Space(TColourLayout layout)
{
    switch (layout) {
    case TColourLayout::Bgr:
    case TColourLayout::Bgra: return cmsSigRgbData;
    case TColourLayout::Grey: return cmsSigGrayData;
    default: return cmsSigCmykData;
    }
}

// Closes a profile on every return path; unique_ptr calls it only for a non-null handle.
struct TProfileCloser {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using TProfile = std::unique_ptr<void, TProfileCloser>;

// The sample colours of IsIdentity, in the transform's input layout.
std::vector<uint8_t> SampleColours(size_t bytes)
{
    // Builds 7 colours for each of the 256 values plus a 16 x 16 x 16 grid (steps of 17 from 0 to
    // 255): 1792 + 4096 = 5888 pixels. For 4-byte layouts, alpha is set to 255.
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
    // Grey input has one byte per pixel and the output is BGR, so each grey v must come back as v,
    // v, v.
    if (layout == TColourLayout::Grey) {
        for (int v = 0; v < 256; ++v) in.push_back(uint8_t(v));
        out.resize(in.size() * 3);
        cmsDoTransform(transform, in.data(), out.data(), cmsUInt32Number(in.size()));
        for (size_t v = 0; v < in.size(); ++v)
            if (out[3 * v] != v || out[3 * v + 1] != v || out[3 * v + 2] != v) return false;
        return true;
    }
    // CMYK layouts never count as an identity.
    if (layout != TColourLayout::Bgr && layout != TColourLayout::Bgra) return false;
    const size_t bytes = layout == TColourLayout::Bgra ? 4 : 3;
    in = SampleColours(bytes);
    out.resize(in.size());
    cmsDoTransform(transform, in.data(), out.data(), cmsUInt32Number(in.size() / bytes));
    // The alpha byte is skipped: it is copied through, not transformed.
    for (size_t i = 0; i < in.size(); ++i)
        if (bytes == 4 && i % 4 == 3) continue;
        else if (in[i] != out[i]) return false;
    return true;
}

// The transform of 8-bit samples of the layout from the profile to sRGB, or null.
cmsHTRANSFORM MakeHandle(cmsHPROFILE input, TColourLayout layout, bool skipIdentity)
{
    // Returns null when the profile failed to open or its colour space does not match the layout.
    if (input == nullptr || cmsGetColorSpace(input) != Space(layout)) return nullptr;
    const TProfile srgb(cmsCreate_sRGBProfile());
    if (!srgb) return nullptr;
    const cmsUInt32Number output = layout == TColourLayout::Bgra ? TYPE_BGRA_8 : TYPE_BGR_8;
    // With COPY_ALPHA, the fourth byte passes through unchanged.
    const cmsUInt32Number flags = kFlags | (layout == TColourLayout::Bgra ? cmsFLAGS_COPY_ALPHA : 0);
    cmsHTRANSFORM transform = cmsCreateTransform(input, InputFormat(layout), srgb.get(), output, INTENT_PERCEPTUAL, flags);
    if (transform == nullptr) return nullptr;
    if (skipIdentity && IsIdentity(transform, layout)) {
        cmsDeleteTransform(transform);
        return nullptr;
    }
    return transform;
}

}  // namespace

TColourTransform::TColourTransform(void* handle, TColourLayout layout) : FHandle(handle), FLayout(layout) {}

std::unique_ptr<TColourTransform> TColourTransform::FromProfile(std::span<const uint8_t> profile,
                                                                TColourLayout layout)
{
    // lcms2 takes a 32-bit length, so an empty profile or one larger than that gives null.
    if (profile.empty() || profile.size() > UINT32_MAX) return nullptr;
    const TProfile input(cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size())));
    cmsHTRANSFORM handle = MakeHandle(input.get(), layout, true);
    if (handle == nullptr) return nullptr;
    return std::unique_ptr<TColourTransform>(new TColourTransform(handle, layout));
}

const TColourTransform* TColourTransform::StandardCmyk(bool inverted)
{
    // Made on first use and kept, unchanged, for the life of the process: a CMYK profile's
    // tables take tens of milliseconds to prepare.
    const auto make = [](TColourLayout layout) -> std::unique_ptr<TColourTransform> {
        // skipIdentity is false here; IsIdentity would reject CMYK layouts anyway.
        const TProfile input(cmsOpenProfileFromFile(kStandardCmykProfile, "r"));
        cmsHTRANSFORM handle = MakeHandle(input.get(), layout, false);
        if (handle == nullptr) return nullptr;
        return std::unique_ptr<TColourTransform>(new TColourTransform(handle, layout));
    };
    if (inverted) {
        // This is initialised once, on first call; if that attempt fails, the result stays null
        // for the rest of the process.
        static const std::unique_ptr<TColourTransform> transform = make(TColourLayout::InvertedCmyk);
        return transform.get();
    }
    static const std::unique_ptr<TColourTransform> transform = make(TColourLayout::Cmyk);
    return transform.get();
}

TColourTransform::~TColourTransform() { cmsDeleteTransform(FHandle); }

void TColourTransform::Convert(const uint8_t* in, uint8_t* out, size_t pixels) const noexcept
{
    // lcms2 counts pixels in 32 bits.
    const size_t bytesIn = FLayout == TColourLayout::Grey ? 1 : FLayout == TColourLayout::Bgr ? 3 : 4;
    const size_t bytesOut = FLayout == TColourLayout::Bgra ? 4 : 3;
    // Chunks of 2^30 pixels keep each count within cmsUInt32Number: for example, 2^31 + 5 pixels
    // take three calls.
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
    // With no profile or no pixels, there is nothing to convert.
    if (profile.empty() || bitmap.Bits() == nullptr) return;
    const TPixelFormat format = bitmap.PixelFormat();
    const bool indexed = IsIndexed(format);
    // An indexed bitmap without a palette uses the format's default colours, which stay as they
    // are.
    if (indexed && !bitmap.Palette()) return;
    // pfDevice pixels are held as 32 bits, so they are treated as BGRA, like pf32bit.
    const bool alpha = format == TPixelFormat::pf32bit || format == TPixelFormat::pfDevice;
    const size_t pixelBytes = alpha ? 4 : 3;
    const std::unique_ptr<TColourTransform> rgb =
        TColourTransform::FromProfile(profile, alpha ? TColourLayout::Bgra : TColourLayout::Bgr);
    // A grey profile maps each channel as a grey, through a table of the 256 greys.
    uint8_t table[3][256];
    // The grey path transforms the 256 greys once; table[c][v] is channel c of grey v. Each stored
    // B, G and R is then mapped as if it were a grey.
    if (!rgb) {
        const std::unique_ptr<TColourTransform> grey = TColourTransform::FromProfile(profile, TColourLayout::Grey);
        if (!grey) return;
        uint8_t ramp[256], bgr[3 * 256];
        for (int v = 0; v < 256; ++v) ramp[v] = uint8_t(v);
        grey->Convert(ramp, bgr, 256);
        for (int v = 0; v < 256; ++v)
            for (int c = 0; c < 3; ++c) table[c][v] = bgr[3 * v + c];
    }
    // Works in place. In the table path, the pixelBytes step skips a 4-byte pixel's alpha.
    const auto convert = [&](uint8_t* pixels, size_t count) {
        if (rgb) {
            rgb->Convert(pixels, pixels, count);
            return;
        }
        for (uint8_t* p = pixels; count > 0; --count, p += pixelBytes)
            for (int c = 0; c < 3; ++c) p[c] = table[c][p[c]];
    };

    // Indexed formats always use the Bgr transform, which matches the palette packed as 3 bytes
    // per entry; each entry's peFlags is kept.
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
    // SetPixelFormat converts the pixels held, so packed formats are converted to 24 bits,
    // transformed, then packed again.
    if (packed) bitmap.SetPixelFormat(TPixelFormat::pf24bit);
    // Each row converts Width pixels in place, leaving its padding untouched.
    for (int y = 0; y < bitmap.Height(); ++y) convert(bitmap.ScanLine(y), size_t(bitmap.Width()));
    if (packed) bitmap.SetPixelFormat(format);
}

}  // namespace quillet
