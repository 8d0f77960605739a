// The thumbnail road with fast thumbnails: a JPEG or WebP kept undecoded until the
// thumbnail's size is known, then decoded at a reduced scale; without the setting, the
// road as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "imaging/readers/webp.h"
#include "imaging/upload.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/jpeg.h"
#include "platform/picture.h"
#include "platform/stream.h"
#include "tests/support/appearance.h"
#include "tests/support/files.h"
#include "tests/support/reader_fixture.h"
#include "tests/support/webp_writer.h"

namespace quillet {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr TLoadSettings kExact = {};
constexpr TLoadSettings kFast = {.FastThumbnails = true};

// A photograph-like picture (shades with grain) as a JPEG of quality 90, turned a quarter
// round by its EXIF orientation 6 when turned.
std::vector<uint8_t> Photo(int width, int height, bool turned)
{
    TBitmap b;
    b.SetPixelFormat(TPixelFormat::pf24bit);
    b.SetSize(width, height);
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y) {
        uint8_t* p = b.ScanLine(y);
        for (int x = 0; x < width; ++x, p += 3) {
            const int grain = int(random() % 17) - 8;
            p[0] = uint8_t(std::clamp(x * 255 / width + grain, 0, 255));
            p[1] = uint8_t(std::clamp(y * 255 / height + grain, 0, 255));
            p[2] = uint8_t(std::clamp((x / 40 + y / 40) % 2 * 160 + grain + 40, 0, 255));
        }
    }
    TJPEGImage jpeg;
    jpeg.CopyFrom(b);
    TMemoryStream stream;
    jpeg.WriteImage(stream);
    std::vector<uint8_t> data(stream.Memory(), stream.Memory() + stream.Size());
    return turned ? test::WithSegments(data, {test::ExifSegment(test::ExifBlock(6))}) : data;
}

// The thumbnail before it is compressed, fitted into 160 x 120 as the default site fits
// it.
std::vector<uint8_t> Thumbnail(const std::string& path, const TLoadSettings& settings)
{
    test::RegisterFormatsOnce();
    const test::TSettingsScope scope(settings);
    TPicture picture;
    LoadFileForThumbnail(picture, path);
    const int w = picture.Width(), h = picture.Height();
    const int width = w * 120 > h * 160 ? 160 : std::max(1, w * 120 / h);
    const int height = w * 120 > h * 160 ? std::max(1, h * 160 / w) : 120;
    TBitmap result;
    TJPEGImage jpeg;
    MakeThumbnail(picture, width, height, result, jpeg);
    return test::RgbPixels(result);
}

// Without the setting, the road for a thumbnail loads and scales exactly as the plain
// load does: the same bitmap, the same compressed thumbnail.
TEST(FastThumbnails, WithoutTheSettingTheRoadIsAsItWas)
{
    test::TempDir dir;
    test::WriteFile(dir / "photo.jpg", Photo(640, 427, true));
    const test::TSettingsScope scope(kExact);
    TPicture plain, forThumbnail;
    TBitmap& loaded = LoadFileAsUpload(plain, dir / "photo.jpg");
    LoadFileForThumbnail(forThumbnail, dir / "photo.jpg");
    ASSERT_TRUE(forThumbnail.Graphic()->InheritsFrom(TBitmap::Class));
    EXPECT_EQ(test::RgbPixels(forThumbnail.AsBitmap()), test::RgbPixels(loaded));

    TBitmap result1, result2;
    TJPEGImage jpeg1, jpeg2;
    MakeThumbnail(loaded, 120, 160, result1, jpeg1);
    MakeThumbnail(forThumbnail, 120, 160, result2, jpeg2);
    TMemoryStream a, b;
    jpeg1.WriteImage(a);
    jpeg2.WriteImage(b);
    EXPECT_EQ(std::vector<uint8_t>(a.Memory(), a.Memory() + a.Size()),
              std::vector<uint8_t>(b.Memory(), b.Memory() + b.Size()));
}

