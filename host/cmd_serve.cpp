// quillet serve: the HTTP server for the site's pages and files, until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/random.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/access_log.h"
#include "host/commands.h"
#include "host/http.h"
#include "host/layout.h"
#include "host/objects.h"
#include "host/service.h"
#include "imaging/upload.h"
#include "platform/bitmap.h"
#include "platform/files.h"
#include "platform/pixel_budget.h"

namespace quillet::host {

namespace {

constexpr char kUsage[] =
    "quillet serve [--root DIR] [--bind ADDR] [--port N] [--max-body BYTES] [--max-memory BYTES] [--threads N] "
    "[--max-pixels N] [--max-decode-pixels N] [--timeout SECONDS] [--header-timeout SECONDS] [--body-timeout SECONDS] "
    "[--page-timeout SECONDS] [--max-connections N] [--max-connections-per-address N] [--health-path PATH] "
    "[--access-log FILE] [--instance NAME] [--fast-thumbnails] [--no-auto-orient] [--no-colour-management]";

// Reads a whole decimal number in [low, high] or throws invalid_argument naming the option and the
// range. For example, "--port 70000" gives "--port needs a number from 0 to 65535".
uint64_t Number(const std::string& option, const std::string& text, uint64_t low, uint64_t high)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // strtoull accepts a leading '-' and negates the result, so "-1" would come out as a huge
    // value; such text is refused here instead. ERANGE catches numbers beyond unsigned long long.
    if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE || value < low || value > high)
        throw std::invalid_argument(option + " needs a number from " + std::to_string(low) + " to " +
                                    std::to_string(high));
    return value;
}

// An instance name goes into the names of saved files: letters, digits and '-'.
std::string InstanceName(const std::string& option, const std::string& text)
{
    // Checked by ASCII ranges, not by the locale's character classes.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (text.empty() || text.size() > 32 || !plain)
        throw std::invalid_argument(option + " needs 1 to 32 letters, digits or '-'");
    return text;
}

// Eight hexadecimal digits from the system's random source: two servers on one site tell
// their saves apart without being told their names.
std::string RandomInstanceName()
{
    uint32_t value = 0;
    // Falls back to a value made from the process id when getrandom fails or returns fewer bytes
    // than asked for.
    if (getrandom(&value, sizeof value, 0) != ssize_t(sizeof value)) value = uint32_t(getpid()) * 2654435761u;
    char text[9];
    // Zero-padded to eight digits, so 0x1a gives "0000001a"; nine bytes hold the digits and the
    // terminator.
    std::snprintf(text, sizeof text, "%08x", unsigned(value));
    return text;
}

}  // namespace

