// Fixtures for how pictures look: EXIF blocks and JPEG segments built in code, profiles
// made by lcms2, the load settings for one test's scope, and the independent colour
// conversion (Pillow's ImageCms) that colour-managed pixels are compared with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/settings.h"
#include "tests/support/bytes.h"

namespace quillet {
class TBitmap;
}

namespace quillet::test {

/// An EXIF block from its TIFF header on, whose first directory holds a make field, the
/// Orientation field (SHORT) and an offset to an EXIF directory, in ascending tag order.
Bytes ExifBlock(int orientation, bool bigEndian = false);
/// A JPEG segment: the marker (0xE1 for APP1), its length and the payload.
Bytes Segment(uint8_t marker, const std::vector<uint8_t>& payload);
/// The APP1 segment of an EXIF block.
Bytes ExifSegment(const std::vector<uint8_t>& block);
/// A profile cut into that many APP2 "ICC_PROFILE" segments, numbered 1 to count.
std::vector<Bytes> IccSegments(const std::vector<uint8_t>& profile, int count);
/// The JPEG with the segments put right after its start marker.
std::vector<uint8_t> WithSegments(const std::vector<uint8_t>& jpeg, const std::vector<Bytes>& segments);

/// Where the upright pixel (x, y) of a picture stored width x height in an EXIF
/// orientation is stored: the stored first row is the upright top (1, 2), bottom (3, 4),
/// left side (5, 8) or right side (6, 7), read one way or the other.
std::pair<int, int> StoredAt(int orientation, int x, int y, int width, int height);

/// Profiles made by lcms2: sRGB, Display P3 (D65, sRGB's curve) and a grey of gamma 1.8.
std::vector<uint8_t> SrgbProfile();
std::vector<uint8_t> DisplayP3Profile();
std::vector<uint8_t> GreyProfile();
/// A CMYK profile other than the standard one (Ghostscript's PostScript CMYK), empty when
/// it is missing.
inline constexpr char kOtherCmykProfile[] = "/usr/share/color/icc/ghostscript/ps_cmyk.icc";
std::vector<uint8_t> CmykProfile();

/// The load settings for the life of the object; the earlier ones come back after it.
class TSettingsScope {
public:
    explicit TSettingsScope(const TLoadSettings& settings);
    ~TSettingsScope();
    TSettingsScope(const TSettingsScope&) = delete;
    TSettingsScope& operator=(const TSettingsScope&) = delete;

private:
    TLoadSettings FSaved;
};

/// Pixels (R, G, B rows; L for "L"; C, M, Y, K with 255 full ink for "CMYK") converted
/// from the profile in profilePath to sRGB by Pillow's ImageCms, perceptual intent, as R,
/// G, B rows; nothing when Pillow or ImageCms is missing or refuses.
std::optional<std::vector<uint8_t>> PillowToSrgb(const std::string& mode, int width, int height,
                                                 const std::vector<uint8_t>& pixels, const std::string& profilePath);
/// The ICC profile that Pillow finds in a file, empty when none.
std::vector<uint8_t> PillowProfile(const std::string& path);

/// A bitmap's pixels as R, G, B rows (through its palette for an indexed one).
std::vector<uint8_t> RgbPixels(const TBitmap& bitmap);
/// The largest difference of two equally long sample lists (256 when their sizes differ).
int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
/// Peak signal-to-noise ratio of two equally long sample lists, in dB (99 when equal).
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace quillet::test
