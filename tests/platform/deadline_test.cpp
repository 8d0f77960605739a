/*
 * Tests the per-thread deadline: a TDeadlineScope sets the calling thread's deadline and puts the
 * previous one back when it ends. CheckDeadline and CheckDeadlineNow throw EOutOfTime once the
 * deadline has passed, and DeadlinePassed reports it without throwing. Bitmap row access, format
 * conversion and orientation throw under a passed deadline.
 */
#include "platform/deadline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/bitmap.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Set one millisecond before the clock reading at static initialisation, so it has already passed
// when any test runs.
const TDeadline kPassed = TDeadlineClock::now() - 1ms;

// CheckDeadline as often as a loop over this many rows would.
void Rows(int count)
{
    for (int i = 0; i < count; ++i) CheckDeadline();
}

TEST(Deadline, NoneSetMeansNoLimit)
{
    EXPECT_FALSE(ThreadDeadline());
    EXPECT_FALSE(DeadlinePassed());
    EXPECT_NO_THROW(Rows(1000));
    EXPECT_NO_THROW(CheckDeadlineNow());
}

TEST(Deadline, APassedDeadlineStopsTheFirstRowOfTheScopeAndEveryLaterOne)
{
    const TDeadlineScope scope(kPassed);
    EXPECT_TRUE(DeadlinePassed());
    EXPECT_THAT([] { CheckDeadline(); }, ThrowsMessage<EOutOfTime>(StrEq("The page ran out of time")));
    EXPECT_THROW(CheckDeadline(), EOutOfTime);  // and every call after it
    EXPECT_THROW(CheckDeadlineNow(), EOutOfTime);
}

TEST(Deadline, RowsRunUntilTheDeadlinePassesThenStopWithinAStride)
{
    const TDeadlineScope scope(TDeadlineClock::now() + 30ms);
    EXPECT_NO_THROW(Rows(100));
    // Sleeping 40 ms leaves the 30 ms deadline 10 ms behind, so a stride's worth of calls must
    // reach one that checks the clock and throws.
    std::this_thread::sleep_for(40ms);
    EXPECT_THROW(Rows(kDeadlineStride), EOutOfTime);
}

TEST(Deadline, ScopesNestAndPutTheOneBeforeBack)
{
    const TDeadline later = TDeadlineClock::now() + 1h;
    {
        const TDeadlineScope outer(later);
        {
            const TDeadlineScope inner(kPassed);
            EXPECT_EQ(ThreadDeadline(), kPassed);
            EXPECT_THROW(CheckDeadline(), EOutOfTime);
        }
        EXPECT_EQ(ThreadDeadline(), later);
        EXPECT_NO_THROW(Rows(100));
        {
            // A nullopt scope lifts the limit inside the outer one until it ends.
            const TDeadlineScope none(std::nullopt);  // a call without a limit inside one with
            EXPECT_FALSE(DeadlinePassed());
        }
    }
    EXPECT_FALSE(ThreadDeadline());
}

TEST(Deadline, BelongsToItsThreadAlone)
{
    const TDeadlineScope scope(kPassed);
    bool otherPassed = true;
    // The new thread has no scope of its own, so it sees no deadline even while this thread's has
    // passed.
    std::thread([&] { otherPassed = DeadlinePassed(); }).join();
    EXPECT_FALSE(otherPassed);
    EXPECT_TRUE(DeadlinePassed());
}

TEST(Deadline, ABitmapsRowsAndConversionsStopOnceItHasPassed)
{
    TBitmap b;
    b.SetPixelFormat(TPixelFormat::pf8bit);
    b.SetSize(64, 64);
    const TDeadlineScope scope(kPassed);
    EXPECT_THROW(b.ScanLine(0), EOutOfTime);
    EXPECT_THROW(b.SetPixelFormat(TPixelFormat::pf24bit), EOutOfTime);
    // The throw comes before the format changes, so the bitmap stays 8-bit.
    EXPECT_EQ(b.PixelFormat(), TPixelFormat::pf8bit);  // left as it was
    EXPECT_THROW(b.Orient(6), EOutOfTime);
    EXPECT_EQ(b.Width(), 64);
}

}  // namespace
}  // namespace quillet
