// JPEG files written by libjpeg itself, for fixtures that need an encoder other than ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>  // before jpeglib.h, which needs size_t and FILE
#include <functional>
#include <vector>

#include <jpeglib.h>

namespace quillet::test {

/// A JPEG of width x height pixels of the given components in the given colour space,
/// each row filled by fill; adjust changes settings after libjpeg's defaults.
std::vector<uint8_t> EncodeSamples(int width, int height, int components, J_COLOR_SPACE space,
                                   const std::function<void(int, uint8_t*)>& fill,
                                   const std::function<void(jpeg_compress_struct&)>& adjust = nullptr);

}  // namespace quillet::test
