// How a picture is meant to look, beside its stored pixels: the EXIF orientation that
// turns it upright and the ICC profile of its colours. A reader hands what its file
// carries to ApplyAppearance once its bitmap is complete; the process's settings decide
// what is applied.
#pragma once

#include <cstdint>
#include <span>

namespace quillet {

class TBitmap;

/// What a file carries about its looks; empty spans for what it lacks.
struct TAppearance {
    /// An EXIF block from its TIFF header on ("II*\0" or "MM\0*"): a JPEG's APP1 after
    /// "Exif\0\0", a PNG's eXIf, a WebP's EXIF chunk.
    std::span<const uint8_t> Exif;
    /// An ICC profile, whole.
    std::span<const uint8_t> IccProfile;
};

/// Brings a loaded bitmap to how it is meant to look: its colours from the profile to
/// sRGB, then upright by the EXIF orientation. What is malformed is ignored; the bitmap
/// then keeps its stored values.
void ApplyAppearance(TBitmap& bitmap, const TAppearance& appearance);

}  // namespace quillet
