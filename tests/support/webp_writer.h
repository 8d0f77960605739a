// WebP fixtures: pictures coded by libwebp's encoders (lossless exactly, alpha and the
// colour under transparent pixels kept; lossy), and animations put together here chunk by
// chunk so that each frame's place on the canvas is the test's choice.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/bytes.h"

namespace quillet::test {

/// A picture as red, green, blue, alpha bytes, rows top first.
struct TRGBAPicture {
    int Width = 0;
    int Height = 0;
    std::vector<uint8_t> Pixels;
};

/// Pixel (x, y) is a mix of the coordinates; alpha runs across from 0 to 255 when withAlpha.
TRGBAPicture Gradient(int width, int height, bool withAlpha);

/// A complete simple WebP file: lossless (VP8L) or lossy (VP8, with ALPH when withAlpha).
Bytes EncodeWebP(const TRGBAPicture& picture, bool lossless, bool withAlpha);

struct TWebPFrame {
    int X = 0;  ///< even
    int Y = 0;  ///< even
    TRGBAPicture Picture;
};

/// An animated file: VP8X with the animation flag (and the alpha flag), ANIM, one ANMF per
/// frame holding a lossless coding of its picture.
Bytes AnimatedWebP(int canvasWidth, int canvasHeight, const std::vector<TWebPFrame>& frames);

/// An extended file: VP8X with the EXIF flag, the lossless coding of picture, and an EXIF
/// chunk holding exif.
Bytes WebPWithExif(const TRGBAPicture& picture, const std::vector<uint8_t>& exif);

}  // namespace quillet::test
