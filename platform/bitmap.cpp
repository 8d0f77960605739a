/*
 * Holds a bitmap's pixels in rows padded to whole 32-bit words, in formats from 1 to 32 bits, and
 * converts, turns and copies them. Each new size is checked by CheckSize against a process-wide
 * pixel limit, read once from the environment and changeable at run time, and its pixels are
 * counted by a TPixelReservation held with them. Format changes go row by row through blue, green,
 * red, alpha bytes, matching indexed targets to their palette's nearest colours, with a direct
 * path from palette indices to 24 bits. SetSize, SetPixelFormat, Orient and CopyFrom build the new
 * buffer fully before replacing the bitmap's.
 */
#include "platform/bitmap.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/deadline.h"
#include "platform/errors.h"
#include "platform/exif.h"
#include "platform/orientation.h"

namespace quillet {

QUILLET_GRAPHIC_CLASS(TBitmap, nullptr)

namespace {

// The host that loads the component library sets QUILLET_MAX_PIXELS, since the library
// holds its own copy of this limit.
int64_t InitialPixelLimit()
{
    // An unset or empty variable gives the default; otherwise the text counts only if strtoll
    // consumes all of it and the value is positive, so "500000" is taken while "5e5", "12abc", "0"
    // and "-3" fall back to kDefaultPixelLimit.
    const char* text = std::getenv(kPixelLimitVariable);
    if (text == nullptr || *text == '\0') return kDefaultPixelLimit;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return *end == '\0' && value > 0 ? int64_t(value) : kDefaultPixelLimit;
}

// Read on every size check; relaxed ordering suffices because the limit is a single number that
// guards no other data.
std::atomic<int64_t> gPixelLimit{InitialPixelLimit()};

// Default colours of an indexed format that has no palette of its own.
TPaletteRef DefaultPalette(TPixelFormat format)
{
    switch (format) {
    case TPixelFormat::pf1bit: {
        static const TPaletteRef mono = TPalette::GreyRamp(2);
        return mono;
    }
    case TPixelFormat::pf4bit: return TPalette::System16();
    default: {
        // A 6 x 6 x 6 colour cube followed by 40 greys.
        static const TPaletteRef cube = [] {
            std::vector<TPaletteEntry> entries;
            for (int r = 0; r < 6; ++r)
                for (int g = 0; g < 6; ++g)
                    for (int b = 0; b < 6; ++b)
                        entries.push_back({uint8_t(r * 51), uint8_t(g * 51), uint8_t(b * 51), 0});
            // Greys step by 255/41: i = 0 gives 6 and i = 39 gives 248, so black and white,
            // already in the cube at 0 and 255, are not repeated, and 216 + 40 fills exactly 256
            // entries.
            for (int i = 0; i < 40; ++i) {
                const auto v = uint8_t((i + 1) * 255 / 41);
                entries.push_back({v, v, v, 0});
            }
            return std::make_shared<const TPalette>(std::move(entries));
        }();
        return cube;
    }
    }
}

// A 5- or 6-bit channel widens to 8 bits by repeating its top bits in the low ones, so both ends
// map exactly: 31 becomes 248 | 7 = 255 and 0 stays 0.
inline uint8_t Expand5(unsigned v) { return uint8_t((v << 3) | (v >> 2)); }
inline uint8_t Expand6(unsigned v) { return uint8_t((v << 2) | (v >> 4)); }

// Indices pack from the most significant bit: at 1 bit pixel x is bit 7 - x % 8 of byte x / 8, at
// 4 bits an even pixel takes the high nibble. out must hold width bytes.
void UnpackIndices(const uint8_t* row, TPixelFormat format, int width, uint8_t* out)
{
    switch (format) {
    case TPixelFormat::pf1bit:
        for (int x = 0; x < width; ++x) out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
        break;
    case TPixelFormat::pf4bit:
        for (int x = 0; x < width; ++x) out[x] = (x & 1) ? (row[x >> 1] & 0x0F) : (row[x >> 1] >> 4);
        break;
    default: std::memcpy(out, row, size_t(width)); break;
    }
}

// The used bytes are zeroed first because pixels are ORed in; padding past them is untouched. Each
// index is masked to the format's width, so 17 packs into 4 bits as 1.
void PackIndices(const uint8_t* in, TPixelFormat format, int width, uint8_t* row)
{
    switch (format) {
    case TPixelFormat::pf1bit:
        std::memset(row, 0, size_t(width + 7) / 8);
        for (int x = 0; x < width; ++x) row[x >> 3] |= uint8_t((in[x] & 1) << (7 - (x & 7)));
        break;
    case TPixelFormat::pf4bit:
        std::memset(row, 0, size_t(width + 1) / 2);
        for (int x = 0; x < width; ++x) row[x >> 1] |= uint8_t((in[x] & 0x0F) << ((x & 1) ? 0 : 4));
        break;
    default: std::memcpy(row, in, size_t(width)); break;
    }
}

// One row to blue, green, red, alpha bytes.
void RowToBGRA(const uint8_t* row, TPixelFormat format, int width, const TPaletteEntry* table,
               uint8_t* indices, uint8_t* out)
{
    // table must have 256 entries, since an 8-bit index reaches 255. 15- and 16-bit pixels are
    // little-endian words with blue in the low 5 bits and red at bit 10 or 11. Every format but
    // 32-bit and device writes 0 as alpha.
    switch (format) {
    case TPixelFormat::pf1bit:
    case TPixelFormat::pf4bit:
    case TPixelFormat::pf8bit:
        UnpackIndices(row, format, width, indices);
        for (int x = 0; x < width; ++x) {
            const TPaletteEntry& e = table[indices[x]];
            out[4 * x] = e.peBlue;
            out[4 * x + 1] = e.peGreen;
            out[4 * x + 2] = e.peRed;
            out[4 * x + 3] = 0;
        }
        break;
    case TPixelFormat::pf15bit:
        for (int x = 0; x < width; ++x) {
            const unsigned w = unsigned(row[2 * x] | (row[2 * x + 1] << 8));
            out[4 * x] = Expand5(w & 31);
            out[4 * x + 1] = Expand5((w >> 5) & 31);
            out[4 * x + 2] = Expand5((w >> 10) & 31);
            out[4 * x + 3] = 0;
        }
        break;
    case TPixelFormat::pf16bit:
        for (int x = 0; x < width; ++x) {
            const unsigned w = unsigned(row[2 * x] | (row[2 * x + 1] << 8));
            out[4 * x] = Expand5(w & 31);
            out[4 * x + 1] = Expand6((w >> 5) & 63);
            out[4 * x + 2] = Expand5((w >> 11) & 31);
            out[4 * x + 3] = 0;
        }
        break;
    case TPixelFormat::pf24bit:
        for (int x = 0; x < width; ++x) {
            out[4 * x] = row[3 * x];
            out[4 * x + 1] = row[3 * x + 1];
            out[4 * x + 2] = row[3 * x + 2];
            out[4 * x + 3] = 0;
        }
        break;
    case TPixelFormat::pf32bit:
    case TPixelFormat::pfDevice: std::memcpy(out, row, size_t(width) * 4); break;
    }
}

// Nearest palette colour by squared distance, with a small cache of recent answers.
class TNearestColor {
public:
    // Keys start as ~0u, which no packed colour (at most 0xFFFFFF) equals, so an unused slot never
    // answers. The palette is held by reference and must outlive the finder.
    explicit TNearestColor(const TPalette& palette) : FPalette(palette) { std::fill(std::begin(FKeys), std::end(FKeys), ~0u); }
    uint8_t Find(uint8_t b, uint8_t g, uint8_t r)
    {
        const uint32_t key = uint32_t(b) | (uint32_t(g) << 8) | (uint32_t(r) << 16);
        // The product wraps in 32 bits and its top 12 bits pick one of 4096 slots; a colliding
        // colour just overwrites the slot.
        const size_t slot = (key * 2654435761u) >> 20;
        if (FKeys[slot] == key) return FValues[slot];
        int best = 0;
        // Above any real distance, whose maximum is 3 x 255 x 255 = 195075; an empty palette thus
        // answers index 0.
        int bestDistance = 1 << 30;
        for (int i = 0; i < FPalette.Count(); ++i) {
            const TPaletteEntry& e = FPalette.Entry(i);
            const int dr = e.peRed - r, dg = e.peGreen - g, db = e.peBlue - b;
            const int d = dr * dr + dg * dg + db * db;
            // The strict comparison keeps the lowest index among equally near colours.
            if (d < bestDistance) {
                bestDistance = d;
                best = i;
                if (d == 0) break;
            }
        }
        FKeys[slot] = key;
        FValues[slot] = uint8_t(best);
        return uint8_t(best);
    }

private:
    const TPalette& FPalette;
    // The finder takes about 20 KB, so it is created on the heap.
    uint32_t FKeys[4096];
    uint8_t FValues[4096] = {};
};

void BGRAToRow(const uint8_t* in, TPixelFormat format, int width, TNearestColor* nearest, uint8_t* indices,
               uint8_t* row)
{
    // Direct formats keep each channel's top 5 or 6 bits (200 becomes 200 >> 3 = 25 at 5 bits);
    // the fourth byte survives only in 32-bit and device rows. Indexed formats need nearest.
    switch (format) {
    case TPixelFormat::pf1bit:
    case TPixelFormat::pf4bit:
    case TPixelFormat::pf8bit:
        for (int x = 0; x < width; ++x) indices[x] = nearest->Find(in[4 * x], in[4 * x + 1], in[4 * x + 2]);
        PackIndices(indices, format, width, row);
        break;
    case TPixelFormat::pf15bit:
        for (int x = 0; x < width; ++x) {
            const unsigned w = unsigned(in[4 * x] >> 3) | (unsigned(in[4 * x + 1] >> 3) << 5) |
                               (unsigned(in[4 * x + 2] >> 3) << 10);
            row[2 * x] = uint8_t(w);
            row[2 * x + 1] = uint8_t(w >> 8);
        }
        break;
    case TPixelFormat::pf16bit:
        for (int x = 0; x < width; ++x) {
            const unsigned w = unsigned(in[4 * x] >> 3) | (unsigned(in[4 * x + 1] >> 2) << 5) |
                               (unsigned(in[4 * x + 2] >> 3) << 11);
            row[2 * x] = uint8_t(w);
            row[2 * x + 1] = uint8_t(w >> 8);
        }
        break;
    case TPixelFormat::pf24bit:
        for (int x = 0; x < width; ++x) {
            row[3 * x] = in[4 * x];
            row[3 * x + 1] = in[4 * x + 1];
            row[3 * x + 2] = in[4 * x + 2];
        }
        break;
    case TPixelFormat::pf32bit:
    case TPixelFormat::pfDevice: std::memcpy(row, in, size_t(width) * 4); break;
    }
}

// Blue, green, red, alpha pixels onto a white background, in place; the alpha byte is left
// as it was (the caller drops it). Fully opaque pixels keep their colour exactly.
void CompositeOntoWhite(uint8_t* line, int width)
{
    for (int x = 0; x < width; ++x, line += 4) {
        const unsigned alpha = line[3];
        if (alpha == 255) continue;
        // Each channel becomes (c x a + 255 x (255 - a) + 127) / 255, rounded to nearest: a fully
        // transparent pixel gives (0 + 65025 + 127) / 255 = 255 whatever its colour, and white
        // stays 255 at any alpha.
        const unsigned white = 255 * (255 - alpha) + 127;
        for (int c = 0; c < 3; ++c) line[c] = uint8_t((line[c] * alpha + white) / 255);
    }
}

// Indices straight to blue, green, red: the common way from a palette picture (GIF, PCX)
// to the 24 bits that scaling needs. Each pixel is one 4-byte store of a packed table
// entry whose fourth byte the next pixel overwrites; the last pixel stores its three.
void IndexedToBGRRow(const uint8_t* row, TPixelFormat format, int width, const uint32_t* packed, uint8_t* indices,
                     uint8_t* out)
{
    // The last-pixel store below would index -1 for a width of 0 or less.
    if (width <= 0) return;
    const uint8_t* index = row;
    if (format != TPixelFormat::pf8bit) {
        UnpackIndices(row, format, width, indices);
        index = indices;
    }
    for (int x = 0; x < width - 1; ++x) std::memcpy(out + 3 * size_t(x), &packed[index[x]], 4);
    // Three bytes for the last pixel, so nothing is written past 3 x width.
    std::memcpy(out + 3 * size_t(width - 1), &packed[index[width - 1]], 3);
}

}  // namespace

// 15-bit reports 15 though each pixel takes two bytes; RowStride and Orient count it as 16.
int BitsPerPixel(TPixelFormat format)
{
    switch (format) {
    case TPixelFormat::pf1bit: return 1;
    case TPixelFormat::pf4bit: return 4;
    case TPixelFormat::pf8bit: return 8;
    case TPixelFormat::pf15bit: return 15;
    case TPixelFormat::pf16bit: return 16;
    case TPixelFormat::pf24bit: return 24;
    case TPixelFormat::pf32bit:
    case TPixelFormat::pfDevice: return 32;
    }
    return 32;
}

bool IsIndexed(TPixelFormat format)
{
    return format == TPixelFormat::pf1bit || format == TPixelFormat::pf4bit || format == TPixelFormat::pf8bit;
}

// Rounded up to whole 32-bit words: 10 pixels at 24 bits are 240 bits, (240 + 31) / 32 = 8 words,
// 32 bytes; 33 pixels at 1 bit take 8 bytes. A negative width gives 0.
size_t RowStride(int width, TPixelFormat format)
{
    const int bits = BitsPerPixel(format) == 15 ? 16 : BitsPerPixel(format);
    return ((size_t(std::max(width, 0)) * size_t(bits) + 31) / 32) * 4;
}

// Callers that write every byte pass clear as false; a null block becomes kOutOfMemory, so no
// caller gets a null buffer back.
TBitmap::Bits_t TBitmap::Allocate(size_t bytes, bool clear)
{
    // Large images get zero pages from the system without a pass over them.
    Bits_t bits = AllocateBlock(bytes, clear);
    if (!bits) throw Exception(kOutOfMemory);
    return bits;
}

TBitmap::~TBitmap() = default;

int64_t TBitmap::PixelLimit() { return gPixelLimit.load(std::memory_order_relaxed); }

void TBitmap::SetPixelLimit(int64_t limit) { gPixelLimit.store(limit, std::memory_order_relaxed); }

void TBitmap::CheckSize(int64_t width, int64_t height)
{
    // Sides beyond int are clamped only for the message. Past this check each side is below 2^31,
    // so width x height cannot overflow 64 bits; a side of 0 always passes.
    if (width < 0 || height < 0 || width > INT32_MAX || height > INT32_MAX)
        throw Exception(Fmt(kInvalidImageSize, int(std::clamp<int64_t>(width, INT32_MIN, INT32_MAX)),
                            int(std::clamp<int64_t>(height, INT32_MIN, INT32_MAX))));
    if (width * height > PixelLimit()) throw Exception(Fmt(kImageTooLarge, int(width), int(height)));
}

void TBitmap::SetSize(int width, int height)
{
    // An unchanged size returns at once, keeping the pixels and skipping the check.
    if (width == FWidth && height == FHeight) return;
    CheckSize(width, height);
    const size_t stride = RowStride(width, FPixelFormat);
    Bits_t bits;
    // The reservation is taken before the allocation, and members change only after both succeed,
    // so a refused or failed resize leaves the bitmap as it was.
    TPixelReservation reserved;
    if (width > 0 && height > 0) {
        reserved.Take(int64_t(width) * height);
        bits = Allocate(stride * size_t(height));
        if (FBits) {
            // The overlap of old and new is copied, its width rounded up to whole bytes: 10 pixels
            // at 1 bit copy 2 bytes a row.
            const size_t used = (size_t(std::min(width, FWidth)) * size_t(BitsPerPixel(FPixelFormat)) + 7) / 8;
            const int rows = std::min(height, FHeight);
            for (int y = 0; y < rows; ++y)
                std::memcpy(bits.get() + size_t(y) * stride, FBits.get() + size_t(y) * FStride, used);
        }
    }
    FBits = std::move(bits);
    FReserved = std::move(reserved);
    FWidth = width;
    FHeight = height;
    FStride = stride;
}

void TBitmap::SetSizeForOverwrite(int width, int height)
{
    CheckSize(width, height);
    const size_t stride = RowStride(width, FPixelFormat);
    // Unlike SetSize, the old pixels go before the new are taken, so two buffers are never held at
    // once; the new contents are uncleared and the caller must write every row.
    FBits.reset();
    FReserved.Release();
    if (width > 0 && height > 0) {
        TPixelReservation reserved;
        reserved.Take(int64_t(width) * height);
        FBits = Allocate(stride * size_t(height), false);
        FReserved = std::move(reserved);
    }
    FWidth = width;
    FHeight = height;
    FStride = stride;
}

uint8_t* TBitmap::ScanLine(int y)
{
    // Every row fetch also checks the deadline, so any loop through ScanLine observes it.
    if (y < 0 || y >= FHeight || !FBits) throw Exception(kScanLineOutOfRange);
    CheckDeadline();
    return FBits.get() + size_t(y) * FStride;
}

const uint8_t* TBitmap::ScanLine(int y) const { return const_cast<TBitmap*>(this)->ScanLine(y); }

void TBitmap::ColorTable(TPaletteEntry (&table)[256]) const
{
    // Zeroed first so entries the palette leaves unwritten read as zero.
    std::fill(std::begin(table), std::end(table), TPaletteEntry{});
    const TPaletteRef& palette = FPalette ? FPalette : DefaultPalette(FPixelFormat);
    palette->GetEntries(0, 256, table);
}

void TBitmap::SetPixelFormat(TPixelFormat format)
{
    // A same-format call leaves HasAlpha as it is; without pixels only format and stride change.
    if (format == FPixelFormat) return;
    const TPixelFormat old = FPixelFormat;
    if (!FBits) {
        FPixelFormat = format;
        FStride = RowStride(FWidth, format);
        FHasAlpha = false;
        return;
    }
    const size_t stride = RowStride(FWidth, format);
    Bits_t bits = Allocate(stride * size_t(FHeight));
    std::vector<uint8_t> indices(static_cast<size_t>(FWidth));

    const TPaletteRef sourcePalette = FPalette ? FPalette : (IsIndexed(old) ? DefaultPalette(old) : nullptr);
    const int capacity = IsIndexed(format) ? 1 << BitsPerPixel(format) : 0;
    // Indices are reused only when every source colour has a slot: 1 bit to 8 bits repacks, while
    // 8 bits with the 256-colour default to 4 bits (capacity 16) takes the nearest-colour path.
    if (IsIndexed(old) && IsIndexed(format) && sourcePalette->Count() <= capacity) {
        // The indices fit: keep them and the colours they stand for.
        for (int y = 0; y < FHeight; ++y) {
            CheckDeadline();
            UnpackIndices(FBits.get() + size_t(y) * FStride, old, FWidth, indices.data());
            PackIndices(indices.data(), format, FWidth, bits.get() + size_t(y) * stride);
        }
        // Stored explicitly, since the new format's default palette would give the same indices
        // other colours.
        FPalette = sourcePalette;
    } else if (IsIndexed(old) && format == TPixelFormat::pf24bit) {
        TPaletteEntry table[256] = {};
        sourcePalette->GetEntries(0, 256, table);
        uint32_t packed[256];
        // Each entry is packed once as blue, green, red and a spare byte, so a pixel costs one
        // table read.
        for (int i = 0; i < 256; ++i) {
            const uint8_t bgr[4] = {table[i].peBlue, table[i].peGreen, table[i].peRed, 0};
            std::memcpy(&packed[i], bgr, 4);
        }
        for (int y = 0; y < FHeight; ++y) {
            CheckDeadline();
            IndexedToBGRRow(FBits.get() + size_t(y) * FStride, old, FWidth, packed, indices.data(),
                            bits.get() + size_t(y) * stride);
        }
    } else {
        TPaletteEntry table[256] = {};
        if (sourcePalette) sourcePalette->GetEntries(0, 256, table);
        TPaletteRef targetPalette;
        if (IsIndexed(format))
            targetPalette = (FPalette && !IsIndexed(old) && FPalette->Count() <= capacity) ? FPalette
                                                                                          : DefaultPalette(format);
        std::unique_ptr<TNearestColor> nearest;
        if (targetPalette) nearest = std::make_unique<TNearestColor>(*targetPalette);
        // A picture's transparency cannot survive the fourth byte: what shows through is white.
        const bool composite = HasAlpha();
        std::vector<uint8_t> line(size_t(FWidth) * 4);
        for (int y = 0; y < FHeight; ++y) {
            CheckDeadline();
            RowToBGRA(FBits.get() + size_t(y) * FStride, old, FWidth, table, indices.data(), line.data());
            if (composite) CompositeOntoWhite(line.data(), FWidth);
            BGRAToRow(line.data(), format, FWidth, nearest.get(), indices.data(), bits.get() + size_t(y) * stride);
        }
        if (targetPalette) FPalette = targetPalette;
    }
    // Nothing of the bitmap changes above this point, so a throw there leaves its old format
    // intact.
    FBits = std::move(bits);
    FStride = stride;
    FPixelFormat = format;
    FHasAlpha = false;
}

void TBitmap::Orient(int orientation)
{
    // 1 is already upright; values outside 1 to 8, and a bitmap without pixels, are left alone.
    if (orientation <= 1 || orientation > 8 || !FBits) return;
    const int width = SwapsSides(orientation) ? FHeight : FWidth;
    const int height = SwapsSides(orientation) ? FWidth : FHeight;
    const size_t stride = RowStride(width, FPixelFormat);
    Bits_t bits = Allocate(stride * size_t(height));
    // Rows a band at a time: a turn reads each band's columns while its rows are cached.
    constexpr int kBand = 64;
    // Both whole pictures are held at a byte a pixel: 4000 x 3000 takes 12 MB for each buffer.
    if (FPixelFormat == TPixelFormat::pf1bit || FPixelFormat == TPixelFormat::pf4bit) {
        // Pixels that share bytes move as one index a byte, then are packed again.
        std::vector<uint8_t> source(size_t(FWidth) * size_t(FHeight));
        std::vector<uint8_t> upright(source.size());
        for (int y = 0; y < FHeight; ++y)
            UnpackIndices(FBits.get() + size_t(y) * FStride, FPixelFormat, FWidth, source.data() + size_t(y) * FWidth);
        for (int y = 0; y < FHeight; y += kBand) {
            CheckDeadlineNow();  // a band is many rows
            OrientRows(source.data() + size_t(y) * FWidth, size_t(FWidth), FWidth, FHeight, y,
                       std::min(kBand, FHeight - y), 1, orientation, upright.data(), size_t(width));
        }
        for (int y = 0; y < height; ++y)
            PackIndices(upright.data() + size_t(y) * width, FPixelFormat, width, bits.get() + size_t(y) * stride);
    } else {
        // 15 and 16 bits take 2 bytes, 8, 24 and 32 bits take 1, 3 and 4.
        const int pixelBytes = FPixelFormat == TPixelFormat::pf15bit ? 2 : BitsPerPixel(FPixelFormat) / 8;
        for (int y = 0; y < FHeight; y += kBand) {
            CheckDeadlineNow();  // a band is many rows
            OrientRows(FBits.get() + size_t(y) * FStride, FStride, FWidth, FHeight, y, std::min(kBand, FHeight - y),
                       pixelBytes, orientation, bits.get(), stride);
        }
    }
    // The pixel count is unchanged, so the reservation stays.
    FBits = std::move(bits);
    FWidth = width;
    FHeight = height;
    FStride = stride;
}

void TBitmap::ReleaseImage()
{
    FBits.reset();
    FReserved.Release();
    FPalette.reset();
    FWidth = 0;
    FHeight = 0;
    FStride = 0;
    FPixelFormat = TPixelFormat::pfDevice;
    FHasAlpha = false;
}

void TBitmap::CopyFrom(const TGraphic& source)
{
    // Another class of graphic converts itself into this bitmap through its own AssignTo.
    if (&source == this) return;
    if (!source.InheritsFrom(TBitmap::Class)) {
        source.AssignTo(*this);
        return;
    }
    const auto& other = static_cast<const TBitmap&>(source);
    Bits_t bits;
    TPixelReservation reserved;
    // Pixels are copied as stored, padding included; an empty source leaves this bitmap empty with
    // its reservation released.
    if (other.FBits) {
        reserved.Take(int64_t(other.FWidth) * other.FHeight);
        bits = Allocate(other.FStride * size_t(other.FHeight));
        std::memcpy(bits.get(), other.FBits.get(), other.FStride * size_t(other.FHeight));
    }
    FBits = std::move(bits);
    FReserved = std::move(reserved);
    FWidth = other.FWidth;
    FHeight = other.FHeight;
    FStride = other.FStride;
    FPixelFormat = other.FPixelFormat;
    FHasAlpha = other.FHasAlpha;
    FPalette = other.FPalette;
}

}  // namespace quillet
