// JPEG images as they are meant to look: upright by their EXIF orientation, in sRGB by
// their ICC profile (CMYK through the standard profile when they carry none), decoded at
// a reduced scale on request, and thumbnails written without metadata.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include <jpeglib.h>

#include "platform/bitmap.h"
#include "platform/colour.h"
#include "platform/files.h"
#include "platform/jpeg.h"
#include "platform/stream.h"
#include "tests/support/appearance.h"
#include "tests/support/files.h"
#include "tests/support/jpeg_writer.h"

namespace quillet {
namespace {

using test::Bytes;
using test::EncodeSamples;
using test::RgbPixels;

constexpr TLoadSettings kStored = {.AutoOrient = false, .ColourManagement = false};
constexpr int kTolerance = 2;

std::vector<uint8_t> Encode(const TBitmap& bitmap)
{
    TJPEGImage jpeg;
    jpeg.CopyFrom(bitmap);
    TMemoryStream stream;
    jpeg.WriteImage(stream);
    return {stream.Memory(), stream.Memory() + stream.Size()};
}

// The image as read under the settings in force, and its decoded bitmap.
struct TDecoded {
    int Width = 0, Height = 0;  // as the image reports them before decoding
    TBitmap Bitmap;
};

void Decode(const std::vector<uint8_t>& data, TDecoded& out, int minWidth = 0, int minHeight = 0)
{
    TMemoryViewStream stream(data.data(), data.size());
    TJPEGImage jpeg;
    jpeg.ReadImage(stream);
    out.Width = jpeg.Width();
    out.Height = jpeg.Height();
    if (minWidth > 0) jpeg.AssignToScaled(out.Bitmap, minWidth, minHeight);
    else out.Bitmap.CopyFrom(jpeg);
}

// 97 x 61, no two corners alike: a turn or a mirror shows.
void Asymmetric(TBitmap& b, bool grey = false)
{
    b.SetPixelFormat(TPixelFormat::pf24bit);
    b.SetSize(97, 61);
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
            uint8_t* p = b.ScanLine(y) + 3 * x;
            const uint8_t v = uint8_t(x * 2 + y);
            p[0] = grey ? v : uint8_t(x * 2);
            p[1] = grey ? v : uint8_t(y * 4);
            p[2] = grey ? v : uint8_t(255 - x - y);
        }
}

// A one-component JPEG of a grey picture (the blue samples), written by libjpeg.
std::vector<uint8_t> EncodeGrey(const TBitmap& bitmap)
{
    return EncodeSamples(bitmap.Width(), bitmap.Height(), 1, JCS_GRAYSCALE, [&](int y, uint8_t* row) {
        const uint8_t* p = bitmap.ScanLine(y);
        for (int x = 0; x < bitmap.Width(); ++x) row[x] = p[3 * x];
    });
}

// The number of components of a JPEG (4 for CMYK and YCCK).
int Components(const std::vector<uint8_t>& data)
{
    jpeg_decompress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&info, TRUE);
    const int components = info.num_components;
    jpeg_destroy_decompress(&info);
    return components;
}


// A CMYK JPEG of flat blocks of the given samples, 16 x 16 each side by side, written by
// libjpeg with or without the Adobe marker (which says that the samples are stored
// inverted).
std::vector<uint8_t> EncodeCmyk(const std::vector<std::array<uint8_t, 4>>& blocks, bool adobeMarker)
{
    return EncodeSamples(
        int(16 * blocks.size()), 16, 4, JCS_CMYK,
        [&](int, uint8_t* row) {
            for (size_t x = 0; x < 16 * blocks.size(); ++x) std::memcpy(row + 4 * x, blocks[x / 16].data(), 4);
        },
        [&](jpeg_compress_struct& info) {
            jpeg_set_quality(&info, 95, TRUE);
            info.write_Adobe_marker = adobeMarker ? TRUE : FALSE;
        });
}

