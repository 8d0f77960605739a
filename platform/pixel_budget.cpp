#include "platform/pixel_budget.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "platform/deadline.h"
#include "platform/errors.h"

namespace quillet {

namespace {

int64_t InitialBudget()
{
    const char* text = std::getenv(kPixelBudgetVariable);
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        const long long value = std::strtoll(text, &end, 10);
        if (*end == '\0' && value > 0) return int64_t(value);
    }
    return DefaultPixelBudget();
}

std::atomic<int64_t> gBudget{InitialBudget()};

// Who holds what: the pixels in use and each thread's share, under one lock; a release
// wakes the waiting.
struct TBudgetState {
    std::mutex Lock;
    std::condition_variable Released;
    int64_t InUse = 0;
    std::unordered_map<uint64_t, int64_t> ByThread;
};

// Never destroyed: a bitmap that a static object holds may give its pixels back after
// the other statics of the process are gone.
TBudgetState& State()
{
    static TBudgetState& state = *new TBudgetState;
    return state;
}

// A number for the calling thread, never 0, never reused.
uint64_t ThreadNumber()
{
    static std::atomic<uint64_t> next{1};
    thread_local const uint64_t number = next.fetch_add(1);
    return number;
}

// Gives back pixels of owner's; the lock is held.
void GiveBack(TBudgetState& state, uint64_t owner, int64_t pixels)
{
    state.InUse -= pixels;
    const auto at = state.ByThread.find(owner);
    if (at != state.ByThread.end() && (at->second -= pixels) == 0) state.ByThread.erase(at);
}

}  // namespace

TPixelReservation::TPixelReservation(TPixelReservation&& other) noexcept
    : FPixels(other.FPixels), FOwner(other.FOwner)
{
    other.FPixels = 0;
}

TPixelReservation& TPixelReservation::operator=(TPixelReservation&& other) noexcept
{
    if (this != &other) {
        Release();
        FPixels = other.FPixels;
        FOwner = other.FOwner;
        other.FPixels = 0;
    }
    return *this;
}

void TPixelReservation::Take(int64_t pixels)
{
    if (pixels < kSmallPixels) {
        Release();
        return;
    }
    const uint64_t owner = ThreadNumber();
    TBudgetState& state = State();
    auto until = TDeadlineClock::now() + std::chrono::milliseconds(kPixelWaitMilliseconds);
    const TDeadline deadline = ThreadDeadline();
    if (deadline && *deadline < until) until = *deadline;
    std::unique_lock<std::mutex> lock(state.Lock);
    for (;;) {
        // What this reservation holds is about to be given back: it does not count.
        const int64_t inUse = state.InUse - FPixels;
        const auto own = state.ByThread.find(owner);
        const int64_t mine = (own != state.ByThread.end() ? own->second : 0) - (FOwner == owner ? FPixels : 0);
        if (inUse == mine || inUse + pixels <= PixelBudget()) break;
        if (state.Released.wait_until(lock, until) == std::cv_status::timeout) {
            if (DeadlinePassed()) throw EOutOfTime();
            // One last look: a release may have come with the time-out.
            const int64_t last = state.InUse - FPixels;
            if (last == mine || last + pixels <= PixelBudget()) break;
            throw Exception(kTooManyPictures);
        }
    }
    if (FPixels > 0) GiveBack(state, FOwner, FPixels);
    state.InUse += pixels;
    state.ByThread[owner] += pixels;
    FPixels = pixels;
    FOwner = owner;
    lock.unlock();
    state.Released.notify_all();  // a smaller amount than before leaves room
}

void TPixelReservation::Release() noexcept
{
    if (FPixels == 0) return;
    TBudgetState& state = State();
    {
        const std::lock_guard<std::mutex> lock(state.Lock);
        GiveBack(state, FOwner, FPixels);
    }
    FPixels = 0;
    state.Released.notify_all();
}

int64_t PixelBudget() { return gBudget.load(std::memory_order_relaxed); }

void SetPixelBudget(int64_t pixels) { gBudget.store(pixels, std::memory_order_relaxed); }

int64_t DefaultPixelBudget()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return int64_t(1) << 30;
    return int64_t(pages) * int64_t(pageSize) / 16;
}

int64_t PixelsInUse()
{
    TBudgetState& state = State();
    const std::lock_guard<std::mutex> lock(state.Lock);
    return state.InUse;
}

}  // namespace quillet
