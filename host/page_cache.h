// Compiled pages kept between requests: a page's program (its text blocks and line map) and
// the engine's compiled code of it, so that a page is parsed and compiled once rather than
// on every request. An entry holds while its file keeps its size, modification time and
// inode; an edited page is compiled again on its next request.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "host/page.h"

namespace quillet::host {

/// What tells one version of a file from another.
struct TFileStamp {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified{};
    bool operator==(const TFileStamp& other) const;
};

/// The stamp of path's file; false when it cannot be had.
bool StampOf(const std::string& path, TFileStamp& stamp);

struct TCompiledPage {
    TPageProgram Program;
    std::string Bytecode;  ///< the engine's dump of the compiled program
};

class TPageCache {
public:
    /// At most capacity pages; past it the cache starts afresh.
    explicit TPageCache(size_t capacity = 256) : FCapacity(capacity) {}

    /// The compiled page of path when its file still has stamp, else null.
    std::shared_ptr<const TCompiledPage> Find(const std::string& path, const TFileStamp& stamp);
    void Put(const std::string& path, const TFileStamp& stamp, std::shared_ptr<const TCompiledPage> page);

    /// Pages found compiled, and pages that had to be compiled, so far.
    size_t Hits() const;
    size_t Misses() const;

private:
    struct TEntry {
        TFileStamp Stamp;
        std::shared_ptr<const TCompiledPage> Page;
    };
    const size_t FCapacity;
    mutable std::mutex FMutex;
    std::unordered_map<std::string, TEntry> FEntries;
    size_t FHits = 0, FMisses = 0;
};

}  // namespace quillet::host
