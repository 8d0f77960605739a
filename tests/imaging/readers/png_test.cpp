#include "imaging/readers/png.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/stream.h"
#include "tests/support/files.h"
#include "tests/support/pillow.h"
#include "tests/support/png_writer.h"
#include "tests/support/reader_fixture.h"

namespace quillet {
namespace {

using test::Bytes;
using test::LoadFrom;
using test::PixelBytes;
using test::TPng;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr uint32_t kWidth = 5;
constexpr uint32_t kHeight = 3;

// Sample c of pixel (x, y) at 8 bits, and its 16-bit form whose rounding differs from its
// high byte: 0x00FF rounds up to 1, 0xFF00 down to 254.
uint8_t Sample(uint32_t x, uint32_t y, int c) { return uint8_t(x * 50 + y * 90 + c * 30 + (x == 2 && y == 1 ? 1 : 0)); }
uint16_t Sample16(uint32_t x, uint32_t y, int c)
{
    if (x == 0 && y == 0) return c == 0 ? 0x00FF : 0xFF00;
    return uint16_t(Sample(x, y, c) << 8 | 0x7F);
}
uint8_t Rounded(uint16_t v) { return uint8_t((v * 255u + 32767) / 65535); }

// Rows of `channels` samples per pixel at 8 or 16 bits.
std::vector<Bytes> DirectRows(int channels, int depth)
{
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < kHeight; ++y) {
        Bytes row;
        for (uint32_t x = 0; x < kWidth; ++x)
            for (int c = 0; c < channels; ++c) {
                if (depth == 16) row.be16(Sample16(x, y, c));
                else row.u8(Sample(x, y, c));
            }
        rows.push_back(row);
    }
    return rows;
}

// Samples below 8 bits, packed high bits first: value (x + 2y) modulo 2^depth.
uint8_t SmallValue(uint32_t x, uint32_t y, int depth) { return uint8_t((x + 2 * y + 1) % (1u << depth)); }
std::vector<Bytes> PackedRows(int depth)
{
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < kHeight; ++y) {
        Bytes row((std::vector<uint8_t>((kWidth * depth + 7) / 8, 0)));
        for (uint32_t x = 0; x < kWidth; ++x)
            row[x * depth / 8] |= uint8_t(SmallValue(x, y, depth) << (8 - depth - (x * depth) % 8));
        rows.push_back(row);
    }
    return rows;
}

Bytes Palette(int count)
{
    Bytes plte;
    for (int i = 0; i < count; ++i) plte.u8(unsigned(i * 40)).u8(unsigned(255 - i * 30)).u8(unsigned(i * 7 + 3));
    return plte;
}

TPng Png(uint8_t colorType, uint8_t depth)
{
    TPng png;
    png.Width = kWidth;
    png.Height = kHeight;
    png.ColorType = colorType;
    png.BitDepth = depth;
    const int channels = colorType == 0 || colorType == 3 ? 1 : colorType == 4 ? 2 : colorType == 2 ? 3 : 4;
    png.Rows = depth < 8 || colorType == 3 ? PackedRows(depth) : DirectRows(channels, depth);
    if (colorType == 3) png.BeforeData.push_back({"PLTE", Palette(1 << depth)});
    return png;
}

// What the bitmap must hold, as red, green, blue, alpha (test::RGBABytes).
std::vector<uint8_t> Expected(uint8_t colorType, uint8_t depth, const Bytes& trns = {})
{
    std::vector<uint8_t> want;
    const Bytes plte = Palette(1 << std::min<int>(depth, 8));
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const auto at8 = [&](int c) { return depth == 16 ? Rounded(Sample16(x, y, c)) : Sample(x, y, c); };
            if (colorType == 3) {
                const uint8_t i = SmallValue(x, y, depth);
                want.insert(want.end(), {plte[3u * i], plte[3u * i + 1], plte[3u * i + 2],
                                         uint8_t(i < trns.size() ? trns[i] : 255)});
            } else if (colorType == 0 && depth < 8) {
                const uint8_t v = uint8_t(SmallValue(x, y, depth) * 255 / ((1 << depth) - 1));
                want.insert(want.end(), {v, v, v, 255});
            } else if (colorType == 0 || colorType == 4) {
                want.insert(want.end(), {at8(0), at8(0), at8(0), colorType == 4 ? at8(1) : uint8_t(255)});
            } else {
                want.insert(want.end(), {at8(0), at8(1), at8(2), colorType == 6 ? at8(3) : uint8_t(255)});
            }
        }
    return want;
}

