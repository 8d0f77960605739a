// The HTTP server against clients that would hold what others need, heads it must refuse,
// and running it as a service.
#include "host/http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "tests/host/http_client.h"

namespace quillet::host {
namespace {

using namespace test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(HttpServer, ClosesAConnectionWhoseHeadIsNotInByTheDeadline)
{
    TSite site;
    TTestServer server(site.Root, [](TServerOptions& o) { o.HeaderTimeoutSeconds = 1; });
    // Silent, a byte of the head every 200 ms (never idle for the 30 s idle timeout), and a
    // kept-alive connection after its first answer.
    const int silent = Connect(server.Port());
    const int trickle = Connect(server.Port());
    const int kept = Connect(server.Port());
    SendAll(kept, "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string head = "GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Long: ";
    std::thread sender([&] {
        for (size_t i = 0; i < 20; ++i) {
            if (::send(trickle, &head[i % head.size()], 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // Meanwhile others are served.
    EXPECT_THAT(Exchange(server.Port(), "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                StartsWith("HTTP/1.1 200"));
    for (const int fd : {silent, trickle, kept}) {
        const long after = ClosedAfter(fd, 4000);
        EXPECT_GE(after, 0) << "still open";
        EXPECT_LT(after, 3000);
    }
    sender.join();
    for (const int fd : {silent, trickle, kept}) ::close(fd);
}

TEST(HttpServer, AnswersConnectionsPastTheLimit503AndClosesThem)
{
    TSite site;
    TTestServer server(site.Root, [](TServerOptions& o) { o.MaxConnections = 3; });
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) held.push_back(Connect(server.Port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int extra = Connect(server.Port());
    ASSERT_GE(extra, 0);
    SendAll(extra, "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = ReadAll(extra, 3000);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 503"));
    EXPECT_THAT(answer, HasSubstr("Retry-After: "));
    EXPECT_THAT(answer, HasSubstr("Connection: close"));
    ::close(extra);
    // One that connects and says nothing is closed soon, not held like the others.
    const int silent = Connect(server.Port());
    const long after = ClosedAfter(silent, 6000);
    EXPECT_GE(after, 0);
    ::close(silent);
    for (const int fd : held) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_THAT(Exchange(server.Port(), "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                StartsWith("HTTP/1.1 200"));
}

TEST(HttpServer, ClosesConnectionsPastTheCapOfOneAddressAtOnce)
{
    TSite site;
    TTestServer server(site.Root, [](TServerOptions& o) { o.MaxConnectionsPerAddress = 2; });
    const int first = Connect(server.Port()), second = Connect(server.Port());
    const int third = Connect(server.Port());
    EXPECT_GE(ClosedAfter(third, 2000), 0);
    ::close(third);
    ::close(first);
    // Once the server has seen the first one go (a busy machine may take a while), a new
    // connection is in again.
    std::string answer;
    for (int i = 0; i < 50 && answer.rfind("HTTP/1.1 200", 0) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answer = Exchange(server.Port(), "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
    ::close(second);
}

// A fast start, then a byte every 100 ms: the average since the start stays far above the
// rate for minutes, the rate of the last second does not.
TEST(HttpServer, CutsOffABodyThatTricklesAfterAFastStart)
{
    TSite site;
    TTestServer server(site.Root, [](TServerOptions& o) {
        o.MaxBody = 1 << 20;
        o.TimeoutSeconds = 1;
    });
    const int fd = Connect(server.Port());
    SendAll(fd, "POST /index.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(512 << 10, 'x'));
    const auto started = Clock::now();
    const bool cut = TrickleUntilCut(fd, "x", 100);
    ::close(fd);
    EXPECT_TRUE(cut);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
    server.Server->Stop(5);
    ASSERT_EQ(server.Log.Lines().size(), 1u);
    EXPECT_THAT(server.Log.Lines()[0], HasSubstr(" too-slow"));
    EXPECT_EQ(server.Server->BodyMemory(), 0u);
}

TEST(HttpServer, CutsOffABodyStillComingAtItsDeadline)
{
    TSite site;
    TTestServer server(site.Root, [](TServerOptions& o) {
        o.MaxBody = 1 << 20;
        o.TimeoutSeconds = 1;
        o.BodyTimeoutSeconds = 1;
    });
    const int fd = Connect(server.Port());
    SendAll(fd, "POST /index.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n");
    // 8 KiB every 100 ms: well above the rate, but the body would take 13 s.
    const auto started = Clock::now();
    const bool cut = TrickleUntilCut(fd, std::string(8192, 'x'), 60);
    ::close(fd);
    EXPECT_TRUE(cut);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
    server.Server->Stop(5);
    ASSERT_EQ(server.Log.Lines().size(), 1u);
    EXPECT_THAT(server.Log.Lines()[0], HasSubstr(" body-timeout"));
}

TEST(HttpServer, RefusesABodyPastTheMemoryBudgetBeforeReadingIt)
{
    TSite site;
    TTestServer server(site.Root, [](TServerOptions& o) {
        o.MaxBody = 1000;
        o.MaxMemory = 1000;
    });
    // One body of 600 bytes on its way holds 600 of the 1000.
    const int holder = Connect(server.Port());
    SendAll(holder, "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 600\r\n\r\n" + std::string(100, 'a'));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.Server->BodyMemory(), 600u);
    // Another 600 would pass the budget: 503 from the head alone, the connection closed.
    const int refused = Connect(server.Port());
    SendAll(refused, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 600\r\nExpect: 100-continue\r\n\r\n");
    const std::string answer = ReadAll(refused, 3000);
    ::close(refused);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 503"));
    EXPECT_THAT(answer, HasSubstr("Retry-After: "));
    EXPECT_THAT(answer, ::testing::Not(HasSubstr("100 Continue")));
    // What fits is taken, announced or not.
    EXPECT_THAT(Exchange(server.Port(), "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 400\r\n\r\n" +
                                            std::string(400, 'b')),
                HasSubstr("POST:400"));
    const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    EXPECT_THAT(Exchange(server.Port(), chunked + "64\r\n" + std::string(100, 'c') + "\r\n0\r\n\r\n"), HasSubstr("POST:100"));
    // A chunked body that outgrows what is left is dropped and answered 503 once it ends.
    const std::string big = "1F4\r\n" + std::string(500, 'd') + "\r\n";
    EXPECT_THAT(Exchange(server.Port(), chunked + big + big + "0\r\n\r\n"), StartsWith("HTTP/1.1 503"));
    SendAll(holder, std::string(500, 'a'));
    EXPECT_THAT(ReadAll(holder), HasSubstr("POST:600"));
    ::close(holder);
    server.Server->Stop(5);
    EXPECT_EQ(server.Server->BodyMemory(), 0u);
}

// Heads that two readers could frame differently, and so hide a second request in a body:
// each is refused and its connection closed, whatever follows.
TEST(HttpServer, RefusesAmbiguousFramingAndClosesTheConnection)
{
    TSite site;
    TTestServer server(site.Root);
    const std::string next = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    const struct {
        const char* name;
        std::string head;
        const char* status;
    } kCases[] = {
        {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", "400"},
        {"the same length twice", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nabcde", "400"},
        {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "400"},
        {"blank before the colon", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\nabcde", "400"},
        {"tab before the colon", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length\t: 5\r\n\r\nabcde", "400"},
        {"folded header", "POST / HTTP/1.1\r\nHost: x\r\nX-Note: one\r\n two\r\nContent-Length: 5\r\n\r\nabcde", "400"},
        {"folded header with blanks", "GET / HTTP/1.1\r\nHost: x\r\nX-Note: one\r\n\ttwo three\r\n\r\n", "400"},
        {"folded length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n 0\r\n\r\nabcde", "400"},
        {"unknown coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabcde", "501"},
        {"coding before chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501"},
        {"two codings", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "400"},
        {"no host", "GET / HTTP/1.1\r\n\r\n", "400"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const int fd = Connect(server.Port());
        SendAll(fd, c.head + next);
        const auto started = Clock::now();
        const std::string answer = ReadAll(fd, 5000);
        ::close(fd);
        EXPECT_THAT(answer, StartsWith(std::string("HTTP/1.1 ") + c.status));
        EXPECT_THAT(answer, HasSubstr("Connection: close"));
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer";
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2)) << "the connection stayed open";
    }
    // What well-behaved clients send is served as before.
    const struct {
        const char* name;
        std::string request;
        const char* answer;
    } kSound[] = {
        {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "POST:3"},
        {"coding in capitals", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "POST:3"},
        {"no blank after colons", "POST / HTTP/1.1\r\nHost:x\r\nContent-Length:3\r\n\r\nabc", "POST:3"},
        {"HTTP/1.0 without host", "GET / HTTP/1.0\r\n\r\n", "GET:0"},
    };
    for (const auto& c : kSound) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(Exchange(server.Port(), c.request + "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                    HasSubstr(c.answer));
    }
}

TEST(HttpServer, RedirectsToTheResolvedPathKeepingTheQuery)
{
    TSite site;
    TTestServer server(site.Root);
    const std::string answer = Exchange(server.Port(), "GET //sub?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 301"));
    EXPECT_THAT(answer, HasSubstr("\r\nLocation: /sub/?x=1\r\n"));
}

// Clients that shut their sending side once the request is out, many at once: every one
// is answered (the library's reading at the resumption once closed some of them).
TEST(HttpServer, AnswersClientsThatShutTheirSendingSide)
{
    TSite site;
    TTestServer server(site.Root, [](TServerOptions& o) { o.MaxBody = 4 << 20; });
    const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n" + std::string(2 << 20, 'x');
    std::vector<std::string> answers(32);
    std::vector<std::thread> clients;
    for (size_t c = 0; c < 8; ++c)
        clients.emplace_back([&, c] {
            for (size_t i = c; i < answers.size(); i += 8) {
                const int fd = Connect(server.Port());
                SendAll(fd, request);
                ::shutdown(fd, SHUT_WR);
                answers[i] = ReadAll(fd, 20000);
                ::close(fd);
            }
        });
    for (std::thread& t : clients) t.join();
    int answered = 0;
    for (const std::string& a : answers) answered += a.find("POST:2097152") != std::string::npos;
    EXPECT_EQ(answered, int(answers.size()));
}

TEST(HttpServer, SendsSafetyHeadersAndUploadedFilesNeverAsPages)
{
    TSite site;
    ::mkdir((site.root / "uploads").c_str(), 0700);
    Write(site.root / "uploads/x.html", "<script>alert(1)</script>");
    Write(site.root / "uploads/x.svg", "<svg/>");
    Write(site.root / "uploads/x.asp", "<%= 6 * 7 %>");
    Write(site.root / "uploads/p.jpg", "jpeg");
    Write(site.root / "own.asp", "<% Response.AddHeader('Content-Security-Policy', \"default-src 'none'\"); %>own");
    TTestServer server(site.Root);
    const auto get = [&](const std::string& path) {
        return Exchange(server.Port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    };
    for (const char* path : {"/", "/a.txt", "/missing"}) {
        SCOPED_TRACE(path);
        const std::string answer = get(path);
        EXPECT_THAT(answer, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
        EXPECT_THAT(answer, HasSubstr("\r\nX-Frame-Options: SAMEORIGIN\r\n"));
        EXPECT_THAT(answer, HasSubstr("\r\nContent-Security-Policy: frame-ancestors 'self'"));
    }
    const std::string own = get("/own.asp");
    EXPECT_THAT(own, HasSubstr("\r\nContent-Security-Policy: default-src 'none'\r\n"));
    EXPECT_EQ(own.find("frame-ancestors"), std::string::npos);

    const struct {
        const char* path;
        const char* type;
        const char* body;
    } kUploads[] = {
        {"/uploads/x.html", "application/octet-stream", "<script>"},
        {"/uploads/x.svg", "application/octet-stream", "<svg/>"},
        {"/uploads/x.asp", "application/octet-stream", "<%= 6 * 7 %>"},
        {"/uploads/p.jpg", "image/jpeg", "jpeg"},
    };
    for (const auto& c : kUploads) {
        SCOPED_TRACE(c.path);
        const std::string answer = get(c.path);
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
        EXPECT_THAT(answer, HasSubstr(std::string("\r\nContent-Type: ") + c.type + "\r\n"));
        EXPECT_THAT(answer, HasSubstr("\r\nContent-Security-Policy: default-src 'none'; sandbox\r\n"));
        EXPECT_THAT(answer, HasSubstr(std::string("\r\n\r\n") + c.body));
    }
}

// ---- running as a service ----

TEST(HttpServer, AnswersTheHealthPathWithoutAPage)
{
    TSite site;
    // A file of the site under the same path: the server answers the health path itself.
    Write(site.root / "healthz", "a file of the site under the same name");
    Write(site.root / "slow.asp", "<% var until = Date.now() + 1500; while (Date.now() < until) {} %>done");
    TTestServer server(site.Root, [](TServerOptions& o) {
        o.HealthPath = "/healthz";
        o.Threads = 1;
    });
    std::string answer = Exchange(server.Port(), "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(answer, HasSubstr("Content-Type: application/json"));
    EXPECT_THAT(answer, HasSubstr("Cache-Control: no-store"));
    EXPECT_THAT(answer, HasSubstr("\r\n\r\n{\"status\":\"ok\",\"uploads_in_flight\":0,\"receiving\":0,\"page_queue\":0,"
                                  "\"pages_running\":0,\"body_memory\":0}\n"));

    // One page runs on the only worker, another waits for it, a third body is coming in:
    // the health path is answered at once all the same, and counts them.
    const int running = Connect(server.Port());
    SendAll(running, "GET /slow.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int queued = Connect(server.Port());
    SendAll(queued, "GET /slow.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const int receiving = Connect(server.Port());
    SendAll(receiving, "POST /slow.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    answer = Exchange(server.Port(), "GET /healthz?x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_THAT(answer, HasSubstr("{\"status\":\"ok\",\"uploads_in_flight\":3,\"receiving\":1,\"page_queue\":1,"
                                  "\"pages_running\":1,"));
    EXPECT_THAT(Exchange(server.Port(), "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
                StartsWith("HTTP/1.1 405"));
    // Other paths are the site's as before.
    EXPECT_THAT(Exchange(server.Port(), "GET /healthz2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                StartsWith("HTTP/1.1 404"));
    for (int fd : {running, queued, receiving}) ::close(fd);
}

// The stop as a load balancer needs it: the port refuses new clients at once (so that
// the balancer tries another server), a client that connected before the stop but had
// not yet sent its request is served, a request in flight finishes, and every answer
// during the stop closes its connection.
TEST(HttpServer, StopRefusesNewClientsAtOnceAndServesThoseItHad)
{
    TSite site;
    Write(site.root / "slow.asp", "<% var until = Date.now() + 1000; while (Date.now() < until) {} %>done");
    TTestServer server(site.Root);
    const uint16_t port = server.Port();
    const int inFlight = Connect(port);
    SendAll(inFlight, "GET /slow.asp HTTP/1.1\r\nHost: x\r\n\r\n");
    const int early = Connect(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread stopper([&] { server.Server->Stop(10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Connect(port), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    SendAll(early, "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string earlyAnswer = ReadAll(early);
    EXPECT_THAT(earlyAnswer, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(earlyAnswer, HasSubstr("Connection: close"));
    const std::string slowAnswer = ReadAll(inFlight);
    EXPECT_THAT(slowAnswer, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(slowAnswer, HasSubstr("Connection: close"));
    EXPECT_THAT(slowAnswer, HasSubstr("\r\n\r\ndone"));
    stopper.join();
    ::close(early);
    ::close(inFlight);
}

TEST(HttpServer, ServesAListeningSocketItIsGivenAndLeavesItListening)
{
    TSite site;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);
    // The server closes the descriptor it is given; the service manager keeps its own.
    const int kept = ::dup(listener);
    {
        TTestServer server(site.Root, [&](TServerOptions& o) {
            o.ListenSocket = listener;
            o.Bind = "not an address: never read";
        });
        EXPECT_EQ(server.Port(), port);
        EXPECT_EQ(server.Server->Address(), "127.0.0.1");
        EXPECT_THAT(Exchange(port, "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                    HasSubstr("\r\n\r\ntext"));
        server.Server->Stop(5);
    }
    // A client that comes after the stop waits in the queue for the next server.
    const int next = Connect(port);
    EXPECT_GE(next, 0);
    TTestServer again(site.Root, [&](TServerOptions& o) { o.ListenSocket = ::dup(kept); });
    SendAll(next, "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(ReadAll(next), HasSubstr("\r\n\r\ntext"));
    ::close(next);
    again.Server->Stop(5);
    ::close(kept);
}

TEST(HttpServer, TellsPagesWhichInstanceServesThem)
{
    TSite site;
    Write(site.root / "id.asp", "[<%= Request.ServerVariables('INSTANCE_ID') %>]");
    TTestServer server(site.Root, [](TServerOptions& o) { o.InstanceId = "web-2"; });
    EXPECT_THAT(Exchange(server.Port(), "GET /id.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                HasSubstr("\r\n\r\n[web-2]"));
}


}  // namespace
}  // namespace quillet::host
