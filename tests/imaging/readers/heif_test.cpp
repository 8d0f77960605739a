#include "imaging/readers/heif.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <map>

#include "imaging/readers/png.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "tests/support/files.h"
#include "tests/support/heif_writer.h"
#include "tests/support/pillow.h"
#include "tests/support/process.h"
#include "tests/support/reader_fixture.h"

namespace quillet {
namespace {

using test::Bytes;
using test::EncodeHeif;
using test::Gradient;
using test::LoadFrom;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// libheif's own decode of the primary image to interleaved red, green, blue (and alpha).
std::vector<uint8_t> LibraryDecode(const Bytes& file, bool alpha)
{
    std::vector<uint8_t> out;
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    if (heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code == heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
        heif_decode_image(handle, &image, heif_colorspace_RGB, alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                          nullptr).code == heif_error_Ok) {
        int stride = 0;
        const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
        const int width = heif_image_get_width(image, heif_channel_interleaved);
        for (int y = 0; y < heif_image_get_height(image, heif_channel_interleaved); ++y)
            for (int x = 0; x < width; ++x) {
                const uint8_t* p = plane + y * stride + x * (alpha ? 4 : 3);
                out.insert(out.end(), {p[0], p[1], p[2], uint8_t(alpha ? p[3] : 255)});
            }
    }
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    heif_context_free(context);
    return out;
}

// Where the primary image stands among a file's top-level images: heif-convert writes
// each of them, numbered from 1 in that order, when there are more than one.
std::string ConvertedName(const std::string& path, const std::string& out)
{
    const std::vector<uint8_t> file = test::ReadFile(path);
    heif_context* context = heif_context_alloc();
    std::string name = out;
    if (heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code == heif_error_Ok) {
        const int count = heif_context_get_number_of_top_level_images(context);
        std::vector<heif_item_id> ids(size_t(std::max(count, 0)));
        heif_item_id primary = 0;
        heif_context_get_list_of_top_level_image_IDs(context, ids.data(), count);
        heif_context_get_primary_image_ID(context, &primary);
        if (count > 1)
            for (int i = 0; i < count; ++i)
                if (ids[size_t(i)] == primary) name = out.substr(0, out.size() - 4) + "-" + std::to_string(i + 1) + ".png";
    }
    heif_context_free(context);
    return name;
}

// HEVC and AV1 pictures, with and without an alpha image: the pixels libheif decodes, in
// 24 bits, or 32 bits with alpha.
TEST(HEIFGraphic, CodedPicturesGiveThePixelsLibheifDecodes)
{
    for (bool hevc : {true, false})
        for (bool alpha : {false, true}) {
            SCOPED_TRACE(testing::Message() << (hevc ? "HEVC" : "AV1") << ", alpha " << alpha);
            const Bytes file = EncodeHeif(Gradient(40, 22, alpha), hevc, alpha);
            if (file.empty()) GTEST_SKIP() << "libheif has no encoder for it";
            const auto g = LoadFrom<THEIFGraphic>(file);
            EXPECT_EQ(g->Width(), 40);
            EXPECT_EQ(g->Height(), 22);
            EXPECT_EQ(g->PixelFormat(), alpha ? TPixelFormat::pf32bit : TPixelFormat::pf24bit);
            EXPECT_EQ(g->HasAlpha(), alpha);
            EXPECT_EQ(test::RGBABytes(*g), LibraryDecode(file, alpha));
        }
}

TEST(HEIFGraphic, DamagedFilesEndWithTheLibrarysReason)
{
    const struct {
        const char* name;
        Bytes file;
        const char* message;
    } kCases[] = {
        {"empty", Bytes{}, "Not a valid HEIF file."},
        {"no boxes", Bytes{}.str("not a picture at all"), "Not a valid HEIF file. Invalid input: No 'ftyp' box."},
        {"a grid of tiles that are not HEVC", test::HeifGrid(128, 128, 2, 2, 64, 64), ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (*c.message != '\0')
            EXPECT_THAT([&] { LoadFrom<THEIFGraphic>(c.file); }, ThrowsMessage<Exception>(StrEq(c.message)));
        else
            EXPECT_THAT([&] { LoadFrom<THEIFGraphic>(c.file); }, ThrowsMessage<Exception>(StartsWith("Not a valid HEIF file. ")));
    }
}

// A file cut anywhere is refused with the HEIF message: the coded data come last, and
// libheif checks every item's extent against the file.
TEST(HEIFGraphic, TruncatedFilesAreRefused)
{
    const Bytes file = EncodeHeif(Gradient(16, 16, false), true, false);
    if (file.empty()) GTEST_SKIP() << "libheif has no HEVC encoder";
    for (size_t size = 0; size < file.size(); size += size < 512 ? 1 : 13) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> prefix(file.begin(), file.begin() + std::ptrdiff_t(size));
        EXPECT_THAT([&] { LoadFrom<THEIFGraphic>(prefix); }, ThrowsMessage<Exception>(StartsWith("Not a valid HEIF file.")));
    }
}

// A grid may claim a huge picture in a few hundred bytes: refused by the pixel limit
// before a tile is decoded; a side beyond what any item may have is refused by libheif.
TEST(HEIFGraphic, HugeGridsAreRefusedBeforeDecoding)
{
    EXPECT_THAT([&] { LoadFrom<THEIFGraphic>(test::HeifGrid(60000, 60000, 256, 256, 512, 512)); },
                ThrowsMessage<Exception>(StrEq("Image too large: 60000 x 60000 pixels")));
    EXPECT_THAT([&] { LoadFrom<THEIFGraphic>(test::HeifGrid(100000, 16, 1, 200, 512, 16)); },
                ThrowsMessage<Exception>(StartsWith("Not a valid HEIF file. Memory allocation error: Security limit exceeded")));
}

// A HEIF picture is saved as PNG: losslessly, with its alpha.
TEST(HEIFGraphic, WritesItselfAsPng)
{
    const Bytes file = EncodeHeif(Gradient(12, 9, true), false, true);
    if (file.empty()) GTEST_SKIP() << "libheif has no AV1 encoder";
    const auto g = LoadFrom<THEIFGraphic>(file);
    TMemoryStream png;
    g->WriteImage(png);
    const auto back = LoadFrom<TPNGGraphic>(std::vector<uint8_t>(png.Memory(), png.Memory() + png.Size()));
    EXPECT_TRUE(back->HasAlpha());
    EXPECT_EQ(test::RGBABytes(*back), test::RGBABytes(*g));
}

TEST(HEIFGraphic, EveryExtensionLoadsThroughThePicture)
{
    const Bytes file = EncodeHeif(Gradient(6, 4, false), true, false);
    if (file.empty()) GTEST_SKIP() << "libheif has no HEVC encoder";
    test::ExpectLoadsThroughPicture(file, {"a.heic", "a.HEIC", "a.heif", "a.avif"}, "THEIFGraphic", 6);
}

TEST(HEIFGraphic, CorpusFilesLoadOrFailWithAMessage)
{
    QUILLET_REQUIRE_CORPUS();
    test::ExpectCorpusLoadsOrFails<THEIFGraphic>({"heif", "avif", "hostile/heif", "hostile/avif"});
}

// Every valid corpus file gives the pixels of heif-convert's PNG (libheif's own example
// program, read by Pillow), with its rotation, mirroring, crop and tiles; grey pictures
// come as 8 bits with the grey ramp. Left out: the 33-megapixel camera file (its time),
// and the two files this libheif cannot read, which end with its reason.
TEST(HEIFGraphic, CorpusFilesGiveThePixelsOfHeifConvert)
{
    QUILLET_REQUIRE_CORPUS();
    // The stored values: the reference turns nothing by EXIF and converts no profile.
    const test::TSettingsScope stored({.AutoOrient = false, .ColourManagement = false});
    const std::string converter = test::FindProgram("heif-convert");
    if (converter.empty()) GTEST_SKIP() << "heif-convert is missing (Debian's libheif-examples)";
    const std::map<std::string, std::string> kRefused = {
        {"libavif_clap_irot_imir_non_essential.avif",
         "Not a valid HEIF file. Unsupported feature: Unspecified: Can currently only mirror images with 8 bits per pixel."},
        {"linku_star-8bpc.avifs",
         "Not a valid HEIF file. Unsupported file-type: Unspecified: File does not include any supported brands."},
    };
    test::TempDir dir;
    std::vector<std::string> files, converted;
    for (const char* folder : {"heif", "avif"})
        for (const std::string& path : test::CorpusFiles(folder)) {
            const std::string name = path.substr(path.rfind('/') + 1);
            if (name.find("sony") != std::string::npos) continue;
            if (const auto refused = kRefused.find(name); refused != kRefused.end()) {
                EXPECT_THAT([&] { LoadFrom<THEIFGraphic>(test::ReadFile(path)); },
                            ThrowsMessage<Exception>(StrEq(refused->second)));
                continue;
            }
            const std::string out = dir / (name + ".png");
            ASSERT_EQ(test::Run({converter, "--quiet", path, out}).ExitCode, 0) << name;
            files.push_back(path);
            converted.push_back(ConvertedName(path, out));
        }
    const auto references = test::PillowRGBA(converted);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        if (!references[i]) {
            if (i == 0) GTEST_SKIP() << "Pillow is not available";
            ADD_FAILURE() << "no reference";
            continue;
        }
        const auto g = LoadFrom<THEIFGraphic>(test::ReadFile(files[i]));
        ASSERT_EQ(g->Width(), references[i]->Width);
        ASSERT_EQ(g->Height(), references[i]->Height);
        EXPECT_EQ(test::MaxDifference(test::RGBABytes(*g), references[i]->Pixels), 0);
        if (files[i].find("pheif_L_") != std::string::npos) {
            EXPECT_EQ(g->PixelFormat(), TPixelFormat::pf8bit);
        }
    }
}

}  // namespace
}  // namespace quillet
