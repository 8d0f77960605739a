/*
 * Encodes rows of samples into an in-memory JPEG with libjpeg, letting the caller supply each row
 * and adjust the compression settings.
 */
#include "tests/support/jpeg_writer.h"

#include <cstdio>
#include <cstdlib>

namespace quillet::test {

std::vector<uint8_t> EncodeSamples(int width, int height, int components, J_COLOR_SPACE space,
                                   const std::function<void(int, uint8_t*)>& fill,
                                   const std::function<void(jpeg_compress_struct&)>& adjust)
{
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = components;
    info.in_color_space = space;
    // jpeg_set_defaults reads in_color_space, so the colour space is set first, and adjust runs
    // afterwards so its changes are not overwritten.
    jpeg_set_defaults(&info);
    if (adjust) adjust(info);
    jpeg_start_compress(&info, TRUE);
    std::vector<uint8_t> row(size_t(width) * size_t(components));
    while (info.next_scanline < info.image_height) {
        // fill gets the row index and a buffer of width x components samples to overwrite.
        fill(int(info.next_scanline), row.data());
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&info, &r, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // jpeg_mem_dest allocated the buffer with malloc, so it is copied out and freed with free.
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

}  // namespace quillet::test