// With the setting, a JPEG stays undecoded with its upright full size and its size checked
// against the pixel limit; decoding it whole afterwards gives what the plain load gives;
// other pictures load as before.
TEST(FastThumbnails, AJpegStaysUndecodedUntilItsScaleIsKnown)
{
    test::TempDir dir;
    test::WriteFile(dir / "photo.jpg", Photo(640, 427, true));
    test::WriteFile(dir / "photo.bmp", {});
    TPicture plain;
    {
        const test::TSettingsScope scope(kExact);
        LoadFileAsUpload(plain, dir / "photo.jpg");
    }
    const test::TSettingsScope scope(kFast);
    TPicture kept;
    LoadFileForThumbnail(kept, dir / "photo.jpg");
    ASSERT_TRUE(kept.Graphic()->InheritsFrom(TJPEGImage::Class));
    EXPECT_EQ(kept.Width(), 427);
    EXPECT_EQ(kept.Height(), 640);
    DecodeKeptPicture(kept);
    ASSERT_TRUE(kept.Graphic()->InheritsFrom(TBitmap::Class));
    EXPECT_EQ(test::RgbPixels(kept.AsBitmap()), test::RgbPixels(plain.AsBitmap()));

    TPicture bitmap;
    LoadFileForThumbnail(bitmap, dir / "photo.bmp");
    EXPECT_TRUE(bitmap.Graphic()->InheritsFrom(TBitmap::Class));

    const int64_t limit = TBitmap::PixelLimit();
    TBitmap::SetPixelLimit(640 * 427 - 1);
    TPicture tooLarge;
    EXPECT_THAT([&] { LoadFileForThumbnail(tooLarge, dir / "photo.jpg"); },
                ThrowsMessage<Exception>(StrEq("Image too large: 427 x 640 pixels")));
    TBitmap::SetPixelLimit(limit);
}

// With the setting, a WebP upload stays as its file with its upright size; decoded whole it
// is the WebP reader's picture (which an unscaled save writes as WebP), as the plain load
// gives it.
TEST(FastThumbnails, AWebPStaysAsItsFileUntilItsScaleIsKnown)
{
    test::RegisterFormatsOnce();
    test::TempDir dir;
    const std::string path = dir / "photo.webp";
    test::WriteFile(path, test::WebPWithExif(test::Gradient(96, 40, false), test::ExifBlock(6)));
    TPicture plain;
    {
        const test::TSettingsScope scope(kExact);
        LoadFileAsUpload(plain, path);
    }
    const test::TSettingsScope scope(kFast);
    TPicture kept;
    LoadFileForThumbnail(kept, path);
    ASSERT_FALSE(kept.Graphic()->InheritsFrom(TBitmap::Class));
    EXPECT_EQ(kept.Width(), 40);
    EXPECT_EQ(kept.Height(), 96);
    ASSERT_EQ(plain.Width(), 40);
    DecodeKeptPicture(kept);
    ASSERT_TRUE(kept.Graphic()->InheritsFrom(TWebPGraphic::Class));
    EXPECT_EQ(test::RgbPixels(kept.AsBitmap()), test::RgbPixels(plain.AsBitmap()));
}

// The fast thumbnail against the exact one: at least 35 dB on the corpus's JPEGs and WebPs
// (their orientations and colour spaces among them) and on a photograph-like picture,
// upright.
TEST(FastThumbnails, AreCloseToTheExactOnes)
{
    test::TempDir dir;
    std::vector<std::string> files = {dir / "photo.jpg"};
    test::WriteFile(files[0], Photo(1500, 1000, true));
    for (const char* folder : {"jpeg", "jpeg-orient", "jpeg-colour", "webp"})
        for (const std::string& f : test::CorpusFiles(folder)) files.push_back(f);
    int compared = 0;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        std::vector<uint8_t> exact;
        try {
            exact = Thumbnail(path, kExact);
        } catch (const Exception&) {
            continue;  // a picture the road refuses either way
        }
        const std::vector<uint8_t> fast = Thumbnail(path, kFast);
        ASSERT_EQ(exact.size(), fast.size());
        EXPECT_GE(test::Psnr(exact, fast), 35.0);
        ++compared;
    }
    EXPECT_GE(compared, 1);
}

}  // namespace
}  // namespace quillet
