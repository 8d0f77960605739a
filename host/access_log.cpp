// The access log's file: one write per line on a descriptor opened for appending.
#include "host/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace quillet::host {

namespace {

constexpr char kCannotOpenLog[] = "Cannot open the access log %s";

int OpenLog(const std::string& path)
{
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

}  // namespace

TAccessLog::TAccessLog(const std::string& path) : FPath(path == "-" ? std::string() : path)
{
    if (FPath.empty()) return;
    FFd = OpenLog(FPath);
    if (FFd < 0) throw Exception(Fmt(kCannotOpenLog, FPath.c_str()));
}

TAccessLog::~TAccessLog()
{
    if (FFd > 2) ::close(FFd);
}

void TAccessLog::Write(const std::string& line)
{
    std::lock_guard<std::mutex> lock(FMutex);
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(FFd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk loses log lines, never requests
        done += size_t(n);
    }
}

bool TAccessLog::Reopen()
{
    if (FPath.empty()) return true;
    const int fd = OpenLog(FPath);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> lock(FMutex);
    ::close(FFd);
    FFd = fd;
    return true;
}

}  // namespace quillet::host