// Every colour type at every bit depth it allows: the pixel format, the colours and the
// palette, 16-bit samples rounded (not cut) to 8 bits.
TEST(PNGGraphic, EveryColourTypeAndBitDepthGivesThePicture)
{
    const struct {
        uint8_t colorType;
        std::vector<uint8_t> depths;
        TPixelFormat format;
    } kCases[] = {
        {0, {1, 2, 4, 8, 16}, TPixelFormat::pf8bit},
        {2, {8, 16}, TPixelFormat::pf24bit},
        {3, {1, 2, 4, 8}, TPixelFormat::pf8bit},
        {4, {8, 16}, TPixelFormat::pf32bit},
        {6, {8, 16}, TPixelFormat::pf32bit},
    };
    for (const auto& c : kCases)
        for (uint8_t depth : c.depths) {
            SCOPED_TRACE(testing::Message() << "colour type " << int(c.colorType) << ", " << int(depth) << " bits");
            const auto g = LoadFrom<TPNGGraphic>(WritePng(Png(c.colorType, depth)));
            EXPECT_EQ(g->Width(), int(kWidth));
            EXPECT_EQ(g->Height(), int(kHeight));
            EXPECT_EQ(g->PixelFormat(), c.format);
            EXPECT_EQ(g->HasAlpha(), c.format == TPixelFormat::pf32bit);
            EXPECT_EQ(test::RGBABytes(*g), Expected(c.colorType, depth));
            const int paletteCount = c.colorType == 0 ? 256 : c.colorType == 3 ? 1 << depth : 0;
            EXPECT_EQ(test::PaletteEntries(*g).size(), size_t(paletteCount));
        }
}

// A tRNS chunk makes any colour type a picture with alpha: per palette entry (entries
// beyond it opaque), or one grey or colour value that is fully transparent.
TEST(PNGGraphic, TransparencyChunksGiveAlpha)
{
    {
        TPng png = Png(3, 4);
        const Bytes alphas{0, 128, 255, 7};
        png.BeforeData.push_back({"tRNS", alphas});
        const auto g = LoadFrom<TPNGGraphic>(WritePng(png));
        EXPECT_EQ(g->PixelFormat(), TPixelFormat::pf32bit);
        EXPECT_TRUE(g->HasAlpha());
        EXPECT_EQ(test::RGBABytes(*g), Expected(3, 4, alphas));
    }
    const struct {
        uint8_t colorType, depth;
        Bytes trns;
        uint32_t x, y;  // the pixel whose value trns names
    } kKeyed[] = {
        {0, 8, Bytes{}.be16(Sample(3, 2, 0)), 3, 2},
        {0, 2, Bytes{}.be16(SmallValue(1, 1, 2)), 1, 1},
        {2, 8, Bytes{}.be16(Sample(4, 0, 0)).be16(Sample(4, 0, 1)).be16(Sample(4, 0, 2)), 4, 0},
        {2, 16, Bytes{}.be16(Sample16(1, 2, 0)).be16(Sample16(1, 2, 1)).be16(Sample16(1, 2, 2)), 1, 2},
    };
    for (const auto& c : kKeyed) {
        SCOPED_TRACE(testing::Message() << "colour type " << int(c.colorType) << ", " << int(c.depth) << " bits");
        TPng png = Png(c.colorType, c.depth);
        png.BeforeData.push_back({"tRNS", c.trns});
        const auto g = LoadFrom<TPNGGraphic>(WritePng(png));
        ASSERT_TRUE(g->HasAlpha());
        const std::vector<uint8_t> rgba = test::RGBABytes(*g);
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) {
                // Every other value is unique but for the 2-bit greys.
                const bool keyed = (x == c.x && y == c.y) ||
                                   (c.depth == 2 && SmallValue(x, y, 2) == SmallValue(c.x, c.y, 2));
                EXPECT_EQ(rgba[4 * (y * kWidth + x) + 3], keyed ? 0 : 255) << x << "," << y;
            }
    }
}

