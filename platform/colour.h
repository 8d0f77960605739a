// Colour management through lcms2: the colours of an embedded ICC profile brought to
// sRGB, perceptual intent. A profile that lcms2 cannot read, whose colour space is not
// the one of the samples, or that maps every colour onto itself (an sRGB profile) gives
// no transform, and the samples keep their stored values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quillet {

class TBitmap;

/// How the samples handed to a transform are laid out; the output is blue, green, red
/// (with the alpha byte kept for Bgra).
enum class TColourLayout {
    Bgr,           ///< blue, green, red (an RGB profile)
    Bgra,          ///< blue, green, red, alpha (an RGB profile)
    Grey,          ///< one byte (a grey profile)
    Cmyk,          ///< C, M, Y, K, 255 meaning full ink (a CMYK profile)
    InvertedCmyk,  ///< C, M, Y, K, 255 meaning no ink, as Adobe's JPEGs store them
};

/// A transform of 8-bit samples from a profile to sRGB. Its Convert may run on several
/// threads at once.
class TColourTransform {
public:
    /// The transform of a profile, or null (see above).
    static std::unique_ptr<TColourTransform> FromProfile(std::span<const uint8_t> profile, TColourLayout layout);
    /// The transform of CMYK samples that carry no profile, through the standard CMYK
    /// profile of the system (kStandardCmykProfile), made once; null when that is missing.
    static const TColourTransform* StandardCmyk(bool inverted);

    ~TColourTransform();
    TColourTransform(const TColourTransform&) = delete;
    TColourTransform& operator=(const TColourTransform&) = delete;

    TColourLayout Layout() const { return FLayout; }
    /// Converts pixels from in to out (3 bytes each, 4 for Bgra); in and out may be the
    /// same buffer for Bgr and Bgra.
    void Convert(const uint8_t* in, uint8_t* out, size_t pixels) const noexcept;

private:
    TColourTransform(void* handle, TColourLayout layout);
    void* FHandle;
    TColourLayout FLayout;
};

/// Ghostscript's default CMYK profile (Debian's libgs-common), for CMYK pictures that
/// carry no profile of their own.
inline constexpr char kStandardCmykProfile[] = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

/// Brings a loaded bitmap's colours from its embedded profile to sRGB: the palette of an
/// indexed bitmap, the pixels of the others (alpha kept); the pixel format stays. An RGB
/// profile applies to every bitmap, a grey one to each channel as a grey; any other, or a
/// profile without a transform, changes nothing.
void ConvertToSrgb(TBitmap& bitmap, std::span<const uint8_t> profile);

}  // namespace quillet
