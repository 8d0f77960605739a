// The HTTP server on libmicrohttpd. The library parses HTTP; this file decides what a
// request reaches, collects a page's body within the limit and within time, runs the page
// on a worker of its own while the connection waits suspended (so that the library's
// thread goes on serving every other connection it holds, and none of them times out
// behind a long page), and writes one access-log line per request. What a path reaches is
// in http_paths.cpp, the framing checks of a head in http_framing.cpp, the page workers and
// the connection watch in http_internal.h.
#include "host/http.h"
#include "host/http_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <microhttpd.h>

#include "host/page_cache.h"
#include "host/request.h"

namespace quillet::host {

namespace {

constexpr size_t kMaxLoggedUri = 512;

// A body that outgrows the limit without having declared its length is read on and
// dropped up to as much again (at least this much), so that a client that sends a little
// too much hears why; past that the connection is closed.
constexpr uint64_t kMinDiscard = uint64_t(1) << 20;

// Past MaxConnections the library takes this many more connections, each only to answer
// 503 once its head is in (within kOverflowHeadSeconds), instead of leaving new clients
// unanswered in the listen queue.
constexpr unsigned kOverflowConnections = 64;
// What a client refused for want of memory is told to wait before it tries again.
constexpr char kRetryAfterSeconds[] = "5";
// A body of unannounced length takes room in the memory budget in steps of at least this.
constexpr uint64_t kBudgetStep = uint64_t(64) << 10;

// The content policy of every answer that does not set its own: what any site can live
// with (a page sets a stricter one with Response.AddHeader).
constexpr char kPagePolicy[] = "frame-ancestors 'self'; object-src 'none'; base-uri 'self'";
// An uploaded file runs nothing, even opened on its own.
constexpr char kUploadPolicy[] = "default-src 'none'; sandbox";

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

}  // namespace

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
        if (code != MHD_CONNECTION_NOTIFY_STARTED) {
            server.FConnections->Closed(connection);
            return;
        }
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        server.FConnections->Opened(connection, info != nullptr ? info->connect_fd : -1);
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
