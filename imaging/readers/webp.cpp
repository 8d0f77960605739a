// WebP through libwebp. A WebP file is a RIFF container, little-endian: "RIFF", the size,
// "WEBP", then chunks (a four-character type, a 32-bit size, the data padded to an even
// length). A simple file holds one VP8 (lossy) or VP8L (lossless) chunk; an extended one
// starts with VP8X (flags, canvas size) and may add ICCP, ALPH, ANIM with ANMF frames,
// EXIF and XMP. The demuxer checks the container and hands over the chunks; the decoder
// writes blue, green, red (and alpha) straight into the bitmap's rows.
#include "imaging/readers/webp.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "imaging/readers/library_input.h"
#include "platform/appearance.h"
#include "platform/deadline.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/exif.h"
#include "platform/settings.h"
#include "platform/stream.h"

namespace quillet {

QUILLET_GRAPHIC_CLASS(TWebPGraphic, &TBitmap::Class)

namespace {

constexpr char kNotWebP[] = "Not a valid WebP file.";
constexpr char kNotWebPBecause[] = "Not a valid WebP file. %s";
constexpr char kWebPWriteFailed[] = "The WebP file could not be written. %s";
constexpr char kChunksDamaged[] = "Its chunks are damaged or cut short";

// Only the first frame of an animation is shown, but the demuxer indexes every frame it
// is given: beyond this many chunks the rest of the file is not handed over.
constexpr int kMaxChunksExamined = 1024;
// The largest side libwebp encodes.
constexpr int kMaxWebPSide = 16383;
// Lossless effort, 0 (fastest) to 9 (smallest): a server writes uploads as they come.
constexpr int kLosslessLevel = 1;

struct TDemuxDelete {
    void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};

// libwebp's status as the reason of a refusal. Lack of memory and an invalid parameter are
// the library's own state, not a file's; they keep their words so that no reason is lost.
const char* StatusText(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "Out of memory";
    case VP8_STATUS_INVALID_PARAM: return "Invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "The image data is damaged";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "It uses a feature that is not supported";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "The file is cut short";
    default: return "The decoder stopped";
    }
}

[[noreturn]] void Refuse(const char* reason) { throw Exception(WithReason(kNotWebPBecause, reason)); }

// The bytes of the file up to the chunk that would pass the limit on chunks examined (the
// whole file when it has fewer). Only the chunk heads are read.
size_t ExaminedPrefix(std::span<const uint8_t> file)
{
    constexpr size_t kRiffHeader = 12, kChunkHeader = 8;
    size_t at = kRiffHeader;
    for (int chunks = 0; at + kChunkHeader <= file.size(); ++chunks) {
        if (chunks == kMaxChunksExamined) return at;
        const uint64_t size = GetLE32(file.data() + at + 4);
        at += kChunkHeader + size + (size & 1);
    }
    return file.size();
}

// The smallest size of at least minWidth x minHeight in the proportions of width x height,
// or the size itself when it is no larger.
void ScaledSize(int width, int height, int minWidth, int minHeight, int& outWidth, int& outHeight)
{
    outWidth = width;
    outHeight = height;
    if (minWidth <= 0 && minHeight <= 0) return;
    const double scale = std::max(double(std::max(minWidth, 1)) / width, double(std::max(minHeight, 1)) / height);
    if (scale >= 1.0) return;
    outWidth = std::clamp(int(std::ceil(width * scale)), 1, width);
    outHeight = std::clamp(int(std::ceil(height * scale)), 1, height);
}

// A chunk's payload, or an empty span when the file has none.
std::span<const uint8_t> Chunk(WebPDemuxer* demux, const char* fourcc)
{
    WebPChunkIterator chunk;
    std::span<const uint8_t> payload;
    if (WebPDemuxGetChunk(demux, fourcc, 1, &chunk)) payload = {chunk.chunk.bytes, chunk.chunk.size};
    WebPDemuxReleaseChunkIterator(&chunk);
    return payload;
}

// An EXIF chunk holds the block from its TIFF header on; some writers put JPEG's "Exif\0\0"
// before it.
std::span<const uint8_t> ExifBlock(std::span<const uint8_t> chunk)
{
    static const uint8_t kJpegPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (chunk.size() >= 6 && std::memcmp(chunk.data(), kJpegPrefix, 6) == 0) return chunk.subspan(6);
    return chunk;
}

struct TWriteTarget {
    TStream* Stream;
    std::exception_ptr Failure;
};

// libwebp's output: nothing may be thrown through the library, so a failed write is kept
// and raised again once the library has returned.
int WriteToStream(const uint8_t* data, size_t size, const WebPPicture* picture)
{
    auto* target = static_cast<TWriteTarget*>(picture->custom_ptr);
    if (target->Failure) return 0;
    try {
        target->Stream->WriteBuffer(data, int64_t(size));
        return 1;
    } catch (...) {
        target->Failure = std::current_exception();
        return 0;
    }
}

// The encoder's error as the reason of a failed write. Sizes are checked against its limit
// and a failed write of the stream raises the stream's own error, so only lack of memory
// is left to reach this; no picture does.
const char* EncodingErrorText(WebPEncodingError error)
{
    switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "Out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "The picture's size cannot be written";
    case VP8_ENC_ERROR_BAD_WRITE: return "The output could not be written";
    default: return "The encoder stopped";
    }
}

}  // namespace

