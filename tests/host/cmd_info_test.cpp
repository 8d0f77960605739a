/*
 * Runs the quillet binary's info command and checks its stdout, stderr and exit code in three
 * situations. A loaded graphic prints one JSON line. A load failure exits 1, and its last stderr
 * line carries the message. A bad argument exits 2 with usage text. The last test covers
 * orientation: --no-auto-orient, placed before or after the input, and QUILLET_AUTO_ORIENT=0 in
 * the child's environment both report the stored size instead of the upright one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/quillet.h"
#include "tests/support/files.h"

namespace quillet {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::Quillet;

TEST(InfoCommand, PrintsTheLoadedGraphicAsOneLineOfJson)
{
    QUILLET_REQUIRE_CORPUS();
    const struct {
        const char* file;
        const char* json;
    } kCases[] = {
        {"bmp/gd_pal1.bmp", R"({"class":"TBitmap","width":127,"height":64,"bits":1,"palette":2})"},
        {"bmp/gd_pal8.bmp", R"({"class":"TBitmap","width":127,"height":64,"bits":8,"palette":252})"},
        {"bmp/gd_rgb16.bmp", R"({"class":"TBitmap","width":127,"height":64,"bits":15,"palette":0})"},
        {"bmp/gd_rgb16-565.bmp", R"({"class":"TBitmap","width":127,"height":64,"bits":16,"palette":0})"},
        {"bmp/gd_rgb32.bmp", R"({"class":"TBitmap","width":127,"height":64,"bits":32,"palette":0})"},
        {"jpeg/pil_hopper.jpg", R"({"class":"TJPEGImage","width":128,"height":128,"bits":0,"palette":0})"},
        // The header is enough: the pixels are never decoded.
        {"hostile/jpeg/oiio_bomb-65500x65500.jpg",
         R"({"class":"TJPEGImage","width":65500,"height":65500,"bits":0,"palette":0})"},
        {"ico/im_input.ico", R"({"class":"TIcon","width":32,"height":32,"bits":0,"palette":0})"},
        {"wmf/im_clock.wmf", R"({"class":"TMetafile","width":490,"height":495,"bits":0,"palette":0})"},
        {"wmf/pil_drawing.emf", R"({"class":"TMetafile","width":110,"height":110,"bits":0,"palette":0})"},
    };
    // Each row's JSON is compared byte for byte, key order and trailing newline included, so any
    // change to field order or spacing in the output fails every row.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        const test::RunResult r = Quillet({"info", test::CorpusDir() + "/" + c.file});
        // Streaming stderr into the failure message shows why a row's load failed.
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out, std::string(c.json) + "\n");
        EXPECT_EQ(r.Err, "");
    }
}

TEST(InfoCommand, AnEmptyBitmapFileIsAnEmptyBitmap)
{
    test::TempDir dir;
    // A zero-byte file under a .bmp name is not a failure: the expected line shows a 0 x 0 bitmap
    // that still reports 32 bits.
    test::WriteFile(dir / "empty.bmp", {});
    const test::RunResult r = Quillet({"info", dir / "empty.bmp"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, R"({"class":"TBitmap","width":0,"height":0,"bits":32,"palette":0})"
                     "\n");
}

TEST(InfoCommand, FailuresEndWithTheMessage)
{
    test::TempDir dir;
    // Five bytes of text under a .bmp name: the extension picks the bitmap reader, and the content
    // is what that reader rejects.
    test::WriteFile(dir / "text.bmp", {'h', 'e', 'l', 'l', 'o'});
    // The three failure routes are bad content, an extension no reader claims, and a missing file.
    // The message shows the extension lowercased, so .XYZ is reported as .xyz.
    const struct {
        std::string file;
        std::string message;
    } kCases[] = {
        {dir / "text.bmp", "Bitmap image is not valid"},
        {dir / "photo.XYZ", "Unknown picture file extension (.xyz)"},
        {dir / "missing.bmp", "Cannot open file " + dir / "missing.bmp"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        const test::RunResult r = Quillet({"info", c.file});
        EXPECT_EQ(r.ExitCode, 1);
        // Only the last stderr line is compared, so other diagnostic lines may come before the
        // message.
        EXPECT_EQ(r.LastErrLine(), "quillet: " + c.message);
        EXPECT_EQ(r.Out, "");
    }
}

TEST(InfoCommand, UsageAndHelp)
{
    // The three calls give no input, two inputs, and an option info does not take; each must exit
    // 2 with the usage on stderr.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info"}, {"info", "a.bmp", "b.bmp"}, {"info", "--bits", "a.bmp"}}) {
        const test::RunResult r = Quillet(args);
        // Printing args.size() tells which of the three calls failed.
        EXPECT_EQ(r.ExitCode, 2) << args.size();
        EXPECT_THAT(r.Err, HasSubstr("usage: quillet info IN"));
    }
    // Unlike a usage error, --help writes to stdout and exits 0, and its text must mention the
    // JSON's palette key.
    const test::RunResult help = Quillet({"info", "--help"});
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_THAT(help.Out, StartsWith("usage: quillet info IN [--no-auto-orient] [--no-colour-management]\n"));
    EXPECT_THAT(help.Out, HasSubstr("\"palette\""));
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

// A photograph stored sideways reports its upright size, unless --no-auto-orient keeps
// the stored one; the options may stand anywhere, and the environment's setting is the
// default that an option overrides.
TEST(InfoCommand, ReportsTheUprightSizeUnlessTold)
{
    QUILLET_REQUIRE_CORPUS();
    const std::string photo = test::CorpusDir() + "/jpeg-orient/recurser_Landscape_6.jpg";
    const std::string upright = R"({"class":"TJPEGImage","width":1800,"height":1200,"bits":0,"palette":0})" "\n";
    const std::string stored = R"({"class":"TJPEGImage","width":1200,"height":1800,"bits":0,"palette":0})" "\n";
    // The upright size is the stored 1200 x 1800 with its sides swapped.
    EXPECT_EQ(test::Quillet({"info", photo}).Out, upright);
    EXPECT_EQ(test::Quillet({"info", "--no-auto-orient", photo}).Out, stored);
    // Options after the input are parsed as well, and --no-colour-management does not change the
    // size.
    EXPECT_EQ(test::Quillet({"info", photo, "--no-auto-orient", "--no-colour-management"}).Out, stored);
    // Running through env sets the variable only for the child process; its 0 gives the same
    // stored size as the option.
    EXPECT_EQ(test::Run({"env", "QUILLET_AUTO_ORIENT=0", QUILLET_BINARY_DIR "/quillet", "info", photo}).Out, stored);
    // An option that is near a real name but not one is rejected as unknown with exit 2, not
    // ignored.
    const test::RunResult unknown = test::Quillet({"info", photo, "--no-orient"});
    EXPECT_EQ(unknown.ExitCode, 2);
    EXPECT_THAT(unknown.Err, ::testing::HasSubstr("unknown option '--no-orient'"));
}

}  // namespace
}  // namespace quillet
