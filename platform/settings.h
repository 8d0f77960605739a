// How pictures load, as the host sets it for the whole process at start: whether they are
// turned upright by their EXIF orientation, whether their colours are brought to sRGB by
// their ICC profile, and whether thumbnails are made from a picture decoded at a reduced
// scale. The component library holds its own copy of these settings and learns the
// host's through the environment, as it learns the pixel limit.
#pragma once

namespace quillet {

struct TLoadSettings {
    /// Apply a picture's EXIF orientation when it loads (on unless the host says otherwise).
    bool AutoOrient = true;
    /// Convert a picture's colours from its ICC profile to sRGB when it loads.
    bool ColourManagement = true;
    /// Decode a picture that can scale while it decodes (a JPEG) at the smallest scale a
    /// thumbnail needs, instead of whole.
    bool FastThumbnails = false;
    friend bool operator==(const TLoadSettings&, const TLoadSettings&) = default;
};

/// The environment variables that carry the settings to the component library: "0" turns
/// a setting off, "1" on; anything else leaves its default.
inline constexpr char kAutoOrientVariable[] = "QUILLET_AUTO_ORIENT";
inline constexpr char kColourManagementVariable[] = "QUILLET_COLOUR_MANAGEMENT";
inline constexpr char kFastThumbnailsVariable[] = "QUILLET_FAST_THUMBNAILS";

/// The settings in force: the defaults, as the environment changed them at start, as
/// SetLoadSettings changed them since.
TLoadSettings LoadSettings();
/// Changes the settings of this process's copy.
void SetLoadSettings(const TLoadSettings& settings);
/// Changes them here and in the environment, so that a component library loaded after
/// this call starts with them. For the host at start, before it starts threads.
void PublishLoadSettings(const TLoadSettings& settings);

}  // namespace quillet
