// The build folder's layout or the installed one, judged from the program's own path.
#include "host/layout.h"

#include <sys/stat.h>

#include "platform/com/library.h"

namespace quillet::host {

namespace {

constexpr char kLibraryName[] = "libquillet.so";
constexpr char kInstalledLibrary[] = "/../lib/quillet/libquillet.so";
constexpr char kInstalledSite[] = "/../share/quillet/site";

bool IsFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Prefers the library beside the program and then the installed one; when neither is a regular
// file, the path beside the program is still returned, so a build-folder path is what a later load
// fails on.
std::string DefaultComponentLibrary()
{
    const std::string folder = ProgramFolder();
    const std::string beside = folder + "/" + kLibraryName;
    if (IsFile(beside)) return beside;
    // From PREFIX/bin, the trailing "/.." of kInstalledLibrary steps up to PREFIX before FullPath
    // is applied.
    const std::string installed = FullPath(folder + kInstalledLibrary);
    return IsFile(installed) ? installed : beside;
}

std::string DefaultSiteFolder()
{
    // The installed site wins whenever it is a folder; otherwise the QUILLET_SITE_DIR value fixed
    // at build time is used unchecked.
    const std::string installed = FullPath(ProgramFolder() + kInstalledSite);
    return IsFolder(installed) ? installed : std::string(QUILLET_SITE_DIR);
}

}  // namespace quillet::host
