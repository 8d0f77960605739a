// Feeds arbitrary bytes to the EXIF walker as the block a JPEG, PNG or WebP carries, in a
// buffer of exactly their size, so that any read outside it is caught; the orientation it
// gives then turns a small bitmap of each kind that readers make.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/bitmap.h"
#include "platform/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace quillet;
    const std::vector<uint8_t> block(data, data + size);
    const int orientation = ExifOrientation(block);
    if (orientation < 1 || orientation > 8) std::abort();
    for (const TPixelFormat format : {TPixelFormat::pf1bit, TPixelFormat::pf4bit, TPixelFormat::pf8bit,
                                      TPixelFormat::pf24bit, TPixelFormat::pf32bit}) {
        TBitmap bitmap;
        bitmap.SetPixelFormat(format);
        bitmap.SetSize(7, 3);
        bitmap.Orient(orientation);
        if (bitmap.Width() != (SwapsSides(orientation) ? 3 : 7)) std::abort();
    }
    return 0;
}
