// The HTTP server on libmicrohttpd. The library parses HTTP; this file decides what a
// request reaches, collects a page's body within the limit and within time, runs the page
// on a worker of its own while the connection waits suspended (so that the library's
// thread goes on serving every other connection it holds, and none of them times out
// behind a long page), and writes one access-log line per request.
#include "host/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <microhttpd.h>

#include "host/page_cache.h"
#include "host/request.h"

namespace quillet::host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLoggedUri = 512;

bool EndsWith(const std::string& s, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return s.size() >= n && SameText(s.substr(s.size() - n), suffix);
}

bool IsPage(const std::string& file) { return EndsWith(file, ".asp"); }

// A regular file or folder below root, by real path; empty when absent or outside.
std::string RealInside(const std::string& root, const std::string& path)
{
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::string();
    std::string result = real;
    std::free(real);
    if (result != root && result.compare(0, root.size() + 1, root + "/") != 0) return "\x01";
    return result;
}

// A body that outgrows the limit without having declared its length is read on and
// dropped up to as much again (at least this much), so that a client that sends a little
// too much hears why; past that the connection is closed.
constexpr uint64_t kMinDiscard = uint64_t(1) << 20;

// Past MaxConnections the library takes this many more connections, each only to answer
// 503 once its head is in (within kOverflowHeadSeconds), instead of leaving new clients
// unanswered in the listen queue.
constexpr unsigned kOverflowConnections = 64;
constexpr unsigned kOverflowHeadSeconds = 2;
// How often the head deadlines are looked at.
constexpr auto kWatchInterval = std::chrono::milliseconds(200);
// What a client refused for want of memory is told to wait before it tries again.
constexpr char kRetryAfterSeconds[] = "5";
// A body of unannounced length takes room in the memory budget in steps of at least this.
constexpr uint64_t kBudgetStep = uint64_t(64) << 10;

// The content policy of every answer that does not set its own: what any site can live
// with (a page sets a stricter one with Response.AddHeader).
constexpr char kPagePolicy[] = "frame-ancestors 'self'; object-src 'none'; base-uri 'self'";
// An uploaded file runs nothing, even opened on its own.
constexpr char kUploadPolicy[] = "default-src 'none'; sandbox";

// The site folder where the default site saves uploads: what is there came from clients,
// so it is never run as a page nor served as a type a browser would run.
constexpr char kUploadFolder[] = "/uploads/";

// The state of one request, from its first line to its completion.
struct TExchange {
    THttpServer* Server = nullptr;
    std::string RawUri;
    std::string Method, Version;
    Clock::time_point Started = Clock::now();
    Clock::time_point HeadersDone;
    bool Begun = false;     // the access handler has seen it
    bool Deferred = false;  // answered once the request has been read (it has no body)
    bool Receiving = false; // a page's body is coming in
    bool Health = false;    // the health path: the server answers it itself
    int Refusal = 0;        // 413 or 503: the body is dropped and this answered once it ends
    bool FinalSeen = false; // the library has made its final call once (see StartPage)
    bool PageQueued = false;          // handed to a worker; the connection is suspended
    std::atomic<bool> PageDone{false};  // the worker has put its response here
    const char* Note = nullptr;       // why the server closed the connection, for the log
    size_t Declared = 0;    // the body's Content-Length, within the limit
    uint64_t Received = 0;  // body bytes that came, kept or not
    uint64_t Reserved = 0;  // bytes of the memory budget this body holds
    Clock::time_point WindowStart;  // the stretch of time the body's rate is judged over
    uint64_t WindowBytes = 0;       // body bytes that came in it
    int Status = 0;
    uint64_t Bytes = 0;
    TResolvedPath Target;
    TPageRequest Request;
    TPageResponse Response;
};

// Whether the request says a body follows: a non-zero Content-Length or any transfer coding.
bool HasBody(MHD_Connection* connection)
{
    if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr)
        return true;
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return length != nullptr && std::strspn(length, "0") != std::strlen(length);
}

