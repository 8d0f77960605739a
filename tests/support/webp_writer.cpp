/*
 * Encodes fixture pictures with libwebp, collecting its output into Bytes through a writer
 * callback, and builds extended files by hand. AnimatedWebP and WebPWithExif take the codec chunk
 * from a simple file made by EncodeWebP, drop its 12-byte RIFF header, and wrap it with VP8X and
 * ANMF or EXIF chunks inside a new RIFF header.
 */
#include "tests/support/webp_writer.h"

#include <webp/encode.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace quillet::test {

namespace {

// Appends each piece libwebp writes to the Bytes that custom_ptr points at; returning 1 reports
// the write as done.
int Collect(const uint8_t* data, size_t size, const WebPPicture* picture)
{
    static_cast<Bytes*>(picture->custom_ptr)->insert(static_cast<Bytes*>(picture->custom_ptr)->end(), data, data + size);
    return 1;
}

Bytes Riff(const Bytes& chunks)
{
    // The RIFF size counts "WEBP" and the chunks but not the 8 bytes of "RIFF" and the size
    // itself.
    return Bytes{}.str("RIFF").le32(uint32_t(4 + chunks.size())).str("WEBP").bytes(chunks);
}

Bytes Chunk(const std::string& type, const Bytes& data)
{
    Bytes out = Bytes{}.str(type).le32(uint32_t(data.size())).bytes(data);
    // Odd-sized data gets a pad byte that its length field does not count: 5 data bytes give a
    // 14-byte chunk.
    if (data.size() % 2 != 0) out.u8(0);
    return out;
}

// Three bytes, low first: 0x012345 gives 45 23 01.
Bytes Le24(unsigned v) { return Bytes{}.u8(v & 0xFF).u8((v >> 8) & 0xFF).u8((v >> 16) & 0xFF); }

}  // namespace

TRGBAPicture Gradient(int width, int height, bool withAlpha)
{
    TRGBAPicture p{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p.Pixels.insert(p.Pixels.end(), {uint8_t(x * 255 / std::max(width - 1, 1)), uint8_t(y * 255 / std::max(height - 1, 1)),
                                             uint8_t((x * 7 + y * 13) & 0xFF),
                                             uint8_t(withAlpha ? x * 255 / std::max(width - 1, 1) : 255)});
    return p;
}

Bytes EncodeWebP(const TRGBAPicture& picture, bool lossless, bool withAlpha)
{
    WebPConfig config;
    WebPConfigInit(&config);
    if (lossless) {
        WebPConfigLosslessPreset(&config, 6);
        // exact keeps the colour under fully transparent pixels instead of letting the encoder
        // change it.
        config.exact = 1;
    } else {
        config.quality = 90;
    }
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.use_argb = lossless ? 1 : 0;
    pic.width = picture.Width;
    pic.height = picture.Height;
    if (withAlpha) {
        WebPPictureImportRGBA(&pic, picture.Pixels.data(), picture.Width * 4);
    } else {
        std::vector<uint8_t> rgb;
        // Copies the first three bytes of each four, dropping alpha.
        for (size_t i = 0; i < picture.Pixels.size(); i += 4)
            rgb.insert(rgb.end(), picture.Pixels.begin() + std::ptrdiff_t(i), picture.Pixels.begin() + std::ptrdiff_t(i + 3));
        WebPPictureImportRGB(&pic, rgb.data(), picture.Width * 3);
    }
    Bytes out;
    pic.writer = Collect;
    pic.custom_ptr = &out;
    // A failed encode returns empty Bytes; the picture is freed either way.
    if (!WebPEncode(&config, &pic)) out.clear();
    WebPPictureFree(&pic);
    return out;
}

Bytes AnimatedWebP(int canvasWidth, int canvasHeight, const std::vector<TWebPFrame>& frames)
{
    Bytes chunks;
    // VP8X: the animation and alpha flags, the canvas size less one in 24 bits each.
    chunks.bytes(Chunk("VP8X", Bytes{}.u8(0x12).fill(3, 0).bytes(Le24(unsigned(canvasWidth - 1))).bytes(Le24(unsigned(canvasHeight - 1)))));
    // Background colour 0 and loop count 0.
    chunks.bytes(Chunk("ANIM", Bytes{}.le32(0).le16(0)));
    const TRGBAPicture* previous = nullptr;
    Bytes simple;
    for (const TWebPFrame& frame : frames) {
        // The lossless coding's own chunk, taken from the simple file the encoder makes
        // (once for a run of frames of one picture).
        if (previous == nullptr || previous->Width != frame.Picture.Width || previous->Pixels != frame.Picture.Pixels)
            simple = EncodeWebP(frame.Picture, true, true);
        previous = &frame.Picture;
        // Frame offsets are stored halved, so X 10 is written as 5.
        Bytes data = Bytes{}.bytes(Le24(unsigned(frame.X / 2))).bytes(Le24(unsigned(frame.Y / 2)));
        data.bytes(Le24(unsigned(frame.Picture.Width - 1))).bytes(Le24(unsigned(frame.Picture.Height - 1)));
        // Each frame lasts 100, with a flags byte of 0.
        data.bytes(Le24(100)).u8(0);
        // Skips "RIFF", the size and "WEBP" of the simple file, keeping its chunks.
        data.insert(data.end(), simple.begin() + 12, simple.end());
        chunks.bytes(Chunk("ANMF", data));
    }
    return Riff(chunks);
}

Bytes WebPWithExif(const TRGBAPicture& picture, const std::vector<uint8_t>& exif)
{
    const Bytes simple = EncodeWebP(picture, true, false);
    Bytes chunks;
    // VP8X: the EXIF flag, the canvas size less one in 24 bits each.
    chunks.bytes(Chunk("VP8X", Bytes{}.u8(0x08).fill(3, 0).bytes(Le24(unsigned(picture.Width - 1))).bytes(Le24(unsigned(picture.Height - 1)))));
    chunks.insert(chunks.end(), simple.begin() + 12, simple.end());
    chunks.bytes(Chunk("EXIF", Bytes{}.bytes(exif)));
    return Riff(chunks);
}

}  // namespace quillet::test
