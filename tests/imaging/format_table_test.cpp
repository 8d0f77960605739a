/*
 * Tests the global table of picture file formats: `RegisterImageFormats` appends extension,
 * description and reader-class bindings in a fixed order, lookup by extension ignores case,
 * `UnregisterImageFormats` drops the readers while the bitmap bindings stay, each class's writer
 * produces its own format, and a picture keeps its graphic when a reader fails. The table is
 * process-wide state shared by all these tests. `EnsureRegistered` registers at most once per
 * process, so the test that unregisters must register again at its end for the tests after it to
 * find the readers.
 */
#include "imaging/ImageFormats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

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
#include "platform/errors.h"
#include "platform/picture.h"
#include "platform/stream.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"

namespace quillet {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Registers the readers once for the tests of this file that need them.
void EnsureRegistered()
{
    // A function-local static is initialised only on the first call, so later calls skip
    // registration even after the table has been unregistered.
    static const bool registered = [] {
        RegisterImageFormats();
        return true;
    }();
    (void)registered;
}

// The 28 bindings of the legacy formats keep their order and meaning; today's formats
// come after them.
TEST(FormatTable, RegistrationAddsThe34BindingsInTableOrder)
{
    const struct {
        const char* extension;
        const char* description;
        const TGraphicClass* graphicClass;
    } kWant[] = {
        {"win", "Truevision images", &TTargaGraphic::Class},
        {"vst", "Truevision images", &TTargaGraphic::Class},
        {"vda", "Truevision images", &TTargaGraphic::Class},
        {"tiff", "TIFF images", &TTIFFGraphic::Class},
        {"tif", "TIFF images", &TTIFFGraphic::Class},
        {"tga", "Truevision images", &TTargaGraphic::Class},
        {"sgi", "SGI true color images", &TSGIGraphic::Class},
        {"scr", "Word 5.x screen capture images", &TPCXGraphic::Class},
        {"rpf", "SGI Wavefront images", &TRLAGraphic::Class},
        {"rle", "Windows bitmap", &TBitmap::Class},
        {"rla", "SGI Wavefront images", &TRLAGraphic::Class},
        {"rgba", "SGI true color images", &TSGIGraphic::Class},
        {"rgb", "SGI true color images", &TSGIGraphic::Class},
        {"psd", "Photoshop images", &TPSDGraphic::Class},
        {"ppm", "Portable pixel map images", &TPPMGraphic::Class},
        {"pgm", "Portable grayscale images", &TPPMGraphic::Class},
        {"pbm", "Portable b&w images", &TPPMGraphic::Class},
        {"pic", "Autodesk images", &TAutodeskGraphic::Class},
        {"pcx", "ZSoft PCX images", &TPCXGraphic::Class},
        {"pdd", "Photoshop images", &TPSDGraphic::Class},
        {"pcd", "Kodak Photo-CD images", &TPCDGraphic::Class},
        {"pcc", "ZSoft PCC images", &TPCXGraphic::Class},
        {"icb", "Truevision images", &TTargaGraphic::Class},
        {"gif", "CompuServe images", &TGIFGraphic::Class},
        {"dib", "Windows bitmap", &TBitmap::Class},
        {"cut", "Dr. Halo images", &TCUTGraphic::Class},
        {"cel", "Autodesk images", &TAutodeskGraphic::Class},
        {"bw", "SGI black/white images", &TSGIGraphic::Class},
        {"png", "Portable Network Graphics", &TPNGGraphic::Class},
        {"apng", "Animated Portable Network Graphics", &TPNGGraphic::Class},
        {"webp", "WebP images", &TWebPGraphic::Class},
        {"heic", "HEIF images (HEVC)", &THEIFGraphic::Class},
        {"heif", "HEIF images", &THEIFGraphic::Class},
        {"avif", "AVIF images", &THEIFGraphic::Class},
    };
    // Only the entries appended after this count are compared, so the test does not depend on what
    // earlier tests left in the table. The size assertion requires the call to append exactly the
    // 34 listed bindings.
    const size_t before = TPicture::FileFormats().size();
    RegisterImageFormats();
    const std::vector<TFileFormat> after = TPicture::FileFormats();
    ASSERT_EQ(after.size(), before + std::size(kWant));
    for (size_t i = 0; i < std::size(kWant); ++i) {
        SCOPED_TRACE(kWant[i].extension);
        const TFileFormat& got = after[before + i];
        EXPECT_EQ(got.Extension, kWant[i].extension);
        EXPECT_EQ(got.Description, kWant[i].description);
        EXPECT_EQ(got.GraphicClass, kWant[i].graphicClass);
    }
    // Each reader's name is its class name (it goes into messages and `quillet info`).
    EXPECT_STREQ(TTargaGraphic::Class.Name, "TTargaGraphic");
    EXPECT_STREQ(TPCXGraphic::Class.Name, "TPCXGraphic");
    EXPECT_STREQ(TPNGGraphic::Class.Name, "TPNGGraphic");
    EXPECT_STREQ(TWebPGraphic::Class.Name, "TWebPGraphic");
    EXPECT_STREQ(THEIFGraphic::Class.Name, "THEIFGraphic");
    // Unregisters after the comparison so the registration made here does not stay in the table.
    UnregisterImageFormats();
}

// Lookup goes by the text after the last dot: "a.b.tiff" finds TIFF. "a.avifs" finding nothing
// shows the match is on the whole extension, not a prefix.
TEST(FormatTable, LookupIgnoresCaseAndFindsTheReaderClass)
{
    EnsureRegistered();
    const struct {
        const char* fileName;
        const TGraphicClass* graphicClass;
    } kCases[] = {
        {"photo.GIF", &TGIFGraphic::Class}, {"photo.gif", &TGIFGraphic::Class}, {"photo.Gif", &TGIFGraphic::Class},
        {"image.scr", &TPCXGraphic::Class}, {"image.pcc", &TPCXGraphic::Class}, {"image.PCX", &TPCXGraphic::Class},
        {"image.rle", &TBitmap::Class},     {"image.dib", &TBitmap::Class},     {"a.icb", &TTargaGraphic::Class},
        {"a.VDA", &TTargaGraphic::Class},   {"a.b.tiff", &TTIFFGraphic::Class}, {"x.xyz", nullptr},
        {"IMG_0001.HEIC", &THEIFGraphic::Class}, {"a.avif", &THEIFGraphic::Class}, {"a.Png", &TPNGGraphic::Class},
        {"a.apng", &TPNGGraphic::Class},    {"a.webp", &TWebPGraphic::Class},   {"a.avifs", nullptr},
    };
    for (const auto& c : kCases) EXPECT_EQ(TPicture::FindGraphicClass(c.fileName), c.graphicClass) << c.fileName;
    // An unbound extension is refused before any file is opened or reader created.
    TPicture picture;
    // The path does not exist, so the message naming the extension shows the extension is checked
    // before any open is tried.
    EXPECT_THAT([&] { picture.Load("/nonexistent/x.xyz"); },
                ThrowsMessage<Exception>(StrEq("Unknown picture file extension (.xyz)")));
}

TEST(FormatTable, UnloadRemovesEveryReaderButRleAndDibStay)
{
    EnsureRegistered();
    // EnsureRegistered has just made sure the readers are present, so this removal has something
    // to remove.
    UnregisterImageFormats();
    for (const char* name : {"a.tga", "a.win", "a.gif", "a.psd", "a.tif", "a.sgi", "a.bw", "a.pcx", "a.pic", "a.pcd",
                             "a.ppm", "a.cut", "a.rla", "a.rpf", "a.png", "a.apng", "a.webp", "a.heic", "a.heif",
                             "a.avif"})
        EXPECT_EQ(TPicture::FindGraphicClass(name), nullptr) << name;
    EXPECT_EQ(TPicture::FindGraphicClass("a.rle"), &TBitmap::Class);
    EXPECT_EQ(TPicture::FindGraphicClass("a.dib"), &TBitmap::Class);
    // bmp is not in the registered table yet stays bound to the bitmap class, like rle and dib.
    EXPECT_EQ(TPicture::FindGraphicClass("a.bmp"), &TBitmap::Class);
    // Needed because EnsureRegistered will not register a second time in this process.
    RegisterImageFormats();  // for the tests that follow
}

// Saving goes through each class's writer: the bitmap writer unless a reader has its own.
TEST(FormatTable, SavingWritesEachReadersOwnFormat)
{
    // "BM" is the bitmap file signature, written by every class that falls back to the bitmap
    // writer; an empty start means that writer writes no bytes at all.
    const struct {
        const TGraphicClass* graphicClass;
        std::string start;  // the first bytes written; empty: nothing at all
    } kCases[] = {
        {&TGIFGraphic::Class, "BM"},      {&TSGIGraphic::Class, "BM"}, {&TAutodeskGraphic::Class, "BM"},
        {&TPSDGraphic::Class, "BM"},      {&TPPMGraphic::Class, "BM"}, {&TRLAGraphic::Class, "BM"},
        {&TCUTGraphic::Class, "BM"},      {&TPCXGraphic::Class, ""},   {&TPCDGraphic::Class, ""},
        {&TTargaGraphic::Class, std::string("\0\1\11", 3)},
        // Today's formats write themselves: HEIF and AVIF pictures as PNG files.
        {&TPNGGraphic::Class, "\x89PNG"},    {&TWebPGraphic::Class, "RIFF"}, {&THEIFGraphic::Class, "\x89PNG"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.graphicClass->Name);
        std::unique_ptr<TGraphic> graphic = c.graphicClass->Create();
        // The cast requires every listed class to be a TBitmap, since the picture is sized through
        // the bitmap interface.
        auto& bitmap = static_cast<TBitmap&>(*graphic);
        bitmap.SetPixelFormat(TPixelFormat::pf8bit);
        // A 2 x 2 8-bit picture gives each writer pixels to write.
        bitmap.SetSize(2, 2);
        TMemoryStream out;
        graphic->WriteImage(out);
        const std::string& start = c.start;
        if (start.empty()) {
            EXPECT_EQ(out.Size(), 0);
        } else {
            // Stops this case before reading more bytes than were written.
            ASSERT_GE(out.Size(), int64_t(start.size()));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Memory()), start.size()), start);
        }
    }
}

