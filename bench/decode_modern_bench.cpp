// PNG, WebP, HEIC and AVIF decoding in the process: Quillet's readers (the library, then
// the rows into the bitmap, limits and checks) beside the same library called directly
// the plainest way (libspng into one buffer, WebPDecodeBGR, libheif to interleaved RGB).
// The 3000 x 2000 photograph-like picture is coded by the libraries' own encoders (HEIC and
// AVIF by libheif's heif-enc).
// Each figure is the best wall time of several rounds (the libraries may use threads),
// the two taking turns; ratio = the library's time / Quillet's (above 1: Quillet is
// faster), goal >= 0.9: what the reader adds costs at most a tenth.
#include <libheif/heif.h>
#include <spng.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/photo.h"
#include "bench/report.h"
#include "imaging/readers/heif.h"
#include "imaging/readers/png.h"
#include "imaging/readers/webp.h"
#include "platform/bitmap.h"
#include "platform/files.h"
#include "platform/stream.h"

namespace {

using namespace quillet;
using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 3000, kHeight = 2000;
constexpr int kRounds = 7;
constexpr double kGoal = 0.9;

double NowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The picture at 24 bits, or at 32 with an alpha ramp across it.
void FillPhoto(TBitmap& bitmap, bool alpha)
{
    bitmap.SetPixelFormat(alpha ? TPixelFormat::pf32bit : TPixelFormat::pf24bit);
    bitmap.SetSize(kWidth, kHeight);
    std::vector<uint8_t> rgb(size_t(kWidth) * 3);
    std::mt19937 random(7);
    for (int y = 0; y < kHeight; ++y) {
        bench::PhotoRow(y, kWidth, kHeight, random, rgb.data());
        uint8_t* row = bitmap.ScanLine(y);
        for (int x = 0; x < kWidth; ++x, row += alpha ? 4 : 3) {
            row[0] = rgb[3 * size_t(x) + 2];
            row[1] = rgb[3 * size_t(x) + 1];
            row[2] = rgb[3 * size_t(x)];
            if (alpha) row[3] = uint8_t(x * 255 / (kWidth - 1));
        }
    }
    bitmap.SetHasAlpha(alpha);
}

Bytes Written(TGraphic& graphic)
{
    TMemoryStream out;
    graphic.WriteImage(out);
    return Bytes(out.Memory(), out.Memory() + out.Size());
}

// The picture coded by libheif's heif-enc (HEVC, or AV1 with -A) at quality 90 and a quick
// setting, from a PNG of it in folder; empty when the program is missing.
Bytes EncodeHeif(TPNGGraphic& picture, const std::string& folder, bool hevc)
{
    picture.WriteImageFile(folder + "/photo.png");
    const std::string out = folder + (hevc ? "/photo.heic" : "/photo.avif");
    const std::string command = std::string("/usr/bin/heif-enc -q 90 ") + (hevc ? "-p preset=fast" : "-A -p speed=8") +
                                " -o '" + out + "' '" + folder + "/photo.png' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !FileExists(out)) return {};
    TMemoryStream file;
    file.LoadFromFile(out);
    return Bytes(file.Memory(), file.Memory() + file.Size());
}

// --- The libraries called directly ------------------------------------------------------

void DirectSpngDecode(const Bytes& file, bool alpha)
{
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, file.data(), file.size());
    const int format = alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
    size_t size = 0;
    spng_decoded_image_size(ctx, format, &size);
    void* image = std::malloc(size);
    if (spng_decode_image(ctx, image, size, format, alpha ? SPNG_DECODE_TRNS : 0) != 0) std::abort();
    std::free(image);
    spng_ctx_free(ctx);
}

void DirectWebPDecode(const Bytes& file)
{
    int width = 0, height = 0;
    uint8_t* image = WebPDecodeBGR(file.data(), file.size(), &width, &height);
    if (image == nullptr) std::abort();
    WebPFree(image);
}

void DirectHeifDecode(const Bytes& file)
{
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    if (heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code != heif_error_Ok ||
        heif_context_get_primary_image_handle(context, &handle).code != heif_error_Ok ||
        heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code != heif_error_Ok)
        std::abort();
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(context);
}

template <class TReader>
void ReaderDecode(const Bytes& file)
{
    TReader reader;
    TMemoryViewStream stream(file.data(), file.size());
    reader.ReadImage(stream);
}

struct TCase {
    const char* Name;
    Bytes File;
    std::function<void(const Bytes&)> Quillet, Library;
};

}  // namespace

int main()
{
    const std::string folder = CreatePrivateFolder(TempFolder());
    TPNGGraphic rgb, rgba;
    FillPhoto(rgb, false);
    FillPhoto(rgba, true);
    TWebPGraphic lossless;
    lossless.CopyFrom(rgb);
    Bytes lossy;
    {
        uint8_t* coded = nullptr;
        const size_t size = WebPEncodeBGR(rgb.Bits(), kWidth, kHeight, int(rgb.Stride()), 90, &coded);
        lossy.assign(coded, coded + size);
        WebPFree(coded);
    }
    const std::vector<TCase> cases = {
        {"PNG RGB", Written(rgb), ReaderDecode<TPNGGraphic>, [](const Bytes& f) { DirectSpngDecode(f, false); }},
        {"PNG RGBA", Written(rgba), ReaderDecode<TPNGGraphic>, [](const Bytes& f) { DirectSpngDecode(f, true); }},
        {"WebP lossy", lossy, ReaderDecode<TWebPGraphic>, DirectWebPDecode},
        {"WebP lossless", Written(lossless), ReaderDecode<TWebPGraphic>, DirectWebPDecode},
        {"HEIC", EncodeHeif(rgb, folder, true), ReaderDecode<THEIFGraphic>, DirectHeifDecode},
        {"AVIF", EncodeHeif(rgb, folder, false), ReaderDecode<THEIFGraphic>, DirectHeifDecode},
    };
    RemoveTree(folder);

    std::printf("%d x %d, decoded in this process from memory, best wall time of %d rounds;\n"
                "ratio = library time / Quillet time, goal >= %.2f\n\n",
                kWidth, kHeight, kRounds, kGoal);
    std::printf("%-14s %9s | %10s %10s | %7s %s\n", "format", "file KB", "Quillet ms", "library ms", "ratio", "goal");
    for (const TCase& c : cases) {
        if (c.File.empty()) {
            std::printf("%-14s not made (no encoder here)\n", c.Name);
            continue;
        }
        double quillet = 1e30, library = 1e30;
        c.Quillet(c.File);  // warm-up: the code and the pages touched once
        c.Library(c.File);
        for (int round = 0; round < kRounds; ++round) {
            double start = NowMs();
            c.Quillet(c.File);
            quillet = std::min(quillet, NowMs() - start);
            start = NowMs();
            c.Library(c.File);
            library = std::min(library, NowMs() - start);
        }
        const double ratio = library / quillet;
        std::printf("%-14s %9zu | %10.1f %10.1f | %7.2f %s\n", c.Name, c.File.size() / 1024, quillet, library, ratio,
                    ratio >= kGoal ? "met" : "missed");
        bench::PrintRatio(std::string("decode ") + c.Name, "library directly", ratio, bench::AtLeast(kGoal));
    }
    return 0;
}
