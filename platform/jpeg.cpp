// JPEG images through libjpeg-turbo's libjpeg 6b interface.
//
// libjpeg reports a failure by calling the error manager's error_exit, which must not
// return. Ours records libjpeg's message code and longjmps back into the C-style function
// that made the call (ReadHeader, Decompress, Compress). Between their setjmp and the
// libjpeg calls these functions keep no C++ object with a destructor alive and call only
// helpers that cannot throw, so the jump skips nothing. They free libjpeg's state and
// return; their C++ callers then throw "JPEG error #%d" with the code. Nothing is printed.
#include "platform/jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t
#include <cstdlib>
#include <cstring>
#include <exception>

#include <jerror.h>
#include <jpeglib.h>

#include "platform/colour.h"
#include "platform/deadline.h"
#include "platform/errors.h"
#include "platform/exif.h"
#include "platform/orientation.h"
#include "platform/settings.h"
#include "platform/stream.h"

namespace quillet {

QUILLET_GRAPHIC_CLASS(TJPEGImage, nullptr)

namespace {

constexpr int kQuality = 90;
constexpr int kGreyColors = 236;
constexpr size_t kOutputChunk = 64 * 1024;

// What a file's data can carry. Huffman coding spends at least one bit on every block in
// the first scan that codes its component's DC values, so a whole file holds at least
// blocks / 8 bytes for its largest component. One with less than a sixty-fourth of that
// (under a bit for 64 blocks) is not a picture cut short in transit but a size it never
// meant to fill: it would show a sliver of rows and cost the whole picture's memory and
// decoding. Arithmetic coding can code an empty block in far less than a bit: not judged.
constexpr int64_t kBlocksPerByteAtMost = 8 * 64;
// A progressive image is decoded over all of its scans, each a pass over its blocks. Usual
// files have 6 to 18 scans (libjpeg's own scripts: 10 for colour, 6 for grey, 18 for
// CMYK), so a few dozen pass whatever their size; beyond that every scan must come with
// bytes of its own (its header is 10 bytes, with a Huffman table of its own about 30, then
// its data), and there are never more than kMaxScans.
constexpr int kBaseScans = 32;
constexpr int64_t kBytesPerScan = 32;
constexpr int kMaxScans = 500;
// The passes over blocks that the scans of a Huffman-coded progressive image add up to,
// against its data. A whole file's first DC scans and DC refinements carry a bit a block;
// its AC scans can be near empty (a run of empty blocks is one code), so a flat picture
// from libjpeg does 20 to 25 block passes a byte, and an encoder with many AC scans a few
// hundred at most. Scans of empty data over a large picture do millions a byte.
constexpr int64_t kScanWorkBase = int64_t(1) << 18;
constexpr int64_t kScanWorkPerByte = 1024;

// Failures that are not libjpeg's, in TErrorManager::Code.
constexpr int kTooManyScans = -1;
constexpr int kHelperFailed = -2;
constexpr int kDataTooShort = -3;
constexpr int kScanWorkTooLarge = -4;
constexpr int kOutOfTime = -5;

struct TErrorManager {
    jpeg_error_mgr Base;  // first: libjpeg's pointer to it is a pointer to the whole
    jmp_buf Jump;
    int Code;
    int ScanLimit;  // for kTooManyScans
};

void ErrorExit(j_common_ptr info)
{
    auto* error = reinterpret_cast<TErrorManager*>(info->err);
    error->Code = error->Base.msg_code;
    longjmp(error->Jump, 1);
}

void OutputMessage(j_common_ptr) {}  // warnings about damaged data are not printed

jpeg_error_mgr* InstallErrorManager(TErrorManager& error)
{
    jpeg_std_error(&error.Base);
    error.Base.error_exit = ErrorExit;
    error.Base.output_message = OutputMessage;
    error.Code = 0;
    error.ScanLimit = 0;
    return &error.Base;
}

[[noreturn]] void Fail(j_common_ptr info, int code)
{
    auto* error = reinterpret_cast<TErrorManager*>(info->err);
    error->Code = code;
    longjmp(error->Jump, 1);
}

[[noreturn]] void Raise(const TErrorManager& error, const std::exception_ptr& failure)
{
    if (failure) std::rethrow_exception(failure);
    switch (error.Code) {
    case kTooManyScans: throw Exception(Fmt(kJpegTooManyScans, error.ScanLimit));
    case kDataTooShort: throw Exception(kJpegDataTooShort);
    case kScanWorkTooLarge: throw Exception(kJpegScansTooCostly);
    case kOutOfTime: throw EOutOfTime();
    default: throw Exception(Fmt(kJpegError, error.Code));
    }
}

// --- Decoding ---------------------------------------------------------------

constexpr uint8_t kExifSignature[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr uint8_t kIccSignature[] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
// Decoded rows wait in a band of this many before they are turned upright into the bitmap.
constexpr int kBandRows = 64;

struct TDecodeJob {
    jpeg_decompress_struct Info;
    TErrorManager Error;
    jpeg_progress_mgr Progress;
    const uint8_t* Data = nullptr;
    size_t Size = 0;
    TBitmap* Dest = nullptr;        // null: the header only
    bool SaveMarkers = false;       // the header only: keep APP1 and APP2 for what follows
    // What the header gives when SaveMarkers is set.
    int FoundOrientation = 1;
    std::vector<uint8_t> FoundProfile;
    // How to decode into Dest.
    int Orientation = 1;
    int MinWidth = 0, MinHeight = 0;   // 0: at full size
    const TColourTransform* Colour = nullptr;
    std::exception_ptr Failure;     // what a helper raised
    // What the scans have cost so far (the progress monitor's count).
    int ScanSeen = 0;
    int64_t ScanWork = 0;
};

bool HasSignature(const jpeg_marker_struct* marker, const uint8_t* signature, size_t size)
{
    return marker->data_length >= size && std::memcmp(marker->data, signature, size) == 0;
}

// The EXIF orientation of the first APP1 "Exif" segment, and the ICC profile from the
// APP2 "ICC_PROFILE" segments: each carries its sequence number (from 1) and the count
// of them all after the signature; the profile is theirs in order, and nothing when one
// is missing, doubled or numbered outside the count.
bool ReadMarkers(TDecodeJob& job) noexcept
{
    try {
        bool exifSeen = false;
        const jpeg_marker_struct* chunks[256] = {};
        int count = 0;
        bool broken = false;
        for (const jpeg_marker_struct* m = job.Info.marker_list; m != nullptr; m = m->next) {
            if (m->marker == JPEG_APP0 + 1 && !exifSeen && HasSignature(m, kExifSignature, sizeof kExifSignature)) {
                exifSeen = true;
                job.FoundOrientation = ExifOrientation({m->data, m->data_length});
            } else if (m->marker == JPEG_APP0 + 2 && HasSignature(m, kIccSignature, sizeof kIccSignature)) {
                if (m->data_length < sizeof kIccSignature + 2) {
                    broken = true;
                    continue;
                }
                const int sequence = m->data[sizeof kIccSignature], total = m->data[sizeof kIccSignature + 1];
                if (count == 0) count = total;
                if (total != count || sequence < 1 || sequence > total || chunks[sequence] != nullptr) broken = true;
                else chunks[sequence] = m;
            }
        }
        if (count == 0 || broken) return true;
        size_t size = 0;
        for (int i = 1; i <= count; ++i) {
            if (chunks[i] == nullptr) return true;
            size += chunks[i]->data_length - sizeof kIccSignature - 2;
        }
        job.FoundProfile.reserve(size);
        for (int i = 1; i <= count; ++i)
            job.FoundProfile.insert(job.FoundProfile.end(), chunks[i]->data + sizeof kIccSignature + 2,
                                    chunks[i]->data + chunks[i]->data_length);
        return true;
    } catch (...) {  // only the profile's allocation can fail; no file brings it here
        job.Failure = std::current_exception();
        return false;
    }
}

// The bitmap for the decoded rows, upright; the picture's size passes the pixel limit
// before anything of that size is allocated, here or by libjpeg.
bool PrepareBitmap(TDecodeJob& job, bool grey) noexcept
{
    try {
        TBitmap::CheckSize(job.Info.image_width, job.Info.image_height);
        TBitmap& dest = *job.Dest;
        dest.SetHandle(nullptr);
        dest.SetPixelFormat(grey ? TPixelFormat::pf8bit : TPixelFormat::pf24bit);
        const bool swap = SwapsSides(job.Orientation);
        dest.SetSize(int(swap ? job.Info.output_height : job.Info.output_width),
                     int(swap ? job.Info.output_width : job.Info.output_height));
        return true;
    } catch (...) {
        job.Failure = std::current_exception();
        return false;
    }
}

// libjpeg's colour map of a quantised greyscale image becomes the palette, its greys
// through the picture's profile.
bool SetColormap(TDecodeJob& job) noexcept
{
    try {
        TMaxLogPalette logPalette;
        const int count = std::min(job.Info.actual_number_of_colors, kMaxPaletteEntries);
        logPalette.palNumEntries = uint16_t(count);
        uint8_t greys[kMaxPaletteEntries] = {}, bgr[3 * kMaxPaletteEntries] = {};
        for (int i = 0; i < count; ++i) {
            greys[i] = job.Info.colormap[0][i];
            bgr[3 * i] = bgr[3 * i + 1] = bgr[3 * i + 2] = greys[i];
        }
        if (job.Colour != nullptr) job.Colour->Convert(greys, bgr, size_t(count));
        for (int i = 0; i < count; ++i) logPalette.palPalEntry[i] = {bgr[3 * i + 2], bgr[3 * i + 1], bgr[3 * i], 0};
        job.Dest->SetPalette(CreatePalette(logPalette));
        return true;
    } catch (...) {  // only the palette's allocation can fail; no file brings it here
        job.Failure = std::current_exception();
        return false;
    }
}

inline uint8_t Mul255(unsigned a, unsigned b)
{
    const unsigned t = a * b + 128;
    return uint8_t((t + (t >> 8)) >> 8);
}

// CMYK to B, G, R by the ink that each channel leaves off, for pictures without colour
// management. Files with an Adobe marker (all YCCK files among them) store the channels
// inverted, 255 meaning no ink.
void CmykToBgr(const uint8_t* in, uint8_t* out, size_t width, bool inverted) noexcept
{
    for (size_t x = 0; x < width; ++x, in += 4, out += 3) {
        unsigned c = in[0], m = in[1], y = in[2], k = in[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        out[0] = Mul255(y, k);
        out[1] = Mul255(m, k);
        out[2] = Mul255(c, k);
    }
}

// The smallest scale M/8 whose output keeps both sides, upright, at least the minimum.
void ChooseScale(TDecodeJob& job)
{
    j_decompress_ptr info = &job.Info;
    const bool swap = SwapsSides(job.Orientation);
    for (unsigned m = 1; m <= 8; ++m) {
        info->scale_num = m;
        info->scale_denom = 8;
        jpeg_calc_output_dimensions(info);
        const JDIMENSION width = swap ? info->output_height : info->output_width;
        const JDIMENSION height = swap ? info->output_width : info->output_height;
        if (width >= JDIMENSION(job.MinWidth) && height >= JDIMENSION(job.MinHeight)) return;
    }
}

// True when the file's data cannot be what a whole picture of its size needs (see
// kBlocksPerByteAtMost). A size beyond the pixel limit is left for that limit to refuse.
bool ShortOfData(j_decompress_ptr info, size_t size) noexcept
{
    if (info->arith_code || int64_t(info->image_width) * int64_t(info->image_height) > TBitmap::PixelLimit())
        return false;
    int64_t most = 0;
    for (int c = 0; c < info->num_components; ++c) {
        const jpeg_component_info& component = info->comp_info[c];
        most = std::max(most, int64_t(component.width_in_blocks) * int64_t(component.height_in_blocks));
    }
    return int64_t(size) * kBlocksPerByteAtMost < most;
}

// libjpeg calls this before each step of its input (a row of blocks of a scan, or a new
// scan's header) and before each call for rows of output: the scans are counted and
// weighed against the data as each one starts, and the page's deadline is looked at.
// A failure jumps out like libjpeg's own.
void MonitorProgress(j_common_ptr common)
{
    const auto info = reinterpret_cast<j_decompress_ptr>(common);
    auto& job = *static_cast<TDecodeJob*>(info->client_data);
    if (DeadlinePassed()) Fail(common, kOutOfTime);
    if (info->input_scan_number == job.ScanSeen) return;
    job.ScanSeen = info->input_scan_number;
    const auto size = int64_t(job.Size);
    const int limit = int(std::min<int64_t>(kMaxScans, kBaseScans + size / kBytesPerScan));
    if (job.ScanSeen > limit) {
        reinterpret_cast<TErrorManager*>(common->err)->ScanLimit = limit;
        Fail(common, kTooManyScans);
    }
    job.ScanWork += int64_t(info->MCUs_per_row) * int64_t(info->MCU_rows_in_scan) * info->blocks_in_MCU;
    if (info->progressive_mode && !info->arith_code && job.ScanWork > kScanWorkBase + kScanWorkPerByte * size)
        Fail(common, kScanWorkTooLarge);
}

// Returns false on failure, the reason in job->Error.Code or job->Failure.
bool Decompress(TDecodeJob* job)
{
    j_decompress_ptr info = &job->Info;
    info->err = InstallErrorManager(job->Error);
    if (setjmp(job->Error.Jump)) {
        jpeg_destroy_decompress(info);
        return false;
    }
    jpeg_create_decompress(info);
    info->client_data = job;
    job->Progress = {};
    job->Progress.progress_monitor = MonitorProgress;
    info->progress = &job->Progress;
    jpeg_mem_src(info, job->Data, static_cast<unsigned long>(job->Size));
    if (job->SaveMarkers) {
        jpeg_save_markers(info, JPEG_APP0 + 1, 0xFFFF);
        jpeg_save_markers(info, JPEG_APP0 + 2, 0xFFFF);
    }
    jpeg_read_header(info, TRUE);
    if (ShortOfData(info, job->Size)) Fail(reinterpret_cast<j_common_ptr>(info), kDataTooShort);
    if (job->Dest == nullptr) {
        const bool read = !job->SaveMarkers || ReadMarkers(*job);
        if (!read) job->Error.Code = kHelperFailed;
        jpeg_destroy_decompress(info);
        return read;
    }

    info->dct_method = JDCT_FLOAT;
    info->do_block_smoothing = TRUE;
    const bool grey = info->jpeg_color_space == JCS_GRAYSCALE;
    const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
    if (grey) {
        info->out_color_space = JCS_GRAYSCALE;
        info->quantize_colors = TRUE;
        info->desired_number_of_colors = kGreyColors;
    } else {
        info->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;  // the bitmap's byte order
    }
    if (job->MinWidth > 0 || job->MinHeight > 0) ChooseScale(*job);
    jpeg_calc_output_dimensions(info);
    if (!PrepareBitmap(*job, grey)) {
        job->Error.Code = kHelperFailed;
        jpeg_destroy_decompress(info);
        return false;
    }
    jpeg_start_decompress(info);
    if (grey && !SetColormap(*job)) {
        job->Error.Code = kHelperFailed;
        jpeg_destroy_decompress(info);
        return false;
    }

    // Rows go straight into the bitmap when they stay where they are; otherwise into a
    // band that is turned into place once full.
    const int pixelBytes = grey ? 1 : 3;
    const int width = int(info->output_width), height = int(info->output_height);
    const bool upright = job->Orientation == 1;
    const auto pool = reinterpret_cast<j_common_ptr>(info);
    JSAMPARRAY cmykRow = cmyk ? (*info->mem->alloc_sarray)(pool, JPOOL_IMAGE, info->output_width * 4, 1) : nullptr;
    const size_t bandStride = size_t(width) * size_t(pixelBytes);
    auto* band = upright ? nullptr
                         : static_cast<uint8_t*>((*info->mem->alloc_large)(pool, JPOOL_IMAGE, bandStride * kBandRows));
    const TColourTransform* const colour = grey ? nullptr : job->Colour;
    uint8_t* const bits = job->Dest->Bits();
    const size_t stride = job->Dest->Stride();
    int bandStart = 0;
    while (info->output_scanline < info->output_height) {
        const int y = int(info->output_scanline);
        uint8_t* row = upright ? bits + size_t(y) * stride : band + size_t(y - bandStart) * bandStride;
        JSAMPROW target = cmyk ? cmykRow[0] : row;
        if (jpeg_read_scanlines(info, &target, 1) != 1) break;
        if (cmyk) {
            if (colour != nullptr) colour->Convert(cmykRow[0], row, size_t(width));
            else CmykToBgr(cmykRow[0], row, size_t(width), info->saw_Adobe_marker);
        } else if (colour != nullptr) {
            colour->Convert(row, row, size_t(width));
        }
        if (!upright && (y + 1 - bandStart == kBandRows || y + 1 == height)) {
            OrientRows(band, bandStride, width, height, bandStart, y + 1 - bandStart, pixelBytes,
                       job->Orientation, bits, stride);
            bandStart = y + 1;
        }
    }
    jpeg_finish_decompress(info);
    jpeg_destroy_decompress(info);
    return true;
}

// --- Encoding ----------------------------------------------------------------

// Compressed bytes collect in a malloc'ed buffer that the job owns, also after a failure.
struct TMemoryDestination {
    jpeg_destination_mgr Base;  // first, as for the error manager
    unsigned char* Buffer;
    size_t Capacity;
    size_t Size;
};

void InitDestination(j_compress_ptr info)
{
    auto* dest = reinterpret_cast<TMemoryDestination*>(info->dest);
    dest->Buffer = static_cast<unsigned char*>(std::malloc(kOutputChunk));
    if (dest->Buffer == nullptr) ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
    dest->Capacity = kOutputChunk;
    dest->Base.next_output_byte = dest->Buffer;
    dest->Base.free_in_buffer = dest->Capacity;
}

boolean EmptyOutputBuffer(j_compress_ptr info)
{
    // libjpeg calls this when the whole buffer is full.
    auto* dest = reinterpret_cast<TMemoryDestination*>(info->dest);
    const size_t capacity = dest->Capacity * 2;
    auto* grown = static_cast<unsigned char*>(std::realloc(dest->Buffer, capacity));
    if (grown == nullptr) ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
    dest->Buffer = grown;
    dest->Base.next_output_byte = grown + dest->Capacity;
    dest->Base.free_in_buffer = capacity - dest->Capacity;
    dest->Capacity = capacity;
    return TRUE;
}

void TermDestination(j_compress_ptr info)
{
    auto* dest = reinterpret_cast<TMemoryDestination*>(info->dest);
    dest->Size = dest->Capacity - dest->Base.free_in_buffer;
}

struct TEncodeJob {
    jpeg_compress_struct Info;
    TErrorManager Error;
    TMemoryDestination Dest = {};
    const TBitmap* Source = nullptr;  // 24 bits per pixel
};

bool Compress(TEncodeJob* job)
{
    j_compress_ptr info = &job->Info;
    info->err = InstallErrorManager(job->Error);
    if (setjmp(job->Error.Jump)) {
        jpeg_destroy_compress(info);
        return false;
    }
    jpeg_create_compress(info);
    job->Dest.Base.init_destination = InitDestination;
    job->Dest.Base.empty_output_buffer = EmptyOutputBuffer;
    job->Dest.Base.term_destination = TermDestination;
    info->dest = &job->Dest.Base;

    info->image_width = JDIMENSION(job->Source->Width());
    info->image_height = JDIMENSION(job->Source->Height());
    info->input_components = 3;
    info->in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(info);
    info->dct_method = JDCT_FLOAT;
    jpeg_set_quality(info, kQuality, TRUE);  // baseline tables
    jpeg_start_compress(info, TRUE);
    const uint8_t* const bits = job->Source->Bits();
    const size_t stride = job->Source->Stride();
    while (info->next_scanline < info->image_height) {
        JSAMPROW row = const_cast<uint8_t*>(bits + size_t(info->next_scanline) * stride);
        jpeg_write_scanlines(info, &row, 1);
    }
    jpeg_finish_compress(info);
    jpeg_destroy_compress(info);
    return true;
}

struct FreeBuffer {
    void operator()(unsigned char* p) const { std::free(p); }
};

}  // namespace

TJPEGImage::TJPEGImage() = default;
TJPEGImage::~TJPEGImage() = default;

int TJPEGImage::Width() const { return FWidth; }
int TJPEGImage::Height() const { return FHeight; }

void TJPEGImage::ReadImage(TStream& stream)
{
    // A JPEG stream has no length of its own: everything from here on is its data.
    std::vector<uint8_t> data(size_t(std::max<int64_t>(0, stream.Size() - stream.Position())));
    stream.ReadBuffer(data.data(), int64_t(data.size()));
    const TLoadSettings settings = LoadSettings();
    TDecodeJob job;
    job.Data = data.data();
    job.Size = data.size();
    job.SaveMarkers = settings.AutoOrient || settings.ColourManagement;
    if (!Decompress(&job)) Raise(job.Error, job.Failure);
    FData = std::move(data);
    FBitmap.reset();
    FOrientation = settings.AutoOrient ? job.FoundOrientation : 1;
    FColourManaged = settings.ColourManagement;
    FIccProfile = settings.ColourManagement ? std::move(job.FoundProfile) : std::vector<uint8_t>();
    const int width = int(std::min<JDIMENSION>(job.Info.image_width, INT32_MAX));
    const int height = int(std::min<JDIMENSION>(job.Info.image_height, INT32_MAX));
    const J_COLOR_SPACE space = job.Info.jpeg_color_space;
    FSamples = space == JCS_GRAYSCALE                   ? TSamples::Grey
               : space == JCS_CMYK || space == JCS_YCCK ? TSamples::Cmyk
                                                        : TSamples::Colour;
    FInverted = job.Info.saw_Adobe_marker;
    FWidth = SwapsSides(FOrientation) ? height : width;
    FHeight = SwapsSides(FOrientation) ? width : height;
}

void TJPEGImage::WriteImage(TStream& stream)
{
    if (FData.empty() && FBitmap) {
        TEncodeJob job;
        job.Source = FBitmap.get();
        const bool done = Compress(&job);
        const std::unique_ptr<unsigned char, FreeBuffer> buffer(job.Dest.Buffer);
        if (!done) Raise(job.Error, nullptr);
        FData.assign(buffer.get(), buffer.get() + job.Dest.Size);
    }
    stream.WriteBuffer(FData.data(), int64_t(FData.size()));
}

void TJPEGImage::AssignTo(TBitmap& dest) const
{
    if (FBitmap) {
        dest.CopyFrom(*FBitmap);
        return;
    }
    Decode(dest, 0, 0);
}

void TJPEGImage::AssignToScaled(TBitmap& dest, int minWidth, int minHeight) const
{
    if (FBitmap) {
        dest.CopyFrom(*FBitmap);
        return;
    }
    Decode(dest, std::max(minWidth, 0), std::max(minHeight, 0));
}

void TJPEGImage::Decode(TBitmap& dest, int minWidth, int minHeight) const
{
    dest.SetHandle(nullptr);
    if (FData.empty()) return;
    TDecodeJob job;
    job.Data = FData.data();
    job.Size = FData.size();
    job.Dest = &dest;
    job.Orientation = FOrientation;
    job.MinWidth = minWidth;
    job.MinHeight = minHeight;
    // The colour transform is made before libjpeg starts, for the samples the header
    // announced.
    std::unique_ptr<TColourTransform> own;
    if (FColourManaged && FSamples == TSamples::Cmyk) {
        const TColourLayout layout = FInverted ? TColourLayout::InvertedCmyk : TColourLayout::Cmyk;
        own = TColourTransform::FromProfile(FIccProfile, layout);
        job.Colour = own ? own.get() : TColourTransform::StandardCmyk(FInverted);
    } else if (!FIccProfile.empty()) {
        own = TColourTransform::FromProfile(FIccProfile,
                                            FSamples == TSamples::Grey ? TColourLayout::Grey : TColourLayout::Bgr);
        job.Colour = own.get();
    }
    if (!Decompress(&job)) {
        dest.SetHandle(nullptr);  // no half-decoded picture
        Raise(job.Error, job.Failure);
    }
}

void TJPEGImage::CopyFrom(const TBitmap& source)
{
    auto copy = std::make_unique<TBitmap>();
    copy->CopyFrom(source);
    copy->SetPixelFormat(TPixelFormat::pf24bit);
    FBitmap = std::move(copy);
    FData.clear();
    FOrientation = 1;
    FIccProfile.clear();
    FWidth = FBitmap->Width();
    FHeight = FBitmap->Height();
}

}  // namespace quillet
