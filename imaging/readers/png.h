// Portable Network Graphics (PNG, and the default image of an animated PNG), read and
// written with libspng.
#pragma once

#include "platform/bitmap.h"

namespace quillet {

class TStream;

class TPNGGraphic : public TBitmap {
public:
    static const TGraphicClass Class;
    const TGraphicClass& ClassType() const override;

    /// Loads every colour type and bit depth, interlaced or not: 24 bits for colour, 8 bits
    /// with the palette (indexed) or a grey ramp (grey), 32 bits with alpha (HasAlpha) for
    /// an alpha channel or a tRNS chunk. 16-bit samples are rounded to 8 bits.
    void ReadImage(TStream& Stream) override;
    /// Writes the picture as a PNG file (WritePng).
    void WriteImage(TStream& Stream) override;
};

/// Writes a bitmap as a PNG file, losslessly: 24 bits as colour, 32 bits as colour with its
/// alpha when it HasAlpha (else the fourth byte is dropped), 1, 4 and 8 bits as indexed
/// colour with the bitmap's colours (as grey when they are the 256-step grey ramp); 15 and
/// 16 bits as colour. An empty bitmap writes nothing.
void WritePng(const TBitmap& bitmap, TStream& stream);

}  // namespace quillet
