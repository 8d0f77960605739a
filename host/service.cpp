// Socket activation and readiness notification, as a service manager speaks them.
#include "host/service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"

namespace quillet::host {

namespace {

// The count is shown as the variable's own text.
constexpr char kTooManySockets[] = "%s sockets were passed; quillet serve listens on one";
constexpr char kNotAListener[] = "The passed descriptor %d is not a listening stream socket";

// A decimal number of the whole text, or -1.
long long WholeNumber(const char* text)
{
    // Missing text, trailing characters, overflow and negative values all give -1. '3' gives 3,
    // while '3x' and '-1' give -1.
    if (text == nullptr || *text == '\0') return -1;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    return *end == '\0' && errno == 0 && value >= 0 ? value : -1;
}

}  // namespace

int TakePassedSocket()
{
    const long long pid = WholeNumber(std::getenv("LISTEN_PID"));
    const char* fdsText = std::getenv("LISTEN_FDS");
    const long long fds = WholeNumber(fdsText);
    const std::string count = fdsText != nullptr ? fdsText : "";
    // Meant for this process or not, the variables must not reach a child.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    // Variables meant for another process, or a count below one, mean no socket was passed.
    if (pid != static_cast<long long>(getpid()) || fds < 1) return -1;
    if (fds > 1) throw Exception(Fmt(kTooManySockets, count.c_str()));
    const int fd = kFirstPassedSocket;
    int type = 0, listening = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        throw Exception(Fmt(kNotAListener, fd));
    length = sizeof listening;
    // A stream socket that is not listening is refused, just as a socket of another type is.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)
        throw Exception(Fmt(kNotAListener, fd));
    // Descriptor 3 stays open in this process but is closed on exec.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

void NotifyServiceManager(const std::string& state)
{
    const char* where = std::getenv("NOTIFY_SOCKET");
    if (where == nullptr || (where[0] != '/' && where[0] != '@')) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(where);
    if (length >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, where, length);
    // A leading '@' becomes a zero byte, which selects the Linux abstract namespace. The address
    // length below counts no terminating zero, as abstract names need.
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // an abstract name
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + length);
    (void)sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), size);
    close(fd);
}

}  // namespace quillet::host