bool IsTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Why a request's head is refused before anything else is done with it (400, or 501 for a
// transfer coding this server cannot read); 0 when its framing is unambiguous. Behind a
// proxy, a head that two readers could frame differently lets one request hide another.
int HeadProblem(MHD_Connection* connection, const std::string& method, const std::string& rawUri,
                const std::string& version)
{
    struct TCount {
        int Lengths = 0, Codings = 0, Hosts = 0;
        bool BadName = false, UnknownCoding = false;
        size_t Lines = 0, Plain = 0;  // header lines, and their size written "Name: value\r\n"
    } count;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
            TCount& c = *static_cast<TCount*>(cls);
            const std::string name = key ? key : "";
            ++c.Lines;
            c.Plain += name.size() + 2 + (value ? std::strlen(value) : 0) + 2;
            // A blank before the colon stays in the name; so does the text of a line folded
            // onto a header, which the library adds to the name it continues.
            if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) c.BadName = true;
            const auto startsWith = [&name](const char* prefix) {
                return name.size() >= std::strlen(prefix) && SameText(name.substr(0, std::strlen(prefix)), prefix);
            };
            if (SameText(name, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
                ++c.Lengths;
            } else if (SameText(name, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
                ++c.Codings;
                std::string coding = value ? value : "";
                const size_t first = coding.find_first_not_of(" \t"), last = coding.find_last_not_of(" \t");
                coding = first == std::string::npos ? std::string() : coding.substr(first, last - first + 1);
                if (!SameText(coding, "chunked")) c.UnknownCoding = true;
            } else if (SameText(name, MHD_HTTP_HEADER_HOST)) {
                ++c.Hosts;
            } else if (startsWith(MHD_HTTP_HEADER_CONTENT_LENGTH) || startsWith(MHD_HTTP_HEADER_TRANSFER_ENCODING) ||
                       startsWith(MHD_HTTP_HEADER_HOST)) {
                c.BadName = true;  // a framing header folded onto the next line
            }
            return MHD_YES;
        },
        &count);
    if (count.BadName || count.Lengths > 1 || count.Codings > 1 || (count.Lengths > 0 && count.Codings > 0))
        return 400;
    // A folded line whose text holds no blank joins the name silently; it leaves a trace
    // only in the size of the head, which it makes larger than the lines as parsed written
    // plainly (one blank after each colon): a fold costs a line end and a blank at least.
    // Clients write no more blanks than that.
    const MHD_ConnectionInfo* size = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    const size_t plain = method.size() + 1 + rawUri.size() + 1 + version.size() + 2 + count.Plain + 2;
    if (size != nullptr && size->header_size > plain) return 400;
    if (count.Hosts > 1 || (count.Hosts == 0 && version == MHD_HTTP_VERSION_1_1)) return 400;
    if (count.UnknownCoding) return 501;
    return 0;
}

// A decoded path as it may stand in a Location header: bytes that are not plain path
// characters as %XX.
std::string EncodePath(const std::string& path)
{
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::strchr("/-._~!$&'()*+,;=:@", c) != nullptr) {
            out.push_back(char(c));
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

bool IsUploaded(const std::string& scriptName)
{
    return scriptName.compare(0, std::strlen(kUploadFolder), kUploadFolder) == 0;
}

}  // namespace

const char* ContentTypeFor(const std::string& fileName)
{
    static const struct {
        const char* Extension;
        const char* Type;
    } kTypes[] = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"}, {".xml", "application/xml"},
        {".svg", "image/svg+xml"},             {".png", "image/png"},
        {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},                 {".webp", "image/webp"},
        {".ico", "image/x-icon"},              {".bmp", "image/bmp"},
        {".tif", "image/tiff"},                {".tiff", "image/tiff"},
        {".woff2", "font/woff2"},              {".woff", "font/woff"},
        {".pdf", "application/pdf"},           {".wasm", "application/wasm"},
    };
    for (const auto& t : kTypes)
        if (EndsWith(fileName, t.Extension)) return t.Type;
    return "application/octet-stream";
}

TResolvedPath ResolveRequestPath(const std::string& root, const std::string& rawPath)
{
    TResolvedPath result;
    if (rawPath.empty() || rawPath[0] != '/') {
        result.Status = 400;
        return result;
    }
    // Decode once; every test below is on the decoded bytes, so an encoded dot or
    // slash is no way round them.
    std::string path;
    for (size_t i = 0; i < rawPath.size(); ++i) {
        if (rawPath[i] != '%') {
            path.push_back(rawPath[i]);
            continue;
        }
        if (i + 2 >= rawPath.size() || HexDigitValue(rawPath[i + 1]) < 0 || HexDigitValue(rawPath[i + 2]) < 0) {
            result.Status = 400;
            return result;
        }
        path.push_back(char(HexDigitValue(rawPath[i + 1]) * 16 + HexDigitValue(rawPath[i + 2])));
        i += 2;
    }
    std::string relative;
    size_t i = 1;
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(i, end - i);
        i = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.find('\\') != std::string::npos || part.find('\0') != std::string::npos) {
            result.Status = part == ".." ? 403 : 400;
            return result;
        }
        // Hidden files (.git, .env...) are not part of a site.
        if (part[0] == '.') {
            result.Status = 404;
            return result;
        }
        relative += "/" + part;
    }
    std::string real = RealInside(root, root + relative);
    if (real.empty()) {
        result.Status = 404;
        return result;
    }
    if (real == "\x01") {
        result.Status = 403;
        return result;
    }
    struct stat st;
    if (stat(real.c_str(), &st) != 0) {
        result.Status = 404;
        return result;
    }
    if (S_ISDIR(st.st_mode)) {
        if (path.back() != '/') {
            // From the path as resolved, never as sent: "//host" would lead a browser to
            // another site.
            result.Status = 301;
            result.Location = EncodePath(relative) + "/";
            return result;
        }
        for (const char* index : {"index.asp", "index.html"}) {
            const std::string file = RealInside(root, real + "/" + index);
            if (file.empty()) continue;
            if (file == "\x01") {
                result.Status = 403;
                return result;
            }
            if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                result.File = file;
                result.ScriptName = (relative.empty() ? "" : relative) + "/" + index;
                return result;
            }
        }
        result.Status = 404;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.Status = 404;
        return result;
    }
    result.File = real;
    result.ScriptName = relative;
    return result;
}

