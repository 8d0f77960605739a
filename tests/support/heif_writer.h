// HEIF fixtures: pictures coded by libheif's own encoders (HEVC through x265, AV1 through
// aom), and files put together here box by box where the structure is what matters (a
// grid that claims a huge picture).
#pragma once

#include <cstdint>

#include "tests/support/bytes.h"
#include "tests/support/webp_writer.h"

namespace quillet::test {

/// A HEIC (hevc) or AVIF (not hevc) file of the picture, its alpha as an alpha image when
/// withAlpha; empty when libheif has no encoder for it.
Bytes EncodeHeif(const TRGBAPicture& picture, bool hevc, bool withAlpha);

/// A HEIC file whose primary item is a grid of rows x columns tiles, all the same HEVC
/// item of tileWidth x tileHeight (whose coded bytes are not a picture), declaring an
/// output of width x height.
Bytes HeifGrid(uint32_t width, uint32_t height, unsigned rows, unsigned columns, uint32_t tileWidth, uint32_t tileHeight);

}  // namespace quillet::test
