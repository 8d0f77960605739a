// The regular files of a site folder, newest first, for a page's gallery: only the files a
// page asks for are kept while the folder is read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <duktape.h>

#include "host/request.h"

namespace quillet::host {

struct TListedFile {
    std::string Name;
    double Size = 0;
    double Modified = 0;  ///< milliseconds since 1970
};

/// At most this many files in one listing.
constexpr size_t kMaxListedFiles = 1000;

/// The regular files of folder (hidden names left out), newest first (by modification time,
/// then name), count of them from offset on (count is cut to kMaxListedFiles). An absent
/// folder lists nothing.
std::vector<TListedFile> ListNewestFiles(const std::string& folder, size_t offset, size_t count);

/// Server.ListFiles(path[, count[, offset]]) for a page: the array of {Name, Size, Modified};
/// count defaults to kMaxListedFiles, offset to 0.
duk_ret_t PushSiteFiles(duk_context* ctx, const TPageRequest& request);

}  // namespace quillet::host
