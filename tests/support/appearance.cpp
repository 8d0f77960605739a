/*
 * Builds picture fixtures: EXIF blocks and JPEG APP1 and APP2 segments laid out byte by byte, ICC
 * profiles made in memory by lcms2, and reference results from Pillow run as a Python subprocess.
 * Pillow's input and output pass through files in a TempDir, and a failure there yields an empty
 * or missing result that callers must check. RgbPixels, MaxDifference and Psnr turn bitmaps into
 * R, G, B samples and measure how far two sample lists are apart.
 */
#include "tests/support/appearance.h"

#include <lcms2.h>

#include <cmath>
#include <cstdlib>

#include "platform/bitmap.h"
#include "platform/files.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace quillet::test {

namespace {

std::vector<uint8_t> Save(cmsHPROFILE profile)
{
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

// sRGB's tone curve as the parametric curve of type 4.
cmsToneCurve* SrgbCurve()
{
    // Parametric type 4 is Y = (aX + b)^g for X >= d and Y = cX below d, with the parameters in
    // the order g, a, b, c, d.
    const cmsFloat64Number parameters[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    return cmsBuildParametricToneCurve(nullptr, 4, parameters);
}

}  // namespace

Bytes ExifBlock(int orientation, bool bigEndian)
{
    Bytes b;
    const auto u16 = [&](unsigned v) -> Bytes& { return bigEndian ? b.be16(v) : b.le16(v); };
    const auto u32 = [&](uint32_t v) -> Bytes& { return bigEndian ? b.be32(v) : b.le32(v); };
    // "II" marks little-endian and "MM" big-endian; 42 and the first directory's offset 8 follow
    // in that byte order.
    b.u8(bigEndian ? 'M' : 'I').u8(bigEndian ? 'M' : 'I');
    u16(42);
    u32(8);
    // Each entry is tag, type, count and a 4-byte value; values of 4 bytes or fewer sit in the
    // entry itself, so "Cam" with its terminator fills the 4 bytes and the SHORT orientation is
    // padded with a zero SHORT.
    u16(3);                                    // entries
    u16(0x010F), u16(2), u32(4), b.str("Cam").u8(0);  // Make, ASCII, in the entry
    u16(0x0112), u16(3), u32(1), u16(unsigned(orientation)), u16(0);
    // 50 is where the EXIF directory starts: 8 for the header, 2 for the count, 3 entries of 12
    // and 4 for the next offset.
    u16(0x8769), u16(4), u32(1), u32(50);      // the EXIF directory's offset
    u32(0);                                    // no next directory
    u16(0);                                    // an empty EXIF directory at 50
    u32(0);
    return b;
}

Bytes Segment(uint8_t marker, const std::vector<uint8_t>& payload)
{
    // The length counts its own two bytes but not the marker, so a 10-byte payload gets length 12.
    return Bytes{0xFF, marker}.be16(unsigned(payload.size() + 2)).bytes(payload);
}

Bytes ExifSegment(const std::vector<uint8_t>& block)
{
    return Segment(0xE1, Bytes().str("Exif").u8(0).u8(0).bytes(block));
}

std::vector<Bytes> IccSegments(const std::vector<uint8_t>& profile, int count)
{
    std::vector<Bytes> segments;
    // Pieces are the size divided by count, rounded up, so every byte is placed: a 10-byte profile
    // in 3 segments becomes pieces of 4, 4 and 2.
    const size_t piece = (profile.size() + size_t(count) - 1) / size_t(count);
    for (int i = 0; i < count; ++i) {
        // Both ends are clamped, so when count exceeds the size the last segments carry only their
        // header.
        const size_t from = std::min(profile.size(), size_t(i) * piece);
        const size_t to = std::min(profile.size(), from + piece);
        Bytes payload;
        // Each payload starts with "ICC_PROFILE", a zero, the 1-based sequence number and the
        // total count.
        payload.str("ICC_PROFILE").u8(0).u8(unsigned(i + 1)).u8(unsigned(count));
        payload.insert(payload.end(), profile.begin() + long(from), profile.begin() + long(to));
        segments.push_back(Segment(0xE2, payload));
    }
    return segments;
}

std::vector<uint8_t> WithSegments(const std::vector<uint8_t>& jpeg, const std::vector<Bytes>& segments)
{
    // The first two bytes, the start marker, stay first; the segments go between them and the rest
    // of the file.
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

std::pair<int, int> StoredAt(int orientation, int x, int y, int width, int height)
{
    // For orientation 3 of a 4 x 3 picture the upright (0, 0) is stored at (3, 2); orientations 5
    // to 8 swap the roles of x and y.
    switch (orientation) {
    case 2: return {width - 1 - x, y};
    case 3: return {width - 1 - x, height - 1 - y};
    case 4: return {x, height - 1 - y};
    case 5: return {y, x};
    case 6: return {y, height - 1 - x};
    case 7: return {width - 1 - y, height - 1 - x};
    case 8: return {width - 1 - y, x};
    default: return {x, y};
    }
}

std::vector<uint8_t> SrgbProfile() { return Save(cmsCreate_sRGBProfile()); }

std::vector<uint8_t> DisplayP3Profile()
{
    const cmsCIExyY white = {0.3127, 0.3290, 1};
    const cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
    cmsToneCurve* curve = SrgbCurve();
    // The three channels share one curve, so it is freed once, after the profile is built.
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return Save(profile);
}

std::vector<uint8_t> GreyProfile()
{
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.8);
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    return Save(profile);
}

std::vector<uint8_t> CmykProfile()
{
    // A missing file yields an empty profile rather than an error.
    if (!FileExists(kOtherCmykProfile)) return {};
    return ReadFile(kOtherCmykProfile);
}

// The current settings are saved before the new ones apply, and the destructor puts them back, so
// nested scopes unwind in reverse order.
TSettingsScope::TSettingsScope(const TLoadSettings& settings) : FSaved(LoadSettings()) { SetLoadSettings(settings); }

TSettingsScope::~TSettingsScope() { SetLoadSettings(FSaved); }

std::optional<std::vector<uint8_t>> PillowToSrgb(const std::string& mode, int width, int height,
                                                 const std::vector<uint8_t>& pixels, const std::string& profilePath)
{
    TempDir dir;
    WriteFile(dir / "in.raw", pixels);
    const char* script =
        "import sys\n"
        "from PIL import Image, ImageCms\n"
        "mode, w, h, raw, profile, out = sys.argv[1:]\n"
        "im = Image.frombytes(mode, (int(w), int(h)), open(raw, 'rb').read())\n"
        "src = ImageCms.ImageCmsProfile(profile)\n"
        "dst = ImageCms.createProfile('sRGB')\n"
        "res = ImageCms.profileToProfile(im, src, dst, renderingIntent=0, outputMode='RGB')\n"
        "open(out, 'wb').write(res.tobytes())\n";
    const RunResult r = Run({"/usr/bin/python3", "-c", script, mode, std::to_string(width), std::to_string(height),
                             dir / "in.raw", profilePath, dir / "out.raw"});
    // A non-zero exit gives no result, and so does output that is not width x height x 3 bytes.
    if (r.ExitCode != 0) return std::nullopt;
    std::vector<uint8_t> out = ReadFile(dir / "out.raw");
    if (out.size() != size_t(width) * size_t(height) * 3) return std::nullopt;
    return out;
}

std::vector<uint8_t> PillowProfile(const std::string& path)
{
    TempDir dir;
    const char* script =
        "import sys\n"
        "from PIL import Image\n"
        "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).info.get('icc_profile') or b'')\n";
    // A failed run gives an empty profile; a file without a profile is written as zero bytes, so
    // it reads back empty too.
    if (Run({"/usr/bin/python3", "-c", script, path, dir / "profile.icc"}).ExitCode != 0) return {};
    return ReadFile(dir / "profile.icc");
}

std::vector<uint8_t> RgbPixels(const TBitmap& bitmap)
{
    // The conversion works on a copy, so the caller's bitmap keeps its format.
    TBitmap copy;
    copy.CopyFrom(bitmap);
    copy.SetPixelFormat(TPixelFormat::pf24bit);
    std::vector<uint8_t> out;
    out.reserve(size_t(copy.Width()) * size_t(copy.Height()) * 3);
    for (int y = 0; y < copy.Height(); ++y) {
        const uint8_t* p = copy.ScanLine(y);
        for (int x = 0; x < copy.Width(); ++x, p += 3) {
            // A 24-bit scan line holds each pixel's bytes in the reverse order, so p[2] comes out
            // first, as red.
            out.push_back(p[2]);
            out.push_back(p[1]);
            out.push_back(p[0]);
        }
    }
    return out;
}

int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    // 256 is above any difference of two bytes, so lists of different sizes never pass a
    // tolerance.
    if (a.size() != b.size()) return 256;
    int most = 0;
    for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return most;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    // Mismatched or empty lists give 0; identical ones would divide by zero in the logarithm, so
    // they give 99 instead.
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    if (sum == 0) return 99;
    // With a mean squared error of 1 this is 10 * log10(65025), about 48.1 dB.
    return 10 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

}  // namespace quillet::test
