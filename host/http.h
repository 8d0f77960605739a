// The HTTP server: pages run per request on a pool of threads of their own, other files are
// served as they are, and nothing outside the site's folder is reachable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/automation.h"
#include "host/script.h"

struct MHD_Daemon;

namespace quillet::host {

struct TServerOptions {
    std::string Root;                         ///< the site's folder
    std::string Bind = "127.0.0.1";           ///< an IPv4 or IPv6 address
    uint16_t Port = 8080;                     ///< 0 takes any free port
    uint64_t MaxBody = uint64_t(32) << 20;    ///< a larger body gets 413
    unsigned Threads = 4;                     ///< the pool that runs pages (and as many for the network)
    unsigned TimeoutSeconds = 30;             ///< an idle connection is closed then
    /// The request line and headers must be in within this time of the connection being
    /// ready for a request (opened, or its previous answer sent), however they trickle in;
    /// an idle kept-alive connection is closed then too.
    unsigned HeaderTimeoutSeconds = 10;
    /// A page's body must come at least this fast over every TimeoutSeconds while it comes,
    /// so that a fast start buys no time for a trickle after it: a slower client is cut off.
    uint64_t MinBodyRate = 1024;              ///< bytes per second
    unsigned BodyTimeoutSeconds = 600;        ///< a page's body must be whole within this
    /// Connections beyond this are answered 503 and closed (a few more are taken for that).
    unsigned MaxConnections = 512;
    /// Connections from one client address beyond this are closed at once; 0: no cap.
    unsigned MaxConnectionsPerAddress = 64;
    /// The page bodies held in memory at once: a request whose body would pass it gets 503
    /// (before its body is read when its length is announced).
    uint64_t MaxMemory = uint64_t(512) << 20;
    TPageOptions Page;
    /// Makes the object world of one request (a fresh one each time).
    std::function<std::unique_ptr<IObjectProvider>()> NewObjectWorld;
    /// Where the access log goes, one line per request; stderr when unset.
    std::function<void(const std::string&)> Log;
    /// A listening socket to serve instead of binding Bind and Port (one a service manager
    /// passed); the server closes it after its stop but never shuts it down, so that
    /// connections still queued on it go to the next server the manager starts.
    int ListenSocket = -1;
    /// A path (for example "/healthz") answered by the server itself, without running a
    /// page: 200 and a small JSON of the uploads in flight and the page queue (503 while
    /// the server stops). Empty: no such path.
    std::string HealthPath;
    /// What tells this server from the others serving the same site, for the pages
    /// (Request.ServerVariables("INSTANCE_ID")).
    std::string InstanceId;
};

/// Where a request path leads: a status other than 200 is the answer itself.
struct TResolvedPath {
    int Status = 200;
    std::string File;        ///< the file to serve or run (no symbolic links left)
    std::string ScriptName;  ///< its path in the site, '/'-separated, decoded
    std::string Location;    ///< for 301: the folder's path with its '/', starting with one '/'
};

/// Resolves the raw path of a request (before any '?', still %-encoded) inside the site
/// folder root (absolute, symbolic links resolved). A "..", a "\\" or a zero byte in the
/// path, or a name starting with '.', is refused whatever its encoding; so is a symbolic
/// link that leads out of the root. A folder serves its index.asp or index.html.
TResolvedPath ResolveRequestPath(const std::string& root, const std::string& rawPath);

/// The content type for a file name, by its extension.
const char* ContentTypeFor(const std::string& fileName);

class THttpServer {
public:
    explicit THttpServer(TServerOptions options);
    ~THttpServer();
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    /// Starts listening; raises Exception when the address cannot be had.
    void Start();
    /// The port it listens on.
    uint16_t Port() const { return FPort; }
    /// The address it listens on, as text ("127.0.0.1", "::1").
    const std::string& Address() const { return FAddress; }
    /// Stops taking connections: a socket of its own stops listening, so that a new client
    /// is refused at once (and a proxy tries another server), while those the system had
    /// already accepted for it are still taken. Then the requests in flight and the
    /// connections that have yet to send their first request finish, each answer closing
    /// its connection (for at most grace seconds; a page still waiting for a worker then
    /// gets 503, one that runs is waited for), and everything is closed.
    void Stop(unsigned graceSeconds = 30);

    /// Bytes of page bodies held in memory now (within MaxMemory).
    uint64_t BodyMemory() const { return FBodyMemory.load(); }

    /// What the health path reports.
    struct THealth {
        unsigned Receiving = 0;  ///< page requests whose body is coming in
        unsigned Queued = 0;     ///< pages waiting for a worker
        unsigned Running = 0;    ///< pages on a worker
        bool Stopping = false;
    };
    THealth Health() const;

    struct TState;
    class TPageWorkers;
    class TConnections;

private:
    TServerOptions FOptions;
    MHD_Daemon* FDaemon = nullptr;
    int FListener = -1;  // the listening socket once the library no longer takes from it
    uint16_t FPort = 0;
    std::string FAddress;
    std::atomic<int> FInFlight{0};
    std::atomic<unsigned> FReceiving{0};
    std::atomic<unsigned> FRunning{0};
    std::atomic<bool> FStopping{false};
    std::atomic<uint64_t> FBodyMemory{0};
    std::unique_ptr<TPageWorkers> FWorkers;
    std::unique_ptr<TConnections> FConnections;
    std::atomic<bool> FCancelPages{false};  // pages not yet begun are answered 503
    friend struct TState;
};

}  // namespace quillet::host
