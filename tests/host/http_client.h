// The HTTP server's tests: a small site, a server on a free loopback port with its log
// caught, and a client that speaks to it over raw sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/http.h"
#include "host/objects.h"
#include "tests/support/files.h"

namespace quillet::host::test {

using namespace ::quillet::test;
using Clock = std::chrono::steady_clock;

inline void Write(const std::string& path, const std::string& text)
{
    test::WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A site with a page, a static file, a sub-folder, a hidden file and links in and out.
struct TSite {
    TSite()
    {
        Write(root / "index.asp", "<%= Request.ServerVariables('REQUEST_METHOD') %>:<%= Request.TotalBytes %>");
        Write(root / "a.txt", "text");
        Write(root / "pic.PNG", "png");
        ::mkdir((root / "sub").c_str(), 0700);
        Write(root / "sub/index.html", "sub index");
        ::mkdir((root / "empty").c_str(), 0700);
        Write(root / ".secret", "no");
        Write(outside / "secret.txt", "outside");
        ::symlink((outside / "secret.txt").c_str(), (root / "out.txt").c_str());
        ::symlink(outside.Path().c_str(), (root / "outdir").c_str());
        ::symlink((root / "a.txt").c_str(), (root / "in.txt").c_str());
        char* real = realpath(root.Path().c_str(), nullptr);
        Root = real;
        std::free(real);
    }
    test::TempDir root, outside;
    std::string Root;
};

inline int Connect(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void SendAll(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += size_t(n);
    }
}

// Sends chunk every 100 ms, at most times times, until the server cuts the connection (a
// send fails, or there is something to read: its answer or the end); whether it did.
inline bool TrickleUntilCut(int fd, const std::string& chunk, int times)
{
    for (int i = 0; i < times; ++i) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != ssize_t(chunk.size())) return true;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
}

// Everything until the server closes, or until the wait runs out.
inline std::string ReadAll(int fd, int waitMs = 10000)
{
    std::string out;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, size_t(n));
    }
    return out;
}

inline std::string Exchange(uint16_t port, const std::string& request)
{
    const int fd = Connect(port);
    if (fd < 0) return "no connection";
    SendAll(fd, request);
    std::string answer = ReadAll(fd);
    ::close(fd);
    return answer;
}

class TLogSink {
public:
    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FLines.push_back(line);
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(FMutex);
        return FLines;
    }

private:
    std::mutex FMutex;
    std::vector<std::string> FLines;
};

// Runs pages with an object world that has no objects.
struct TTestServer {
    explicit TTestServer(const std::string& root, uint64_t maxBody = 1000, unsigned timeout = 30, unsigned threads = 4)
        : TTestServer(root, [&](TServerOptions& options) {
              options.MaxBody = maxBody;
              options.TimeoutSeconds = timeout;
              options.Threads = threads;
          })
    {
    }
    TTestServer(const std::string& root, const std::function<void(TServerOptions&)>& tune)
    {
        TServerOptions options;
        options.Root = root;
        options.Port = 0;
        options.MaxBody = 1000;
        options.NewObjectWorld = [] { return std::make_unique<TRegistryObjectProvider>(); };
        options.Log = [this](const std::string& line) { Log.Add(line); };
        tune(options);
        Server = std::make_unique<THttpServer>(options);
        Server->Start();
    }
    TLogSink Log;
    std::unique_ptr<THttpServer> Server;
    uint16_t Port() const { return Server->Port(); }
};

using Clock = std::chrono::steady_clock;

// Milliseconds until the server closes fd (what it sends first is read and dropped), or -1
// when it stays open for waitMs.
inline long ClosedAfter(int fd, int waitMs)
{
    const auto started = Clock::now();
    char buffer[4096];
    for (;;) {
        const long spent = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
        if (spent >= waitMs) return -1;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(waitMs - spent)) <= 0) continue;
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return spent;
    }
}

}  // namespace quillet::host::test