void TWebPGraphic::ReadImage(TStream& Stream) { Read(Stream, 0, 0); }

void TWebPGraphic::ReadScaledImage(TStream& Stream, int MinWidth, int MinHeight) { Read(Stream, MinWidth, MinHeight); }

namespace {

// A WebP file as the demuxer opened it: its canvas and what it says of the picture's looks.
struct TOpenedWebP {
    std::unique_ptr<WebPDemuxer, TDemuxDelete> Demux;
    WebPBitstreamFeatures Features;
    int CanvasWidth = 0, CanvasHeight = 0;
    TAppearance Appearance;
    /// The EXIF orientation that the load applies (1 when the settings turn nothing).
    int Orientation = 1;
};

// Checks the container and the canvas's size against the pixel limit; every failure is
// the reader's message with libwebp's reason.
TOpenedWebP OpenWebP(std::span<const uint8_t> file)
{
    TOpenedWebP opened;
    const VP8StatusCode status = WebPGetFeatures(file.data(), file.size(), &opened.Features);
    if (status != VP8_STATUS_OK) {
        if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WEBP", 4) != 0)
            throw Exception(kNotWebP);
        Refuse(StatusText(status));
    }
    const size_t examined = ExaminedPrefix(file);
    const WebPData data{file.data(), examined};
    if (examined == file.size()) {
        opened.Demux.reset(WebPDemux(&data));
    } else {
        WebPDemuxState state;
        opened.Demux.reset(WebPDemuxPartial(&data, &state));
        if (state < WEBP_DEMUX_PARSED_HEADER) opened.Demux.reset();
    }
    if (!opened.Demux) Refuse(kChunksDamaged);
    opened.CanvasWidth = int(WebPDemuxGetI(opened.Demux.get(), WEBP_FF_CANVAS_WIDTH));
    opened.CanvasHeight = int(WebPDemuxGetI(opened.Demux.get(), WEBP_FF_CANVAS_HEIGHT));
    TBitmap::CheckSize(opened.CanvasWidth, opened.CanvasHeight);
    const uint32_t flags = WebPDemuxGetI(opened.Demux.get(), WEBP_FF_FORMAT_FLAGS);
    if (flags & ICCP_FLAG) opened.Appearance.IccProfile = Chunk(opened.Demux.get(), "ICCP");
    if (flags & EXIF_FLAG) opened.Appearance.Exif = ExifBlock(Chunk(opened.Demux.get(), "EXIF"));
    if (LoadSettings().AutoOrient && !opened.Appearance.Exif.empty())
        opened.Orientation = ExifOrientation(opened.Appearance.Exif);
    return opened;
}

}  // namespace

void TWebPGraphic::LoadedSize(std::span<const uint8_t> File, int& Width, int& Height)
{
    const TOpenedWebP opened = OpenWebP(File);
    const bool swapped = SwapsSides(opened.Orientation);
    Width = swapped ? opened.CanvasHeight : opened.CanvasWidth;
    Height = swapped ? opened.CanvasWidth : opened.CanvasHeight;
}

