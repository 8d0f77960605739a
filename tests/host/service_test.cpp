/*
 * Tests taking a listening socket passed by a service manager, and sending that manager state
 * notices. TPassedSocket moves a test socket to kFirstPassedSocket for one scope and restores what
 * was there afterwards. SetVariables sets LISTEN_PID and LISTEN_FDS. TakePassedSocket is expected
 * to take the socket only when both variables name this process and one descriptor, and to clear
 * both whatever it decides.
 */
#include "host/service.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "tests/support/files.h"

namespace quillet::host {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Puts a descriptor at the number a service manager passes it under, for one test.
class TPassedSocket {
public:
    explicit TPassedSocket(int fd)
    {
        // If the socket already sits in the slot there is nothing to save. Otherwise a duplicate
        // of the current occupant is kept for the destructor to restore.
        FSaved = fd == kFirstPassedSocket ? -1 : ::dup(kFirstPassedSocket);
        if (fd != kFirstPassedSocket) {
            ::dup2(fd, kFirstPassedSocket);
            ::close(fd);
        }
    }
    ~TPassedSocket()
    {
        // Puts the saved descriptor back, or closes the slot if the socket was created there
        // directly.
        if (FSaved >= 0) {
            ::dup2(FSaved, kFirstPassedSocket);
            ::close(FSaved);
        } else {
            ::close(kFirstPassedSocket);
        }
    }

private:
    int FSaved = -1;
};

// A loopback TCP socket bound to port 0, so the system picks a free port. listen lets it pass the
// listening check.
int Listener()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 4);
    return fd;
}

void SetVariables(const std::string& pid, const char* fds)
{
    setenv("LISTEN_PID", pid.c_str(), 1);
    setenv("LISTEN_FDS", fds, 1);
}

TEST(PassedSocket, TakenOnlyWhenPassedToThisProcess)
{
    TPassedSocket passed(Listener());
    const std::string self = std::to_string(getpid());
    const struct {
        const char* name;
        std::string pid;
        const char* fds;
        int want;
    } kCases[] = {
        {"passed to this process", self, "1", kFirstPassedSocket},
        {"passed to another process", std::to_string(getpid() + 1), "1", -1},
        {"none passed", self, "0", -1},
        {"a count that is no number", self, "1x", -1},
        {"no process named", "", "1", -1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        SetVariables(c.pid, c.fds);
        EXPECT_EQ(TakePassedSocket(), c.want);
        // Whatever the answer, no child will see the variables.
        EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
        EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    }
    // The last call cleared the variables, so a further call finds nothing.
    EXPECT_EQ(TakePassedSocket(), -1);
}

TEST(PassedSocket, RefusesSeveralSocketsAndOnesThatDoNotListen)
{
    const std::string self = std::to_string(getpid());
    {
        TPassedSocket passed(Listener());
        // Two passed sockets make it throw rather than pick one.
        SetVariables(self, "2");
        EXPECT_THAT([] { TakePassedSocket(); },
                    ThrowsMessage<Exception>(StrEq("2 sockets were passed; quillet serve listens on one")));
    }
    {
        TPassedSocket passed(::socket(AF_INET, SOCK_STREAM, 0));
        SetVariables(self, "1");
        EXPECT_THAT([] { TakePassedSocket(); },
                    ThrowsMessage<Exception>(StrEq("The passed descriptor 3 is not a listening stream socket")));
    }
    {
        // A datagram socket is refused just like a stream socket that never listened.
        TPassedSocket passed(::socket(AF_INET, SOCK_DGRAM, 0));
        SetVariables(self, "1");
        EXPECT_THAT([] { TakePassedSocket(); },
                    ThrowsMessage<Exception>(StrEq("The passed descriptor 3 is not a listening stream socket")));
    }
}

TEST(ServiceManager, IsToldTheStateWhereNotifySocketSays)
{
    test::TempDir dir;
    const std::string path = dir / "notify";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts the path to fit sun_path and always ends it with a null.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    NotifyServiceManager("READY=1\n");
    char buffer[64] = {};
    // The notice arrives as one datagram of 8 bytes.
    EXPECT_EQ(::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT), 8);
    EXPECT_STREQ(buffer, "READY=1\n");
    // Without the variable, or with one that names no socket, nothing is sent and nothing fails.
    unsetenv("NOTIFY_SOCKET");
    NotifyServiceManager("STOPPING=1\n");
    // A relative path counts as naming no socket, so nothing reaches fd.
    setenv("NOTIFY_SOCKET", "relative/path", 1);
    NotifyServiceManager("STOPPING=1\n");
    unsetenv("NOTIFY_SOCKET");
    // MSG_DONTWAIT makes recv on an empty queue fail at once instead of blocking.
    EXPECT_LT(::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT), 0);
    ::close(fd);
}

}  // namespace
}  // namespace quillet::host
