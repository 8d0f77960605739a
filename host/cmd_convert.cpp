// quillet convert IN OUT [--resize WxH] [--filter F] [--radius R]: loads IN as an upload is
// loaded (reader chosen by IN's extension, the graphic copied into a bitmap) and writes
// OUT by OUT's extension.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "host/commands.h"
#include "imaging/readers/png.h"
#include "imaging/readers/targa.h"
#include "imaging/readers/webp.h"
#include "imaging/resample.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/jpeg.h"
#include "platform/picture.h"

namespace quillet::host {

namespace {

// Printed after "usage: " by --help and handed to UsageError with each usage problem; the option
// names listed here must agree with what ParseArgs accepts.
constexpr char kUsage[] =
    "quillet convert IN OUT [--resize WxH] "
    "[--filter box|triangle|hermite|bell|bspline|lanczos3|mitchell] [--radius R] "
    "[--no-auto-orient] [--no-colour-management]";
// A printf format whose one %s takes kLoadOptionsHelp, so any percent sign written into this text
// must be doubled.
constexpr char kHelp[] =
    "\n"
    "Loads the picture IN with the reader that its extension selects, turns it into a bitmap\n"
    "the way an upload is loaded (a JPEG becomes its decoded pixels; an icon or a metafile\n"
    "cannot be turned into one), and writes OUT in the format of OUT's extension:\n"
    "  .bmp         a Windows bitmap in the pixel format and palette as loaded\n"
    "  .jpg, .jpeg  a baseline JPEG of quality 90\n"
    "  .tga         a Targa file (a Targa's image identification kept)\n"
    "  .png         a PNG file (alpha kept)\n"
    "  .webp        a lossless WebP file (alpha kept)\n"
    "\n"
    "options:\n"
    "  --resize WxH   scale to W x H pixels (24 bits per pixel) before writing\n"
    "  --filter F     the resampling kernel (default box)\n"
    "  --radius R     the kernel's radius; 0, the default, takes the kernel's own\n"
    "%s"
    "\n"
    "Exit status: 0 done, 1 the conversion failed (the last line on stderr is\n"
    "'quillet: ' and the reason), 2 a usage error.\n";
// Filled by Fmt with the extension as TPicture::FileExtension gives it; OutputKind compares it
// without a dot, and the message puts the dot in front.
constexpr char kUnknownOutput[] = "Unknown output file extension (.%s): write .bmp, .jpg, .jpeg, .tga, .png or .webp";

// Matched exactly, case included, against the value of --filter; a kernel added here also belongs
// in kUsage's list.
const struct {
    const char* Name;
    TFilterKind Kind;
} kFilters[] = {
    {"box", fkBox},   {"triangle", fkTriangle}, {"hermite", fkHermite}, {"bell", fkBell},
    {"bspline", fkBSpline}, {"lanczos3", fkLanczos3}, {"mitchell", fkMitchell},
};

// One value per writer in ConvertCommand's switch, which handles every value.
enum class TOutput { Bitmap, Jpeg, Targa, Png, WebP };

// The comparison is exact. Any other text, an empty extension included, gives nullopt, which
// ConvertCommand reports as kUnknownOutput before IN is read.
std::optional<TOutput> OutputKind(const std::string& extension)
{
    if (extension == "bmp") return TOutput::Bitmap;
    if (extension == "jpg" || extension == "jpeg") return TOutput::Jpeg;
    if (extension == "tga") return TOutput::Targa;
    if (extension == "png") return TOutput::Png;
    if (extension == "webp") return TOutput::WebP;
    return std::nullopt;
}

// Accepts only text that strtod reads to its end. "1.5" gives 1.5f and "2e1" gives 20. "2px",
// "-1", "nan", "inf" and anything over 1e6 give false and leave radius as it was.
bool ParseRadius(const std::string& text, float& radius)
{
    // On an empty text, strtod stops at the end without an error, so without this check "" would
    // pass as 0.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno only on failure, so a value left over from an earlier call would otherwise
    // reject a good number.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (*end != '\0' || errno != 0 || !std::isfinite(value) || value < 0 || value > 1e6) return false;
    radius = float(value);
    return true;
}

// Width, Height, Filter and Radius matter only when Resize is set.
struct TConvertArgs {
    std::string In, Out;
    bool Resize = false;
    int32_t Width = 0, Height = 0;
    TFilterKind Filter = fkBox;
    float Radius = 0.0f;
    TLoadSettings Settings = LoadSettings();  // the environment's, then the options
};

// Returns an empty text on success, else what is wrong.
std::string ParseArgs(const Args& args, TConvertArgs& parsed)
{
    std::vector<std::string> positional;
    // These record whether the options appeared at all, so that "--filter box", which is the
    // default, is still refused without --resize.
    bool filterGiven = false, radiusGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        TArgument arg;
        // The three names are the options that take a value; a non-empty problem from ReadArgument
        // becomes the usage error unchanged.
        if (std::string problem = ReadArgument(args, i, {"--resize", "--filter", "--radius"}, arg); !problem.empty())
            return problem;
        const std::string& name = arg.Name;
        const std::string& value = arg.Value;
        // An argument with no option name is positional, and its text is in Value.
        if (name.empty()) {
            positional.push_back(value);
        } else if (!arg.HasEquals && ReadLoadOption(name, parsed.Settings)) {
        } else if (name == "--resize") {
            // Width can already be written when the height fails to parse; the usage error ends
            // the command, so the half-set size is never used.
            if (!ParseSize(value, parsed.Width, parsed.Height)) return "--resize wants WxH, two positive integers";
            parsed.Resize = true;
        } else if (name == "--filter") {
            filterGiven = true;
            bool known = false;
            // There is no break: the names are distinct, so at most one entry matches, and a later
            // --filter overrides an earlier one.
            for (const auto& f : kFilters)
                if (value == f.Name) {
                    parsed.Filter = f.Kind;
                    known = true;
                }
            if (!known) return "unknown filter '" + value + "'";
        } else if (name == "--radius") {
            radiusGiven = true;
            if (!ParseRadius(value, parsed.Radius)) return "--radius wants a number of 0 or more";
        } else {
            // This branch also catches a load option written with '=', because ReadLoadOption is
            // not asked about an argument whose HasEquals is set.
            return "unknown option '" + name + "'";
        }
    }
    // Exactly two paths are needed: "convert a.png" and a third path are both usage errors.
    if (positional.size() != 2) return "convert takes IN and OUT";
    if ((filterGiven || radiusGiven) && !parsed.Resize) return "--filter and --radius go with --resize";
    parsed.In = positional[0];
    parsed.Out = positional[1];
    return {};
}

}  // namespace