void TWebPGraphic::Read(TStream& Stream, int MinWidth, int MinHeight)
{
    SetHandle(nullptr);
    // The library parses the file in memory; the stream is left at its end.
    const TStreamBytes bytes(Stream);
    Stream.Seek(int64_t(bytes.Size()), TSeekOrigin::soCurrent);
    const TOpenedWebP opened = OpenWebP({bytes.Data(), bytes.Size()});
    WebPDemuxer* const demux = opened.Demux.get();
    const int canvasWidth = opened.CanvasWidth, canvasHeight = opened.CanvasHeight;
    // The least size asked for is the upright picture's: turned back to the stored one.
    if (SwapsSides(opened.Orientation)) std::swap(MinWidth, MinHeight);

    WebPIterator frame;
    if (!WebPDemuxGetFrame(demux, 1, &frame)) {
        WebPDemuxReleaseIterator(&frame);
        Refuse(kChunksDamaged);
    }
    const std::unique_ptr<WebPIterator, void (*)(WebPIterator*)> release(&frame, WebPDemuxReleaseIterator);
    if (!frame.complete) Refuse(StatusText(VP8_STATUS_NOT_ENOUGH_DATA));

    // Transparent where the frame has alpha or leaves part of its canvas uncovered.
    const bool covers = frame.x_offset == 0 && frame.y_offset == 0 && frame.width == canvasWidth &&
                        frame.height == canvasHeight;
    const bool alpha = frame.has_alpha || !covers;
    const bool animated = opened.Features.has_animation || !covers;
    int width = canvasWidth, height = canvasHeight;
    if (!animated) ScaledSize(canvasWidth, canvasHeight, MinWidth, MinHeight, width, height);

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) Refuse(StatusText(VP8_STATUS_INVALID_PARAM));
    SetPixelFormat(alpha ? TPixelFormat::pf32bit : TPixelFormat::pf24bit);
    SetSize(width, height);  // cleared: what the frame does not cover stays transparent
    const size_t pixelBytes = alpha ? 4 : 3;
    config.output.colorspace = alpha ? MODE_BGRA : MODE_BGR;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = ScanLine(frame.y_offset) + size_t(frame.x_offset) * pixelBytes;
    config.output.u.RGBA.stride = int(Stride());
    config.output.u.RGBA.size = Stride() * size_t(frame.height - 1) + size_t(frame.width) * pixelBytes;
    config.options.use_threads = 1;
    if (width != canvasWidth || height != canvasHeight) {
        config.options.use_scaling = 1;
        config.options.scaled_width = width;
        config.options.scaled_height = height;
        config.output.u.RGBA.size = Stride() * size_t(height - 1) + size_t(width) * pixelBytes;
    }
    // libwebp decodes in one call that cannot be stopped: the page's deadline is looked at
    // before and after it.
    CheckDeadlineNow();
    const VP8StatusCode decoded = WebPDecode(frame.fragment.bytes, frame.fragment.size, &config);
    WebPFreeDecBuffer(&config.output);
    CheckDeadlineNow();
    if (decoded != VP8_STATUS_OK) {
        SetHandle(nullptr);  // no half-decoded picture
        Refuse(StatusText(decoded));
    }
    SetHasAlpha(alpha);
    ApplyAppearance(*this, opened.Appearance);
}

void TWebPGraphic::WriteImage(TStream& Stream)
{
    if (Empty()) return;
    if (Width() > kMaxWebPSide || Height() > kMaxWebPSide) throw Exception(Fmt(kImageTooLarge, Width(), Height()));
    // Pixels that the importers do not take are written from a 24-bit copy.
    TBitmap converted;
    const TBitmap* source = this;
    if (PixelFormat() != TPixelFormat::pf24bit && PixelFormat() != TPixelFormat::pf32bit) {
        converted.CopyFrom(*this);
        converted.SetPixelFormat(TPixelFormat::pf24bit);
        source = &converted;
    }

    WebPConfig config;
    if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, kLosslessLevel))
        throw Exception(WithReason(kWebPWriteFailed, "The encoder could not be set up"));
    config.exact = 1;  // lossless down to the colour under transparent pixels
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) throw Exception(WithReason(kWebPWriteFailed, "The encoder could not be set up"));
    const std::unique_ptr<WebPPicture, void (*)(WebPPicture*)> release(&picture, WebPPictureFree);
    picture.use_argb = 1;
    picture.width = source->Width();
    picture.height = source->Height();
    const int stride = int(source->Stride());
    const bool imported = source->PixelFormat() == TPixelFormat::pf24bit ? WebPPictureImportBGR(&picture, source->Bits(), stride)
                          : source->HasAlpha() ? WebPPictureImportBGRA(&picture, source->Bits(), stride)
                                               : WebPPictureImportBGRX(&picture, source->Bits(), stride);
    if (!imported) throw Exception(WithReason(kWebPWriteFailed, EncodingErrorText(picture.error_code)));
    TWriteTarget target{&Stream, nullptr};
    picture.writer = WriteToStream;
    picture.custom_ptr = &target;
    // A large picture takes the encoder a while: it stops when the page's time is up.
    picture.progress_hook = [](int, const WebPPicture*) { return DeadlinePassed() ? 0 : 1; };
    const bool encoded = WebPEncode(&config, &picture);
    if (target.Failure) std::rethrow_exception(target.Failure);
    if (!encoded && picture.error_code == VP8_ENC_ERROR_USER_ABORT) throw EOutOfTime();
    if (!encoded) throw Exception(WithReason(kWebPWriteFailed, EncodingErrorText(picture.error_code)));
}

}  // namespace quillet
