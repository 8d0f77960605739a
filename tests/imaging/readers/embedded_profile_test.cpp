// The ICC profiles that TIFF files (tag 34675) and Photoshop documents (image resource
// 1039) carry reach the colour management of the loaded bitmap.
#include <gtest/gtest.h>

#include "imaging/readers/psd.h"
#include "imaging/readers/tiff.h"
#include "platform/appearance.h"
#include "tests/support/appearance.h"
#include "tests/support/psd_writer.h"
#include "tests/support/reader_fixture.h"
#include "tests/support/tiff_builder.h"

namespace quillet {
namespace {

using test::Bytes;

constexpr uint32_t kWidth = 9, kHeight = 4;

uint8_t Sample(uint32_t x, uint32_t y, int c) { return uint8_t(x * 29 + y * 61 + c * 97); }

// What the stored pixels become through the profile.
std::vector<uint8_t> Converted(const TBitmap& stored, const std::vector<uint8_t>& profile)
{
    TBitmap b;
    b.CopyFrom(stored);
    ApplyAppearance(b, {{}, profile});
    return test::RgbPixels(b);
}

TEST(EmbeddedProfiles, TiffTag34675ConvertsTheColours)
{
    test::TTiff tiff;
    tiff.Width = kWidth;
    tiff.Height = kHeight;
    tiff.BitsPerSample = {8, 8, 8};
    tiff.SamplesPerPixel = 3;
    tiff.Photometric = 2;
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c) tiff.Pixels.push_back(Sample(x, y, c));
    const auto stored = test::LoadFrom<TTIFFGraphic>(test::TiffFile(tiff));

    const std::vector<uint8_t> p3 = test::DisplayP3Profile();
    for (const bool bigEndian : {false, true}) {
        test::TTiff tagged = tiff;
        tagged.BigEndian = bigEndian;
        tagged.Fields.push_back({34675, test::kTiffByte, std::vector<uint32_t>(p3.begin(), p3.end())});
        const auto loaded = test::LoadFrom<TTIFFGraphic>(test::TiffFile(tagged));
        EXPECT_EQ(test::RgbPixels(*loaded), Converted(*stored, p3)) << (bigEndian ? "MM" : "II");
        EXPECT_NE(test::RgbPixels(*loaded), test::RgbPixels(*stored));
    }
    // A profile shorter than an entry's value field is no profile.
    test::TTiff tiny = tiff;
    tiny.Fields.push_back({34675, test::kTiffByte, {1, 2, 3, 4}});
    EXPECT_EQ(test::RgbPixels(*test::LoadFrom<TTIFFGraphic>(test::TiffFile(tiny))), test::RgbPixels(*stored));
}

// Resources: "8BIM", the id, a name (a length byte and its text, padded to an even size),
// the data's size and the data (padded to an even size).
Bytes Resource(uint16_t id, const std::string& name, const std::vector<uint8_t>& data)
{
    Bytes b;
    b.u8('8').u8('B').u8('I').u8('M').be16(id).u8(unsigned(name.size()));
    for (const char ch : name) b.u8(uint8_t(ch));
    if (name.size() % 2 == 0) b.u8(0);
    b.be32(uint32_t(data.size())).bytes(data);
    if (data.size() % 2 == 1) b.u8(0);
    return b;
}

TEST(EmbeddedProfiles, PhotoshopResource1039ConvertsTheColours)
{
    test::PsdImage image;
    image.Width = kWidth;
    image.Height = kHeight;
    for (int c = 0; c < 3; ++c) {
        std::vector<uint16_t> plane;
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) plane.push_back(Sample(x, y, c));
        image.Planes.push_back(plane);
    }
    const auto stored = test::LoadFrom<TPSDGraphic>(test::WritePsd(image));
    const std::vector<uint8_t> p3 = test::DisplayP3Profile();

    // Other resources before it, with names and data of odd and even lengths.
    image.Resources = Resource(1005, "res", {1, 2, 3, 4, 5}).bytes(Resource(1036, "", {9, 9, 9})).bytes(
        Resource(1039, "ICC", p3));
    EXPECT_EQ(test::RgbPixels(*test::LoadFrom<TPSDGraphic>(test::WritePsd(image))), Converted(*stored, p3));

    // A resource whose size runs past the section is not read, nor anything after it.
    Bytes broken = Resource(1005, "", {1, 2});
    broken[4 + 2 + 2 + 3] = 0x7F;  // the size's low byte: far beyond the section
    image.Resources = broken.bytes(Resource(1039, "", p3));
    EXPECT_EQ(test::RgbPixels(*test::LoadFrom<TPSDGraphic>(test::WritePsd(image))), test::RgbPixels(*stored));
}

}  // namespace
}  // namespace quillet