namespace {

// Request text as it may appear in the log: printable ASCII, the rest as \xNN.
std::string Printable(const std::string& text)
{
    std::string out;
    for (unsigned char c : text.substr(0, kMaxLoggedUri)) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out.push_back(char(c));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    if (text.size() > kMaxLoggedUri) out += "...";
    return out;
}

void LogToStderr(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

void LibraryMessage(void*, const char* format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = std::string("quillet: http: ") + text;
    if (line.back() != '\n') line.push_back('\n');
    LogToStderr(line);
}

}  // namespace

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

    void Opened(MHD_Connection* connection)
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        std::lock_guard<std::mutex> lock(FMutex);
        TEntry entry;
        entry.Fd = info != nullptr ? info->connect_fd : -1;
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

struct THttpServer::TState {
    static void* BeginRequest(void* cls, const char* uri, MHD_Connection*)
    {
        auto* exchange = new (std::nothrow) TExchange();
        if (exchange == nullptr) return nullptr;
        exchange->Server = static_cast<THttpServer*>(cls);
        if (uri != nullptr) exchange->RawUri = uri;
        return exchange;
    }

    // While the server stops, every answer closes its connection: a client that would
    // send its next request on it goes to another server instead.
    static void AddStoppingHeader(MHD_Response* response, const TExchange& exchange)
    {
        if (exchange.Server != nullptr && exchange.Server->FStopping.load())
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }

    static MHD_Result Queue(MHD_Connection* connection, TExchange& exchange, int status, const char* type,
                            const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& headers = {})
    {
        MHD_Response* response =
            MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        for (const auto& [name, value] : headers) MHD_add_response_header(response, name.c_str(), value.c_str());
        AddSafetyHeaders(response, headers, kPagePolicy);
        AddStoppingHeader(response, exchange);
        exchange.Status = status;
        exchange.Bytes = body.size();
        const MHD_Result queued = MHD_queue_response(connection, unsigned(status), response);
        MHD_destroy_response(response);
        return queued;
    }

    // What a page's or a file's answer says unless the page said otherwise: no guessing of
    // types, no framing by other sites, and the content policy given.
    static void AddSafetyHeaders(MHD_Response* response, const std::vector<std::pair<std::string, std::string>>& given,
                                 const char* policy)
    {
        const struct {
            const char* Name;
            const char* Value;
        } kDefaults[] = {
            {"X-Content-Type-Options", "nosniff"},
            {"X-Frame-Options", "SAMEORIGIN"},
            {"Content-Security-Policy", policy},
        };
        for (const auto& header : kDefaults) {
            const bool set = std::any_of(given.begin(), given.end(),
                                         [&header](const auto& g) { return SameText(g.first, header.Name); });
            if (!set) MHD_add_response_header(response, header.Name, header.Value);
        }
    }

    // Answers that close the connection: what follows the head cannot be trusted to start
    // a request.
    static MHD_Result Refuse(MHD_Connection* connection, TExchange& exchange, int status)
    {
        std::vector<std::pair<std::string, std::string>> headers = {{"Connection", "close"}};
        if (status == 503) headers.emplace_back("Retry-After", kRetryAfterSeconds);
        return QueueStatus(connection, exchange, status, headers);
    }

    static MHD_Result QueueStatus(MHD_Connection* connection, TExchange& exchange, int status,
                                  const std::vector<std::pair<std::string, std::string>>& headers = {})
    {
        const char* reason = MHD_get_reason_phrase_for(unsigned(status));
        return Queue(connection, exchange, status, "text/plain; charset=utf-8",
                     std::to_string(status) + " " + reason + "\n", headers);
    }

