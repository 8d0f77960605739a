#include "platform/deadline.h"

namespace quillet {

namespace {

struct TThreadDeadline {
    TDeadline At;
    unsigned Countdown = 0;  // calls of CheckDeadline left before the clock is read again
};

thread_local TThreadDeadline tDeadline;

}  // namespace

TDeadlineScope::TDeadlineScope(TDeadline deadline) noexcept : FPrevious(tDeadline.At)
{
    tDeadline.At = deadline;
    tDeadline.Countdown = 0;
}

TDeadlineScope::~TDeadlineScope()
{
    tDeadline.At = FPrevious;
    tDeadline.Countdown = 0;
}

TDeadline ThreadDeadline() { return tDeadline.At; }

bool DeadlinePassed() noexcept { return tDeadline.At && TDeadlineClock::now() >= *tDeadline.At; }

void CheckDeadline()
{
    TThreadDeadline& d = tDeadline;
    if (!d.At) return;
    if (d.Countdown > 0) {
        --d.Countdown;
        return;
    }
    if (TDeadlineClock::now() < *d.At) {
        d.Countdown = kDeadlineStride - 1;
        return;
    }
    throw EOutOfTime();  // and so does every later call: the countdown stays at 0
}

void CheckDeadlineNow()
{
    if (DeadlinePassed()) throw EOutOfTime();
}

}  // namespace quillet
