// Portable Network Graphics through libspng. A PNG file is an 8-byte signature and chunks
// (a big-endian length, a type, the data, a CRC): IHDR first, then the palette and tRNS,
// the zlib-coded rows in IDAT, IEND last. The library checks the chunks' order and CRCs,
// stops inflating where the picture ends and keeps ancillary chunks within the limits set
// below. Frames of an animated PNG are chunks it skips: the default image is what loads.
#include "imaging/readers/png.h"

#include <spng.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "imaging/convert.h"
#include "imaging/readers/library_input.h"
#include "platform/appearance.h"
#include "platform/block.h"
#include "platform/bytes.h"
#include "platform/deadline.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace quillet {

QUILLET_GRAPHIC_CLASS(TPNGGraphic, &TBitmap::Class)

namespace {

constexpr char kNotPng[] = "Not a valid PNG file.";
constexpr char kNotPngBecause[] = "Not a valid PNG file. %s";
constexpr char kPngWriteFailed[] = "The PNG file could not be written. %s";

// Ancillary chunks (text, profiles, EXIF) are kept in memory until the picture is done:
// none may be larger than this, inflated or not, and all together no more than the cache.
// An ICC profile or an EXIF block of a photograph is well below either.
constexpr size_t kChunkLimit = size_t(8) << 20;
constexpr size_t kChunkCacheLimit = size_t(16) << 20;

struct TSpngFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using TSpngContext = std::unique_ptr<spng_ctx, TSpngFree>;

[[noreturn]] void Refuse(int error) { throw Exception(WithReason(kNotPngBecause, spng_strerror(error))); }

void Check(int error)
{
    if (error != 0) Refuse(error);
}

// The 16-bit sample i of a row (in this machine's byte order) rounded to the nearest 8-bit one.
inline uint8_t Round16(const uint8_t* row, size_t i)
{
    uint16_t v;
    std::memcpy(&v, row + 2 * i, 2);
    return uint8_t((uint32_t(v) * 255 + 32767) / 65535);
}

// What a decoded row is and how it becomes a bitmap row.
enum class TRowKind { Grey, Indexed, Colour, ColourAlpha };

struct TLayout {
    TRowKind Kind;
    int Format;       ///< the libspng output format
    int Flags;        ///< libspng decode flags
    int BitDepth;     ///< of the samples that arrive
    size_t RowBytes;  ///< of one decoded row
};

// Grey samples of 1, 2 or 4 bits stretched to 0-255; 8 bits as they are; 16 rounded.
void GreyRow(const uint8_t* in, uint8_t* out, int width, int depth)
{
    if (depth == 8) {
        std::copy(in, in + width, out);
    } else if (depth == 16) {
        for (int x = 0; x < width; ++x) out[x] = Round16(in, size_t(x));
    } else {
        const int perByte = 8 / depth;
        const unsigned mask = (1u << depth) - 1;
        const unsigned scale = 255 / mask;
        for (int x = 0; x < width; ++x) {
            const int shift = 8 - depth * (x % perByte + 1);
            out[x] = uint8_t(((in[x / perByte] >> shift) & mask) * scale);
        }
    }
}

// Palette indices of 1, 2 or 4 bits unpacked to one byte each.
void IndexRow(const uint8_t* in, uint8_t* out, int width, int depth)
{
    if (depth == 8) {
        std::copy(in, in + width, out);
        return;
    }
    const int perByte = 8 / depth;
    const unsigned mask = (1u << depth) - 1;
    for (int x = 0; x < width; ++x) out[x] = uint8_t((in[x / perByte] >> (8 - depth * (x % perByte + 1))) & mask);
}

// Red, green, blue (and alpha) samples of 8 or 16 bits to blue, green, red (and alpha).
void ColourRow(const uint8_t* in, uint8_t* out, int width, int depth, int channels)
{
    if (depth == 8) {
        if (channels == 3) ConvertRGBRow(in, out, 8, uint32_t(width) * 3);
        else ConvertRGBARow(in, out, 8, uint32_t(width) * 4);
        return;
    }
    for (size_t x = 0; x < size_t(width); ++x, out += channels) {
        const size_t at = x * size_t(channels);
        out[0] = Round16(in, at + 2);
        out[1] = Round16(in, at + 1);
        out[2] = Round16(in, at);
        if (channels == 4) out[3] = Round16(in, at + 3);
    }
}

void ConvertRow(const TLayout& layout, const uint8_t* in, uint8_t* out, int width)
{
    switch (layout.Kind) {
    case TRowKind::Grey: GreyRow(in, out, width, layout.BitDepth); break;
    case TRowKind::Indexed: IndexRow(in, out, width, layout.BitDepth); break;
    case TRowKind::Colour: ColourRow(in, out, width, layout.BitDepth, 3); break;
    case TRowKind::ColourAlpha: ColourRow(in, out, width, layout.BitDepth, 4); break;
    }
}

// --- Writing -------------------------------------------------------------------------------

struct TWriteTarget {
    TStream* Stream;
    std::exception_ptr Failure;
};

// libspng's output: nothing may be thrown through the library, so a failed write is kept
// and raised again once the library has returned.
int WriteToStream(spng_ctx*, void* user, void* data, size_t length)
{
    auto* target = static_cast<TWriteTarget*>(user);
    try {
        target->Stream->WriteBuffer(data, int64_t(length));
        return 0;
    } catch (...) {
        target->Failure = std::current_exception();
        return SPNG_IO_ERROR;
    }
}

// True for the 256 greys from black to white in order: such a picture is written as grey.
bool IsGreyRamp(const TPaletteRef& palette)
{
    if (!palette || palette->Count() != 256) return false;
    for (int i = 0; i < 256; ++i) {
        const TPaletteEntry& e = palette->Entry(i);
        if (e.peRed != i || e.peGreen != i || e.peBlue != i) return false;
    }
    return true;
}

}  // namespace