// The image data split over many IDAT chunks, and chunks the reader has no use for
// (text, time, unknown ancillary ones), change nothing.
TEST(PNGGraphic, SplitImageDataAndOtherChunksChangeNothing)
{
    TPng png = Png(6, 8);
    const std::vector<uint8_t> want = Expected(6, 8);
    png.IdatSize = 3;
    png.BeforeData.push_back({"tEXt", Bytes{}.str("Comment").u8(0).str("a test")});
    png.BeforeData.push_back({"zzUn", Bytes{1, 2, 3}});
    png.AfterData.push_back({"tIME", Bytes{}.be16(2024).u8(1).u8(2).u8(3).u8(4).u8(5)});
    EXPECT_EQ(test::RGBABytes(*LoadFrom<TPNGGraphic>(WritePng(png))), want);
}

// Of an animated PNG the default image loads: the IDAT picture, not the frames after it.
TEST(PNGGraphic, AnAnimatedPngGivesItsDefaultImage)
{
    TPng png = Png(2, 8);
    png.BeforeData.push_back({"acTL", Bytes{}.be32(2).be32(0)});
    png.BeforeData.push_back({"fcTL", Bytes{}.be32(0).be32(kWidth).be32(kHeight).be32(0).be32(0).be16(1).be16(10).u8(0).u8(0)});
    Bytes frame;
    for (uint32_t y = 0; y < kHeight; ++y) frame.u8(0).fill(kWidth * 3, 0xEE);
    png.AfterData.push_back({"fcTL", Bytes{}.be32(1).be32(kWidth).be32(kHeight).be32(0).be32(0).be16(1).be16(10).u8(0).u8(0)});
    png.AfterData.push_back({"fdAT", Bytes{}.be32(2).bytes(test::Deflate(frame))});
    EXPECT_EQ(test::RGBABytes(*LoadFrom<TPNGGraphic>(WritePng(png))), Expected(2, 8));
}

// A file cut anywhere is refused with the PNG message, never a picture with rows missing;
// only a cut after the last row's data leaves the whole picture (the rows are whole when
// the last IDAT chunks hold no more than the end of the zlib stream and its checksum).
TEST(PNGGraphic, TruncatedFilesAreRefusedUnlessEveryRowIsThere)
{
    for (const uint8_t colorType : {2, 3, 6}) {
        TPng png = Png(colorType, 8);
        png.IdatSize = 7;
        const Bytes file = WritePng(png);
        const std::vector<uint8_t> whole = PixelBytes(*LoadFrom<TPNGGraphic>(file));
        for (size_t size = 0; size < file.size(); ++size) {
            SCOPED_TRACE(testing::Message() << "colour type " << int(colorType) << ", " << size << " bytes");
            const std::vector<uint8_t> prefix(file.begin(), file.begin() + std::ptrdiff_t(size));
            try {
                const auto g = LoadFrom<TPNGGraphic>(prefix);
                EXPECT_GE(size, file.size() - 12 - 3 * (7 + 12)) << "loaded with rows missing";
                EXPECT_EQ(PixelBytes(*g), whole);
            } catch (const Exception& e) {
                EXPECT_THAT(e.Message(), StartsWith("Not a valid PNG file.")) << e.Message();
            }
        }
    }
}