// Without colour management, CMYK becomes RGB by the ink each channel leaves off: as the
// samples are stored, or inverted when an Adobe marker says so.
TEST(JpegAppearance, CmykSamplesAreInkAmountsInvertedByTheAdobeMarker)
{
    const test::TSettingsScope scope(kStored);
    const std::vector<std::array<uint8_t, 4>> blocks = {
        {0, 0, 0, 0}, {255, 255, 255, 255}, {255, 0, 255, 255}, {0, 128, 0, 0}, {255, 0, 0, 0}};
    // Blue, green, red of each block with the samples as stored, and inverted.
    const uint8_t kAsStored[5][3] = {{255, 255, 255}, {0, 0, 0}, {0, 0, 0}, {255, 127, 255}, {255, 255, 0}};
    const uint8_t kInverted[5][3] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 255}, {0, 0, 0}, {0, 0, 0}};
    for (const bool adobe : {false, true}) {
        SCOPED_TRACE(adobe ? "Adobe marker" : "no marker");
        const std::vector<uint8_t> file = EncodeCmyk(blocks, adobe);
        ASSERT_EQ(Components(file), 4);
        TDecoded decoded;
        Decode(file, decoded);
        ASSERT_EQ(decoded.Bitmap.PixelFormat(), TPixelFormat::pf24bit);
        for (size_t b = 0; b < blocks.size(); ++b) {
            SCOPED_TRACE(b);
            const uint8_t* p = decoded.Bitmap.ScanLine(8) + 3 * (16 * b + 8);
            const uint8_t(&want)[3] = adobe ? kInverted[b] : kAsStored[b];
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], want[c], kTolerance) << "channel " << c;
        }
    }
}

// Every orientation in both byte orders, colour and grey: the decoded picture is the
// stored one with each pixel where EXIF says it belongs, and the image reports the
// upright size before it decodes. With auto-orient off, the stored picture.
TEST(JpegAppearance, EveryOrientationDecodesUpright)
{
    for (const bool grey : {false, true}) {
        TBitmap source;
        Asymmetric(source, grey);
        const std::vector<uint8_t> plain = grey ? EncodeGrey(source) : Encode(source);
        TDecoded stored;
        {
            const test::TSettingsScope scope(kStored);
            Decode(plain, stored);
        }
        const std::vector<uint8_t> storedRgb = RgbPixels(stored.Bitmap);
        const int w = stored.Bitmap.Width(), h = stored.Bitmap.Height();
        for (const bool bigEndian : {false, true})
            for (int orientation = 1; orientation <= 8; ++orientation) {
                SCOPED_TRACE(testing::Message() << (grey ? "grey " : "colour ") << (bigEndian ? "MM " : "II ")
                                                << orientation);
                const std::vector<uint8_t> file =
                    test::WithSegments(plain, {test::ExifSegment(test::ExifBlock(orientation, bigEndian))});
                TDecoded upright;
                Decode(file, upright);
                const bool swapped = orientation >= 5;
                EXPECT_EQ(upright.Width, swapped ? h : w);
                EXPECT_EQ(upright.Height, swapped ? w : h);
                ASSERT_EQ(upright.Bitmap.Width(), upright.Width);
                ASSERT_EQ(upright.Bitmap.Height(), upright.Height);
                const std::vector<uint8_t> rgb = RgbPixels(upright.Bitmap);
                int wrong = 0;
                for (int y = 0; y < upright.Height; ++y)
                    for (int x = 0; x < upright.Width; ++x) {
                        const auto [sx, sy] = test::StoredAt(orientation, x, y, w, h);
                        wrong += std::memcmp(&rgb[3 * (size_t(y) * upright.Width + x)],
                                             &storedRgb[3 * (size_t(sy) * w + sx)], 3) != 0;
                    }
                EXPECT_EQ(wrong, 0);

                const test::TSettingsScope scope(kStored);
                TDecoded asStored;
                Decode(file, asStored);
                EXPECT_EQ(asStored.Width, w);
                EXPECT_EQ(RgbPixels(asStored.Bitmap), storedRgb);
            }
    }
}

// The corpus's photographs, each stored in one orientation, all decode to the upright
// picture of orientation 1 (each file was compressed on its own: a mean difference of a
// few levels; a wrong turn or mirror gives tens).
TEST(JpegAppearance, TheCorpusPhotographsAllDecodeUpright)
{
    QUILLET_REQUIRE_CORPUS();
    for (const char* kind : {"Landscape", "Portrait"}) {
        const std::string base = test::CorpusDir() + "/jpeg-orient/recurser_" + kind + "_";
        TDecoded truth;
        Decode(test::ReadFile(base + "1.jpg"), truth);
        const std::vector<uint8_t> truthRgb = RgbPixels(truth.Bitmap);
        for (int orientation = 2; orientation <= 8; ++orientation) {
            const std::string path = base + std::to_string(orientation) + ".jpg";
            if (!FileExists(path)) continue;
            SCOPED_TRACE(path);
            TDecoded upright;
            Decode(test::ReadFile(path), upright);
            EXPECT_EQ(upright.Width, truth.Width);
            EXPECT_EQ(upright.Height, truth.Height);
            const std::vector<uint8_t> rgb = RgbPixels(upright.Bitmap);
            ASSERT_EQ(rgb.size(), truthRgb.size());
            double sum = 0;
            for (size_t i = 0; i < rgb.size(); ++i) sum += std::abs(int(rgb[i]) - int(truthRgb[i]));
            EXPECT_LT(sum / double(rgb.size()), 6.0);
        }
    }
}

