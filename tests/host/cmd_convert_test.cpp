/*
 * Tests the "convert" command by running it as a separate process through Quillet(), checking its
 * exit code, the last line of its error output and the file it writes, often through the "info"
 * command's JSON. Failures must exit 1 with "quillet: " and the message and leave no output file;
 * bad arguments exit 2 with the usage line. Pixel results are checked against outside decoders: a
 * Python script using Pillow reads a tab-separated list of file pairs and prints one verdict per
 * line, and djpeg gives reference pixels for JPEG input. Tests that need the picture corpus,
 * Pillow or djpeg skip when it is absent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include <jerror.h>
#include <jpeglib.h>

#include "imaging/readers/targa.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "tests/host/quillet.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/read_graphic.h"

namespace quillet {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::Quillet;

// Pillow comparisons run under this interpreter; HavePillow decides whether those tests skip.
constexpr char kPython[] = "/usr/bin/python3";

// Compares pictures with Pillow. Each line of the file named first is "ours<TAB>reference<TAB>mode"; each
// output line "ok" or what differs. Modes: exact; background, where ours may also show
// its palette entry 0 (pixels that run-length codes skip).
constexpr char kCompare[] = R"(
import sys
from PIL import Image
for line in open(sys.argv[1]).read().splitlines():
    ours, ref, mode = line.split('\t')
    try:
        a = Image.open(ours)
        background = tuple(a.getpalette()[0:3]) if a.mode == 'P' else None
        a = a.convert('RGB')
        b = Image.open(ref).convert('RGB')
    except Exception as e:
        print('error', type(e).__name__, e)
        continue
    if a.size != b.size:
        print('size', a.size, b.size)
        continue
    pa, pb = a.getdata(), b.getdata()
    bad = sum(1 for p, q in zip(pa, pb) if p != q and not (mode == 'background' and p == background))
    print('ok' if bad == 0 else '%d pixels differ' % bad)
)";

// True only when the interpreter exits 0 after importing PIL.Image.
bool HavePillow() { return test::Run({kPython, "-c", "import PIL.Image"}).ExitCode == 0; }

TEST(ConvertCommand, CorpusBitmapsGiveThePixelsPillowReads)
{
    QUILLET_REQUIRE_CORPUS();
    if (!HavePillow()) GTEST_SKIP() << kPython << " with Pillow is needed";
    // The trailing slash lets a reference name from kReference be joined straight on.
    const std::string corpus = test::CorpusDir() + "/bmp/";
    // Where Pillow cannot be the reference for a file itself, the same picture stored
    // plainly is. Pillow 9.4 misreads RLE4 and the run-length step codes, refuses 300
    // colours and takes no masks but the usual ones.
    const std::map<std::string, std::pair<std::string, std::string>> kReference = {
        {"gd_pal4rle.bmp", {"gd_pal4.bmp", "exact"}},
        {"gd_pal4rlecut.bmp", {"gd_pal4.bmp", "background"}},
        {"gd_pal4rletrns.bmp", {"gd_pal4.bmp", "background"}},
        {"gd_pal8rlecut.bmp", {"gd_pal8.bmp", "background"}},
        {"gd_pal8oversizepal.bmp", {"gd_pal8.bmp", "exact"}},
        {"gd_rgb32bf.bmp", {"gd_rgb32.bmp", "exact"}},
    };
    // 2-3-1 bit masks: no other decoder at hand scales them to full range (the masks are
    // covered by the reader's own tests).
    const std::string kUnreferenced = "gd_rgb16-231.bmp";
    // Files convert must reject: each must exit 1, print exactly "quillet: " and this message
    // last, and leave no output file.
    const std::map<std::string, std::string> kRefused = {
        {"gd_pal2.bmp", "Unsupported bitmap bit count (2)"},
        {"gd_rgba64.bmp", "Unsupported bitmap bit count (64)"},
        {"gd_rgb24jpeg.bmp", "Unsupported bitmap compression (BI_JPEG)"},
        {"gd_rgb24png.bmp", "Unsupported bitmap compression (BI_PNG)"},
        {"gd_rgb24rle24.bmp", "Unsupported bitmap compression (OS/2 RLE24)"},
        {"gd_rgba32abf.bmp", "Unsupported bitmap compression (BI_ALPHABITFIELDS)"},
        // No "BM" file header: a bare bitmap, and a Utah raster file.
        {"im_input.dib", "Bitmap image is not valid"},
        {"pil_clipboard.dib", "Bitmap image is not valid"},
        {"im_input.rle", "Bitmap image is not valid"},
    };

    test::TempDir dir;
    // pairs gets one line per compared file for the script, and compared keeps the names in the
    // same order, so the script's nth output line is the verdict for compared[n].
    std::string pairs;
    std::vector<std::string> compared;
    for (const std::string& file : test::CorpusFiles("bmp")) {
        const std::string name = std::filesystem::path(file).filename();
        SCOPED_TRACE(name);
        // Each input gets its own output in the temporary directory, named after it, e.g.
        // gd_pal8.bmp becomes gd_pal8.bmp.bmp.
        const std::string out = dir / (name + ".bmp");
        const test::RunResult r = Quillet({"convert", file, out});
        // Refused files are checked and skipped before the success assertions below.
        if (const auto refused = kRefused.find(name); refused != kRefused.end()) {
            EXPECT_EQ(r.ExitCode, 1);
            EXPECT_EQ(r.LastErrLine(), "quillet: " + refused->second);
            EXPECT_FALSE(std::filesystem::exists(out));
            continue;
        }
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Err, "");
        // This file must still convert without error, but its pixels are not compared.
        if (name == kUnreferenced) continue;
        const auto ref = kReference.find(name);
        // The reference is the plainly stored file from kReference with its mode, otherwise the
        // source itself with "exact"; e.g. gd_pal4rlecut.bmp is compared with the corpus's
        // gd_pal4.bmp in "background" mode.
        pairs += out + "\t" + (ref != kReference.end() ? corpus + ref->second.first : file) + "\t" +
                 (ref != kReference.end() ? ref->second.second : "exact") + "\n";
        compared.push_back(name);
    }
    // At least 20 compared files keeps a missing or shrunken corpus from passing with nothing
    // checked.
    ASSERT_GE(compared.size(), 20u);
    test::WriteFile(dir / "pairs", std::vector<uint8_t>(pairs.begin(), pairs.end()));
    // With -c, the script sees the pairs file as sys.argv[1].
    const test::RunResult py = test::Run({kPython, "-c", kCompare, dir / "pairs"});
    ASSERT_EQ(py.ExitCode, 0) << py.Err;
    std::istringstream lines(py.Out);
    std::string verdict;
    // The script prints a line for every pair, including "error" and "size" lines, so any verdict
    // other than "ok" fails for its file, and a missing line means the script stopped early.
    for (const std::string& name : compared) {
        ASSERT_TRUE(std::getline(lines, verdict)) << name;
        EXPECT_EQ(verdict, "ok") << name;
    }
}

// Every file in hostile/bmp must fail with exit 1, nothing on standard output and no output file;
// the listed ones must give exactly their message.
TEST(ConvertCommand, HostileBitmapsFailWithTheirReason)
{
    QUILLET_REQUIRE_CORPUS();
    const char* kNotValid = "Bitmap image is not valid";
    const std::map<std::string, std::string> kCases = {
        {"gd_badbitcount.bmp", "Unsupported bitmap bit count (30000)"},
        {"gd_badheadersize.bmp", kNotValid},
        {"gd_badpalettesize.bmp", kNotValid},
        {"gd_badplanes.bmp", kNotValid},
        {"gd_badrle.bmp", kNotValid},          // runs past the end of their rows
        {"gd_pal8badindex.bmp", kNotValid},    // indices past the colour table
        {"gd_reallybig.bmp", "Image too large: 3000000 x 2000000 pixels"},
        {"gd_rletopdown.bmp", kNotValid},
        {"gd_shortfile.bmp", "Stream read error"},
        {"irs_rle_overflow.bmp", kNotValid},
        {"oiio_bomb-65535.bmp", "Image too large: 65535 x 65535 pixels"},
        {"oiio_crash-5158.bmp", kNotValid},    // pixels 4 GB past the start
        {"oiio_palette32bit-corrupt.bmp", kNotValid},
    };
    test::TempDir dir;
    // Counts the listed files actually found, so the last check catches a listed file that has
    // gone from the corpus.
    size_t seen = 0;
    for (const std::string& file : test::CorpusFiles("hostile/bmp")) {
        const std::string name = std::filesystem::path(file).filename();
        SCOPED_TRACE(name);
        const test::RunResult r = Quillet({"convert", file, dir / "out.bmp"});
        EXPECT_EQ(r.ExitCode, 1);
        const auto want = kCases.find(name);
        if (want != kCases.end()) {
            EXPECT_EQ(r.LastErrLine(), "quillet: " + want->second);
            ++seen;
        } else {
            EXPECT_THAT(r.LastErrLine(), StartsWith("quillet: "));  // a file added later
        }
        EXPECT_EQ(r.Out, "");
        EXPECT_FALSE(std::filesystem::exists(dir / "out.bmp"));
    }
    EXPECT_EQ(seen, kCases.size());
}

// Decodes a written BMP in-process: the memory stream reads from data, which stays alive until
// ReadImage returns, and the samples come out in the PNM layout with the reference's channel count
// so they can be compared directly with djpeg's.
std::vector<uint8_t> BitmapSamples(const std::string& file, int channels)
{
    TBitmap b;
    const std::vector<uint8_t> data = test::ReadFile(file);
    TMemoryViewStream stream(data.data(), data.size());
    b.ReadImage(stream);
    return test::PnmSamples(b, channels);
}

TEST(ConvertCommand, AJpegBecomesItsDecodedPixels)
{
    QUILLET_REQUIRE_CORPUS();
    // Tests that need djpeg skip when it is not on the path.
    if (test::FindProgram("djpeg").empty()) GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) is needed";
    const struct {
        const char* file;
        const char* info;
        std::vector<std::string> djpegArgs;
    } kCases[] = {
        {"jpeg/pil_flower.jpg", R"({"class":"TBitmap","width":480,"height":360,"bits":24,"palette":0})", {}},
        {"jpeg/pil_hopper_gray.jpg", R"({"class":"TBitmap","width":128,"height":128,"bits":8,"palette":236})",
         {"-colors", "236"}},
        // Damaged data: libjpeg's warnings are not printed.
        {"jpeg/pil_junk_jpeg_header.jpg", R"({"class":"TBitmap","width":1024,"height":768,"bits":24,"palette":0})",
         {}},
    };
    test::TempDir dir;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        const std::string in = test::CorpusDir() + "/" + c.file;
        const test::RunResult r = Quillet({"convert", in, dir / "out.bmp"});
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Err, "");
        EXPECT_EQ(Quillet({"info", dir / "out.bmp"}).Out, std::string(c.info) + "\n");
        // The float IDCT is chosen for the reference; the converted pixels must then equal djpeg's
        // exactly, not just come close.
        std::vector<std::string> args = {"djpeg", "-dct", "float", "-pnm", "-outfile", dir / "ref.pnm"};
        args.insert(args.end(), c.djpegArgs.begin(), c.djpegArgs.end());
        args.push_back(in);
        // Only exit code 1 counts as a failed run, so the damaged file, which djpeg decodes with
        // warnings, still gives a reference.
        ASSERT_NE(test::Run(args).ExitCode, 1);
        const test::PnmImage ref = test::ParsePnm(test::ReadFile(dir / "ref.pnm"));
        EXPECT_TRUE(BitmapSamples(dir / "out.bmp", ref.Channels) == ref.Pixels);
    }
}

// The output extension is matched without regard to case: ".jpg" and ".JPEG" both give a
// TJPEGImage of the 127 x 64 source.
TEST(ConvertCommand, WritesJpegByTheOutputExtension)
{
    QUILLET_REQUIRE_CORPUS();
    test::TempDir dir;
    const std::string in = test::CorpusDir() + "/bmp/gd_pal8.bmp";
    for (const char* name : {"out.jpg", "out.JPEG"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(Quillet({"convert", in, dir / name}).ExitCode, 0);
        EXPECT_EQ(Quillet({"info", dir / name}).Out,
                  R"({"class":"TJPEGImage","width":127,"height":64,"bits":0,"palette":0})"
                  "\n");
    }
}

TEST(ConvertCommand, FailuresEndWithTheMessageAndLeaveNoOutput)
{
    QUILLET_REQUIRE_CORPUS();
    test::TempDir dir;
    // A zero-byte input: it loads, but writing it as JPEG fails.
    test::WriteFile(dir / "empty.bmp", {});
    // Holds "old" so the last case can show a failed write leaves the existing file untouched.
    test::WriteFile(dir / "keep.jpg", {'o', 'l', 'd'});
    const std::string corpus = test::CorpusDir() + "/";
    const struct {
        std::string in, out, message;
    } kCases[] = {
        {corpus + "ico/im_input.ico", dir / "a.bmp", "Cannot assign a TIcon to a TBitmap"},
        {corpus + "wmf/im_clock.wmf", dir / "a.bmp", "Cannot assign a TMetafile to a TBitmap"},
        {corpus + "bmp/gd_pal8.bmp", dir / "a.gif",
         "Unknown output file extension (.gif): write .bmp, .jpg, .jpeg, .tga, .png or .webp"},
        // The output name is checked before anything is loaded.
        {dir / "missing.bmp", dir / "a",
         "Unknown output file extension (.): write .bmp, .jpg, .jpeg, .tga, .png or .webp"},
        {dir / "photo.XYZ", dir / "a.bmp", "Unknown picture file extension (.xyz)"},
        {dir / "missing.bmp", dir / "a.bmp", "Cannot open file " + dir / "missing.bmp"},
        // A failed write leaves what was there.
        {dir / "empty.bmp", dir / "keep.jpg", Fmt("JPEG error #%d", JERR_EMPTY_IMAGE)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in + " -> " + c.out);
        const test::RunResult r = Quillet({"convert", c.in, c.out});
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(r.LastErrLine(), "quillet: " + c.message);
        // keep.jpg existed before the run, so only the other outputs must be absent.
        if (c.out != dir / "keep.jpg") {
            EXPECT_FALSE(std::filesystem::exists(c.out));
        }
    }
    EXPECT_EQ(test::ReadFile(dir / "keep.jpg"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    // Only the files the cases made remain: no temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2);
}

// An empty input converts with exit 0 to a zero-byte BMP, unlike the JPEG output of the same file,
// which fails.
TEST(ConvertCommand, AnEmptyBitmapFileConvertsToAnEmptyBitmapFile)
{
    test::TempDir dir;
    test::WriteFile(dir / "empty.bmp", {});
    const test::RunResult r = Quillet({"convert", dir / "empty.bmp", dir / "out.bmp"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(test::ReadFile(dir / "out.bmp").empty());
}

TEST(ConvertCommand, UsageErrors)
{
    // Each argument list must exit 2 with the usage line last: a wrong number of names, a --resize
    // missing, unparsable, zero, negative, three-part or too large, an unknown filter, a negative
    // or NaN radius, and --filter or --radius with no --resize.
    const std::vector<std::vector<std::string>> kCases = {
        {},
        {"a.bmp"},
        {"a.bmp", "b.bmp", "c.bmp"},
        {"a.bmp", "b.bmp", "--resize"},
        {"a.bmp", "b.bmp", "--resize", "10"},
        {"a.bmp", "b.bmp", "--resize", "0x5"},
        {"a.bmp", "b.bmp", "--resize", "-4x5"},
        {"a.bmp", "b.bmp", "--resize", "4x5x6"},
        {"a.bmp", "b.bmp", "--resize", "99999999999x5"},
        {"a.bmp", "b.bmp", "--resize", "4x5", "--filter", "sinc"},
        {"a.bmp", "b.bmp", "--resize=4x5", "--radius", "-1"},
        {"a.bmp", "b.bmp", "--resize", "4x5", "--radius", "nan"},
        {"a.bmp", "b.bmp", "--filter", "box"},  // a kernel without a resize
        {"a.bmp", "b.bmp", "--radius=2"},
        {"a.bmp", "b.bmp", "--quality", "80"},
    };
    for (const auto& c : kCases) {
        std::vector<std::string> args = {"convert"};
        args.insert(args.end(), c.begin(), c.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        const test::RunResult r = Quillet(args);
        EXPECT_EQ(r.ExitCode, 2);
        EXPECT_THAT(r.LastErrLine(), StartsWith("usage: quillet convert IN OUT"));
    }
    // --help is no error: it exits 0, prints the usage to standard output and names every filter
    // and the newer output extensions.
    const test::RunResult help = Quillet({"convert", "--help"});
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_THAT(help.Out, StartsWith("usage: quillet convert IN OUT"));
    for (const char* word : {"box", "triangle", "hermite", "bell", "bspline", "lanczos3", "mitchell", ".tga", ".png", ".webp"})
        EXPECT_THAT(help.Out, HasSubstr(word));
}

// The resampler and the Targa writer are still placeholders where this says so.
bool NotLanded(const test::RunResult& r) { return r.ExitCode == 1 && r.LastErrLine() == "quillet: not implemented"; }

// Resizing the 8-bit palette source gives a 24-bit TBitmap of exactly the requested size; --resize
// works both as "--resize=WxH" and as two arguments, with or without filter and radius.
TEST(ConvertCommand, ResizeWritesThe24BitResult)
{
    QUILLET_REQUIRE_CORPUS();
    test::TempDir dir;
    const std::string in = test::CorpusDir() + "/bmp/gd_pal8.bmp";
    const struct {
        std::vector<std::string> options;
        const char* info;
    } kCases[] = {
        {{"--resize", "40x20"}, R"({"class":"TBitmap","width":40,"height":20,"bits":24,"palette":0})"},
        {{"--resize=300x7", "--filter", "lanczos3", "--radius", "2.5"},
         R"({"class":"TBitmap","width":300,"height":7,"bits":24,"palette":0})"},
    };
    for (const auto& c : kCases) {
        std::vector<std::string> args = {"convert", in, dir / "out.bmp"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const test::RunResult r = Quillet(args);
        if (NotLanded(r)) GTEST_SKIP() << "the resampler is not there yet";
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(Quillet({"info", dir / "out.bmp"}).Out, std::string(c.info) + "\n");
    }
}

TEST(ConvertCommand, WritesTargaByTheOutputExtension)
{
    QUILLET_REQUIRE_CORPUS();
    test::TempDir dir;
    const test::RunResult r = Quillet({"convert", test::CorpusDir() + "/bmp/gd_rgb24.bmp", dir / "out.tga"});
    if (NotLanded(r)) GTEST_SKIP() << "the Targa writer is not there yet";
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // Only the class and size are checked, so the rest of the info line may vary.
    EXPECT_THAT(Quillet({"info", dir / "out.tga"}).Out, StartsWith(R"({"class":"TTargaGraphic","width":127,"height":64)"));
}

// A Targa's image identification travels with its picture into the Targa written, as the
// component's save of a loaded Targa writes it back; a picture from another format has none.
TEST(ConvertCommand, ATargaKeepsItsImageIdentification)
{
    const std::string id = "scanned 1994, plate 7";
    // 2 x 2 pixels, 24 bits, uncompressed, top row first.
    const test::Bytes targa = test::Bytes{}
                                  .u8(unsigned(id.size())).u8(0).u8(2).le16(0).le16(0).u8(0)
                                  .le16(0).le16(0).le16(2).le16(2).u8(24).u8(0x20)
                                  .str(id)
                                  .bytes({10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120});
    test::TempDir dir;
    test::WriteFile(dir / "in.tga", targa);
    // The same picture stored as a BMP, which carries no identification, is the source for the
    // last case.
    ASSERT_EQ(Quillet({"convert", dir / "in.tga", dir / "in.bmp"}).ExitCode, 0);
    const struct {
        const char* name;
        const char* in;
        std::vector<std::string> options;
        std::string wantId;
    } kCases[] = {
        {"as loaded", "in.tga", {}, id},
        {"resized", "in.tga", {"--resize", "5x3"}, id},
        {"from a bitmap", "in.bmp", {}, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"convert", dir / c.in, dir / "out.tga"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const test::RunResult r = Quillet(args);
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        const auto written = test::ReadGraphic<TTargaGraphic>(test::ReadFile(dir / "out.tga"));
        EXPECT_EQ(written->ImageID, c.wantId);
        // Without a resize the pixels pass through unchanged, so row 1 holds the second six pixel
        // bytes given above, 70 to 120.
        if (c.options.empty()) {
            EXPECT_EQ(test::RowBytes(*written, 1), (std::vector<uint8_t>{70, 80, 90, 100, 110, 120}));
        }
    }
}

// Both writers are lossless: what Pillow reads back is what it reads in the source, alpha
// and all (the colour under fully transparent pixels too, which WebP would otherwise drop).
TEST(ConvertCommand, WritesPngAndWebPLosslesslyByTheOutputExtension)
{
    QUILLET_REQUIRE_CORPUS();
    if (!HavePillow()) GTEST_SKIP() << kPython << " with Pillow is needed";
    test::TempDir dir;
    const std::string corpus = test::CorpusDir() + "/";
    const struct {
        const char* in;
        const char* out;
        const char* info;
    } kCases[] = {
        {"png/ipng_basn6a08.png", "rgba.png", R"({"class":"TPNGGraphic","width":32,"height":32,"bits":32,"palette":0})"},
        {"png/ipng_basn6a08.png", "rgba.webp", R"({"class":"TWebPGraphic","width":32,"height":32,"bits":32,"palette":0})"},
        {"png/ipng_basn3p04.png", "indexed.png", R"({"class":"TPNGGraphic","width":32,"height":32,"bits":8,"palette":15})"},
        {"png/ipng_basn0g08.png", "grey.png", R"({"class":"TPNGGraphic","width":32,"height":32,"bits":8,"palette":256})"},
        {"bmp/gd_rgb24.bmp", "rgb.webp", R"({"class":"TWebPGraphic","width":127,"height":64,"bits":24,"palette":0})"},
        {"bmp/gd_pal1.bmp", "mono.png", R"({"class":"TPNGGraphic","width":127,"height":64,"bits":8,"palette":2})"},
    };
    std::ostringstream pairs;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.out);
        const test::RunResult r = Quillet({"convert", corpus + c.in, dir / c.out});
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(Quillet({"info", dir / c.out}).Out, std::string(c.info) + "\n");
        // Each written file is paired with its source, which Pillow treats as the reference.
        pairs << dir / c.out << "\t" << corpus + c.in << "\n";
    }
    // The pairs text is turned into bytes in place for WriteFile.
    test::WriteFile(dir / "pairs.txt", [&] {
        const std::string text = pairs.str();
        return std::vector<uint8_t>(text.begin(), text.end());
    }());
    const test::RunResult compare = test::Run({kPython, "-c", R"(
import sys
from PIL import Image
for line in open(sys.argv[1]).read().splitlines():
    ours, ref = line.split('\t')
    a, b = Image.open(ours).convert('RGBA'), Image.open(ref).convert('RGBA')
    print('ok' if a.size == b.size and a.tobytes() == b.tobytes() else ours + ' differs')
)", dir / "pairs.txt"});
    // One "ok" for each of the six cases: size and every RGBA byte match the source as Pillow
    // reads it.
    EXPECT_EQ(compare.Out, "ok\nok\nok\nok\nok\nok\n") << compare.Err;
}

}  // namespace
}  // namespace quillet
