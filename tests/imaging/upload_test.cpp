#include "imaging/upload.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "imaging/ImageFormats.h"
#include "platform/bitmap.h"
#include "platform/files.h"
#include "platform/jpeg.h"
#include "platform/picture.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/png_writer.h"
#include "tests/support/reader_fixture.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been reaped: no process has it now (the kernel
// hands ids out in turn, so it stays free for the moment a test needs).
pid_t EndedProcess()
{
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

TEST(LoadFolders, OnlyThoseOfEndedProcessesAreSwept)
{
    test::TempDir temp;
    const std::string live = CreateLoadFolder(temp.Path());
    EXPECT_THAT(fs::path(live).filename().string(),
                ::testing::MatchesRegex("quillet-load-" + std::to_string(::getpid()) + "-......"));
    test::WriteFile(live + "/photo.gif", {1, 2, 3});

    const std::string dead = "quillet-load-" + std::to_string(EndedProcess()) + "-";
    ASSERT_EQ(::mkdir((temp / (dead + "a1B2c3")).c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((temp / (dead + "a1B2c3/sub")).c_str(), 0700), 0);
    test::WriteFile(temp / (dead + "a1B2c3/sub/big.tif"), {1});
    // Not load folders, or not a folder at all: they stay whatever their number says.
    const char* const kKept[] = {"quillet-AbCdEf", "quillet-load-x-abcdef", "quillet-load--abcdef",
                                 "quillet-load-1234567890-abcdef", "quillet-load-99-abc"};
    for (const char* name : kKept) ASSERT_EQ(::mkdir((temp / name).c_str(), 0700), 0) << name;
    test::WriteFile(temp / (dead + "file00"), {1});
    ASSERT_EQ(::symlink(live.c_str(), (temp / (dead + "link00")).c_str()), 0);

    EXPECT_EQ(RemoveStaleLoadFolders(temp.Path()), 1u);
    std::set<std::string> expected(std::begin(kKept), std::end(kKept));
    expected.insert({fs::path(live).filename().string(), dead + "file00", dead + "link00"});
    EXPECT_EQ(Names(temp.Path()), expected);
    EXPECT_TRUE(FileExists(live + "/photo.gif"));
    EXPECT_EQ(RemoveStaleLoadFolders(temp.Path()), 0u);
    EXPECT_EQ(RemoveStaleLoadFolders(temp / "missing"), 0u);
}

// The same 8 x 8 picture, clear black on the left and opaque red on the right, as a PNG
// with alpha and as a 32-bit Targa (whose fourth byte the road does not take as alpha):
// the PNG's thumbnail shows white where it is clear, the Targa's keeps its black as
// before. The JPEG made from the thumbnail holds the same 24 bits.
TEST(Thumbnail, ClearPixelsOfAPictureWithAlphaShowWhite)
{
    test::RegisterFormatsOnce();
    test::TPng png;
    png.Width = png.Height = 8;
    png.ColorType = 6;
    test::Bytes targa = test::Bytes{}.u8(0).u8(0).u8(2).fill(9, 0).le16(8).le16(8).u8(32).u8(0x28);
    for (int y = 0; y < 8; ++y) {
        test::Bytes row;
        for (int x = 0; x < 8; ++x) {
            row.bytes(x < 4 ? test::Bytes{0, 0, 0, 0} : test::Bytes{255, 0, 0, 255});
            targa.bytes(x < 4 ? test::Bytes{0, 0, 0, 0} : test::Bytes{0, 0, 255, 255});
        }
        png.Rows.push_back(row);
    }
    test::TempDir dir;
    test::WriteFile(dir / "clear.png", test::WritePng(png));
    test::WriteFile(dir / "clear.tga", targa);
    for (const char* name : {"clear.png", "clear.tga"}) {
        SCOPED_TRACE(name);
        const uint8_t left = std::string(name) == "clear.png" ? 255 : 0;
        TPicture picture;
        TBitmap result;
        TJPEGImage jpeg;
        MakeThumbnail(LoadFileAsUpload(picture, dir / name), 4, 4, result, jpeg);
        ASSERT_EQ(result.PixelFormat(), TPixelFormat::pf24bit);
        for (int y = 0; y < 4; ++y) {
            const uint8_t* row = result.ScanLine(y);
            EXPECT_EQ(std::vector<uint8_t>(row, row + 6), std::vector<uint8_t>(6, left)) << "row " << y;
            EXPECT_EQ(std::vector<uint8_t>(row + 6, row + 12), (std::vector<uint8_t>{0, 0, 255, 0, 0, 255})) << "row " << y;
        }
        TBitmap decoded;
        jpeg.AssignTo(decoded);
        EXPECT_NEAR(decoded.ScanLine(1)[0], left, 8);
    }
}

}  // namespace
}  // namespace quillet
