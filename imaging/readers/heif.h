// HEIF images: HEIC (HEVC-coded) and AVIF (AV1-coded), read with libheif; written as PNG.
#pragma once

#include "platform/bitmap.h"

namespace quillet {

class TStream;

class THEIFGraphic : public TBitmap {
public:
    static const TGraphicClass Class;
    const TGraphicClass& ClassType() const override;

    /// Loads the primary image with its rotation, mirroring and crop applied, a grid of
    /// tiles put together, 10- and 12-bit samples brought to 8 bits: 24 bits, 32 bits with
    /// alpha (HasAlpha) when it has an alpha image, 8 bits with a grey ramp when every
    /// pixel is grey.
    void ReadImage(TStream& Stream) override;
    /// Writes the picture as a PNG file (WritePng): lossless, its alpha kept.
    void WriteImage(TStream& Stream) override;
};

}  // namespace quillet
