// The compiled pages, found by path and stamp under one lock.
#include "host/page_cache.h"

#include <sys/stat.h>

namespace quillet::host {

// All five fields must match, nanoseconds included: a page rewritten in the same second at the
// same size still misses when the filesystem keeps sub-second times, and a file replaced by rename
// misses through its new inode.
bool TFileStamp::operator==(const TFileStamp& other) const
{
    return Device == other.Device && Inode == other.Inode && Size == other.Size &&
           Modified.tv_sec == other.Modified.tv_sec && Modified.tv_nsec == other.Modified.tv_nsec;
}

bool StampOf(const std::string& path, TFileStamp& stamp)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    stamp.Device = st.st_dev;
    stamp.Inode = st.st_ino;
    stamp.Size = st.st_size;
    stamp.Modified = st.st_mtim;
    return true;
}

std::shared_ptr<const TCompiledPage> TPageCache::Find(const std::string& path, const TFileStamp& stamp)
{
    std::lock_guard<std::mutex> lock(FMutex);
    const auto found = FEntries.find(path);
    // An unknown path and a stale stamp both count as a miss; the stale entry stays until Put
    // overwrites it.
    if (found == FEntries.end() || !(found->second.Stamp == stamp)) {
        ++FMisses;
        return nullptr;
    }
    ++FHits;
    // The shared pointer keeps the page alive for its caller even if a later Put clears the map.
    return found->second.Page;
}

void TPageCache::Put(const std::string& path, const TFileStamp& stamp, std::shared_ptr<const TCompiledPage> page)
{
    std::lock_guard<std::mutex> lock(FMutex);
    // A full cache is emptied whole, not by one entry: with capacity 256 and 256 entries, a 257th
    // path leaves only itself, while replacing a path already present never clears.
    if (FEntries.size() >= FCapacity && FEntries.find(path) == FEntries.end()) FEntries.clear();
    FEntries[path] = TEntry{stamp, std::move(page)};
}

size_t TPageCache::Hits() const
{
    std::lock_guard<std::mutex> lock(FMutex);
    return FHits;
}

size_t TPageCache::Misses() const
{
    std::lock_guard<std::mutex> lock(FMutex);
    return FMisses;
}

}  // namespace quillet::host
