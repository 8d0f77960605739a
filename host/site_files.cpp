// A folder's newest files, or its greatest sub-folders: the folder is read once, its entries
// judged one by one against the newest offset + count seen so far (a heap of that size), so
// that a page showing the newest few of a large folder holds and sorts only those.
#include "host/site_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "host/script.h"

namespace quillet::host {

namespace {

bool Newer(const TListedFile& a, const TListedFile& b)
{
    // The later modification time comes first; equal times are ordered by name, the greater name
    // first.
    return a.Modified != b.Modified ? a.Modified > b.Modified : a.Name > b.Name;
}

// Keeps item if it is among the first limit by order, in heap: a heap by order whose top is
// the last of those kept.
template <typename T, typename Order>
void KeepFirst(std::vector<T>& heap, T item, size_t limit, Order order)
{
    // limit must be above zero, and both callers return or skip before they would pass 0. A full
    // heap keeps the item only when it beats the top, the worst one kept. With limit 3 and times
    // 50, 40, 30 kept, 35 replaces 30 and 20 is dropped.
    if (heap.size() == limit) {
        if (!order(item, heap.front())) return;
        std::pop_heap(heap.begin(), heap.end(), order);
        heap.back() = std::move(item);
    } else {
        heap.push_back(std::move(item));
    }
    std::push_heap(heap.begin(), heap.end(), order);
}

size_t CountArgument(duk_context* ctx, duk_idx_t index, size_t fallback)
{
    // Absent, null and undefined give the fallback; NaN and values up to 0 give 0.
    if (duk_get_top(ctx) <= index || duk_is_null_or_undefined(ctx, index)) return fallback;
    const double value = duk_to_number(ctx, index);
    if (std::isnan(value) || value <= 0) return 0;
    // Large values stop at twice kMaxListedOffset so the size_t conversion stays in range, and
    // fractions are cut, 25.9 giving 25. The listing functions clamp the result further.
    return value >= double(kMaxListedOffset) * 2 ? kMaxListedOffset * 2 : size_t(value);
}

}  // namespace

std::vector<TListedFile> ListNewestFiles(const std::string& folder, size_t offset, size_t count, size_t* entriesRead,
                                         size_t* total)
{
    count = std::min(count, kMaxListedFiles);
    offset = std::min(offset, kMaxListedOffset);
    // With offset 2 and count 3, the 5 newest files are kept, and after sorting the first 2 are
    // dropped, returning the 3rd to 5th newest.
    const size_t keep = offset + count;
    std::vector<TListedFile> newest;  // a heap whose top is the oldest kept
    if (total != nullptr) *total = 0;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return newest;
    const int dirFd = dirfd(dir);
    while (const dirent* d = readdir(dir)) {
        if (entriesRead != nullptr) ++*entriesRead;
        // Names starting with '.' are hidden, which also skips '.' and '..'. They still count in
        // entriesRead.
        if (d->d_name[0] == '.') continue;
        if (d->d_type != DT_REG && d->d_type != DT_UNKNOWN) continue;
        struct stat st;
        // fstatat, not following links, decides for every candidate. Symbolic links and
        // unknown-type entries that are not regular files are left out, and the size and time come
        // from the entry itself.
        if (fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (total != nullptr) ++*total;
        // With nothing to keep, the loop still runs so that total counts every file.
        if (keep == 0) continue;
        KeepFirst(newest,
                  TListedFile{d->d_name, double(st.st_size),
                              double(st.st_mtim.tv_sec) * 1000.0 + double(st.st_mtim.tv_nsec / 1000000)},
                  keep, Newer);
    }
    closedir(dir);
    // sort_heap by Newer leaves the vector newest first.
    std::sort_heap(newest.begin(), newest.end(), Newer);
    newest.erase(newest.begin(), newest.begin() + std::min(offset, newest.size()));
    return newest;
}

std::vector<std::string> ListGreatestFolders(const std::string& folder, size_t count, size_t* entriesRead)
{
    count = std::min(count, kMaxListedFiles);
    std::vector<std::string> greatest;  // a heap whose top is the least kept
    if (count == 0) return greatest;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return greatest;
    const int dirFd = dirfd(dir);
    const auto greater = std::greater<std::string>();
    while (const dirent* d = readdir(dir)) {
        if (entriesRead != nullptr) ++*entriesRead;
        if (d->d_name[0] == '.') continue;
        // A DT_DIR entry is taken without a stat. Only entries of unknown type are checked,
        // without following links.
        if (d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) continue;
        struct stat st;
        if (d->d_type == DT_UNKNOWN && (fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)))
            continue;
        KeepFirst(greatest, std::string(d->d_name), count, greater);
    }
    closedir(dir);
    // Sorted by greater, the greatest name comes first, so '2026' comes before '2025'.
    std::sort_heap(greatest.begin(), greatest.end(), greater);
    return greatest;
}

duk_ret_t PushSiteFiles(duk_context* ctx, TPageRequest& request)
{
    duk_size_t length = 0;
    // duk_safe_to_lstring turns the path argument into text without throwing.
    const char* path = duk_safe_to_lstring(ctx, 0, &length);
    const std::string folder = MapSitePath(request, std::string(path, length));
    size_t total = 0;
    const std::vector<TListedFile> files = ListNewestFiles(
        folder, CountArgument(ctx, 2, 0), CountArgument(ctx, 1, kMaxListedFiles), &request.ListedEntries, &total);
    duk_push_array(ctx);
    duk_push_number(ctx, double(total));
    // Total counts every regular file of the folder, not only those returned.
    duk_put_prop_string(ctx, -2, "Total");
    for (size_t i = 0; i < files.size(); ++i) {
        duk_push_object(ctx);
        duk_push_lstring(ctx, files[i].Name.data(), files[i].Name.size());
        duk_put_prop_string(ctx, -2, "Name");
        duk_push_number(ctx, files[i].Size);
        duk_put_prop_string(ctx, -2, "Size");
        duk_push_number(ctx, files[i].Modified);
        duk_put_prop_string(ctx, -2, "Modified");
        duk_put_prop_index(ctx, -2, duk_uarridx_t(i));
    }
    return 1;
}

duk_ret_t PushSiteFolders(duk_context* ctx, TPageRequest& request)
{
    duk_size_t length = 0;
    const char* path = duk_safe_to_lstring(ctx, 0, &length);
    const std::string folder = MapSitePath(request, std::string(path, length));
    const std::vector<std::string> folders =
        ListGreatestFolders(folder, CountArgument(ctx, 1, kMaxListedFiles), &request.ListedEntries);
    duk_push_array(ctx);
    for (size_t i = 0; i < folders.size(); ++i) {
        duk_push_lstring(ctx, folders[i].data(), folders[i].size());
        duk_put_prop_index(ctx, -2, duk_uarridx_t(i));
    }
    return 1;
}

}  // namespace quillet::host
