/*
 * Checks how request paths resolve against a site root, which content type each extension gets,
 * and how the HTTP server behaves when spoken to over loopback sockets. The path tests call
 * ResolveRequestPath directly on the symlink-resolved root that TSite builds. Each server test
 * starts its own TTestServer on a free port, then checks raw answers from Exchange for status
 * lines, headers and bodies. The site's index.asp prints "method:TotalBytes", so a body such as
 * "GET:0" shows that the page ran and how many body bytes it saw. Tests that count access-log
 * lines call Server->Stop first.
 */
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

TEST(RequestPath, ReachesFilesInsideTheRootAndRefusesEverythingElse)
{
    TSite site;
    // The cases show the rules the resolver keeps: "/in.txt" is a link inside the root, so File
    // becomes the target Root + "/a.txt" while ScriptName keeps "/in.txt". Links leading out of
    // the root give 403, and so does any "..", even "/sub/../a.txt", which would land back inside.
    // A hidden dot file gives 404, and an encoded backslash, an encoded NUL or a broken escape
    // gives 400.
    const struct {
        const char* path;
        int status;
        const char* file;  // relative to the root, for 200
        const char* scriptName;
    } kCases[] = {
        {"/", 200, "/index.asp", "/index.asp"},
        {"/a.txt", 200, "/a.txt", "/a.txt"},
        {"/%61.txt", 200, "/a.txt", "/a.txt"},
        {"//a.txt", 200, "/a.txt", "/a.txt"},
        {"/./a.txt", 200, "/a.txt", "/a.txt"},
        {"/in.txt", 200, "/a.txt", "/in.txt"},
        {"/sub/", 200, "/sub/index.html", "/sub/index.html"},
        {"/sub", 301, "", ""},
        {"/empty/", 404, "", ""},
        {"/missing.txt", 404, "", ""},
        {"/.secret", 404, "", ""},
        {"/%2esecret", 404, "", ""},
        {"/../a.txt", 403, "", ""},
        {"/sub/../a.txt", 403, "", ""},
        {"/%2e%2e/a.txt", 403, "", ""},
        {"/%2E%2E%2Fa.txt", 403, "", ""},
        {"/sub%2f..%2f..%2fa.txt", 403, "", ""},
        {"/..%5ca.txt", 400, "", ""},
        {"/a.txt%00.png", 400, "", ""},
        {"/a%2", 400, "", ""},
        {"/a%zz", 400, "", ""},
        {"a.txt", 400, "", ""},
        {"", 400, "", ""},
        {"/out.txt", 403, "", ""},
        {"/outdir/secret.txt", 403, "", ""},
    };
    // File and ScriptName are compared only for the 200 cases; other statuses leave them
    // unchecked.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        const TResolvedPath r = ResolveRequestPath(site.Root, c.path);
        EXPECT_EQ(r.Status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r.File, site.Root + c.file);
            EXPECT_EQ(r.ScriptName, c.scriptName);
        }
    }
    // A folder named without its trailing slash is answered with 301, and its Location is the same
    // path with the slash added.
    EXPECT_EQ(ResolveRequestPath(site.Root, "/sub").Location, "/sub/");
}