// Parses the options, sets the process-wide limits and environment, then starts the server and
// waits for signals. This order matters, because the component reads the environment when it is
// loaded.
int ServeCommand(const Args& args)
{
    if (WantsHelp(args)) {
        std::printf("usage: %s\n\n"
                    "Serves the site over HTTP/1.1: .asp pages run per request, other files are sent\n"
                    "as they are. Defaults: --root the installed site (or the source tree's), --bind 127.0.0.1,\n"
                    "--port 8080 (0: any free port), --max-body 33554432, --max-memory 536870912\n"
                    "(page bodies held at once; past it 503), --threads 4, --max-pixels 100000000,\n"
                    "--max-decode-pixels: a sixteenth of the memory in pixels, here %lld (the pixels\n"
                    "of large pictures being loaded at once; past it a load waits up to 2 s, then fails),\n"
                    "--timeout 30 (idle connection; a body must come at 1 KiB/s over each such\n"
                    "stretch), --header-timeout 10 (request line and headers, also between\n"
                    "requests), --body-timeout 600 (a whole body), --page-timeout 90 (the component's\n"
                    "loads, thumbnails and saves stop then too),\n"
                    "--max-connections 512 (past it 503), --max-connections-per-address 64\n"
                    "(past it closed at once; 0: no cap).\n"
                    "--health-path PATH (for example /healthz) is answered without a page: a JSON\n"
                    "of the uploads in flight and the page queue. The access log goes to stderr\n"
                    "unless --access-log FILE (appended to; SIGHUP opens it again after a rotation).\n"
                    "--instance NAME (letters, digits, '-') tells pages this server from others on\n"
                    "the same site (INSTANCE_ID; default: eight random hexadecimal digits).\n"
                    "A listening socket passed by a service manager (LISTEN_FDS) is served instead\n"
                    "of --bind and --port, and readiness is told to NOTIFY_SOCKET when it is set.\n"
                    "SIGINT or SIGTERM stops taking connections, lets the requests in flight finish,\n"
                    "then exits 0. At start, the load folders that a killed server left in the\n"
                    "temporary folder are removed.\n\n"
                    "How the component loads pictures:\n"
                    "  --fast-thumbnails       decode a JPEG upload at the smallest scale its thumbnail\n"
                    "                          needs (SetSize) instead of whole at LoadImage\n%s",
                    kUsage, static_cast<long long>(DefaultPixelBudget()), kLoadOptionsHelp);
        return 0;
    }
    TServerOptions options;
    options.Root = DefaultSiteFolder();
    // The pixel limits stay text until parsing ends and are then put into the environment;
    // accessLog stays empty, meaning stderr, unless --access-log is given.
    std::string maxPixels, maxDecodePixels, accessLog;
    TLoadSettings settings = LoadSettings();  // the environment's, then the options
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // --fast-thumbnails and the load options take no value. Every other argument takes the
        // next one as its value, even an unknown option, so a lone "--bogus" at the end is
        // reported as needing a value.
        if (a == "--fast-thumbnails") settings.FastThumbnails = true;
        if (a == "--fast-thumbnails" || ReadLoadOption(a, settings)) continue;
        try {
            if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
            const std::string& v = args[++i];
            if (a == "--root") options.Root = v;
            else if (a == "--bind") options.Bind = v;
            else if (a == "--port") options.Port = uint16_t(Number(a, v, 0, 65535));
            else if (a == "--max-body") options.MaxBody = Number(a, v, 0, uint64_t(1) << 40);
            else if (a == "--threads") options.Threads = unsigned(Number(a, v, 1, 256));
            else if (a == "--max-pixels") maxPixels = std::to_string(Number(a, v, 1, uint64_t(1) << 40));
            else if (a == "--max-decode-pixels") maxDecodePixels = std::to_string(Number(a, v, 1, uint64_t(1) << 40));
            else if (a == "--max-memory") options.MaxMemory = Number(a, v, 0, uint64_t(1) << 40);
            else if (a == "--timeout") options.TimeoutSeconds = unsigned(Number(a, v, 1, 86400));
            else if (a == "--header-timeout") options.HeaderTimeoutSeconds = unsigned(Number(a, v, 1, 86400));
            else if (a == "--body-timeout") options.BodyTimeoutSeconds = unsigned(Number(a, v, 1, 86400 * 7));
            else if (a == "--max-connections") options.MaxConnections = unsigned(Number(a, v, 1, 1000000));
            else if (a == "--max-connections-per-address")
                options.MaxConnectionsPerAddress = unsigned(Number(a, v, 0, 1000000));
            else if (a == "--page-timeout") options.Page.TimeoutSeconds = int(Number(a, v, 1, 86400));
            else if (a == "--health-path") options.HealthPath = v;
            else if (a == "--access-log") accessLog = v;
            else if (a == "--instance") options.InstanceId = InstanceName(a, v);
            else return UsageError(kUsage, "unknown option " + a);
        } catch (const std::invalid_argument& e) {
            // Number and InstanceName report bad values with invalid_argument, which this catch
            // turns into a usage error.
            return UsageError(kUsage, e.what());
        }
    }
    // The limit goes into the environment, for the component, and into TBitmap in this process.
    // Number capped it at 2^40, so stoll reads it back exactly.
    if (!maxPixels.empty()) {
        // Before any library is loaded: the component reads it when it starts.
        setenv(kPixelLimitVariable, maxPixels.c_str(), 1);
        TBitmap::SetPixelLimit(std::stoll(maxPixels));
    }
    if (!maxDecodePixels.empty()) {
        setenv(kPixelBudgetVariable, maxDecodePixels.c_str(), 1);  // the same road
        SetPixelBudget(std::stoll(maxDecodePixels));
    }
    PublishLoadSettings(settings);  // as the pixel limit, before the component is loaded
    // Checked only after parsing, so "--health-path healthz" is refused here even though the loop
    // accepted it.
    if (!options.HealthPath.empty() && options.HealthPath[0] != '/')
        return UsageError(kUsage, "--health-path needs a path starting with '/'");
    if (options.InstanceId.empty()) options.InstanceId = RandomInstanceName();
    // Each call makes a new provider; the server decides when to call it.
    options.NewObjectWorld = [] { return std::make_unique<TRegistryObjectProvider>(); };
    // An empty name or "-" writes to stderr. A file that cannot be opened makes the constructor
    // throw, before any socket is taken or signal blocked.
    TAccessLog log(accessLog);
    // The lambda holds a reference to log. server is declared after log, so it is destroyed first
    // and never outlives the log it writes to.
    options.Log = [&log](const std::string& line) { log.Write(line); };
    // A negative value means no socket was passed, which the startup message below tests.
    options.ListenSocket = TakePassedSocket();

    // The signals are taken by this thread alone: the server's threads, started after
    // this, inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // SIGHUP is blocked with the others so that it, too, reaches only the sigwait below, where it
    // reopens the access log.
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // With SIGPIPE ignored, a write to a connection the client has closed fails with EPIPE instead
    // of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // The load folders of a server that was killed in the middle of loads hold copies of
    // uploads that nothing will remove otherwise.
    if (const size_t removed = RemoveStaleLoadFolders(TempFolder()))
        std::fprintf(stderr, "quillet: removed %zu load folder%s left by a server that was stopped mid-load\n",
                     removed, removed == 1 ? "" : "s");
    THttpServer server(options);
    server.Start();
    const std::string& address = server.Address();
    const std::string where = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    std::fprintf(stderr, "quillet: serving %s on http://%s:%u/%s (instance %s)\n", options.Root.c_str(), where.c_str(),
                 unsigned(server.Port()), options.ListenSocket >= 0 ? " from the passed socket" : "",
                 options.InstanceId.c_str());
    // Sent only after Start has returned.
    NotifyServiceManager("READY=1\nSTATUS=serving\n");
    int signal = 0;
    // SIGHUP reopens the log and the loop waits again; SIGINT or SIGTERM ends the loop, and signal
    // keeps which one arrived.
    for (;;) {
        sigwait(&signals, &signal);
        if (signal != SIGHUP) break;
        // Without --access-log, Reopen returns true, so this message appears only for a file; when
        // reopening fails, the old descriptor stays in use.
        if (!log.Reopen()) std::fprintf(stderr, "quillet: cannot open the access log %s again\n", accessLog.c_str());
    }
    NotifyServiceManager("STOPPING=1\n");
    std::fprintf(stderr, "quillet: %s received, finishing the requests in flight\n",
                 signal == SIGINT ? "SIGINT" : "SIGTERM");
    // The server is stopped before the final message, and the exit status is 0 for both SIGINT and
    // SIGTERM.
    server.Stop(30);
    std::fprintf(stderr, "quillet: stopped\n");
    return 0;
}

}  // namespace quillet::host