    static MHD_Result ServeFile(MHD_Connection* connection, TExchange& exchange)
    {
        const int fd = open(exchange.Target.File.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) close(fd);
            return QueueStatus(connection, exchange, 404);
        }
        MHD_Response* response = MHD_create_response_from_fd64(uint64_t(st.st_size), fd);
        if (response == nullptr) {
            close(fd);
            return MHD_NO;
        }
        // An uploaded file goes out as a picture or as bytes to save, never as a page.
        const bool uploaded = IsUploaded(exchange.Target.ScriptName);
        const char* type = ContentTypeFor(exchange.Target.File);
        if (uploaded && (std::strncmp(type, "image/", 6) != 0 || std::strstr(type, "svg") != nullptr))
            type = "application/octet-stream";
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        AddSafetyHeaders(response, {}, uploaded ? kUploadPolicy : kPagePolicy);
        AddStoppingHeader(response, exchange);
        exchange.Status = 200;
        exchange.Bytes = uint64_t(st.st_size);
        const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
        MHD_destroy_response(response);
        return queued;
    }

    static void FillRequest(THttpServer& server, MHD_Connection* connection, TExchange& exchange)
    {
        TPageRequest& request = exchange.Request;
        request.Method = exchange.Method;
        request.Protocol = exchange.Version;
        const size_t query = exchange.RawUri.find('?');
        if (query != std::string::npos) request.QueryString = exchange.RawUri.substr(query + 1);
        request.ScriptName = exchange.Target.ScriptName;
        request.PagePath = exchange.Target.File;
        request.Root = server.FOptions.Root;
        request.ServerPort = std::to_string(server.FPort);
        request.InstanceId = server.FOptions.InstanceId;
        if (const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE))
            request.ContentType = type;
        if (const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST)) {
            std::string name = host;
            const size_t colon = name.rfind(':');
            if (colon != std::string::npos && name.find(']', colon) == std::string::npos) name.resize(colon);
            request.ServerName = name;
        }
        MHD_get_connection_values(
            connection, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
                static_cast<TPageRequest*>(cls)->Headers.emplace_back(key ? key : "", value ? value : "");
                return MHD_YES;
            },
            &request);
        request.RemoteAddr = ClientAddress(connection);
    }

    static std::string ClientAddress(MHD_Connection* connection)
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (info == nullptr || info->client_addr == nullptr) return "-";
        char text[INET6_ADDRSTRLEN] = "-";
        const sockaddr* address = info->client_addr;
        if (address->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
        else if (address->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
        return text;
    }

    static void StatusResponse(TPageResponse& response, int status)
    {
        response = TPageResponse();
        response.Status = status;
        response.ContentType = "text/plain; charset=utf-8";
        response.Body = std::to_string(status) + " " + MHD_get_reason_phrase_for(unsigned(status)) + "\n";
    }

    // On a worker: the page's response into the exchange, then the connection goes on.
    static void RunPage(THttpServer& server, MHD_Connection* connection, TExchange& exchange) noexcept
    {
        server.FRunning.fetch_add(1);
        try {
            if (server.FCancelPages.load()) {
                StatusResponse(exchange.Response, 503);
            } else {
                std::unique_ptr<IObjectProvider> world = server.FOptions.NewObjectWorld();
                host::RunPage(exchange.Request, exchange.Response, *world, server.FOptions.Page);
            }
        } catch (...) {
            StatusResponse(exchange.Response, 500);
        }
        exchange.Request.Body.clear();
        exchange.Request.Body.shrink_to_fit();
        ReleaseBody(server, exchange);
        server.FRunning.fetch_sub(1);
        exchange.PageDone.store(true, std::memory_order_release);
        MHD_resume_connection(connection);
    }

    // A page's body starts or stops coming in, for the health path's count.
    static void SetReceiving(THttpServer& server, TExchange& exchange, bool receiving)
    {
        if (exchange.Receiving == receiving) return;
        exchange.Receiving = receiving;
        if (receiving)
            server.FReceiving.fetch_add(1);
        else
            server.FReceiving.fetch_sub(1);
    }

    // The health path's answer: 200 while serving, 503 once stopping, with the counts.
    static MHD_Result AnswerHealth(THttpServer& server, MHD_Connection* connection, TExchange& exchange)
    {
        if (exchange.Method != "GET" && exchange.Method != "HEAD")
            return QueueStatus(connection, exchange, 405, {{"Allow", "GET, HEAD"}});
        const THealth health = server.Health();
        const std::string body =
            std::string("{\"status\":\"") + (health.Stopping ? "stopping" : "ok") +
            "\",\"uploads_in_flight\":" + std::to_string(health.Receiving + health.Queued + health.Running) +
            ",\"receiving\":" + std::to_string(health.Receiving) + ",\"page_queue\":" + std::to_string(health.Queued) +
            ",\"pages_running\":" + std::to_string(health.Running) +
            ",\"body_memory\":" + std::to_string(server.FBodyMemory.load()) + "}\n";
        return Queue(connection, exchange, health.Stopping ? 503 : 200, "application/json", body,
                     {{"Cache-Control", "no-store"}});
    }

    // Takes bytes from the memory budget for a body; false when they would pass it.
    static bool ReserveBody(THttpServer& server, TExchange& exchange, uint64_t bytes)
    {
        uint64_t held = server.FBodyMemory.load();
        do {
            if (bytes > server.FOptions.MaxMemory - std::min(held, server.FOptions.MaxMemory)) return false;
        } while (!server.FBodyMemory.compare_exchange_weak(held, held + bytes));
        exchange.Reserved += bytes;
        return true;
    }

    static void ReleaseBody(THttpServer& server, TExchange& exchange)
    {
        server.FBodyMemory.fetch_sub(exchange.Reserved);
        exchange.Reserved = 0;
    }

    // Room in the body for needed bytes, taken from the memory budget first (a body of
    // announced length had all of its room taken with its head); false when the budget
    // has none left.
    static bool MakeRoom(THttpServer& server, TExchange& exchange, uint64_t needed)
    {
        std::vector<uint8_t>& body = exchange.Request.Body;
        if (needed <= body.capacity()) return true;
        // A body of unknown length doubles its room (kBudgetStep at least), or takes exactly what it needs
        // when the budget has no more.
        uint64_t capacity = exchange.Declared > 0 ? std::max<uint64_t>(needed, exchange.Declared)
                                                  : std::max<uint64_t>({needed, 2 * uint64_t(body.capacity()), kBudgetStep});
        capacity = std::min<uint64_t>(capacity, server.FOptions.MaxBody);
        if (capacity > exchange.Reserved && !ReserveBody(server, exchange, capacity - exchange.Reserved)) {
            capacity = needed;
            if (capacity > exchange.Reserved && !ReserveBody(server, exchange, capacity - exchange.Reserved)) return false;
        }
        body.reserve(size_t(capacity));
        return true;
    }

    // Drops what a body holds and answers status once it has ended.
    static void DropBody(THttpServer& server, TExchange& exchange, int status)
    {
        exchange.Refusal = status;
        exchange.Request.Body.clear();
        exchange.Request.Body.shrink_to_fit();
        ReleaseBody(server, exchange);
    }

    // Suspends the connection and hands its page to a worker; the library calls the
    // access handler again when the worker resumes it. A page that comes in while the
    // server stops (on a connection kept open) is answered 503.
    static MHD_Result StartPage(THttpServer& server, MHD_Connection* connection, TExchange& exchange)
    {
        exchange.PageQueued = true;
        MHD_suspend_connection(connection);
        int status = 503;
        try {
            if (server.FWorkers->Post([&server, connection, &exchange] { RunPage(server, connection, exchange); }))
                return MHD_YES;
        } catch (const std::exception&) {
            status = 500;
        }
        StatusResponse(exchange.Response, status);
        exchange.PageDone.store(true, std::memory_order_release);
        MHD_resume_connection(connection);
        return MHD_YES;
    }

    // An answer given on the first call closes the connection (the library cannot know
    // what would follow); a request without a body waits for the next call and keeps its
    // connection open for the client's next request.
    static MHD_Result Answer(MHD_Connection* connection, TExchange& exchange)
    {
        if (exchange.Health) return AnswerHealth(*exchange.Server, connection, exchange);
        const TResolvedPath& target = exchange.Target;
        if (target.Status == 301) {
            std::string location = target.Location;
            const size_t query = exchange.RawUri.find('?');
            if (query != std::string::npos) location += exchange.RawUri.substr(query);
            return QueueStatus(connection, exchange, 301, {{"Location", location}});
        }
        if (target.Status != 200) return QueueStatus(connection, exchange, target.Status);
        if (exchange.Method != "GET" && exchange.Method != "HEAD")
            return QueueStatus(connection, exchange, 405, {{"Allow", "GET, HEAD"}});
        return ServeFile(connection, exchange);
    }

    // Why a body that is still coming is cut off, or null: it must be whole within
    // BodyTimeoutSeconds, and have come at MinBodyRate over each stretch of TimeoutSeconds
    // (judged as bytes arrive; a client that sends nothing meets the idle timeout).
    static const char* BodyTooSlow(const THttpServer& server, TExchange& exchange, size_t n)
    {
        const Clock::time_point now = Clock::now();
        if (now - exchange.HeadersDone > std::chrono::seconds(server.FOptions.BodyTimeoutSeconds)) return "body-timeout";
        const double seconds = std::chrono::duration<double>(now - exchange.WindowStart).count();
        if (seconds >= double(server.FOptions.TimeoutSeconds)) {
            if (double(exchange.WindowBytes) < double(server.FOptions.MinBodyRate) * seconds) return "too-slow";
            exchange.WindowStart = now;
            exchange.WindowBytes = 0;
        }
        exchange.WindowBytes += n;
        return nullptr;
    }

    // The first call: the request's head is in.
    static MHD_Result BeginExchange(THttpServer& server, MHD_Connection* connection, TExchange& exchange)
    {
        if (server.FConnections->HeadIn(connection)) return Refuse(connection, exchange, 503);
        if (const int problem = HeadProblem(connection, exchange.Method, exchange.RawUri, exchange.Version)) return Refuse(connection, exchange, problem);
        const std::string rawPath = exchange.RawUri.substr(0, exchange.RawUri.find('?'));
        if (!server.FOptions.HealthPath.empty() && rawPath == server.FOptions.HealthPath) {
            exchange.Health = true;
            if (HasBody(connection)) return Answer(connection, exchange);
            exchange.Deferred = true;
            return MHD_YES;
        }
        exchange.Target = ResolveRequestPath(server.FOptions.Root, rawPath);
        if (exchange.Target.Status != 200 || !IsPage(exchange.Target.File) || IsUploaded(exchange.Target.ScriptName)) {
            if (HasBody(connection)) return Answer(connection, exchange);
            exchange.Deferred = true;
            return MHD_YES;
        }
        // A page: refuse a declared body above the limit, or past the memory left, before
        // any of it is read.
        if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
            char* end = nullptr;
            errno = 0;
            const unsigned long long n = std::strtoull(length, &end, 10);
            if (end == length || *end != '\0' || errno == ERANGE || length[0] == '-')
                return Refuse(connection, exchange, 400);
            if (n > server.FOptions.MaxBody) return QueueStatus(connection, exchange, 413);
            if (!ReserveBody(server, exchange, n)) return Refuse(connection, exchange, 503);
            exchange.Declared = size_t(n);
        }
        FillRequest(server, connection, exchange);
        exchange.WindowStart = exchange.HeadersDone;
        SetReceiving(server, exchange, true);
        return MHD_YES;
    }

    // A call with body bytes of a page's request.
    static MHD_Result TakeBody(THttpServer& server, TExchange& exchange, const char* data, size_t n)
    {
        exchange.Received += n;
        if (const char* why = BodyTooSlow(server, exchange, n)) {
            exchange.Note = why;
            return MHD_NO;
        }
        if (exchange.Refusal != 0) {
            if (exchange.Received - server.FOptions.MaxBody > std::max(server.FOptions.MaxBody, kMinDiscard)) {
                exchange.Note = exchange.Refusal == 413 ? "too-large" : "no-memory";
                return MHD_NO;
            }
            return MHD_YES;
        }
        // A body without a declared length that outgrows the limit or the memory left:
        // what is left is dropped, and the answer goes out once it has ended.
        std::vector<uint8_t>& body = exchange.Request.Body;
        if (n > server.FOptions.MaxBody - body.size()) {
            DropBody(server, exchange, 413);
            return MHD_YES;
        }
        if (!MakeRoom(server, exchange, body.size() + n)) {
            DropBody(server, exchange, 503);
            return MHD_YES;
        }
        body.insert(body.end(), data, data + n);
        return MHD_YES;
    }

    static MHD_Result Access(void* cls, MHD_Connection* connection, const char*, const char* method,
                             const char* version, const char* uploadData, size_t* uploadSize, void** context)
    {
        THttpServer& server = *static_cast<THttpServer*>(cls);
        auto* exchange = static_cast<TExchange*>(*context);
        if (exchange == nullptr) return MHD_NO;
        try {
            if (!exchange->Begun) {
                exchange->Begun = true;
                exchange->HeadersDone = Clock::now();
                exchange->Method = method ? method : "";
                exchange->Version = version ? version : "";
                server.FInFlight.fetch_add(1);
                return BeginExchange(server, connection, *exchange);
            }
            if (exchange->Deferred) {
                // A body the headers did not announce is not read.
                if (*uploadSize > 0) return MHD_NO;
                exchange->Deferred = false;
                return Answer(connection, *exchange);
            }
            if (exchange->PageQueued) {
                if (!exchange->PageDone.load(std::memory_order_acquire)) return MHD_YES;
                exchange->PageQueued = false;
                const TPageResponse& response = exchange->Response;
                return Queue(connection, *exchange, response.Status, response.ContentType.c_str(), response.Body,
                             response.Headers);
            }
            if (!exchange->Receiving) return MHD_YES;
            if (*uploadSize > 0) {
                const size_t n = *uploadSize;
                *uploadSize = 0;
                return TakeBody(server, *exchange, uploadData, n);
            }
            // The final call: the whole request is in.
            if (exchange->Refusal != 0) {
                SetReceiving(server, *exchange, false);
                return Refuse(connection, *exchange, exchange->Refusal);
            }
            // The library's first final call follows the body in the same round, with the
            // connection still marked for reading; were it suspended now, its resumption
            // would read first, and a client that has shut its sending side (end of file)
            // would have its connection closed unanswered. Once it has seen a final call
            // without an answer the library stops reading and calls again at once.
            if (!exchange->FinalSeen) {
                exchange->FinalSeen = true;
                return MHD_YES;
            }
            SetReceiving(server, *exchange, false);
            return StartPage(server, connection, *exchange);
        } catch (const std::exception&) {
            // Out of memory for a body or a response: the request cannot be answered.
            return QueueStatus(connection, *exchange, 500);
        }
    }

    static void WriteLog(THttpServer& server, MHD_Connection* connection, const TExchange& exchange, int code)
    {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exchange.Started);
        char when[64];
        const std::time_t now = std::time(nullptr);
        std::tm tm;
        gmtime_r(&now, &tm);
        std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0000", &tm);
        std::string line = ClientAddress(connection) + " - - [" + when + "] \"" + Printable(exchange.Method) +
                           " " + Printable(exchange.RawUri) + " " + Printable(exchange.Version) + "\" " +
                           (exchange.Status ? std::to_string(exchange.Status) : "-") + " " +
                           std::to_string(exchange.Bytes) + " " + std::to_string(elapsed.count()) + "ms";
        switch (code) {
        case MHD_REQUEST_TERMINATED_COMPLETED_OK: break;
        case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED: line += " timeout"; break;
        case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN: line += " shutdown"; break;
        case MHD_REQUEST_TERMINATED_CLIENT_ABORT: line += " client-closed"; break;
        default: line += exchange.Note != nullptr ? std::string(" ") + exchange.Note : std::string(" closed"); break;
        }
        server.FOptions.Log(line + "\n");
    }

    static void EndRequest(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code)
    {
        THttpServer& server = *static_cast<THttpServer*>(cls);
        auto* exchange = static_cast<TExchange*>(*context);
        *context = nullptr;
        if (exchange == nullptr) return;
        if (exchange->Begun || !exchange->RawUri.empty()) WriteLog(server, connection, *exchange, code);
        if (exchange->Begun) server.FInFlight.fetch_sub(1);
        SetReceiving(server, *exchange, false);
        ReleaseBody(server, *exchange);
        delete exchange;
        server.FConnections->Ready(connection);
    }

    static void ConnectionEvent(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code)
    {
        THttpServer& server = *static_cast<THttpServer*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            server.FConnections->Opened(connection);
        else
            server.FConnections->Closed(connection);
    }
};


