/*
 * Converts a finished bitmap's colours to sRGB, then turns it upright, each only when the loaded
 * settings enable it and the file carried that data.
 */
#include "platform/appearance.h"

#include "platform/bitmap.h"
#include "platform/colour.h"
#include "platform/exif.h"
#include "platform/settings.h"

namespace quillet {

void ApplyAppearance(TBitmap& bitmap, const TAppearance& appearance)
{
    const TLoadSettings settings = LoadSettings();
    if (settings.ColourManagement && !appearance.IccProfile.empty()) ConvertToSrgb(bitmap, appearance.IccProfile);
    if (settings.AutoOrient && !appearance.Exif.empty()) bitmap.Orient(ExifOrientation(appearance.Exif));
}

}  // namespace quillet
