// The JPEG image: compressed data decoded into a bitmap on demand, or a bitmap given to it
// and compressed when it is first saved (libjpeg-turbo).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/bitmap.h"
#include "platform/graphic.h"

namespace quillet {

class TJPEGImage : public TGraphic {
public:
    static const TGraphicClass Class;
    const TGraphicClass& ClassType() const override;

    TJPEGImage();
    ~TJPEGImage() override;

    /// The size as the picture is seen: width and height swapped for an EXIF orientation
    /// that turns it a quarter round, while auto-orient is on.
    int Width() const override;
    int Height() const override;
    /// Reads the header, and from its APP1 and APP2 segments the EXIF orientation and the
    /// ICC profile that the settings in force (auto-orient, colour management) apply.
    void ReadImage(TStream& stream) override;
    /// Writes the data as read, or the bitmap given to CopyFrom as a baseline JFIF file of
    /// quality 90 that carries no other segment (no EXIF, no profile).
    void WriteImage(TStream& stream) override;
    /// Decodes the data into dest, upright and in sRGB as ReadImage found them ("JPEG
    /// error #%d" when libjpeg refuses it).
    void AssignTo(TBitmap& dest) const override;
    /// AssignTo at the smallest of libjpeg's scales M/8 that keeps both sides (upright) at
    /// least minWidth x minHeight; whole when none below 8/8 does.
    void AssignToScaled(TBitmap& dest, int minWidth, int minHeight) const;
    /// Keeps a 24-bit copy of the bitmap; the first save compresses it.
    void CopyFrom(const TBitmap& source);
    /// The EXIF orientation that decoding applies (1 when there is none to apply).
    int Orientation() const { return FOrientation; }

private:
    void Decode(TBitmap& dest, int minWidth, int minHeight) const;

    std::vector<uint8_t> FData;
    std::unique_ptr<TBitmap> FBitmap;
    int FWidth = 0;
    int FHeight = 0;
    int FOrientation = 1;
    std::vector<uint8_t> FIccProfile;  ///< empty when there is none to apply
    bool FColourManaged = false;       ///< CMYK without a profile then takes the standard one
    enum class TSamples : uint8_t { Colour, Grey, Cmyk } FSamples = TSamples::Colour;  ///< as decoded
    bool FInverted = false;            ///< CMYK stored inverted (an Adobe marker)
};

}  // namespace quillet
