// Every fixed message that a reader or a decoder defines is raised by an input built here,
// and so are the platform's messages that the readers raise for a file cut short or a
// picture too large: one table of (reader, input, message) for them all. A message that
// no row raises fails the test unless it is listed, with the reason, among those that no
// input can raise; so a new message comes with the input that raises it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "codecs/ImageCodecs.h"
#include "imaging/readers/autodesk.h"
#include "imaging/readers/cut.h"
#include "imaging/readers/gif.h"
#include "imaging/readers/heif.h"
#include "imaging/readers/pcd.h"
#include "imaging/readers/pcx.h"
#include "imaging/readers/png.h"
#include "imaging/readers/ppm.h"
#include "imaging/readers/psd.h"
#include "imaging/readers/rla.h"
#include "imaging/readers/sgi.h"
#include "imaging/readers/targa.h"
#include "imaging/readers/tiff.h"
#include "imaging/readers/webp.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/jpeg.h"
#include "platform/stream.h"
#include "tests/support/bmp.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/heif_writer.h"
#include "tests/support/lzw_coder.h"
#include "tests/support/messages.h"
#include "tests/support/png_writer.h"
#include "tests/support/reader_fixture.h"
#include "tests/support/tiff_builder.h"
#include "tests/support/webp_writer.h"

