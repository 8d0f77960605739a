// WebP images (lossy, lossless, with alpha, animated), read and written with libwebp.
#pragma once

#include <cstdint>
#include <span>

#include "platform/bitmap.h"

namespace quillet {

class TStream;

class TWebPGraphic : public TBitmap {
public:
    static const TGraphicClass Class;
    const TGraphicClass& ClassType() const override;

    /// Loads the picture: 24 bits when it is opaque, 32 bits with alpha (HasAlpha) when it
    /// has an alpha channel. Of an animation, the first frame on its canvas (transparent
    /// where the frame does not reach).
    void ReadImage(TStream& Stream) override;
    /// Loads a still picture scaled down while it decodes, keeping its proportions, to the
    /// smallest size of at least MinWidth x MinHeight (its own size when that is smaller):
    /// the way to a thumbnail that never holds the full picture. An animation loads at
    /// full size, as ReadImage loads it.
    void ReadScaledImage(TStream& Stream, int MinWidth, int MinHeight);
    /// The size a file loads at, upright as the settings turn it, from its header alone;
    /// raises what ReadImage raises for a file it cannot open, and the pixel limit's
    /// message.
    static void LoadedSize(std::span<const uint8_t> File, int& Width, int& Height);
    /// Writes the picture as a lossless WebP file, alpha kept when it HasAlpha.
    void WriteImage(TStream& Stream) override;

private:
    void Read(TStream& Stream, int MinWidth, int MinHeight);
};

}  // namespace quillet
