// HEIF through libheif: an ISO base media file (big-endian boxes: ftyp, meta with the items,
// their properties and references, mdat with the coded data). The primary item is a coded
// picture (HEVC for HEIC, AV1 for AVIF) or a grid of them, with properties that rotate
// (irot), mirror (imir) and crop (clap) it, an optional alpha item and a colour box (colr)
// that holds an ICC profile or coding parameters. libheif applies the properties, puts
// grids together and converts the samples to interleaved red, green, blue (and alpha).
//
// libheif brings its codecs (libde265, dav1d, aom, x265) with it, some megabytes of code
// that every process would map and relocate at start: it is loaded with the first HEIF
// picture instead, so that the other formats' loads do not carry it.
#include "imaging/readers/heif.h"

#include <dlfcn.h>
#include <libheif/heif.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "imaging/convert.h"
#include "imaging/readers/library_input.h"
#include "imaging/readers/png.h"
#include "platform/appearance.h"
#include "platform/deadline.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace quillet {

QUILLET_GRAPHIC_CLASS(THEIFGraphic, &TBitmap::Class)

namespace {

constexpr char kNotHeif[] = "Not a valid HEIF file.";
// Raised on a machine without libheif.so.1 (it is loaded with the first HEIF picture).
constexpr char kNoLibheif[] = "HEIF pictures cannot be read here: libheif is not installed.";
constexpr char kNotHeifBecause[] = "Not a valid HEIF file. %s";
constexpr char kUnexpectedPixels[] = "The decoder gave pixels of an unexpected kind";

// libheif refuses any item (a picture, a tile, the grid) with a side above this before it
// decodes anything; the pixel limit then bounds the picture as a whole.
constexpr int kMaxHeifSide = 65535;

// The library's functions that the reader calls, found in it once it is loaded.
struct TLibheif {
#define QUILLET_HEIF_FUNCTIONS(F)                                                                         \
    F(heif_context_alloc) F(heif_context_free) F(heif_context_set_maximum_image_size_limit)               \
    F(heif_context_read_from_memory_without_copy) F(heif_context_get_primary_image_handle)                \
    F(heif_image_handle_get_width) F(heif_image_handle_get_height) F(heif_image_handle_has_alpha_channel) \
    F(heif_image_handle_get_color_profile_type) F(heif_image_handle_get_raw_color_profile_size)           \
    F(heif_image_handle_get_raw_color_profile) F(heif_image_handle_release) F(heif_decoding_options_alloc) \
    F(heif_decoding_options_free) F(heif_decode_image) F(heif_image_get_width) F(heif_image_get_height)    \
    F(heif_image_get_plane_readonly) F(heif_image_get_bits_per_pixel) F(heif_image_is_premultiplied_alpha) \
    F(heif_image_release)
#define QUILLET_HEIF_POINTER(name) decltype(&::name) name = nullptr;
    QUILLET_HEIF_FUNCTIONS(QUILLET_HEIF_POINTER)
#undef QUILLET_HEIF_POINTER
    bool Loaded = false;
};

// Loaded on first use and kept for the life of the process (it is never unloaded: its
// codecs may keep threads and registrations of their own).
const TLibheif& Libheif()
{
    static const TLibheif library = [] {
        TLibheif found;
        void* handle = dlopen("libheif.so.1", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return found;
        bool all = true;
#define QUILLET_HEIF_RESOLVE(name)                                                 \
    found.name = reinterpret_cast<decltype(found.name)>(dlsym(handle, #name));  \
    all = all && found.name != nullptr;
        QUILLET_HEIF_FUNCTIONS(QUILLET_HEIF_RESOLVE)
#undef QUILLET_HEIF_RESOLVE
        found.Loaded = all;
        return found;
    }();
    if (!library.Loaded) throw Exception(kNoLibheif);
    return library;
}

struct THeifContextFree {
    void operator()(heif_context* context) const { Libheif().heif_context_free(context); }
};
struct THeifHandleRelease {
    void operator()(heif_image_handle* handle) const { Libheif().heif_image_handle_release(handle); }
};
struct THeifImageRelease {
    void operator()(heif_image* image) const { Libheif().heif_image_release(image); }
};
struct THeifOptionsFree {
    void operator()(heif_decoding_options* options) const { Libheif().heif_decoding_options_free(options); }
};

void Check(const heif_error& error)
{
    if (error.code != heif_error_Ok) throw Exception(WithReason(kNotHeifBecause, error.message));
}

// True when every pixel of the 24-bit rows is grey; a colour picture is told apart at its
// first coloured pixel.
bool AllGrey(const TBitmap& bitmap)
{
    for (int y = 0; y < bitmap.Height(); ++y) {
        const uint8_t* row = bitmap.ScanLine(y);
        for (int x = 0; x < bitmap.Width(); ++x, row += 3)
            if (row[0] != row[1] || row[1] != row[2]) return false;
    }
    return true;
}

// Colours stored multiplied by their alpha brought back to straight alpha.
void Unpremultiply(TBitmap& bitmap)
{
    for (int y = 0; y < bitmap.Height(); ++y) {
        uint8_t* pixel = bitmap.ScanLine(y);
        for (int x = 0; x < bitmap.Width(); ++x, pixel += 4) {
            const unsigned alpha = pixel[3];
            if (alpha == 255) continue;
            for (int c = 0; c < 3; ++c) pixel[c] = alpha == 0 ? 0 : uint8_t(std::min(255u, (pixel[c] * 255 + alpha / 2) / alpha));
        }
    }
}

}  // namespace

void THEIFGraphic::ReadImage(TStream& Stream)
{
    SetHandle(nullptr);
    // The library parses the file in memory; the stream is left at its end.
    const TStreamBytes bytes(Stream);
    Stream.Seek(int64_t(bytes.Size()), TSeekOrigin::soCurrent);
    const std::span<const uint8_t> file(bytes.Data(), bytes.Size());
    if (file.empty()) throw Exception(kNotHeif);
    const TLibheif& heif = Libheif();

    const std::unique_ptr<heif_context, THeifContextFree> context(heif.heif_context_alloc());
    if (!context) throw Exception(kOutOfMemory);
    heif.heif_context_set_maximum_image_size_limit(context.get(), kMaxHeifSide);
    Check(heif.heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(), nullptr));
    heif_image_handle* primary = nullptr;
    Check(heif.heif_context_get_primary_image_handle(context.get(), &primary));
    const std::unique_ptr<heif_image_handle, THeifHandleRelease> handle(primary);
    // The size after the rotation and the crop: the pixel limit before anything is decoded.
    CheckSize(heif.heif_image_handle_get_width(primary), heif.heif_image_handle_get_height(primary));

    const bool alpha = heif.heif_image_handle_has_alpha_channel(primary) != 0;
    const std::unique_ptr<heif_decoding_options, THeifOptionsFree> options(heif.heif_decoding_options_alloc());
    if (!options) throw Exception(kOutOfMemory);
    options->convert_hdr_to_8bit = 1;
    // The bitmap first: its pixels come from the process's budget before the decoder takes
    // as much again. The decoder cannot be stopped midway: the page's deadline is looked
    // at before and after it.
    SetPixelFormat(alpha ? TPixelFormat::pf32bit : TPixelFormat::pf24bit);
    SetSize(heif.heif_image_handle_get_width(primary), heif.heif_image_handle_get_height(primary));
    CheckDeadlineNow();
    heif_image* decodedImage = nullptr;
    Check(heif.heif_decode_image(primary, &decodedImage, heif_colorspace_RGB,
                            alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get()));
    std::unique_ptr<heif_image, THeifImageRelease> decoded(decodedImage);
    CheckDeadlineNow();
    const int width = heif.heif_image_get_width(decodedImage, heif_channel_interleaved);
    const int height = heif.heif_image_get_height(decodedImage, heif_channel_interleaved);
    int stride = 0;
    const uint8_t* pixels = heif.heif_image_get_plane_readonly(decodedImage, heif_channel_interleaved, &stride);
    const int channels = alpha ? 4 : 3;
    // libheif gives what it is asked for whatever the file holds (no file makes this fail):
    // the check keeps a library that did otherwise from having its plane read past its end.
    if (pixels == nullptr || width <= 0 || height <= 0 || stride < width * channels ||
        heif.heif_image_get_bits_per_pixel(decodedImage, heif_channel_interleaved) != 8 * channels)
        throw Exception(WithReason(kNotHeifBecause, kUnexpectedPixels));

    SetSize(width, height);  // the size decoded is the handle's, unless the decoder says otherwise
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = pixels + size_t(y) * size_t(stride);
        if (alpha) ConvertRGBARow(in, ScanLine(y), 8, uint32_t(width) * 4);
        else ConvertRGBRow(in, ScanLine(y), 8, uint32_t(width) * 3);
    }
    const bool premultiplied = alpha && heif.heif_image_is_premultiplied_alpha(decodedImage) != 0;
    decoded.reset();  // the decoder's copy goes before anything else is made
    if (premultiplied) Unpremultiply(*this);
    SetHasAlpha(alpha);
    if (!alpha && AllGrey(*this)) {
        SetPalette(TPalette::GreyRamp(256));
        SetPixelFormat(TPixelFormat::pf8bit);  // the ramp holds every grey: exact
    }

    // Only an ICC profile: the rotation and mirroring are applied already, so the EXIF
    // orientation that describes the same turn must not be applied again.
    std::vector<uint8_t> profile;
    const heif_color_profile_type profileType = heif.heif_image_handle_get_color_profile_type(primary);
    if (profileType == heif_color_profile_type_prof || profileType == heif_color_profile_type_rICC) {
        // The library copies a profile it has already parsed; a failure here would be its
        // own, and the picture is then shown without the profile.
        profile.resize(heif.heif_image_handle_get_raw_color_profile_size(primary));
        if (profile.empty() || heif.heif_image_handle_get_raw_color_profile(primary, profile.data()).code != heif_error_Ok)
            profile.clear();
    }
    TAppearance appearance;
    appearance.IccProfile = profile;
    ApplyAppearance(*this, appearance);
}

void THEIFGraphic::WriteImage(TStream& Stream) { WritePng(*this, Stream); }

}  // namespace quillet