THttpServer::THttpServer(TServerOptions options) : FOptions(std::move(options))
{
    if (!FOptions.Log) FOptions.Log = LogToStderr;
    // A page is compiled once, not on every request.
    if (!FOptions.Page.Cache) FOptions.Page.Cache = std::make_shared<TPageCache>();
}

THttpServer::~THttpServer() { Stop(0); }

void THttpServer::Start()
{
    char* real = realpath(FOptions.Root.c_str(), nullptr);
    if (real == nullptr) throw Exception("The site folder " + FOptions.Root + " does not exist");
    FOptions.Root = real;
    std::free(real);
    if (!FOptions.NewObjectWorld) throw Exception("No object world for the server");

    sockaddr_storage address{};
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (FOptions.ListenSocket >= 0) {
        socklen_t length = sizeof address;
        if (getsockname(FOptions.ListenSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            (address.ss_family != AF_INET && address.ss_family != AF_INET6))
            throw Exception("The passed socket is not an IP socket");
        if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    } else if (inet_pton(AF_INET, FOptions.Bind.c_str(), &reinterpret_cast<sockaddr_in*>(&address)->sin_addr) == 1) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(FOptions.Port);
    } else if (inet_pton(AF_INET6, FOptions.Bind.c_str(), &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr) == 1) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(FOptions.Port);
        flags |= MHD_USE_IPv6;
    } else {
        throw Exception("Not an IP address: " + FOptions.Bind);
    }
    const unsigned threads = std::max(1u, FOptions.Threads);
    FCancelPages = false;
    FStopping = false;
    FWorkers = std::make_unique<TPageWorkers>(threads);
    FConnections = std::make_unique<TConnections>(FOptions.MaxConnections, FOptions.HeaderTimeoutSeconds);
    // One network thread needs no pool (the library complains of a pool of one).
    // The address to bind, or the socket to take.
    MHD_OptionItem pool[] = {{threads > 1 ? MHD_OPTION_THREAD_POOL_SIZE : MHD_OPTION_END, intptr_t(threads), nullptr},
                             {MHD_OPTION_END, 0, nullptr}};
    MHD_OptionItem listen[] = {
        FOptions.ListenSocket >= 0 ? MHD_OptionItem{MHD_OPTION_LISTEN_SOCKET, intptr_t(FOptions.ListenSocket), nullptr}
                                   : MHD_OptionItem{MHD_OPTION_SOCK_ADDR, 0, &address},
        {MHD_OPTION_END, 0, nullptr}};
    FDaemon = MHD_start_daemon(
        flags, FOptions.Port, nullptr, nullptr, &TState::Access, this,
        MHD_OPTION_EXTERNAL_LOGGER, &LibraryMessage, nullptr,
        MHD_OPTION_ARRAY, listen,
        MHD_OPTION_ARRAY, pool,
        MHD_OPTION_CONNECTION_TIMEOUT, FOptions.TimeoutSeconds,
        MHD_OPTION_CONNECTION_LIMIT, FOptions.MaxConnections + kOverflowConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, FOptions.MaxConnectionsPerAddress,
        MHD_OPTION_URI_LOG_CALLBACK, &TState::BeginRequest, this,
        MHD_OPTION_NOTIFY_COMPLETED, &TState::EndRequest, this,
        MHD_OPTION_NOTIFY_CONNECTION, &TState::ConnectionEvent, this,
        MHD_OPTION_END);
    if (FDaemon == nullptr) {
        FWorkers.reset();
        FConnections.reset();
        throw Exception("Cannot listen on " + FOptions.Bind + " port " + std::to_string(FOptions.Port));
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(FDaemon, MHD_DAEMON_INFO_LISTEN_FD);
    socklen_t length = sizeof address;
    if (info != nullptr && getsockname(info->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        char text[INET6_ADDRSTRLEN] = "";
        if (address.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            FPort = ntohs(in6->sin6_port);
        } else {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            FPort = ntohs(in->sin_port);
        }
        FAddress = text;
    } else {
        FAddress = FOptions.Bind;
        FPort = FOptions.Port;
    }
}

THttpServer::THealth THttpServer::Health() const
{
    THealth health;
    health.Receiving = FReceiving.load();
    health.Running = FRunning.load();
    health.Queued = FWorkers ? unsigned(FWorkers->Queued()) : 0;
    health.Stopping = FStopping.load();
    return health;
}

void THttpServer::Stop(unsigned graceSeconds)
{
    if (FDaemon == nullptr) return;
    FStopping = true;
    FListener = MHD_quiesce_daemon(FDaemon);
    if (FListener >= 0 && FOptions.ListenSocket < 0) {
        // The connections the system has accepted on the server's behalf are served like
        // any other; then the socket stops listening, and a new client is refused at once
        // instead of waiting in a queue that nobody reads. The library may still hold the
        // descriptor: it is closed after the library stops.
        for (;;) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int fd = accept4(FListener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                break;
            }
            MHD_add_connection(FDaemon, fd, reinterpret_cast<sockaddr*>(&peer), length);  // closes it on failure
        }
        ::shutdown(FListener, SHUT_RDWR);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(graceSeconds);
    while ((FInFlight.load() > 0 || FConnections->AwaitingFirstHead() > 0) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // No connection may stay suspended when the library stops: the pages still queued are
    // answered 503 and the running ones finish, each resuming its connection.
    FCancelPages = true;
    FWorkers->Stop();
    MHD_stop_daemon(FDaemon);
    FDaemon = nullptr;
    if (FListener >= 0) close(FListener);
    FListener = -1;
    FWorkers.reset();
    FConnections.reset();
}

}  // namespace quillet::host
