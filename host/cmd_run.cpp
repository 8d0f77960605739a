// quillet run PAGE: runs one page as for a request, the response body on stdout.
#include <cstdio>
#include <cstdlib>

#include "host/commands.h"
#include "host/objects.h"
#include "host/script.h"
#include "platform/files.h"
#include "host/request.h"
#include "platform/stream.h"

namespace quillet::host {

namespace {

constexpr char kUsage[] =
    "quillet run PAGE [--body FILE] [--query QS] [--method M] [--content-type CT] [--timeout SECONDS]\n"
    "                   [--no-auto-orient] [--no-colour-management]";

}  // namespace

// Options and the page may come in any order; every usage problem returns through UsageError
// before anything is loaded.
int RunCommand(const Args& args)
{
    if (WantsHelp(args)) {
        std::printf("usage: %s\n\nRuns PAGE once, as for a request with that body, query string, method and\n"
                    "content type, and writes the response body to stdout. Exit 0 when the page ran\n"
                    "to its end; 1 when an error was not caught (its text on stderr).\n\n"
                    "How the component loads pictures:\n%s",
                    kUsage, kLoadOptionsHelp);
        return 0;
    }
    TPageRequest request;
    TPageOptions options;
    TLoadSettings settings = LoadSettings();  // the environment's, then the options
    std::string page, bodyFile;
    bool methodGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the option's value and moves i past it, so a value that
        // starts with '-' is never read as an option. A missing value throws.
        auto value = [&](const char* name) -> const std::string& {
            if (i + 1 >= args.size()) throw std::invalid_argument(std::string(name) + " needs a value");
            return args[++i];
        };
        // The catch turns both the missing-value throw and std::stoi's exceptions (for "--timeout
        // abc" or a number out of range) into usage errors.
        try {
            if (a == "--body") {
                bodyFile = value("--body");
            } else if (a == "--query") {
                request.QueryString = value("--query");
                // One leading '?' is dropped, so "?a=1" and "a=1" give the same query string.
                if (!request.QueryString.empty() && request.QueryString[0] == '?') request.QueryString.erase(0, 1);
            } else if (a == "--method") {
                request.Method = value("--method");
                methodGiven = true;
            } else if (a == "--content-type") {
                request.ContentType = value("--content-type");
            } else if (a == "--timeout") {
                options.TimeoutSeconds = std::stoi(value("--timeout"));
            } else if (ReadLoadOption(a, settings)) {
            } else if (!a.empty() && a[0] == '-') {
                return UsageError(kUsage, "unknown option " + a);
            } else if (page.empty()) {
                page = a;
            } else {
                return UsageError(kUsage, "more than one page");
            }
        } catch (const std::exception& e) {
            return UsageError(kUsage, e.what());
        }
    }
    if (page.empty()) return UsageError(kUsage, "no page given");
    // Before the component library is loaded: it reads them when it starts.
    PublishLoadSettings(settings);
    // The whole file becomes the body. With a body and no --method, the method is POST whatever
    // order the options came in.
    if (!bodyFile.empty()) {
        TMemoryStream body;
        body.LoadFromFile(bodyFile);
        request.Body.assign(body.Memory(), body.Memory() + body.Size());
        if (!methodGiven) request.Method = "POST";
    }
    // The page's folder is the site root; the page is at its top.
    char* real = realpath(page.c_str(), nullptr);
    // realpath returns null when the page cannot be resolved, for example when it does not exist.
    if (real == nullptr) return Fail("Cannot open the page " + page);
    const std::string pagePath = real;
    // realpath allocated the text with malloc, so it is freed once it has been copied.
    std::free(real);
    // realpath's result is absolute, so a '/' is always found: "/srv/site/index.asp" gives root
    // "/srv/site" and script name "/index.asp".
    const size_t slash = pagePath.rfind('/');
    request.PagePath = pagePath;
    request.Root = pagePath.substr(0, slash);
    request.ScriptName = pagePath.substr(slash);

    TRegistryObjectProvider provider;
    TPageResponse response;
    const std::optional<TScriptFailure> failure = RunPage(request, response, provider, options);
    if (failure) return Fail(failure->Text());
    // Only the body goes to stdout, byte for byte; the flush makes sure it is all out before the
    // exit status is returned.
    std::fwrite(response.Body.data(), 1, response.Body.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace quillet::host
