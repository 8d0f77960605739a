// Where the program finds what it was built or installed with: in a build folder the
// component library lies beside it and the site is the source tree's; installed, they lie
// in the installed layout around it (PREFIX/bin/quillet, PREFIX/lib/quillet/libquillet.so,
// PREFIX/share/quillet/site).
#pragma once

#include <string>

namespace quillet::host {

/// libquillet.so beside the program when it is there, else the installed one.
std::string DefaultComponentLibrary();

/// The installed site when the program is installed, else the source tree's site.
std::string DefaultSiteFolder();

}  // namespace quillet::host
