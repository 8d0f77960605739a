// What a service manager hands the server and wants to hear from it: a listening socket
// passed at start (socket activation: LISTEN_PID and LISTEN_FDS, the sockets from
// descriptor 3 on) and the state told through NOTIFY_SOCKET ("READY=1", "STOPPING=1").
// A few lines of the protocol, so that the program needs no service manager's library.
#pragma once

#include <string>

namespace quillet::host {

/// The first descriptor a service manager passes.
constexpr int kFirstPassedSocket = 3;

/// The listening socket passed to this process, or -1 when none was: LISTEN_PID must name
/// this process and LISTEN_FDS count at least one. Raises Exception when more than one was
/// passed or the descriptor is not a listening stream socket. The variables are removed,
/// so that no child takes the socket for its own, and the descriptor is closed on exec.
int TakePassedSocket();

/// Tells the service manager the state (one or more "NAME=value" lines) when
/// NOTIFY_SOCKET names where to; does nothing otherwise. Failures are ignored: the manager
/// judges a service that never says it is ready by its own timeout.
void NotifyServiceManager(const std::string& state);

}  // namespace quillet::host