namespace quillet::test {
namespace {

struct TMessageCase {
    const char* Reader;
    const char* Input;
    std::function<void()> Raise;
    /// Exact, but for %s where a library gives its reason and %d for its codes.
    const char* Message;
};

template <class G>
std::function<void()> Load(const Bytes& file)
{
    return [file] { LoadFrom<G>(file); };
}

// A JPEG file of an 8 x 8 picture whose frame header then claims width x height.
Bytes JpegClaiming(uint16_t width, uint16_t height)
{
    TBitmap picture;
    picture.SetPixelFormat(TPixelFormat::pf24bit);
    picture.SetSize(8, 8);
    TJPEGImage jpeg;
    jpeg.CopyFrom(picture);
    TMemoryStream out;
    jpeg.WriteImage(out);
    Bytes file(std::vector<uint8_t>(out.Memory(), out.Memory() + out.Size()));
    for (size_t i = 0; i + 9 < file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == 0xC0) {
            file[i + 5] = uint8_t(height >> 8);
            file[i + 6] = uint8_t(height);
            file[i + 7] = uint8_t(width >> 8);
            file[i + 8] = uint8_t(width);
            break;
        }
    return file;
}

// A WebP file of an extended layout: VP8X with the canvas of the picture, the chunks, then
// the picture's lossless image data.
Bytes ExtendedWebP(int width, int height, const Bytes& chunks)
{
    const Bytes simple = EncodeWebP(Gradient(width, height, false), true, false);
    const Bytes image(std::vector<uint8_t>(simple.begin() + 12, simple.end()));  // after RIFF, size, WEBP
    const Bytes vp8x = Bytes{}.str("VP8X").le32(10).le32(0).u8(width - 1).le16(0).u8(height - 1).le16(0);
    const Bytes body = Bytes{}.str("WEBP").bytes(vp8x).bytes(chunks).bytes(image);
    return Bytes{}.str("RIFF").le32(uint32_t(body.size())).bytes(body);
}

std::vector<TMessageCase> Cases()
{
    std::vector<TMessageCase> cases;
    const auto add = [&](const char* reader, const char* input, std::function<void()> raise, const char* message) {
        cases.push_back({reader, input, std::move(raise), message});
    };

    // Autodesk: a magic number, then width and height (16 bits each).
    add("Autodesk", "another magic number", Load<TAutodeskGraphic>(Bytes{0x18, 0x91}),
        "Cannot load image. Only old style Autodesk images are supported.");
    add("Autodesk", "65535 x 65535", Load<TAutodeskGraphic>(Bytes{}.le16(0x9119).le16(65535).le16(65535).fill(26, 0)),
        "Image too large: 65535 x 65535 pixels");

    // CUT: width, height, a reserved word; colours from a palette file beside it.
    add("CUT", "cut inside its header", Load<TCUTGraphic>(Bytes{1, 0, 1}), "Stream read error");
    add("CUT", "65535 x 65535", Load<TCUTGraphic>(Bytes{}.le16(65535).le16(65535).le16(0)),
        "Image too large: 65535 x 65535 pixels");
    add("CUT", "a palette file shorter than its first block",
        [] {
            TempDir dir;
            WriteFile(dir / "a.cut", Bytes{}.le16(1).le16(1).le16(0).le16(2).u8(0x81).u8(7).u8(0));
            WriteFile(dir / "a.pal", Bytes{}.str("AH").fill(30, 0));
            TCUTGraphic g;
            g.ReadImageFile(dir / "a.cut");
        },
        "Stream read error");

    // GIF: signature, screen, blocks, an image's descriptor and its LZW data.
    const Bytes gifScreen = Bytes{}.str("GIF89a").le16(1).le16(1).u8(0).u8(0).u8(0);
    add("GIF", "signature GIX", Load<TGIFGraphic>(Bytes{}.str("GIX89a").le16(1).le16(1).u8(0).u8(0).u8(0)),
        "Not a valid GIF file.");
    add("GIF", "cut after its signature", Load<TGIFGraphic>(Bytes{}.str("GIF89a")), "Stream read error");
    add("GIF", "minimum code size 12",
        Load<TGIFGraphic>(Bytes(gifScreen).u8(',').le16(0).le16(0).le16(1).le16(1).u8(0).u8(12).u8(1).u8(0).u8(0).u8(';')),
        "GIF LZW: invalid opcode.");
    add("GIF", "an image of 65535 x 65535",
        Load<TGIFGraphic>(Bytes(gifScreen).u8(',').le16(0).le16(0).le16(65535).le16(65535).u8(0).u8(8).u8(0).u8(';')),
        "Image too large: 65535 x 65535 pixels");

    // HEIF, through libheif.
    add("HEIF", "an empty file", Load<THEIFGraphic>(Bytes{}), "Not a valid HEIF file.");
    add("HEIF", "bytes that are no boxes", Load<THEIFGraphic>(Bytes{}.str("not a picture at all")),
        "Not a valid HEIF file. %s");
    add("HEIF", "a grid of 60000 x 60000", Load<THEIFGraphic>(HeifGrid(60000, 60000, 256, 256, 512, 512)),
        "Image too large: 60000 x 60000 pixels");

    // Photo-CD: a signature at 2048, a rotation byte at 194635, images at fixed offsets.
    add("PCD", "another signature", Load<TPCDGraphic>(Bytes{}.fill(2048, 0).str("PCD_IPX")), "PCD: wrong image format.");
    add("PCD", "a pack cut after its signature", Load<TPCDGraphic>(Bytes{}.fill(2048, 0).str("PCD_IPI")),
        "Stream read error");
    add("PCD", "a resolution past the three stored ones",
        [] {
            Bytes pack = Bytes{}.fill(2048, 0).str("PCD_IPI");
            pack.resize(200000, 0);
            TMemoryViewStream stream(pack.data(), pack.size());
            TPCDGraphic g;
            g.FResolution = 3;
            g.ReadImage(stream);
        },
        "PCD: image size currently not supported");

    // PCX: a 128-byte header (window, bits, planes at 65, bytes per line at 66).
    const auto pcx = [](uint8_t maker, uint8_t bits, uint8_t planes, uint16_t x0, uint16_t x1, uint16_t y1) {
        Bytes h = Bytes{}.u8(maker).u8(5).u8(1).u8(bits).le16(x0).le16(0).le16(x1).le16(y1);
        h.resize(65, 0);
        h.u8(planes).le16(uint16_t(x1 + 1)).le16(1);
        h.resize(128, 0);
        return h;
    };
    add("PCX", "manufacturer byte 11", Load<TPCXGraphic>(pcx(11, 8, 1, 0, 3, 3)), "Not a PCX or SCR file.");
    const Bytes pcxHeader = pcx(10, 8, 1, 0, 3, 3);
    add("PCX", "a header cut short", Load<TPCXGraphic>(Bytes(std::vector<uint8_t>(pcxHeader.begin(), pcxHeader.begin() + 100))),
        "Not a PCX or SCR file.");
    add("PCX", "4 bits in one plane", Load<TPCXGraphic>(pcx(10, 4, 1, 0, 3, 3)), "PCX: wrong pixel format");
    add("PCX", "a window of 65536 x 65536", Load<TPCXGraphic>(pcx(10, 8, 3, 0, 65535, 65535)),
        "Image too large: 65536 x 65536 pixels");
    add("PCX", "a window that ends before it starts", Load<TPCXGraphic>(pcx(10, 8, 3, 100, 0, 0)),
        "Invalid image size: -99 x 0");

    // PNG, through libspng.
    TPng png;
    png.Width = 2;
    png.Height = 1;
    png.Rows = {Bytes{1, 2, 3, 4, 5, 6}};
    Bytes badCrc = WritePng(png);
    badCrc[29] ^= 0xFF;  // the IHDR chunk's CRC
    TPng huge = png;
    huge.Width = huge.Height = 65535;
    add("PNG", "an empty file", Load<TPNGGraphic>(Bytes{}), "Not a valid PNG file.");
    add("PNG", "a damaged CRC", Load<TPNGGraphic>(badCrc), "Not a valid PNG file. %s");
    add("PNG", "65535 x 65535", Load<TPNGGraphic>(WritePng(huge)), "Image too large: 65535 x 65535 pixels");

    // Portable bitmaps, graymaps and pixmaps.
    add("PPM", "magic X1", Load<TPPMGraphic>(Bytes{}.str("X1\n1 1\n1\n")), "Not a valid ppm file.");
    add("PPM", "magic Px", Load<TPPMGraphic>(Bytes{}.str("Px\n1 1\n1\n")), "'x' is not a valid integer value");
    add("PPM", "rows cut short", Load<TPPMGraphic>(Bytes{}.str("P5\n2 2\n255\n").u8(1)), "PPM: Stream read error.");
    add("PPM", "65535 x 65535", Load<TPPMGraphic>(Bytes{}.str("P6\n65535 65535\n255\n")),
        "Image too large: 65535 x 65535 pixels");

    // Photoshop: signature, version, channels, rows, columns, depth, mode, then the
    // sections' lengths and the compression.
    const auto psd = [](const char* signature, uint16_t channels, uint32_t rows, uint32_t columns) {
        return Bytes{}.str(signature).be16(1).fill(6, 0).be16(channels).be32(rows).be32(columns).be16(8).be16(3)
            .be32(0).be32(0).be32(0).be16(0);
    };
    add("PSD", "signature 8BPX", Load<TPSDGraphic>(psd("8BPX", 3, 1, 1)), "Not a valid psd file.");
    add("PSD", "fewer channels than its mode has planes", Load<TPSDGraphic>(psd("8BPS", 2, 1, 1)),
        "Not a valid psd file.");
    add("PSD", "cut inside its header", Load<TPSDGraphic>(Bytes{}.str("8BPS").be16(1).fill(4, 0)), "Stream read error");
    add("PSD", "30000 x 30000", Load<TPSDGraphic>(psd("8BPS", 3, 30000, 30000)), "Image too large: 30000 x 30000 pixels");

    // RLA: a 740-byte header (window at 8, channels at 20, bits at 658), a row table.
    const auto rla = [](int16_t left, int16_t right, int16_t bottom, int16_t top, int16_t colours) {
        Bytes h = Bytes{}.fill(8, 0).be16(uint16_t(left)).be16(uint16_t(right)).be16(uint16_t(bottom)).be16(uint16_t(top));
        h.fill(4, 0).be16(uint16_t(colours)).be16(0);
        h.resize(658, 0);
        h.be16(8);
        h.resize(740, 0);
        return h;
    };
    add("RLA", "one colour channel", Load<TRLAGraphic>(rla(0, 0, 0, 0, 1)), "RLA: image must be RGB(A).");
    add("RLA", "cut inside its header", Load<TRLAGraphic>(Bytes{}.fill(100, 0)), "Stream read error");
    add("RLA", "no row table", Load<TRLAGraphic>(rla(0, 0, 0, 9, 3)), "Stream read error");
    add("RLA", "a window that ends before it starts", Load<TRLAGraphic>(rla(10, 0, 0, 0, 3)), "Invalid image size: -9 x 1");
    add("RLA", "a window of 65536 x 65536", Load<TRLAGraphic>(rla(-32768, 32767, -32768, 32767, 3)),
        "Image too large: 65536 x 65536 pixels");

    // SGI: magic 474, storage, bytes per sample, dimension, width, height, channels.
    add("SGI", "magic 0", Load<TSGIGraphic>(Bytes{}.fill(512, 0)), "Not a valid sgi, bw or rgb(a) image.");
    add("SGI", "65535 x 65535", Load<TSGIGraphic>(Bytes{}.be16(474).u8(0).u8(1).be16(3).be16(65535).be16(65535).be16(3).fill(498, 0)),
        "Image too large: 65535 x 65535 pixels");

    // Targa: an 18-byte header (type at 2, width and height at 12, bits at 16).
    const auto tga = [](uint8_t type, uint16_t width, uint16_t height) {
        return Bytes{}.u8(0).u8(0).u8(type).fill(9, 0).le16(width).le16(height).u8(24).u8(0x20);
    };
    add("Targa", "a header cut short", Load<TTargaGraphic>(Bytes{}.fill(10, 0)), "Targa: invalid image");
    add("Targa", "raw rows missing", Load<TTargaGraphic>(tga(2, 4, 4)), "Targa: invalid image");
    add("Targa", "65535 x 65535", Load<TTargaGraphic>(tga(10, 65535, 65535)), "Image too large: 65535 x 65535 pixels");
    add("Targa", "written to a stream that takes nothing",
        [] {
            TTargaGraphic g;
            g.SetPixelFormat(TPixelFormat::pf24bit);
            g.SetSize(4, 2);
            uint8_t none[1];
            TMemoryViewStream readOnly(none, 0);
            g.WriteImage(readOnly);
        },
        "Targa: could not write image data");
    add("Targa", "written 70000 pixels wide",
        [] {
            TTargaGraphic g;
            g.SetPixelFormat(TPixelFormat::pf8bit);
            g.SetSize(70000, 1);
            TMemoryStream out;
            g.WriteImage(out);
        },
        "Image too large: 70000 x 1 pixels");

    // TIFF.
    TTiff tiff;
    tiff.Width = 2;
    tiff.Height = 1;
    tiff.Pixels = {1, 2};
    TTiff unknown = tiff;
    unknown.Compression = 7;
    TTiff lzw = tiff;
    lzw.Width = 8;
    lzw.Pixels = PackMsbFirst(Codes({256, 65, 400}, 9));  // the third code is above the next free one
    lzw.Fields = {{259, kTiffShort, {5}}};
    TTiff large = tiff;
    large.Fields = {{256, kTiffLong, {100000}}, {257, kTiffLong, {100000}}};
    add("TIFF", "version 43", Load<TTIFFGraphic>(Bytes{}.str("II").le16(43).le32(8)), "Invalid TIFF file.");
    add("TIFF", "compression 7", Load<TTIFFGraphic>(TiffFile(unknown)), "TIFF: Unknown compression scheme");
    add("TIFF", "a directory past the end", Load<TTIFFGraphic>(Bytes{}.str("II").le16(42).le32(4000)), "Stream read error");
    add("TIFF", "an LZW code past the table", Load<TTIFFGraphic>(TiffFile(lzw)), "TIF LZW: invalid opcode.");
    add("TIFF", "100000 x 100000", Load<TTIFFGraphic>(TiffFile(large)), "Image too large: 100000 x 100000 pixels");

    // WebP, through libwebp.
    const Bytes webp = EncodeWebP(Gradient(8, 8, false), true, false);
    Bytes junk;
    for (int i = 0; i < 1100; ++i) junk.str("JUNK").le32(0);
    Bytes frameTooLong = AnimatedWebP(4, 4, {{0, 0, Gradient(4, 4, false)}});
    const size_t anmf = std::string(frameTooLong.begin(), frameTooLong.end()).find("ANMF");
    frameTooLong[anmf + 7] = 0x40;  // a frame of a gigabyte
    // A lossless header that claims 16384 x 16384 (width and height less one, 14 bits each).
    Bytes vp8l = Bytes{}.u8(0x2F).le32(16383u | (16383u << 14));
    vp8l.resize(vp8l.size() + 11);
    const Bytes claim = Bytes{}.str("RIFF").le32(uint32_t(12 + vp8l.size())).str("WEBP").str("VP8L")
        .le32(uint32_t(vp8l.size())).bytes(vp8l);
    add("WebP", "RIFX", Load<TWebPGraphic>(Bytes{}.str("RIFX").le32(4).str("WEBP")), "Not a valid WebP file.");
    add("WebP", "cut short", Load<TWebPGraphic>(Bytes(std::vector<uint8_t>(webp.begin(), webp.begin() + 20))),
        "Not a valid WebP file. %s");
    add("WebP", "an animation frame longer than the file", Load<TWebPGraphic>(frameTooLong),
        "Not a valid WebP file. Its chunks are damaged or cut short.");
    add("WebP", "more chunks before the picture than are examined", Load<TWebPGraphic>(ExtendedWebP(8, 8, junk)),
        "Not a valid WebP file. Its chunks are damaged or cut short.");
    add("WebP", "a claim of 16384 x 16384", Load<TWebPGraphic>(claim), "Image too large: 16384 x 16384 pixels");

    // JPEG, through libjpeg.
    add("JPEG", "a start marker and no more", Load<TJPEGImage>(Bytes{0xFF, 0xD8}), "JPEG error #%d");
    add("JPEG", "a frame of 60000 x 60000",
        [file = JpegClaiming(60000, 60000)] {
            TBitmap b;
            LoadFrom<TJPEGImage>(file)->AssignTo(b);
        },
        "Image too large: 60000 x 60000 pixels");

    // Windows bitmaps.
    BmpFixture jpegInBmp;
    jpegInBmp.Compression = 4;
    BmpFixture twoBits;
    twoBits.BitCount = 2;
    BmpFixture noRows;
    noRows.Width = noRows.Height = 4;
    BmpFixture bmpLarge;
    bmpLarge.Width = bmpLarge.Height = 30000;
    add("BMP", "signature BX", Load<TBitmap>(Bytes{}.str("BX").fill(52, 0)), "Bitmap image is not valid");
    add("BMP", "BI_JPEG", Load<TBitmap>(jpegInBmp.Build()), "Unsupported bitmap compression (BI_JPEG)");
    add("BMP", "2 bits per pixel", Load<TBitmap>(twoBits.Build()), "Unsupported bitmap bit count (2)");
    add("BMP", "rows missing", Load<TBitmap>(noRows.Build()), "Stream read error");
    add("BMP", "30000 x 30000", Load<TBitmap>(bmpLarge.Build()), "Image too large: 30000 x 30000 pixels");

    // The decoders on their own.
    add("TIFF LZW", "a code past the table",
        [] {
            const std::vector<uint8_t> packed = PackMsbFirst(Codes({256, 300}, 9));
            std::vector<uint8_t> dest(16);
            const uint8_t* source = packed.data();
            TTIFFLZW().Decode(source, dest.data(), int32_t(packed.size()), int32_t(dest.size()));
        },
        "TIF LZW: invalid opcode.");
    add("GIF LZW", "minimum code size 12",
        [] {
            const uint8_t packed[2] = {0, 0};
            uint8_t dest[16];
            const uint8_t* source = packed;
            TGIFLZW decoder;
            decoder.FMinimumCodeSize = 12;
            decoder.Decode(source, dest, 2, 16);
        },
        "GIF LZW: invalid opcode.");
    return cases;
}

TEST(ReaderMessages, EachInputRaisesItsMessage)
{
    for (const TMessageCase& c : Cases()) {
        SCOPED_TRACE(std::string(c.Reader) + ", " + c.Input);
        try {
            c.Raise();
            ADD_FAILURE() << "nothing was raised; expected \"" << c.Message << "\"";
        } catch (const Exception& e) {
            EXPECT_TRUE(MatchesMessage(e.Message().c_str(), c.Message)) << "raised \"" << e.Message() << "\"";
        }
    }
}

// What no input can raise, and why it stays.
const struct {
    const char* Message;
    const char* Why;
} kNoInputRaises[] = {
    {"HEIF pictures cannot be read here: libheif is not installed.",
     "raised where libheif.so.1 cannot be loaded; every machine that runs the tests has it"},
    {"The decoder gave pixels of an unexpected kind",
     "libheif gives the 8-bit interleaved samples it is asked for; the check keeps a library that does not "
     "from being read past its rows"},
    {"The PNG file could not be written. %s",
     "libspng refuses only sizes beyond 2^31 - 1 (which no bitmap has) or fails for lack of memory"},
    {"The WebP file could not be written. %s",
     "libwebp fails only for lack of memory once the side is checked against its largest"},
};

// Defined strings that are not messages: a signature and a file extension.
const char* const kNotMessages[] = {"PCD_IPI", ".pal"};

// Whether the row's expected text is the defined message, or ends with it when the defined
// text is a reason that follows a reader's message.
bool Raises(const TMessageCase& c, const std::string& defined)
{
    const std::string expected = c.Message;
    return expected == defined || MatchesMessage(expected.c_str(), defined.c_str()) ||
           (expected.size() > defined.size() + 1 &&
            expected.compare(expected.size() - defined.size() - 1, defined.size(), defined) == 0);
}

TEST(ReaderMessages, EveryMessageOfTheReadersAndDecodersIsRaised)
{
    const std::vector<TMessageCase> cases = Cases();
    std::vector<std::string> messages;
    for (const TDefinedMessage& m : DefinedMessages({"imaging/readers", "codecs"}))
        if (std::none_of(std::begin(kNotMessages), std::end(kNotMessages), [&](const char* s) { return m.Text == s; }))
            messages.push_back(m.Text);
    ASSERT_GE(messages.size(), 25u);
    // The platform's messages that the readers raise themselves.
    for (const char* m : {kStreamReadError, kImageTooLarge, kInvalidImageSize, kInvalidInteger, kBitmapInvalid,
                          kBitmapCompression, kBitmapBitCount, kJpegError})
        messages.push_back(m);
    for (const std::string& message : messages) {
        const bool raised = std::any_of(cases.begin(), cases.end(), [&](const TMessageCase& c) { return Raises(c, message); });
        const bool excused = std::any_of(std::begin(kNoInputRaises), std::end(kNoInputRaises),
                                         [&](const auto& e) { return message == e.Message; });
        EXPECT_TRUE(raised || excused) << "no input raises \"" << message << "\"";
        EXPECT_FALSE(raised && excused) << "\"" << message << "\" is raised after all";
    }
}

}  // namespace
}  // namespace quillet::test