TEST(PNGGraphic, DamagedFilesEndWithTheLibrarysReason)
{
    const Bytes good = WritePng(Png(2, 8));
    const auto changed = [&](size_t at, uint8_t value) {
        Bytes file = good;
        file[at] = value;
        return file;
    };
    const size_t idatData = 8 + 25 + 8;  // signature, IHDR chunk, IDAT length and type
    const struct {
        const char* name;
        Bytes file;
        const char* message;
    } kCases[] = {
        {"empty", Bytes{}, "Not a valid PNG file."},
        {"signature", changed(1, 'Q'), "Not a valid PNG file. Invalid signature."},
        {"IHDR CRC", changed(8 + 8 + 13, 0), "Not a valid PNG file. Invalid chunk checksum."},
        {"colour type 9", WritePng([] { TPng p = Png(2, 8); p.ColorType = 9; return p; }()),
         "Not a valid PNG file. Invalid color type."},
        {"bit depth 0", WritePng([] { TPng p = Png(2, 8); p.BitDepth = 0; return p; }()),
         "Not a valid PNG file. Invalid bit depth."},
        {"width 0", WritePng([] { TPng p = Png(2, 8); p.Width = 0; return p; }()),
         "Not a valid PNG file. Invalid image width."},
        {"height 0", WritePng([] { TPng p = Png(2, 8); p.Rows.clear(); p.Height = 0; return p; }()),
         "Not a valid PNG file. Invalid image height."},
        {"palette picture without a palette", WritePng([] { TPng p = Png(3, 8); p.BeforeData.clear(); return p; }()),
         "Not a valid PNG file. Missing PLTE for indexed image."},
        {"IDAT CRC", changed(good.size() - 12 - 1, uint8_t(good[good.size() - 13] ^ 1)),
         "Not a valid PNG file. Invalid chunk checksum."},
        {"zlib header", changed(idatData, 0x00), "Not a valid PNG file. IDAT stream error."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT([&] { LoadFrom<TPNGGraphic>(c.file); }, ThrowsMessage<Exception>(StrEq(c.message)));
    }
}

// A header that claims more pixels than the limit is refused from the header, before
// libspng or the bitmap allocates anything of that size.
TEST(PNGGraphic, ClaimedSizesBeyondThePixelLimitAreRefusedFromTheHeader)
{
    for (const auto& [width, height] : {std::pair{100000u, 100000u}, std::pair{2147483647u, 1u}}) {
        TPng png = Png(6, 16);
        png.Width = width;
        png.Height = height;
        EXPECT_THAT([&] { LoadFrom<TPNGGraphic>(WritePng(png)); },
                    ThrowsMessage<Exception>(StrEq(Fmt(kImageTooLarge, int(width), int(height)))));
    }
}

// Written and read again: every pixel format comes back with the same colours (15 and 16
// bits as the 24-bit colours they stand for), alpha only where the bitmap has it.
TEST(PNGGraphic, WritePngKeepsThePictureInEveryPixelFormat)
{
    const TPixelFormat kFormats[] = {TPixelFormat::pf1bit,  TPixelFormat::pf4bit,  TPixelFormat::pf8bit,
                                     TPixelFormat::pf15bit, TPixelFormat::pf16bit, TPixelFormat::pf24bit,
                                     TPixelFormat::pf32bit};
    for (TPixelFormat format : kFormats)
        for (bool alpha : {false, true}) {
            if (alpha && format != TPixelFormat::pf32bit) continue;
            SCOPED_TRACE(testing::Message() << BitsPerPixel(format) << " bits, alpha " << alpha);
            TBitmap source;
            source.SetPixelFormat(format);
            source.SetSize(13, 3);
            if (IsIndexed(format)) source.SetPalette(TPalette::System16());
            // Indices stay within the 16 colours.
            const uint8_t mask = format == TPixelFormat::pf8bit ? 15 : 255;
            for (int y = 0; y < 3; ++y)
                for (size_t i = 0; i < source.Stride(); ++i) source.ScanLine(y)[i] = uint8_t((i * 37 + y * 11) & mask);
            source.SetHasAlpha(alpha);
            TMemoryStream file;
            WritePng(source, file);
            const auto back = LoadFrom<TPNGGraphic>(std::vector<uint8_t>(file.Memory(), file.Memory() + file.Size()));
            TBitmap want;
            want.CopyFrom(source);
            if (format == TPixelFormat::pf15bit || format == TPixelFormat::pf16bit) want.SetPixelFormat(TPixelFormat::pf24bit);
            EXPECT_EQ(test::RGBABytes(*back), test::RGBABytes(want));
            EXPECT_EQ(back->HasAlpha(), alpha);
        }
    // The 256-step grey ramp is written as grey and comes back so.
    TBitmap grey;
    grey.SetPixelFormat(TPixelFormat::pf8bit);
    grey.SetSize(4, 1);
    grey.SetPalette(TPalette::GreyRamp(256));
    TMemoryStream file;
    WritePng(grey, file);
    EXPECT_EQ(file.Memory()[8 + 8 + 9], 0) << "colour type";
    // An empty picture writes nothing.
    TMemoryStream nothing;
    WritePng(TBitmap{}, nothing);
    EXPECT_EQ(nothing.Size(), 0);
}

// The stream's failure comes out of the writer as it was raised, not through libspng.
TEST(PNGGraphic, AFailedWriteRaisesTheStreamsError)
{
    TPNGGraphic g;
    g.SetPixelFormat(TPixelFormat::pf24bit);
    g.SetSize(64, 64);
    std::vector<uint8_t> room(40);
    TMemoryViewStream readOnly(room.data(), room.size());
    EXPECT_THAT([&] { g.WriteImage(readOnly); }, ThrowsMessage<Exception>(StrEq(kStreamWriteError)));
}

TEST(PNGGraphic, EveryExtensionLoadsThroughThePicture)
{
    test::ExpectLoadsThroughPicture(WritePng(Png(2, 8)), {"a.png", "a.PNG", "a.apng"}, "TPNGGraphic", int(kWidth));
}

TEST(PNGGraphic, CorpusFilesLoadOrFailWithAMessage)
{
    QUILLET_REQUIRE_CORPUS();
    test::ExpectCorpusLoadsOrFails<TPNGGraphic>({"png", "hostile/png"});
}

// Every valid corpus file, interlaced ones too, gives the pixels Pillow decodes. Pillow
// keeps the high byte of 16-bit samples where this reader rounds: those may differ by one.
// Pillow 9.4 cuts 16-bit grey to 255 instead of scaling it: that file is left out.
TEST(PNGGraphic, CorpusFilesGiveThePixelsPillowDecodes)
{
    QUILLET_REQUIRE_CORPUS();
    // The stored values: the reference turns nothing by EXIF and converts no profile.
    const test::TSettingsScope stored({.AutoOrient = false, .ColourManagement = false});
    std::vector<std::string> paths;
    for (const std::string& path : test::CorpusFiles("png"))
        if (path.find("basn0g16") == std::string::npos) paths.push_back(path);
    const auto references = test::PillowRGBA(paths);
    size_t compared = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        if (!references[i]) continue;
        const auto g = LoadFrom<TPNGGraphic>(test::ReadFile(paths[i]));
        ASSERT_EQ(g->Width(), references[i]->Width);
        ASSERT_EQ(g->Height(), references[i]->Height);
        const bool deep = paths[i].find("16.png") != std::string::npos;
        EXPECT_LE(test::MaxDifference(test::RGBABytes(*g), references[i]->Pixels), deep ? 1 : 0);
        ++compared;
    }
    if (compared == 0) GTEST_SKIP() << "Pillow is not available";
    EXPECT_GE(compared, paths.size() - 1);
}

// A file's EXIF orientation turns the picture upright as it loads.
TEST(PNGGraphic, AnExifOrientationTurnsThePictureUpright)
{
    QUILLET_REQUIRE_CORPUS();
    test::ExpectExifOrientationTurnsItUpright<TPNGGraphic>(test::ReadFile(test::CorpusDir() + "/png/ipng_F-exif-chunk-early.png"), 6);
}

}  // namespace
}  // namespace quillet
