// What the HTTP server's files share: which paths are pages or uploads, how a request's
// head is judged, and the server's thread pool and connection watch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

#include "host/http.h"

struct MHD_Connection;

namespace quillet::host {

using Clock = std::chrono::steady_clock;

/// The site folder where the default site saves uploads: what is there came from clients,
/// so it is never run as a page nor served as a type a browser would run.
inline constexpr char kUploadFolder[] = "/uploads/";

/// Whether s ends with suffix, letters compared without regard to case.
bool EndsWith(const std::string& s, const char* suffix);
/// Whether a file is a page (.asp).
bool IsPage(const std::string& file);
/// Whether a path in the site lies in the uploads folder.
bool IsUploaded(const std::string& scriptName);

/// Whether the request says a body follows: a non-zero Content-Length or any transfer
/// coding.
bool HasBody(MHD_Connection* connection);
/// Why a request's head is refused before anything else is done with it (400, or 501 for
/// a transfer coding this server cannot read); 0 when its framing is unambiguous.
int HeadProblem(MHD_Connection* connection, const std::string& method, const std::string& rawUri,
                const std::string& version);

// The threads pages run on, apart from the library's: a job waits its turn in order.
class THttpServer::TPageWorkers {
public:
    explicit TPageWorkers(unsigned count)
    {
        for (unsigned i = 0; i < count; ++i) FThreads.emplace_back([this] { Work(); });
    }
    ~TPageWorkers() { Stop(); }
    TPageWorkers(const TPageWorkers&) = delete;
    TPageWorkers& operator=(const TPageWorkers&) = delete;

    /// False once the workers stop: the job will not run.
    bool Post(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> lock(FMutex);
            if (FStopping) return false;
            FJobs.push_back(std::move(job));
        }
        FWake.notify_one();
        return true;
    }

    /// Jobs waiting for a thread.
    size_t Queued()
    {
        std::lock_guard<std::mutex> lock(FMutex);
        return FJobs.size();
    }

    /// Runs every job queued before, then ends the threads.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(FMutex);
            FStopping = true;
        }
        FWake.notify_all();
        for (std::thread& thread : FThreads)
            if (thread.joinable()) thread.join();
        FThreads.clear();
    }

private:
    void Work()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(FMutex);
                FWake.wait(lock, [this] { return FStopping || !FJobs.empty(); });
                if (FJobs.empty()) return;
                job = std::move(FJobs.front());
                FJobs.pop_front();
            }
            job();
        }
    }

    std::mutex FMutex;
    std::condition_variable FWake;
    std::deque<std::function<void()>> FJobs;
    std::vector<std::thread> FThreads;
    bool FStopping = false;
};

// A connection that came past MaxConnections has this long to send its head (to be
// answered 503); the deadlines are looked at this often.
inline constexpr unsigned kOverflowHeadSeconds = 2;
inline constexpr auto kWatchInterval = std::chrono::milliseconds(200);

// The connections the server holds: how many (past MaxConnections a new one is only
// answered 503), and since when each has been waiting for the head of its next request, so
// that a client that trickles its headers, or sends none, is closed at the deadline
// whatever it sends. The library resets its idle timer at every byte and has no such
// deadline; closing the socket's both directions makes it end the connection itself.
class THttpServer::TConnections {
public:
    TConnections(unsigned limit, unsigned headSeconds) : FLimit(limit), FHeadTime(std::chrono::seconds(headSeconds))
    {
        FWatcher = std::thread([this] { Watch(); });
    }
    ~TConnections()
    {
        {
            std::lock_guard<std::mutex> lock(FMutex);
            FStopping = true;
        }
        FWake.notify_all();
        FWatcher.join();
    }
    TConnections(const TConnections&) = delete;
    TConnections& operator=(const TConnections&) = delete;

    /// A new connection on socket fd (-1 when unknown).
    void Opened(MHD_Connection* connection, int fd)
    {
        std::lock_guard<std::mutex> lock(FMutex);
        TEntry entry;
        entry.Fd = fd;
        entry.Since = Clock::now();
        entry.Overflow = FEntries.size() >= FLimit;
        FEntries[connection] = entry;
    }

    /// The library calls this before it closes the socket: from here on the descriptor
    /// may belong to another connection.
    void Closed(MHD_Connection* connection)
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FEntries.erase(connection);
    }

    /// The head of a request is in. Returns whether the connection came past the limit.
    bool HeadIn(MHD_Connection* connection)
    {
        std::lock_guard<std::mutex> lock(FMutex);
        const auto found = FEntries.find(connection);
        if (found == FEntries.end()) return false;
        found->second.AwaitingHead = false;
        return found->second.Overflow;
    }

    /// The previous request is done: the next head's time starts.
    void Ready(MHD_Connection* connection)
    {
        std::lock_guard<std::mutex> lock(FMutex);
        const auto found = FEntries.find(connection);
        if (found == FEntries.end()) return;
        found->second.AwaitingHead = true;
        found->second.Served = true;
        found->second.Since = Clock::now();
    }

    /// Connections still waiting for the head of their first request (and not yet cut
    /// off for it): a client that has just connected is about to send one.
    size_t AwaitingFirstHead()
    {
        std::lock_guard<std::mutex> lock(FMutex);
        size_t count = 0;
        for (const auto& [connection, entry] : FEntries)
            if (entry.AwaitingHead && !entry.Served && !entry.Cut) ++count;
        return count;
    }

private:
    struct TEntry {
        int Fd = -1;
        Clock::time_point Since;
        bool AwaitingHead = true;
        bool Served = false;  // a request of it has been answered
        bool Overflow = false;
        bool Cut = false;
    };

    void Watch()
    {
        std::unique_lock<std::mutex> lock(FMutex);
        while (!FStopping) {
            FWake.wait_for(lock, kWatchInterval);
            const Clock::time_point now = Clock::now();
            for (auto& [connection, entry] : FEntries) {
                const Clock::duration allowed =
                    entry.Overflow ? Clock::duration(std::chrono::seconds(kOverflowHeadSeconds)) : FHeadTime;
                if (entry.AwaitingHead && !entry.Cut && entry.Fd >= 0 && now - entry.Since > allowed) {
                    ::shutdown(entry.Fd, SHUT_RDWR);
                    entry.Cut = true;
                }
            }
        }
    }

    const size_t FLimit;
    const Clock::duration FHeadTime;
    std::mutex FMutex;
    std::condition_variable FWake;
    std::unordered_map<MHD_Connection*, TEntry> FEntries;
    bool FStopping = false;
    std::thread FWatcher;
};


}  // namespace quillet::host
