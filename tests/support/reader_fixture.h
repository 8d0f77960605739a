// Helpers for reader tests beside read_graphic.h: load a reader class from bytes behind
// other bytes, through the picture or from the corpus, and take all of its pixel bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "imaging/ImageFormats.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/picture.h"
#include "platform/stream.h"
#include "tests/support/appearance.h"
#include "tests/support/files.h"
#include "tests/support/read_graphic.h"

namespace quillet::test {

/// A new G loaded from data, the stream positioned at offset.
template <class G>
std::unique_ptr<G> LoadFrom(const std::vector<uint8_t>& data, size_t offset = 0)
{
    TMemoryViewStream stream(data.data(), data.size());
    stream.SetPosition(int64_t(offset));
    auto graphic = std::make_unique<G>();
    graphic->ReadImage(stream);
    return graphic;
}

/// Fills the picture's format list with the readers' bindings, once for the process.
inline void RegisterFormatsOnce()
{
    static const bool registered = (RegisterImageFormats(), true);
    (void)registered;
}

/// Saves file under each name in a private folder and loads it through the picture (whose
/// format list is filled once): a graphic of the named class must hold it, width pixels wide.
inline void ExpectLoadsThroughPicture(const std::vector<uint8_t>& file, std::initializer_list<const char*> names,
                                      const char* className, int width)
{
    RegisterFormatsOnce();
    TempDir dir;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        WriteFile(dir / name, file);
        TPicture picture;
        picture.Load(dir / name);
        ASSERT_NE(picture.Graphic(), nullptr);
        EXPECT_STREQ(picture.Graphic()->ClassName(), className);
        EXPECT_EQ(picture.Width(), width);
    }
}

/// Every corpus file below the folders loads with G or fails with the general exception
/// and a message; anything else (another exception, a crash) fails the test.
template <class G>
void ExpectCorpusLoadsOrFails(std::initializer_list<const char*> folders)
{
    for (const char* folder : folders)
        for (const std::string& path : CorpusFiles(folder)) {
            SCOPED_TRACE(path);
            try {
                LoadFrom<G>(ReadFile(path));
            } catch (const Exception& e) {
                EXPECT_FALSE(e.Message().empty());
            }
        }
}

/// Every row's pixel bytes, top row first.
inline std::vector<uint8_t> PixelBytes(const TBitmap& bitmap)
{
    std::vector<uint8_t> all;
    if (bitmap.Bits() == nullptr) return all;
    for (int y = 0; y < bitmap.Height(); ++y) {
        const std::vector<uint8_t> row = RowBytes(bitmap, y);
        all.insert(all.end(), row.begin(), row.end());
    }
    return all;
}

/// Loads data from offset on twice, from memory and from a file (a stream whose bytes lie
/// in no memory that a reader could borrow): the same size, pixel format, palette and
/// pixels, and the stream left at the same position. Returns the load from the file.
template <class G>
std::unique_ptr<G> ExpectFilesAndMemoryLoadAlike(const std::vector<uint8_t>& data, size_t offset = 0)
{
    TempDir dir;
    WriteFile(dir / "image", data);
    TMemoryViewStream memory(data.data(), data.size());
    memory.SetPosition(int64_t(offset));
    G fromMemory;
    fromMemory.ReadImage(memory);
    TFileStream file(dir / "image", TFileStream::fmOpenRead);
    file.SetPosition(int64_t(offset));
    auto fromFile = std::make_unique<G>();
    fromFile->ReadImage(file);
    EXPECT_EQ(fromFile->Width(), fromMemory.Width());
    EXPECT_EQ(fromFile->Height(), fromMemory.Height());
    EXPECT_EQ(fromFile->PixelFormat(), fromMemory.PixelFormat());
    EXPECT_EQ(PaletteEntries(*fromFile), PaletteEntries(fromMemory));
    EXPECT_EQ(PixelBytes(*fromFile), PixelBytes(fromMemory));
    EXPECT_EQ(file.Position(), memory.Position());
    return fromFile;
}

/// The picture as red, green, blue, alpha bytes, rows top first: indexed pixels through
/// their colours, alpha 255 unless the bitmap HasAlpha.
inline std::vector<uint8_t> RGBABytes(const TBitmap& bitmap)
{
    TPaletteEntry table[256];
    bitmap.ColorTable(table);
    const int bits = BitsPerPixel(bitmap.PixelFormat());
    std::vector<uint8_t> all;
    for (int y = 0; y < bitmap.Height(); ++y) {
        const uint8_t* row = bitmap.ScanLine(y);
        for (int x = 0; x < bitmap.Width(); ++x) {
            if (bits <= 8) {
                const int index = bits == 8 ? row[x] : bits == 4 ? (row[x / 2] >> (x % 2 ? 0 : 4)) & 15
                                                                 : (row[x / 8] >> (7 - x % 8)) & 1;
                all.insert(all.end(), {table[index].peRed, table[index].peGreen, table[index].peBlue, 255});
            } else {
                const uint8_t* p = row + size_t(x) * size_t(bits / 8);
                all.insert(all.end(), {p[2], p[1], p[0], uint8_t(bitmap.HasAlpha() ? p[3] : 255)});
            }
        }
    }
    return all;
}

/// Loads file as a G with the EXIF orientation applied and without, colours as stored: the
/// upright load must be the stored one turned by orientation.
template <class G>
void ExpectExifOrientationTurnsItUpright(const std::vector<uint8_t>& file, int orientation)
{
    std::unique_ptr<G> stored;
    {
        const TSettingsScope noTurn({.AutoOrient = false, .ColourManagement = false});
        stored = LoadFrom<G>(file);
    }
    const TSettingsScope turn({.AutoOrient = true, .ColourManagement = false});
    const auto upright = LoadFrom<G>(file);
    stored->Orient(orientation);
    EXPECT_EQ(upright->Width(), stored->Width());
    EXPECT_EQ(upright->Height(), stored->Height());
    EXPECT_EQ(RGBABytes(*upright), RGBABytes(*stored));
}

}  // namespace quillet::test