// A side: decimal digits only, 1 to 2^31 - 1.
static bool ParseSide(const std::string& text, int32_t& side)
{
    // A side has at most ten digits, so stoll cannot overflow ("9999999999" fits a long long) and
    // the range check sees the real value. Signs, spaces and an empty side fail the digit test.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const long long value = std::stoll(text);
    // "0" and "2147483648" fail here; "2147483647" passes.
    if (value < 1 || value > INT32_MAX) return false;
    side = int32_t(value);
    return true;
}

// Splits at the first 'x' or 'X': "640x480" gives 640 and 480. "x480", "640x" and "640x480x2"
// fail, the last one because "480x2" is not all digits.
bool ParseSize(const std::string& text, int32_t& width, int32_t& height)
{
    const size_t x = text.find_first_of("xX");
    return x != std::string::npos && ParseSide(text.substr(0, x), width) && ParseSide(text.substr(x + 1), height);
}

// Usage problems return through UsageError and an unknown output extension through Fail; nothing
// here catches a picture that fails to load.
int ConvertCommand(const Args& args)
{
    if (WantsHelp(args)) {
        std::printf("usage: %s\n", kUsage);
        std::printf(kHelp, kLoadOptionsHelp);
        return 0;
    }
    TConvertArgs a;
    if (const std::string problem = ParseArgs(args, a); !problem.empty()) return UsageError(kUsage, problem);
    // Published before anything is loaded, as the other commands do.
    PublishLoadSettings(a.Settings);
    const std::string outExtension = TPicture::FileExtension(a.Out);
    const std::optional<TOutput> output = OutputKind(outExtension);
    if (!output) return Fail(Fmt(kUnknownOutput, outExtension.c_str()));

    // As an upload is loaded: the held graphic is copied into a bitmap, which then takes
    // its place unless it is a bitmap (or a reader) itself.
    TPicture picture;
    picture.Load(a.In);
    {
        // The copy lives only inside this block, so its pixels are freed before a resize allocates
        // the resized bitmap.
        TBitmap copy;
        copy.CopyFrom(*picture.Graphic());
        picture.AsBitmap().CopyFrom(copy);
    }
    // Points at the picture's own bitmap, or at resized once a resize has run; the writers below
    // read only through it.
    TBitmap* result = &picture.AsBitmap();
    TBitmap resized;
    if (a.Resize) {
        // The result goes into resized and the picture is left as loaded, so the Targa case below
        // still sees the graphic that was read.
        ResampleBitmap(a.Width, a.Height, a.Filter, a.Radius, *result, resized);
        result = &resized;
    }

    switch (*output) {
    case TOutput::Bitmap: {
        // The bitmap writer itself, also for a reader class that writes its own format.
        TAtomicFile file(a.Out);
        // The qualified name calls TBitmap's writer directly, so virtual dispatch cannot send the
        // call to a subclass's own writer.
        result->TBitmap::WriteImage(file.Stream());
        // Commit runs only after the whole image is written; an exception from WriteImage skips
        // it.
        file.Commit();
        break;
    }
    case TOutput::Jpeg: {
        TJPEGImage jpeg;
        jpeg.CopyFrom(*result);
        jpeg.WriteImageFile(a.Out);
        break;
    }
    case TOutput::Targa: {
        TTargaGraphic targa;
        targa.CopyFrom(*result);
        // A Targa's image identification goes with its picture, as the component's save of
        // a loaded Targa writes it back.
        if (picture.Graphic()->InheritsFrom(TTargaGraphic::Class))
            targa.ImageID = static_cast<const TTargaGraphic*>(picture.Graphic())->ImageID;
        targa.WriteImageFile(a.Out);
        break;
    }
    case TOutput::Png: {
        TPNGGraphic png;
        png.CopyFrom(*result);
        png.WriteImageFile(a.Out);
        break;
    }
    case TOutput::WebP: {
        TWebPGraphic webp;
        webp.CopyFrom(*result);
        webp.WriteImageFile(a.Out);
        break;
    }
    }
    // Every output case reaches this line once its file has been written.
    return 0;
}

}  // namespace quillet::host