// A profile split over several APP2 segments, in any order, is put together again; a set
// with one missing, doubled or misnumbered is no profile, and the picture keeps its values.
TEST(JpegAppearance, IccProfileChunksAreReassembledOrIgnored)
{
    TBitmap source;
    Asymmetric(source);
    const std::vector<uint8_t> plain = Encode(source);
    const std::vector<uint8_t> p3 = test::DisplayP3Profile();
    TDecoded stored, whole;
    Decode(plain, stored);
    Decode(test::WithSegments(plain, test::IccSegments(p3, 1)), whole);
    ASSERT_GT(test::MaxDifference(RgbPixels(whole.Bitmap), RgbPixels(stored.Bitmap)), 10);

    const std::vector<Bytes> three = test::IccSegments(p3, 3);
    Bytes renumbered = three[2];
    renumbered[4 + 12] = 4;  // sequence 4 of 3
    Bytes recounted = three[2];
    recounted[4 + 13] = 4;  // a count that disagrees with the others
    Bytes signature = three[0];
    signature.resize(4 + 13);  // the signature and a sequence number, without the count
    const Bytes tooShort = test::Segment(0xE2, Bytes(std::vector<uint8_t>(signature.begin() + 4, signature.end())));
    const struct {
        const char* what;
        std::vector<Bytes> segments;
        bool converted;
    } kCases[] = {
        {"three in order", three, true},
        {"three out of order", {three[2], three[0], three[1]}, true},
        {"one missing", {three[0], three[2]}, false},
        {"one doubled", {three[0], three[1], three[1], three[2]}, false},
        {"a sequence beyond the count", {three[0], three[1], renumbered}, false},
        {"counts that disagree", {three[0], three[1], recounted}, false},
        {"a segment without its numbers", {tooShort}, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        TDecoded decoded;
        Decode(test::WithSegments(plain, c.segments), decoded);
        EXPECT_EQ(RgbPixels(decoded.Bitmap), RgbPixels(c.converted ? whole.Bitmap : stored.Bitmap));
    }
}

// Raw CMYK samples as libjpeg decodes them (float DCT, block smoothing, as the image
// does), with 255 meaning full ink; whether the file stored them inverted.
bool DecodeCmyk(const std::vector<uint8_t>& data, int& width, int& height, std::vector<uint8_t>& cmyk)
{
    struct TError {
        jpeg_error_mgr Base;
        jmp_buf Jump;
    } error;
    jpeg_decompress_struct info;
    info.err = jpeg_std_error(&error.Base);
    error.Base.error_exit = [](j_common_ptr i) { longjmp(reinterpret_cast<TError*>(i->err)->Jump, 1); };
    if (setjmp(error.Jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_CMYK;
    info.dct_method = JDCT_FLOAT;
    info.do_block_smoothing = TRUE;
    jpeg_start_decompress(&info);
    width = int(info.output_width);
    height = int(info.output_height);
    cmyk.assign(size_t(width) * size_t(height) * 4, 0);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = cmyk.data() + size_t(info.output_scanline) * size_t(width) * 4;
        jpeg_read_scanlines(&info, &row, 1);
    }
    const bool inverted = info.saw_Adobe_marker;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    if (inverted)
        for (uint8_t& v : cmyk) v = uint8_t(255 - v);
    return true;
}

// The corpus's pictures with profiles (Adobe RGB, a large table-based RGB profile, an XYB
// one, a grey one) and CMYK ones without (through the standard CMYK profile, Adobe's
// inverted samples and YCCK among them), against Pillow's ImageCms on the same samples.
TEST(JpegAppearance, TheCorpusColourPicturesMatchAnIndependentConversion)
{
    QUILLET_REQUIRE_CORPUS();
    if (!FileExists(kStandardCmykProfile)) GTEST_SKIP() << kStandardCmykProfile << " (libgs-common) is missing";
    const std::vector<std::string> files = test::CorpusFiles("jpeg-colour");
    if (files.empty()) GTEST_SKIP() << "no jpeg-colour folder in the corpus";
    test::TempDir dir;
    int compared = 0;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        const std::vector<uint8_t> data = test::ReadFile(path);
        TDecoded managed, stored;
        Decode(data, managed);
        {
            const test::TSettingsScope scope(kStored);
            Decode(data, stored);
        }
        const std::vector<uint8_t> profile = test::PillowProfile(path);
        if (!profile.empty()) test::WriteFile(dir / "own.icc", profile);
        const std::string profilePath = profile.empty() ? std::string() : dir / "own.icc";
        std::optional<std::vector<uint8_t>> expected;
        if (Components(data) == 4) {
            int width = 0, height = 0;
            std::vector<uint8_t> cmyk;
            ASSERT_TRUE(DecodeCmyk(data, width, height, cmyk));
            expected = test::PillowToSrgb("CMYK", width, height, cmyk,
                                          profile.empty() ? std::string(kStandardCmykProfile) : profilePath);
        } else if (!profile.empty()) {
            const bool grey = stored.Bitmap.PixelFormat() == TPixelFormat::pf8bit;
            std::vector<uint8_t> samples = RgbPixels(stored.Bitmap);
            if (grey) {
                std::vector<uint8_t> levels;
                for (size_t i = 0; i < samples.size(); i += 3) levels.push_back(samples[i]);
                samples = levels;
            }
            expected = test::PillowToSrgb(grey ? "L" : "RGB", stored.Bitmap.Width(), stored.Bitmap.Height(), samples,
                                          profilePath);
        } else {
            // Neither a profile nor CMYK: nothing to convert.
            EXPECT_EQ(RgbPixels(managed.Bitmap), RgbPixels(stored.Bitmap));
            continue;
        }
        if (!expected) {
            ADD_FAILURE() << "Pillow's ImageCms did not convert it";
            continue;
        }
        EXPECT_LE(test::MaxDifference(RgbPixels(managed.Bitmap), *expected), kTolerance);
        ++compared;
    }
    EXPECT_GE(compared, 5);
}

// libjpeg's scales are M/8 of each side, rounded up: the smallest that keeps both sides,
// upright, at least the minimum; the full size when none below it does.
TEST(JpegAppearance, ScaledDecodeTakesTheSmallestScaleThatKeepsTheMinimum)
{
    TBitmap source;
    Asymmetric(source);
    const std::vector<uint8_t> plain = Encode(source);
    const std::vector<uint8_t> turned = test::WithSegments(plain, {test::ExifSegment(test::ExifBlock(6))});
    const struct {
        bool turned;
        int minWidth, minHeight, width, height;
    } kCases[] = {
        {false, 1, 1, 13, 8},      // 1/8
        {false, 13, 8, 13, 8},     // exactly 1/8
        {false, 14, 8, 25, 16},    // 2/8
        {false, 24, 16, 25, 16},
        {false, 25, 17, 37, 23},   // 3/8
        {false, 85, 10, 85, 54},   // 7/8
        {false, 90, 10, 97, 61},   // 7/8 is not wide enough
        {false, 200, 200, 97, 61},  // never above the full size
        {true, 16, 25, 16, 25},    // upright 61 x 97: its width is the stored height
        {true, 25, 16, 31, 49},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.minWidth << "x" << c.minHeight << (c.turned ? " turned" : ""));
        TDecoded scaled;
        Decode(c.turned ? turned : plain, scaled, c.minWidth, c.minHeight);
        EXPECT_EQ(scaled.Bitmap.Width(), c.width);
        EXPECT_EQ(scaled.Bitmap.Height(), c.height);
        // The reported size stays the full picture's.
        EXPECT_EQ(scaled.Width, c.turned ? 61 : 97);
    }
}