// A load through the picture picks the reader by extension; when the reader fails the picture
// keeps what it held and the error passes through unchanged.
TEST(FormatTable, PictureLoadsThroughTheReaderAndKeepsItsGraphicOnFailure)
{
    EnsureRegistered();
    test::TempDir folder;
    // An 18-byte Targa header for an uncompressed true-colour image, one pixel wide and high at 24
    // bits, followed by that pixel's three bytes.
    const test::Bytes tga = test::Bytes{0, 0, 2}.fill(9, 0).le16(1).le16(1).u8(24).u8(0).bytes({1, 2, 3});
    // The upper-case extension checks that `Load` finds the reader regardless of case, as
    // `FindGraphicClass` does.
    test::WriteFile(folder / "good.TGA", tga);
    // A Targa header cut off after three bytes; the reader must refuse it.
    test::WriteFile(folder / "bad.tga", test::Bytes{0, 0, 2});
    test::WriteFile(folder / "bad.pcx", test::Bytes{}.fill(128, 0));

    TPicture picture;
    picture.Load(folder / "good.TGA");
    ASSERT_NE(picture.Graphic(), nullptr);
    // Kept to check that the failed loads below leave this same graphic in place.
    const TGraphic* loaded = picture.Graphic();
    EXPECT_EQ(loaded->ClassType().Name, std::string("TTargaGraphic"));
    EXPECT_EQ(picture.Width(), 1);

    // Each reader's own message must reach the caller unchanged.
    EXPECT_THAT([&] { picture.Load(folder / "bad.tga"); }, ThrowsMessage<Exception>(StrEq("Targa: invalid image")));
    EXPECT_THAT([&] { picture.Load(folder / "bad.pcx"); }, ThrowsMessage<Exception>(StrEq("Not a PCX or SCR file.")));
    EXPECT_EQ(picture.Graphic(), loaded);
}

}  // namespace
}  // namespace quillet