void TPNGGraphic::ReadImage(TStream& Stream)
{
    SetHandle(nullptr);
    // The library parses the file in memory; the stream is left at its end.
    const TStreamBytes bytes(Stream);
    Stream.Seek(int64_t(bytes.Size()), TSeekOrigin::soCurrent);
    const std::span<const uint8_t> file(bytes.Data(), bytes.Size());
    if (file.empty()) throw Exception(kNotPng);
    // The pixel limit straight from IHDR (after the signature, a length and the type): no
    // size that libspng computes from a huge claim matters before it.
    if (file.size() >= 24 && std::memcmp(file.data() + 12, "IHDR", 4) == 0)
        CheckSize(GetBE32(file.data() + 16), GetBE32(file.data() + 20));

    TSpngContext context(spng_ctx_new(0));
    if (!context) throw Exception(kOutOfMemory);
    spng_ctx* ctx = context.get();
    Check(spng_set_chunk_limits(ctx, kChunkLimit, kChunkCacheLimit));
    Check(spng_set_png_buffer(ctx, file.data(), file.size()));

    spng_ihdr ihdr{};
    Check(spng_get_ihdr(ctx, &ihdr));
    // The pixel limit before libspng or the bitmap allocates anything of the picture's size.
    CheckSize(int64_t(ihdr.width), int64_t(ihdr.height));
    const int width = int(ihdr.width), height = int(ihdr.height);

    // Asking for tRNS reads the chunks up to the image data: their errors show here.
    spng_trns trns{};
    const int trnsStatus = spng_get_trns(ctx, &trns);
    if (trnsStatus != 0 && trnsStatus != SPNG_ECHUNKAVAIL) Refuse(trnsStatus);
    const bool hasTrns = trnsStatus == 0;
    TLayout layout{};
    TPaletteRef palette;
    switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: layout.Kind = TRowKind::ColourAlpha; break;
    case SPNG_COLOR_TYPE_INDEXED: layout.Kind = hasTrns ? TRowKind::ColourAlpha : TRowKind::Indexed; break;
    case SPNG_COLOR_TYPE_GRAYSCALE: layout.Kind = hasTrns ? TRowKind::ColourAlpha : TRowKind::Grey; break;
    default: layout.Kind = hasTrns ? TRowKind::ColourAlpha : TRowKind::Colour; break;
    }
    if (layout.Kind == TRowKind::ColourAlpha) {
        // Every colour type with transparency becomes red, green, blue, alpha.
        layout.BitDepth = ihdr.bit_depth == 16 ? 16 : 8;
        layout.Format = layout.BitDepth == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
        layout.Flags = SPNG_DECODE_TRNS;
    } else {
        // The samples as stored (16-bit ones in this machine's byte order), converted here.
        layout.BitDepth = ihdr.bit_depth;
        layout.Format = SPNG_FMT_PNG;
    }
    if (layout.Kind == TRowKind::Indexed) {
        spng_plte plte{};
        Check(spng_get_plte(ctx, &plte));
        std::vector<TPaletteEntry> entries;
        for (uint32_t i = 0; i < plte.n_entries && i < 256; ++i)
            entries.push_back({plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue, 0});
        palette = std::make_shared<const TPalette>(std::move(entries));
    } else if (layout.Kind == TRowKind::Grey) {
        palette = TPalette::GreyRamp(256);
    }

    size_t imageBytes = 0;
    Check(spng_decoded_image_size(ctx, layout.Format, &imageBytes));
    layout.RowBytes = height > 0 ? imageBytes / size_t(height) : 0;

    SetPixelFormat(layout.Kind == TRowKind::ColourAlpha ? TPixelFormat::pf32bit
                   : layout.Kind == TRowKind::Colour   ? TPixelFormat::pf24bit
                                                       : TPixelFormat::pf8bit);
    SetSize(width, height);
    SetPalette(palette);
    try {
        if (ihdr.interlace_method == SPNG_INTERLACE_NONE) {
            // A row at a time through one row buffer, straight into the bitmap's rows.
            Check(spng_decode_image(ctx, nullptr, 0, layout.Format, layout.Flags | SPNG_DECODE_PROGRESSIVE));
            std::vector<uint8_t> row(layout.RowBytes);
            for (int y = 0; y < height; ++y) {
                const int status = spng_decode_row(ctx, row.data(), row.size());
                if (status != 0 && !(status == SPNG_EOI && y == height - 1)) Refuse(status);
                ConvertRow(layout, row.data(), ScanLine(y), width);
            }
        } else {
            // The passes of an interlaced picture revisit every row: the whole picture as
            // decoded first, a row of a pass at a time into its place, then converted.
            // Cleared: samples below 8 bits are put into their bytes by the passes, bits
            // of the bytes that are there already kept.
            const TBlock image = AllocateBlock(imageBytes, true);
            if (!image) throw Exception(kOutOfMemory);
            Check(spng_decode_image(ctx, nullptr, 0, layout.Format, layout.Flags | SPNG_DECODE_PROGRESSIVE));
            for (int status = 0; status == 0;) {
                spng_row_info row{};
                if ((status = spng_get_row_info(ctx, &row)) == SPNG_EOI) break;
                Check(status);
                CheckDeadline();
                status = spng_decode_row(ctx, image.get() + size_t(row.row_num) * layout.RowBytes, layout.RowBytes);
                if (status != 0 && status != SPNG_EOI) Refuse(status);
            }
            for (int y = 0; y < height; ++y)
                ConvertRow(layout, image.get() + size_t(y) * layout.RowBytes, ScanLine(y), width);
        }
    } catch (...) {
        // A picture that did not decode whole is no picture: no rows of garbage stay.
        SetHandle(nullptr);
        throw;
    }
    // The chunks after the rows: eXIf may be there, and the CRC of the last image data,
    // which libspng checks only now. A damaged checksum means damaged pixels; a file cut
    // after its last row, or a bad ancillary chunk, leaves the picture whole.
    const int trailing = spng_decode_chunks(ctx);
    if (trailing == SPNG_ECHUNK_CRC) {
        SetHandle(nullptr);
        Refuse(trailing);
    }
    SetHasAlpha(layout.Kind == TRowKind::ColourAlpha);
    spng_iccp iccp{};
    spng_exif exif{};
    TAppearance appearance;
    if (spng_get_iccp(ctx, &iccp) == 0 && iccp.profile != nullptr)
        appearance.IccProfile = {reinterpret_cast<const uint8_t*>(iccp.profile), iccp.profile_len};
    if (spng_get_exif(ctx, &exif) == 0 && exif.data != nullptr)
        appearance.Exif = {reinterpret_cast<const uint8_t*>(exif.data), exif.length};
    ApplyAppearance(*this, appearance);
}

