// The time by which the work of the calling thread must end: a page's time limit, which the
// component sets around each member call of a page's script. Without one (the commands,
// a host that offers none) there is no limit. Long loops (a reader's rows, a decoder's
// output, the resampler's passes, libjpeg's progress) ask every so often, so that a load
// that outlasts its page fails with "The page ran out of time" instead of holding a page
// worker long after the page's answer was due.
#pragma once

#include <chrono>
#include <optional>

#include "platform/errors.h"

namespace quillet {

using TDeadlineClock = std::chrono::steady_clock;
using TDeadline = std::optional<TDeadlineClock::time_point>;

inline constexpr char kOutOfTime[] = "The page ran out of time";

/// The failure of work whose deadline has passed. Code that turns other failures into a
/// plain "no" (a thumbnail that could not be made) lets this one through: the page's time
/// is up, whatever it would do next.
class EOutOfTime : public Exception {
public:
    EOutOfTime() : Exception(kOutOfTime) {}
};

/// Sets the calling thread's deadline for the life of the object (none: no limit) and
/// puts the one before it back at the end.
class TDeadlineScope {
public:
    explicit TDeadlineScope(TDeadline deadline) noexcept;
    ~TDeadlineScope();
    TDeadlineScope(const TDeadlineScope&) = delete;
    TDeadlineScope& operator=(const TDeadlineScope&) = delete;

private:
    TDeadline FPrevious;
};

/// The calling thread's deadline.
TDeadline ThreadDeadline();
/// True when the calling thread has a deadline and it has passed; reads the clock. For
/// callbacks that must not throw (libjpeg's progress monitor, a library's hook).
bool DeadlinePassed() noexcept;
/// Raises EOutOfTime once the calling thread's deadline has passed. Cheap enough for every
/// row: without a deadline a thread-local test; with one the clock is read at the first
/// call in a scope and then at every kDeadlineStride-th call (at every call once the
/// deadline has passed).
void CheckDeadline();
/// CheckDeadline that reads the clock every time: before and after a library's call that
/// cannot be interrupted.
void CheckDeadlineNow();
inline constexpr unsigned kDeadlineStride = 16;

}  // namespace quillet
