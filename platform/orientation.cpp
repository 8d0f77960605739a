#include "platform/orientation.h"

#include <cstring>

#include "platform/exif.h"

namespace quillet {

namespace {

template <int N>
void CopyPixel(uint8_t* to, const uint8_t* from)
{
    std::memcpy(to, from, N);
}

// A row reversed: the mirrored orientations 2 and 3.
template <int N>
void ReverseRow(const uint8_t* from, int width, uint8_t* to)
{
    const uint8_t* p = from + size_t(width - 1) * N;
    for (int x = 0; x < width; ++x, p -= N, to += N) CopyPixel<N>(to, p);
}

// Orientations 5 to 8: stored column x becomes upright row x (5, 6) or width-1-x (7, 8);
// stored row y becomes upright column y (5, 8) or height-1-y (6, 7). Each upright row
// takes one pixel from every row of the band, so the band's rows stay in the cache while
// its columns are read.
template <int N>
void TransposeBand(const uint8_t* rows, size_t stride, int width, int height, int firstRow, int rowCount,
                   int orientation, uint8_t* dest, size_t destStride)
{
    const bool reverseRows = orientation == 7 || orientation == 8;    // upright row from the right
    const bool reverseColumns = orientation == 6 || orientation == 7;  // upright column from the bottom
    for (int x = 0; x < width; ++x) {
        uint8_t* row = dest + size_t(reverseRows ? width - 1 - x : x) * destStride;
        const uint8_t* from = rows + size_t(x) * N;
        if (reverseColumns) {
            uint8_t* to = row + size_t(height - 1 - firstRow) * N;
            for (int r = 0; r < rowCount; ++r, from += stride, to -= N) CopyPixel<N>(to, from);
        } else {
            uint8_t* to = row + size_t(firstRow) * N;
            for (int r = 0; r < rowCount; ++r, from += stride, to += N) CopyPixel<N>(to, from);
        }
    }
}

template <int N>
void Orient(const uint8_t* rows, size_t stride, int width, int height, int firstRow, int rowCount, int orientation,
            uint8_t* dest, size_t destStride)
{
    if (SwapsSides(orientation)) {
        TransposeBand<N>(rows, stride, width, height, firstRow, rowCount, orientation, dest, destStride);
        return;
    }
    const bool reverse = orientation == 2 || orientation == 3;
    const bool upsideDown = orientation == 3 || orientation == 4;
    for (int r = 0; r < rowCount; ++r) {
        const int y = firstRow + r;
        uint8_t* to = dest + size_t(upsideDown ? height - 1 - y : y) * destStride;
        const uint8_t* from = rows + size_t(r) * stride;
        if (reverse) ReverseRow<N>(from, width, to);
        else std::memcpy(to, from, size_t(width) * N);
    }
}

}  // namespace

void OrientRows(const uint8_t* rows, size_t stride, int width, int height, int firstRow, int rowCount,
                int pixelBytes, int orientation, uint8_t* dest, size_t destStride) noexcept
{
    if (width <= 0 || rowCount <= 0) return;
    if (orientation < 1 || orientation > 8) orientation = 1;
    switch (pixelBytes) {
    case 1: Orient<1>(rows, stride, width, height, firstRow, rowCount, orientation, dest, destStride); break;
    case 2: Orient<2>(rows, stride, width, height, firstRow, rowCount, orientation, dest, destStride); break;
    case 3: Orient<3>(rows, stride, width, height, firstRow, rowCount, orientation, dest, destStride); break;
    case 4: Orient<4>(rows, stride, width, height, firstRow, rowCount, orientation, dest, destStride); break;
    default: break;
    }
}

}  // namespace quillet
