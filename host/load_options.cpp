// The options of how pictures load, shared by the commands that load them.
#include "host/commands.h"

namespace quillet::host {

const char kLoadOptionsHelp[] =
    "  --no-auto-orient        keep the stored pixels of a picture whose EXIF orientation\n"
    "                          says it is stored turned or mirrored (default: turned upright)\n"
    "  --no-colour-management  keep a picture's stored colour values instead of bringing\n"
    "                          them from its ICC profile to sRGB (CMYK: the plain conversion)\n";

bool ReadLoadOption(const std::string& arg, TLoadSettings& settings)
{
    if (arg == "--no-auto-orient") settings.AutoOrient = false;
    else if (arg == "--no-colour-management") settings.ColourManagement = false;
    else return false;
    return true;
}

}  // namespace quillet::host
