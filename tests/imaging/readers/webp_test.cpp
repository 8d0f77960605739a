#include "imaging/readers/webp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <webp/decode.h>

#include "platform/errors.h"
#include "platform/stream.h"
#include "tests/support/files.h"
#include "tests/support/pillow.h"
#include "tests/support/reader_fixture.h"
#include "tests/support/webp_writer.h"

namespace quillet {
namespace {

using test::AnimatedWebP;
using test::Bytes;
using test::EncodeWebP;
using test::Gradient;
using test::LoadFrom;
using test::TRGBAPicture;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The picture with its alpha set to 255: what an opaque bitmap gives back.
std::vector<uint8_t> Opaque(std::vector<uint8_t> rgba)
{
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    return rgba;
}

// libwebp's own decode of a file, red, green, blue, alpha.
std::vector<uint8_t> LibraryDecode(const Bytes& file)
{
    int width = 0, height = 0;
    uint8_t* rgba = WebPDecodeRGBA(file.data(), file.size(), &width, &height);
    std::vector<uint8_t> out(rgba, rgba + size_t(width) * size_t(height) * 4);
    WebPFree(rgba);
    return out;
}

// Lossless pictures come back exactly (with alpha, the colour under clear pixels too);
// lossy ones as libwebp decodes them; 24 bits unless the picture has alpha.
TEST(WebPGraphic, LosslessAndLossyPicturesWithAndWithoutAlpha)
{
    for (bool lossless : {true, false})
        for (bool alpha : {false, true}) {
            SCOPED_TRACE(testing::Message() << "lossless " << lossless << ", alpha " << alpha);
            const TRGBAPicture picture = Gradient(37, 21, alpha);
            const Bytes file = EncodeWebP(picture, lossless, alpha);
            ASSERT_FALSE(file.empty());
            const auto g = LoadFrom<TWebPGraphic>(file);
            EXPECT_EQ(g->Width(), 37);
            EXPECT_EQ(g->Height(), 21);
            EXPECT_EQ(g->PixelFormat(), alpha ? TPixelFormat::pf32bit : TPixelFormat::pf24bit);
            EXPECT_EQ(g->HasAlpha(), alpha);
            const std::vector<uint8_t> want = lossless ? picture.Pixels : LibraryDecode(file);
            EXPECT_EQ(test::RGBABytes(*g), alpha ? want : Opaque(want));
        }
}

// Of an animation, the first frame on its canvas: clear where the frame does not reach,
// the later frames not drawn. A first frame that fills the canvas without alpha is opaque.
TEST(WebPGraphic, AnAnimationGivesItsFirstFrameOnTheCanvas)
{
    const TRGBAPicture first = Gradient(4, 2, false);
    const TRGBAPicture second{8, 6, std::vector<uint8_t>(8 * 6 * 4, 0x77)};
    const auto g = LoadFrom<TWebPGraphic>(AnimatedWebP(8, 6, {{2, 2, first}, {0, 0, second}}));
    ASSERT_EQ(g->Width(), 8);
    ASSERT_EQ(g->Height(), 6);
    EXPECT_TRUE(g->HasAlpha());
    std::vector<uint8_t> want(8 * 6 * 4, 0);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            std::copy_n(first.Pixels.begin() + 4 * (y * 4 + x), 4, want.begin() + 4 * ((y + 2) * 8 + x + 2));
    EXPECT_EQ(test::RGBABytes(*g), want);

    const TRGBAPicture whole = Gradient(8, 6, false);
    const auto opaque = LoadFrom<TWebPGraphic>(AnimatedWebP(8, 6, {{0, 0, whole}, {2, 2, first}}));
    EXPECT_EQ(opaque->PixelFormat(), TPixelFormat::pf24bit);
    EXPECT_EQ(test::RGBABytes(*opaque), whole.Pixels);
}

// An endless animation costs no more than its first frames: the chunks beyond the limit
// are not even examined, so damage there does not matter.
TEST(WebPGraphic, OnlyTheFirstChunksOfALongAnimationAreExamined)
{
    const TRGBAPicture dot = Gradient(2, 2, false);
    std::vector<test::TWebPFrame> frames(3000, {0, 0, dot});
    Bytes file = AnimatedWebP(2, 2, frames);
    const size_t tail = file.size() - file.size() / 10;  // inside one of the last frames
    for (size_t i = tail; i < tail + 16; ++i) file[i] ^= 0xFF;
    const auto g = LoadFrom<TWebPGraphic>(file);
    EXPECT_EQ(test::RGBABytes(*g), dot.Pixels);
}

// A file cut anywhere is refused: the demuxer needs every chunk whole.
TEST(WebPGraphic, TruncatedFilesAreRefused)
{
    const std::vector<Bytes> files = {EncodeWebP(Gradient(9, 5, false), true, false),
                                      EncodeWebP(Gradient(9, 5, true), false, true),
                                      AnimatedWebP(6, 4, {{0, 0, Gradient(4, 4, true)}, {2, 2, Gradient(2, 2, false)}})};
    for (const Bytes& file : files)
        for (size_t size = 0; size < file.size(); ++size) {
            SCOPED_TRACE(testing::Message() << file.size() << "-byte file cut to " << size);
            const std::vector<uint8_t> prefix(file.begin(), file.begin() + std::ptrdiff_t(size));
            EXPECT_THAT([&] { LoadFrom<TWebPGraphic>(prefix); },
                        ThrowsMessage<Exception>(StartsWith("Not a valid WebP file.")));
        }
}

TEST(WebPGraphic, DamagedFilesEndWithAReason)
{
    const Bytes lossy = EncodeWebP(Gradient(16, 16, false), false, false);
    Bytes damaged = lossy;
    for (size_t i = 23; i < 26; ++i) damaged[i] = 0;  // the VP8 start code after the frame tag
    const struct {
        const char* name;
        Bytes file;
        const char* message;
    } kCases[] = {
        {"empty", Bytes{}, "Not a valid WebP file."},
        {"not RIFF", Bytes{}.str("RIFX").le32(4).str("WEBP"), "Not a valid WebP file."},
        {"RIFF but not WebP", Bytes{}.str("RIFF").le32(4).str("WAVE").str("fmt ").le32(0), "Not a valid WebP file."},
        {"no image chunk", Bytes{}.str("RIFF").le32(12).str("WEBP").str("ABCD").le32(0), "Not a valid WebP file. The file is cut short."},
        {"damaged start code", damaged, "Not a valid WebP file. The image data is damaged."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT([&] { LoadFrom<TWebPGraphic>(c.file); }, ThrowsMessage<Exception>(StrEq(c.message)));
    }
}

// A lossless header may claim 16384 x 16384 pixels in a few bytes: refused by the pixel
// limit before anything of that size exists.
TEST(WebPGraphic, ClaimedSizesBeyondThePixelLimitAreRefused)
{
    // VP8L: the signature 0x2F, then width - 1 and height - 1 in 14 bits each, low bits first.
    const uint32_t bits = 16383u | (16383u << 14);
    Bytes vp8l = Bytes{}.u8(0x2F).le32(bits);
    vp8l.resize(vp8l.size() + 11);  // the rest of the header, zero (fill() here trips a false -Warray-bounds of GCC 12)
    const Bytes file = Bytes{}.str("RIFF").le32(uint32_t(4 + 8 + vp8l.size())).str("WEBP").str("VP8L").le32(uint32_t(vp8l.size())).bytes(vp8l);
    EXPECT_THAT([&] { LoadFrom<TWebPGraphic>(file); },
                ThrowsMessage<Exception>(StrEq("Image too large: 16384 x 16384 pixels")));
}

// The scaled decode: the smallest size of at least the asked one in the picture's
// proportions, never larger than the picture; an animation keeps its size.
TEST(WebPGraphic, AScaledDecodeGivesTheSmallestSizeAtLeastTheAskedOne)
{
    // Left half red, right half blue: the halves stay apart when scaled.
    TRGBAPicture halves{64, 32, {}};
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) halves.Pixels.insert(halves.Pixels.end(), {uint8_t(x < 32 ? 255 : 0), 0, uint8_t(x < 32 ? 0 : 255), 255});
    const Bytes file = EncodeWebP(halves, true, false);
    const struct {
        int minWidth, minHeight, width, height;
    } kCases[] = {{16, 4, 16, 8}, {1, 16, 32, 16}, {0, 0, 64, 32}, {100, 100, 64, 32}, {64, 1, 64, 32}, {17, 1, 17, 9}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.minWidth << " x " << c.minHeight);
        TWebPGraphic g;
        TMemoryViewStream stream(file.data(), file.size());
        g.ReadScaledImage(stream, c.minWidth, c.minHeight);
        ASSERT_EQ(g.Width(), c.width);
        ASSERT_EQ(g.Height(), c.height);
        const std::vector<uint8_t> rgba = test::RGBABytes(g);
        for (int y = 0; y < c.height; ++y) {
            EXPECT_EQ(rgba[4 * size_t(y * c.width)], 255) << "left edge, row " << y;
            EXPECT_EQ(rgba[4 * size_t(y * c.width + c.width - 1) + 2], 255) << "right edge, row " << y;
        }
    }
    TWebPGraphic animated;
    const Bytes animation = AnimatedWebP(8, 6, {{0, 0, Gradient(8, 6, false)}});
    TMemoryViewStream stream(animation.data(), animation.size());
    animated.ReadScaledImage(stream, 2, 2);
    EXPECT_EQ(animated.Width(), 8);
}

// Written losslessly and read again: the same colours (indexed ones through their palette),
// alpha kept where the bitmap has it, down to the colour under clear pixels.
TEST(WebPGraphic, WrittenFilesAreLossless)
{
    for (TPixelFormat format : {TPixelFormat::pf4bit, TPixelFormat::pf8bit, TPixelFormat::pf16bit,
                                TPixelFormat::pf24bit, TPixelFormat::pf32bit})
        for (bool alpha : {false, true}) {
            if (alpha && format != TPixelFormat::pf32bit) continue;
            SCOPED_TRACE(testing::Message() << BitsPerPixel(format) << " bits, alpha " << alpha);
            TWebPGraphic source;
            source.SetPixelFormat(format);
            source.SetSize(11, 7);
            for (int y = 0; y < 7; ++y)
                for (size_t i = 0; i < source.Stride(); ++i) source.ScanLine(y)[i] = uint8_t(i * 41 + y * 3);
            source.SetHasAlpha(alpha);
            TMemoryStream file;
            source.WriteImage(file);
            const auto back = LoadFrom<TWebPGraphic>(std::vector<uint8_t>(file.Memory(), file.Memory() + file.Size()));
            TBitmap want;
            want.CopyFrom(source);
            if (format == TPixelFormat::pf16bit) want.SetPixelFormat(TPixelFormat::pf24bit);
            EXPECT_EQ(test::RGBABytes(*back), test::RGBABytes(want));
        }
    TWebPGraphic wide;
    wide.SetPixelFormat(TPixelFormat::pf24bit);
    wide.SetSize(16384, 1);
    TMemoryStream out;
    EXPECT_THAT([&] { wide.WriteImage(out); }, ThrowsMessage<Exception>(StrEq("Image too large: 16384 x 1 pixels")));
    // The stream's failure comes out as it was raised.
    TWebPGraphic small;
    small.SetPixelFormat(TPixelFormat::pf24bit);
    small.SetSize(4, 4);
    std::vector<uint8_t> room(8);
    TMemoryViewStream readOnly(room.data(), room.size());
    EXPECT_THAT([&] { small.WriteImage(readOnly); }, ThrowsMessage<Exception>(StrEq(kStreamWriteError)));
}

TEST(WebPGraphic, EveryExtensionLoadsThroughThePicture)
{
    test::ExpectLoadsThroughPicture(EncodeWebP(Gradient(5, 3, false), true, false), {"a.webp", "a.WebP"}, "TWebPGraphic", 5);
}

TEST(WebPGraphic, CorpusFilesLoadOrFailWithAMessage)
{
    QUILLET_REQUIRE_CORPUS();
    test::ExpectCorpusLoadsOrFails<TWebPGraphic>({"webp", "hostile/webp"});
}

// Every valid corpus file, the animations' first frames too, gives the pixels Pillow
// decodes, exactly: both decode through libwebp.
TEST(WebPGraphic, CorpusFilesGiveThePixelsPillowDecodes)
{
    QUILLET_REQUIRE_CORPUS();
    // The stored values: the reference turns nothing by EXIF and converts no profile.
    const test::TSettingsScope stored({.AutoOrient = false, .ColourManagement = false});
    const std::vector<std::string> paths = test::CorpusFiles("webp");
    const auto references = test::PillowRGBA(paths);
    size_t compared = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        if (!references[i]) continue;
        const auto g = LoadFrom<TWebPGraphic>(test::ReadFile(paths[i]));
        ASSERT_EQ(g->Width(), references[i]->Width);
        ASSERT_EQ(g->Height(), references[i]->Height);
        EXPECT_EQ(test::MaxDifference(test::RGBABytes(*g), references[i]->Pixels), 0);
        ++compared;
    }
    if (compared == 0) GTEST_SKIP() << "Pillow is not available";
    EXPECT_EQ(compared, paths.size());
}

// A file's EXIF orientation turns the picture upright as it loads.
TEST(WebPGraphic, AnExifOrientationTurnsThePictureUpright)
{
    QUILLET_REQUIRE_CORPUS();
    test::ExpectExifOrientationTurnsItUpright<TWebPGraphic>(test::ReadFile(test::CorpusDir() + "/webp/pil_hopper_orientation_6.webp"), 6);
}

}  // namespace
}  // namespace quillet