// What the writer puts before the picture's data: the start, one JFIF APP0 segment, and
// no APP1 (EXIF, XMP), APP2 (ICC) or other application or comment segment, even when the
// picture came from a file that had them.
TEST(JpegAppearance, WrittenJpegsCarryNoMetadata)
{
    TBitmap source;
    Asymmetric(source);
    const std::vector<uint8_t> tagged = test::WithSegments(
        Encode(source), {test::ExifSegment(test::ExifBlock(6)), test::IccSegments(test::DisplayP3Profile(), 2)[0],
                         test::IccSegments(test::DisplayP3Profile(), 2)[1]});
    TDecoded decoded;
    Decode(tagged, decoded);
    const std::vector<uint8_t> written = Encode(decoded.Bitmap);
    ASSERT_GE(written.size(), 4u);
    ASSERT_EQ(written[0], 0xFF);
    ASSERT_EQ(written[1], 0xD8);
    std::vector<int> applicationSegments;
    size_t at = 2;
    while (at + 4 <= written.size() && written[at] == 0xFF && written[at + 1] != 0xDA) {
        const int marker = written[at + 1];
        if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) applicationSegments.push_back(marker);
        if (marker == 0xE0) {
            EXPECT_EQ(std::memcmp(&written[at + 4], "JFIF\0", 5), 0);
        }
        at += 2 + (size_t(written[at + 2]) << 8 | written[at + 3]);
    }
    EXPECT_EQ(applicationSegments, std::vector<int>{0xE0});
}

}  // namespace
}  // namespace quillet
