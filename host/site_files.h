// The regular files and the sub-folders of a site folder, newest first, for a page's
// gallery: only the entries a page asks for are kept while the folder is read.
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

/// At most this many files, or folders, in one listing.
constexpr size_t kMaxListedFiles = 1000;
/// A listing starts at most this far in: the files before the offset are held while the
/// folder is read, so that a page deep in a large folder costs memory in proportion.
constexpr size_t kMaxListedOffset = 100000;

/// The regular files of folder (hidden names left out), newest first (by modification time,
/// then name), count of them from offset on (count is cut to kMaxListedFiles, offset to
/// kMaxListedOffset). An absent folder lists nothing. entriesRead, when given, grows by the
/// folder's entries read; total, when given, is set to the number of its regular files.
std::vector<TListedFile> ListNewestFiles(const std::string& folder, size_t offset, size_t count,
                                         size_t* entriesRead = nullptr, size_t* total = nullptr);

/// The sub-folders of folder (hidden names and symbolic links left out) by name, the
/// greatest first, at most count of them (cut to kMaxListedFiles): the newest first when
/// the names are times written most significant part first ("2026", "12", "09").
std::vector<std::string> ListGreatestFolders(const std::string& folder, size_t count, size_t* entriesRead = nullptr);

/// Server.ListFiles(path[, count[, offset]]) for a page: the array of {Name, Size, Modified},
/// with a Total property of the folder's regular files (so that a page can skip a whole
/// folder); count defaults to kMaxListedFiles, offset to 0. The entries read are counted
/// in the request's ListedEntries.
duk_ret_t PushSiteFiles(duk_context* ctx, TPageRequest& request);

/// Server.ListFolders(path[, count]) for a page: the array of the sub-folders' names, the
/// greatest first; count defaults to kMaxListedFiles.
duk_ret_t PushSiteFolders(duk_context* ctx, TPageRequest& request);

}  // namespace quillet::host
