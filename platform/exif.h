// EXIF blocks: a TIFF header ("II*\0" little-endian or "MM\0*" big-endian) and its first
// image file directory, whose Orientation field (0x0112) says how the stored pixels turn
// upright. Only that directory is read: nothing follows a chain of offsets, so a block
// whose offsets loop or point outside it costs one bounded pass and gives no orientation.
#pragma once

#include <cstdint>
#include <span>

namespace quillet {

/// The orientation an EXIF block gives its picture, 1 to 8 as EXIF numbers them (1: stored
/// upright; 2 to 4 mirrored or turned half round; 5 to 8 with rows and columns swapped).
/// 1 when the block has none, or a value outside 1 to 8, or is malformed. The block may
/// start with the "Exif\0\0" of a JPEG APP1 segment; every byte read lies inside it.
int ExifOrientation(std::span<const uint8_t> exif);

/// True for the orientations that swap width and height (5 to 8).
constexpr bool SwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

}  // namespace quillet
