// Where the server's access log goes: stderr (which a service manager's journal takes),
// or a file opened for appending that can be opened again, so that a rotated log is
// left for the new one (SIGHUP).
#pragma once

#include <mutex>
#include <string>

namespace quillet::host {

class TAccessLog {
public:
    /// path "-" or empty: stderr. Raises Exception when the file cannot be opened.
    explicit TAccessLog(const std::string& path);
    ~TAccessLog();
    TAccessLog(const TAccessLog&) = delete;
    TAccessLog& operator=(const TAccessLog&) = delete;

    /// Writes one line (ending with '\n') in one write, so that the lines of several
    /// threads, or of several servers appending to one file, never interleave.
    void Write(const std::string& line);
    /// Opens the file again by its path (after a rotation); keeps the old one when that
    /// fails and returns false. stderr needs nothing.
    bool Reopen();

private:
    std::string FPath;
    std::mutex FMutex;
    int FFd = 2;
};

}  // namespace quillet::host
