// Turning stored pixels upright by an EXIF orientation. A stored pixel (x, y) of a
// width x height picture goes to, upright:
//   1 (x, y)            2 (w-1-x, y)          3 (w-1-x, h-1-y)      4 (x, h-1-y)
//   5 (y, x)            6 (h-1-y, x)          7 (h-1-y, w-1-x)      8 (y, w-1-x)
// where 5 to 8 make a picture of height x width.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillet {

/// Copies the stored rows firstRow to firstRow + rowCount - 1 of a width x height picture
/// of pixelBytes bytes per pixel (1 to 4) to where the orientation puts them in dest, the
/// upright picture's first row; rows is the first of the rows copied. For a decoder that
/// orients its rows as they come, and for TBitmap::Orient.
void OrientRows(const uint8_t* rows, size_t stride, int width, int height, int firstRow, int rowCount,
                int pixelBytes, int orientation, uint8_t* dest, size_t destStride) noexcept;

}  // namespace quillet