TEST(RequestPath, RedirectsAFolderToItsResolvedPathUnderOneSlash)
{
    TSite site;
    ::mkdir((site.root / "a b").c_str(), 0700);
    // Every spelling of a folder collapses to one canonical Location: repeated or encoded slashes
    // and "." segments disappear, "/." becomes "/", and a space, whether sent raw or as %20, comes
    // back as %20.
    const struct {
        const char* path;
        const char* location;
    } kCases[] = {
        {"/sub", "/sub/"},     {"//sub", "/sub/"},       {"///sub", "/sub/"}, {"/./sub", "/sub/"},
        {"/%2fsub", "/sub/"},  {"/%73ub", "/sub/"},      {"/sub/.", "/sub/"}, {"/.", "/"},
        {"/a%20b", "/a%20b/"}, {"//a b", "/a%20b/"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        const TResolvedPath r = ResolveRequestPath(site.Root, c.path);
        EXPECT_EQ(r.Status, 301);
        EXPECT_EQ(r.Location, c.location);
    }
}

TEST(RequestPath, ContentTypesFollowTheExtensionInAnyCase)
{
    const struct {
        const char* name;
        const char* type;
    } kCases[] = {
        {"a.html", "text/html; charset=utf-8"}, {"a.css", "text/css; charset=utf-8"},
        {"a.js", "text/javascript; charset=utf-8"}, {"a.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"},
        {"a.png", "image/png"}, {"a.gif", "image/gif"}, {"a.svg", "image/svg+xml"}, {"a.txt", "text/plain; charset=utf-8"},
        {"a.tar.gz", "application/octet-stream"}, {"noext", "application/octet-stream"},
    };
    // The extension is matched in any case ("a.JPG" gets image/jpeg), and only the last one
    // counts, so "a.tar.gz" falls back to octet-stream.
    for (const auto& c : kCases) EXPECT_STREQ(ContentTypeFor(c.name), c.type) << c.name;
}


// ---- the server itself, spoken to over loopback sockets ----

TEST(HttpServer, ServesPagesAndFilesWithTheirTypes)
{
    TSite site;
    TTestServer server(site.Root);
    // "/" runs index.asp, served as HTML, which prints "GET:0" because the request has no body.
    std::string answer = Exchange(server.Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(answer, HasSubstr("Content-Type: text/html; charset=utf-8"));
    EXPECT_THAT(answer, HasSubstr("\r\n\r\nGET:0"));

    // The 5 body bytes reach the page as Request.TotalBytes, giving "POST:5".
    answer = Exchange(server.Port(), "POST /index.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    EXPECT_THAT(answer, HasSubstr("\r\n\r\nPOST:5"));

    answer = Exchange(server.Port(), "GET /pic.PNG HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, HasSubstr("Content-Type: image/png"));
    EXPECT_THAT(answer, HasSubstr("\r\n\r\npng"));

    // A static file accepts no POST, even with an empty body, so the answer is 405.
    answer = Exchange(server.Port(), "POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 405"));

    answer = Exchange(server.Port(), "GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 403"));
    answer = Exchange(server.Port(), "GET /sub HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 301"));
    EXPECT_THAT(answer, HasSubstr("Location: /sub/"));
}

TEST(HttpServer, RefusesABodyAboveTheLimitBeforeReadingIt)
{
    TSite site;
    TTestServer server(site.Root, 1000);
    // Only the headers are sent: the answer must come without the body.
    const int fd = Connect(server.Port());
    // The huge Content-Length together with Expect: 100-continue must draw 413 at once, with no
    // "100 Continue" that would invite the client to send the body.
    SendAll(fd, "POST /index.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\nExpect: 100-continue\r\n\r\n");
    const std::string answer = ReadAll(fd, 5000);
    ::close(fd);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 413"));
    EXPECT_THAT(answer, ::testing::Not(HasSubstr("100 Continue")));

    // At the limit the page runs.
    EXPECT_THAT(Exchange(server.Port(), "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" +
                                            std::string(1000, 'x')),
                HasSubstr("POST:1000"));
    // A chunked body that outgrows the limit is not collected either, but still answered;
    // one that goes on far beyond it is cut off.
    const std::string chunk = std::string("400\r\n") + std::string(1024, 'y') + "\r\n";
    // Each chunk is 0x400 = 1024 bytes, so two chunks (2048 bytes) are already past the 1000-byte
    // limit and must draw 413.
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunked = Exchange(server.Port(), head + chunk + chunk + "0\r\n\r\n");
    EXPECT_THAT(chunked, StartsWith("HTTP/1.1 413"));
    // 3 * 1024 chunks make about 3 MiB; the server drops the connection before answering, so no
    // status line comes back.
    std::string endless = head;
    for (int i = 0; i < 3 * 1024; ++i) endless += chunk;
    EXPECT_THAT(Exchange(server.Port(), endless + "0\r\n\r\n"), ::testing::Not(HasSubstr("HTTP/1.1")));
    // After the dropped connection the server still serves new requests.
    EXPECT_THAT(Exchange(server.Port(), "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                StartsWith("HTTP/1.1 200"));
}

TEST(HttpServer, ClosesConnectionsOfClientsThatStopSending)
{
    TSite site;
    // The timeout is 1 second. The 9 bytes of "only part" fall short of the declared 100, so the
    // page must never run, and the connection must close well before ReadAll's 8-second wait runs
    // out.
    TTestServer server(site.Root, 1000, 1);
    const auto started = std::chrono::steady_clock::now();
    const int fd = Connect(server.Port());
    SendAll(fd, "POST /index.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part");
    const std::string answer = ReadAll(fd, 8000);
    ::close(fd);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_THAT(answer, ::testing::Not(HasSubstr("POST:")));
    EXPECT_LT(waited, std::chrono::seconds(6));
}

TEST(HttpServer, CutsOffABodyThatTricklesIn)
{
    TSite site;
    TTestServer server(site.Root, 1000, 1);
    const auto started = std::chrono::steady_clock::now();
    const int fd = Connect(server.Port());
    SendAll(fd, "POST /index.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n");
    // A byte each 100 ms: never idle for the timeout, but far below the rate a body needs.
    const bool cut = TrickleUntilCut(fd, "x", 60);
    ::close(fd);
    EXPECT_TRUE(cut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    // Stopping the server before reading the log means the cut request's single line, marked "
    // too-slow", is already there.
    server.Server->Stop(5);
    ASSERT_EQ(server.Log.Lines().size(), 1u);
    EXPECT_THAT(server.Log.Lines()[0], HasSubstr(" too-slow"));
}

TEST(HttpServer, KeepsTheConnectionOfARequestWithoutBodyOpen)
{
    TSite site;
    TTestServer server(site.Root);
    // The three requests are pipelined on one connection. Only the last asks for Connection:
    // close, and that is what lets ReadAll end.
    const std::string answer = Exchange(server.Port(), "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /missing HTTP/1.1\r\nHost: x\r\n\r\n"
                                                       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
    // "text" followed right away by the next status line shows that each answer ends exactly at
    // its body, with nothing between answers.
    EXPECT_THAT(answer, HasSubstr("\r\n\r\ntextHTTP/1.1 404"));
    EXPECT_THAT(answer, HasSubstr("\r\n\r\nGET:0"));
}

// A page that runs long, with one network thread and one page worker: the other
// connections are still served, and a request that waits its turn longer than the idle
// timeout is answered all the same.
TEST(HttpServer, ALongPageHoldsUpNoOtherConnection)
{
    TSite site;
    Write(site.root / "slow.asp", "<% var until = Date.now() + 2500; while (Date.now() < until) {} %>done");
    // The arguments are a 1-second timeout and a single thread.
    TTestServer server(site.Root, 1000, 1, 1);
    const int slow = Connect(server.Port());
    SendAll(slow, "GET /slow.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The pause lets the slow page take the only page worker before the second request arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int waiting = Connect(server.Port());
    // This request waits about 2.3 seconds behind the slow page, longer than the 1-second timeout,
    // and must still be answered "GET:0".
    SendAll(waiting, "GET /?n=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");

    const auto started = std::chrono::steady_clock::now();
    // A static file must be served within 1 second while the page worker is busy.
    EXPECT_THAT(Exchange(server.Port(), "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                HasSubstr("\r\n\r\ntext"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    EXPECT_THAT(ReadAll(slow), HasSubstr("\r\n\r\ndone"));
    EXPECT_THAT(ReadAll(waiting), HasSubstr("\r\n\r\nGET:0"));
    ::close(slow);
    ::close(waiting);
}

TEST(HttpServer, WritesOneAccessLogLinePerRequest)
{
    TSite site;
    TTestServer server(site.Root);
    Exchange(server.Port(), "GET /a.txt?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The escaped newline must stay escaped in the logged request line, so it cannot break the log
    // into two lines.
    Exchange(server.Port(), "GET /nope%0A HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    server.Server->Stop(5);
    const std::vector<std::string> lines = server.Log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // "200 4" is the status followed by the 4 bytes of "text", and the request time in
    // milliseconds ends the line.
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                              R"(127\.0\.0\.1 - - \[[^]]+\] "GET /a\.txt\?q=1 HTTP/1\.1" 200 4 [0-9]+ms
)"));
    EXPECT_THAT(lines[1], HasSubstr("\"GET /nope%0A HTTP/1.1\" 404"));
}

TEST(HttpServer, RunsConcurrentPagesEachOnOneThreadAndFinishesThemOnStop)
{
    TSite site;
    // Each page waits a little, so that the requests overlap.
    Write(site.root / "slow.asp",
          "<% var until = Date.now() + 300; while (Date.now() < until) {} %>done <%= Request.QueryString('n') %>");
    TTestServer server(site.Root, 1000, 30, 4);
    std::vector<std::string> answers(8);
    std::vector<std::thread> clients;
    const auto started = std::chrono::steady_clock::now();
    // Eight clients run against four threads, and each page spins for 300 ms, so the requests
    // overlap.
    for (size_t i = 0; i < answers.size(); ++i)
        clients.emplace_back([&, i] {
            answers[i] = Exchange(server.Port(), "GET /slow.asp?n=" + std::to_string(i) +
                                                     " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        });
    // Stop while they run: the requests in flight still get their answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Stop comes 100 ms after the clients start; the requests the server has already taken in must
    // still finish within the 10 seconds given.
    server.Server->Stop(10);
    for (std::thread& t : clients) t.join();
    int answered = 0;
    for (size_t i = 0; i < answers.size(); ++i)
        if (answers[i].find("done " + std::to_string(i)) != std::string::npos) ++answered;
    // The requests that had reached the server by the stop were answered; the others
    // found the door closed. With four threads, at least the first four ran together.
    EXPECT_GE(answered, 4);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Once Stop has returned, the port no longer accepts connections.
    EXPECT_EQ(Connect(server.Port()), -1);
}



}  // namespace
}  // namespace quillet::host
