// Feeds arbitrary bytes to colour management as the ICC profile a picture carries: lcms2
// reads them from a buffer of exactly their size, and whatever it makes of them converts
// a small bitmap of each kind that readers make (or leaves it as it was).
#include <cstdint>
#include <vector>

#include "platform/bitmap.h"
#include "platform/colour.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace quillet;
    const std::vector<uint8_t> profile(data, data + size);
    for (const TPixelFormat format : {TPixelFormat::pf8bit, TPixelFormat::pf16bit, TPixelFormat::pf24bit,
                                      TPixelFormat::pf32bit}) {
        TBitmap bitmap;
        bitmap.SetPixelFormat(format);
        bitmap.SetSize(5, 2);
        if (format == TPixelFormat::pf8bit) bitmap.SetPalette(TPalette::GreyRamp(256));
        ConvertToSrgb(bitmap, profile);
    }
    for (const TColourLayout layout : {TColourLayout::Cmyk, TColourLayout::InvertedCmyk}) {
        if (const auto transform = TColourTransform::FromProfile(profile, layout)) {
            const uint8_t cmyk[8] = {0, 64, 128, 255, 255, 128, 64, 0};
            uint8_t bgr[6];
            transform->Convert(cmyk, bgr, 2);
        }
    }
    return 0;
}
