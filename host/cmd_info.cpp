// quillet info IN: loads IN with the reader that its extension selects and prints one line
// of JSON about the graphic that was loaded.
#include <cstdio>

#include "host/commands.h"
#include "platform/bitmap.h"
#include "platform/picture.h"

namespace quillet::host {

namespace {

// Shown by --help and given to UsageError; the two load options are the only options info takes.
constexpr char kUsage[] = "quillet info IN [--no-auto-orient] [--no-colour-management]";
// A printf format whose one %s takes kLoadOptionsHelp, so a literal percent sign here must be
// doubled.
constexpr char kHelp[] =
    "\n"
    "Loads the picture IN with the reader that its extension selects and prints one line:\n"
    "  {\"class\":\"TGIFGraphic\",\"width\":100,\"height\":50,\"bits\":8,\"palette\":256}\n"
    "class: the graphic class that loaded it; bits: bits per pixel of a bitmap (0 for a\n"
    "graphic that is not a bitmap: a JPEG, an icon, a metafile); palette: the number of\n"
    "palette entries (0 when there is none). The size is the picture's as it is seen: a\n"
    "JPEG stored turned a quarter round shows its upright width and height.\n"
    "\n"
    "options:\n"
    "%s"
    "\n"
    "Exit status: 0 done, 1 the picture did not load (the last line on stderr is\n"
    "'quillet: ' and the reason), 2 a usage error.\n";

}  // namespace

int InfoCommand(const Args& args)
{
    if (WantsHelp(args)) {
        std::printf("usage: %s\n", kUsage);
        std::printf(kHelp, kLoadOptionsHelp);
        return 0;
    }
    TLoadSettings settings = LoadSettings();  // the environment's, then the options
    std::vector<std::string> positional;
    // ReadLoadOption consumes the arguments it knows. Any other argument starting with "--" is
    // refused, and everything else, "-" alone included, counts as a path.
    for (const std::string& a : args) {
        if (ReadLoadOption(a, settings)) continue;
        if (a.size() >= 2 && a.compare(0, 2, "--") == 0) return UsageError(kUsage, "unknown option '" + a + "'");
        positional.push_back(a);
    }
    // "info" alone and "info a b" get different messages.
    if (positional.size() != 1)
        return UsageError(kUsage, positional.empty() ? "info takes IN" : "info takes only IN");
    PublishLoadSettings(settings);

    TPicture picture;
    picture.Load(positional[0]);
    const TGraphic& graphic = *picture.Graphic();
    int bits = 0, palette = 0;
    // Only bitmap classes fill in bits and palette; for any other graphic both stay 0.
    if (graphic.InheritsFrom(TBitmap::Class)) {
        const auto& bitmap = static_cast<const TBitmap&>(graphic);
        bits = BitsPerPixel(bitmap.PixelFormat());
        // Palette() may be null, meaning there is no palette, and then 0 is printed.
        if (bitmap.Palette()) palette = bitmap.Palette()->Count();
    }
    // Class names are identifiers: nothing in them needs escaping.
    std::printf("{\"class\":\"%s\",\"width\":%d,\"height\":%d,\"bits\":%d,\"palette\":%d}\n", graphic.ClassName(),
                graphic.Width(), graphic.Height(), bits, palette);
    return 0;
}

}  // namespace quillet::host