void TPNGGraphic::WriteImage(TStream& Stream) { WritePng(*this, Stream); }

void WritePng(const TBitmap& bitmap, TStream& stream)
{
    if (bitmap.Empty()) return;
    // 15- and 16-bit pixels (and device-dependent ones) are written from a copy in a
    // format that PNG rows take directly.
    TBitmap converted;
    const TBitmap* source = &bitmap;
    const TPixelFormat format = bitmap.PixelFormat();
    if (format == TPixelFormat::pf15bit || format == TPixelFormat::pf16bit || format == TPixelFormat::pfDevice) {
        converted.CopyFrom(bitmap);
        converted.SetPixelFormat(format == TPixelFormat::pfDevice ? TPixelFormat::pf32bit : TPixelFormat::pf24bit);
        source = &converted;
    }
    const int width = source->Width(), height = source->Height();
    const bool alpha = source->HasAlpha();
    const bool indexed = IsIndexed(source->PixelFormat());
    const bool grey = source->PixelFormat() == TPixelFormat::pf8bit && IsGreyRamp(source->Palette());

    TSpngContext context(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!context) throw Exception(kOutOfMemory);
    spng_ctx* ctx = context.get();
    TWriteTarget target{&stream, nullptr};
    // A failed write of the stream raises the stream's own error. libspng's own failures
    // are a lack of memory or sizes beyond 2^31 - 1 that no bitmap has: no picture gives
    // them, and they are still reported with the library's reason.
    const auto check = [&](int error) {
        if (error == 0) return;
        if (target.Failure) std::rethrow_exception(target.Failure);
        throw Exception(WithReason(kPngWriteFailed, spng_strerror(error)));
    };
    check(spng_set_png_stream(ctx, WriteToStream, &target));

    spng_ihdr ihdr{};
    ihdr.width = uint32_t(width);
    ihdr.height = uint32_t(height);
    ihdr.bit_depth = uint8_t(indexed ? BitsPerPixel(source->PixelFormat()) : 8);
    ihdr.color_type = grey      ? SPNG_COLOR_TYPE_GRAYSCALE
                      : indexed ? SPNG_COLOR_TYPE_INDEXED
                      : alpha   ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA
                                : SPNG_COLOR_TYPE_TRUECOLOR;
    check(spng_set_ihdr(ctx, &ihdr));
    if (indexed && !grey) {
        // The colours the indices stand for: the palette, or the format's own colours.
        TPaletteEntry table[256];
        source->ColorTable(table);
        const int capacity = 1 << BitsPerPixel(source->PixelFormat());
        const int count = source->Palette() ? std::min(source->Palette()->Count(), capacity) : capacity;
        spng_plte plte{};
        plte.n_entries = uint32_t(std::max(count, 1));
        for (uint32_t i = 0; i < plte.n_entries; ++i)
            plte.entries[i] = {table[i].peRed, table[i].peGreen, table[i].peBlue, 0};
        check(spng_set_plte(ctx, &plte));
    }

    check(spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));
    const int channels = alpha ? 4 : 3;
    const size_t rowBytes = indexed ? (size_t(width) * size_t(ihdr.bit_depth) + 7) / 8 : size_t(width) * channels;
    std::vector<uint8_t> row(rowBytes);
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = source->ScanLine(y);
        if (indexed) {
            // 1, 4 and 8 bits are packed high bits first in both.
            std::copy(in, in + rowBytes, row.begin());
        } else if (source->PixelFormat() == TPixelFormat::pf24bit) {
            ConvertRGBRow(in, row.data(), 8, uint32_t(width) * 3);  // the swap works both ways
        } else {
            for (int x = 0; x < width; ++x) {
                row[size_t(x) * channels] = in[4 * x + 2];
                row[size_t(x) * channels + 1] = in[4 * x + 1];
                row[size_t(x) * channels + 2] = in[4 * x];
                if (alpha) row[size_t(x) * channels + 3] = in[4 * x + 3];
            }
        }
        const int status = spng_encode_row(ctx, row.data(), row.size());
        if (status != 0 && !(status == SPNG_EOI && y == height - 1)) check(status);
    }
    if (target.Failure) std::rethrow_exception(target.Failure);
}

}  // namespace quillet
