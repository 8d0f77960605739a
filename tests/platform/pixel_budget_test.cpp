#include "platform/pixel_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <unistd.h>
#include <thread>

#include "platform/bitmap.h"
#include "platform/deadline.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr int64_t kMega = int64_t(1) << 20;  // kSmallPixels

// The budget of the test, the process's own put back after it.
class TBudgetScope {
public:
    explicit TBudgetScope(int64_t pixels) : FOld(PixelBudget()) { SetPixelBudget(pixels); }
    ~TBudgetScope() { SetPixelBudget(FOld); }

private:
    int64_t FOld;
};

// A bitmap of that many pixels (1 bit each, so that they cost little) on another thread,
// held until release is set; the future says how its allocation went.
struct THeldElsewhere {
    std::promise<void> Release;
    std::promise<std::string> Outcome;
    std::thread Thread;

    explicit THeldElsewhere(int64_t pixels)
    {
        Thread = std::thread([this, pixels] {
            TBitmap b;
            b.SetPixelFormat(TPixelFormat::pf1bit);
            try {
                b.SetSize(int(pixels / 1024), 1024);
                Outcome.set_value("held");
            } catch (const Exception& e) {
                Outcome.set_value(e.Message());
                return;
            }
            Release.get_future().wait();
        });
    }
    ~THeldElsewhere()
    {
        try {
            Release.set_value();
        } catch (const std::future_error&) {  // already released
        }
        Thread.join();
    }
    void Let() { Release.set_value(); }
};

// A large bitmap of 1 bit a pixel on this thread.
std::unique_ptr<TBitmap> Mono(int64_t pixels)
{
    auto b = std::make_unique<TBitmap>();
    b->SetPixelFormat(TPixelFormat::pf1bit);
    b->SetSize(int(pixels / 1024), 1024);
    return b;
}

TEST(PixelBudget, LargeBitmapsHoldTheirPixelsUntilTheyLetThemGo)
{
    const TBudgetScope budget(64 * kMega);
    const int64_t before = PixelsInUse();
    {
        TBitmap b;
        b.SetPixelFormat(TPixelFormat::pf1bit);
        b.SetSize(2048, 1024);
        EXPECT_EQ(PixelsInUse() - before, 2 * kMega);
        b.SetSize(4096, 1024);  // a new size, a new amount
        EXPECT_EQ(PixelsInUse() - before, 4 * kMega);
        b.SetPixelFormat(TPixelFormat::pf8bit);  // the same pixels in another format
        b.Orient(6);
        EXPECT_EQ(PixelsInUse() - before, 4 * kMega);
        TBitmap copy;
        copy.CopyFrom(b);
        EXPECT_EQ(PixelsInUse() - before, 8 * kMega);
        copy.SetSizeForOverwrite(1024, 1024);
        EXPECT_EQ(PixelsInUse() - before, 5 * kMega);
        b.ReleaseImage();
        EXPECT_EQ(PixelsInUse() - before, kMega);
        // Small ones (a thumbnail) take nothing.
        TBitmap small;
        small.SetSize(1000, 1000);
        EXPECT_EQ(PixelsInUse() - before, kMega);
    }
    EXPECT_EQ(PixelsInUse(), before);
}

TEST(PixelBudget, ABitmapBeyondWhatOthersLeaveWaitsThenFails)
{
    const TBudgetScope budget(10 * kMega);
    THeldElsewhere other(8 * kMega);
    ASSERT_EQ(other.Outcome.get_future().get(), "held");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT([] { Mono(4 * kMega); },
                ThrowsMessage<Exception>(StrEq("Too many pictures are being loaded at once; try again")));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kPixelWaitMilliseconds));
    EXPECT_NO_THROW(Mono(2 * kMega));  // what fits does not wait
}

TEST(PixelBudget, AWaitingBitmapGoesOnOnceOthersLetTheirPixelsGo)
{
    const TBudgetScope budget(10 * kMega);
    THeldElsewhere other(8 * kMega);
    ASSERT_EQ(other.Outcome.get_future().get(), "held");
    auto waiting = std::async(std::launch::async, [] {
        Mono(4 * kMega);
        return true;
    });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    other.Let();
    EXPECT_TRUE(waiting.get());
}

TEST(PixelBudget, AThreadNeverWaitsForItsOwnPixels)
{
    // A single picture above the budget loads when nothing else holds any, and a second
    // one of the same thread too (a page that loads again while it holds its last picture).
    const TBudgetScope budget(4 * kMega);
    const int64_t before = PixelsInUse();
    const auto first = Mono(6 * kMega);
    const auto second = Mono(6 * kMega);
    EXPECT_EQ(PixelsInUse() - before, 12 * kMega);
}

TEST(PixelBudget, AWaitEndsAtTheThreadsDeadline)
{
    const TBudgetScope budget(10 * kMega);
    THeldElsewhere other(8 * kMega);
    ASSERT_EQ(other.Outcome.get_future().get(), "held");
    const TDeadlineScope deadline(TDeadlineClock::now() + 100ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(Mono(4 * kMega), EOutOfTime);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kPixelWaitMilliseconds));
}

TEST(PixelBudget, PixelsComeBackWhenALoadFails)
{
    // A bitmap file of 2048 x 1024 pixels whose rows are missing: the reader takes the
    // pixels, then fails; they come back with the bitmap.
    std::vector<uint8_t> file = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 62, 0, 0, 0, 40, 0, 0, 0, 0, 8, 0, 0, 0, 4, 0, 0,
                                 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    file.resize(62 + 16, 0xFF);  // the two colours and a few bytes of the first row
    const TBudgetScope budget(64 * kMega);
    const int64_t before = PixelsInUse();
    {
        TBitmap b;
        TMemoryViewStream stream(file.data(), file.size());
        EXPECT_THROW(b.ReadImage(stream), Exception);
    }
    EXPECT_EQ(PixelsInUse(), before);
}

TEST(PixelBudget, TheDefaultIsASixteenthOfTheMemoryInPixels)
{
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(DefaultPixelBudget(), int64_t(pages) * pageSize / 16);
}

}  // namespace
}  // namespace quillet
