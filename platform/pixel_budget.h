// The pixels that large bitmaps of this process hold at once, within a budget: the memory
// that pictures being decoded cost together, as the body budget bounds the bodies held.
// Every bitmap of kSmallPixels or more takes its pixels from the budget before its buffer
// is allocated and gives them back when it lets its pixels go. A bitmap that would pass the
// budget waits briefly for others to finish, then fails with "Too many pictures are being
// loaded at once; try again", never runs the machine out of memory.
//
// The work of one thread never waits for itself: when nothing but the calling thread's own
// bitmaps holds pixels, any size within the pixel limit is granted (so a single picture
// always loads on an idle server, and a page may load again while it holds its last one).
// The host sets the budget at start; the component library learns it through the
// environment, as it learns the pixel limit.
#pragma once

#include <cstdint>

namespace quillet {

inline constexpr char kTooManyPictures[] = "Too many pictures are being loaded at once; try again";
/// The environment variable that, set to a positive count, replaces the default budget.
inline constexpr char kPixelBudgetVariable[] = "QUILLET_MAX_DECODE_PIXELS";
/// Bitmaps below this many pixels (a thumbnail, an icon) take nothing from the budget:
/// they cost little, and one must never wait for a large picture to finish.
inline constexpr int64_t kSmallPixels = int64_t(1) << 20;
/// How long a bitmap waits for room, at most (and never past its thread's deadline).
inline constexpr int kPixelWaitMilliseconds = 2000;

/// Pixels taken from the budget, given back when the object ends or takes another amount.
class TPixelReservation {
public:
    TPixelReservation() = default;
    ~TPixelReservation() { Release(); }
    TPixelReservation(TPixelReservation&& other) noexcept;
    TPixelReservation& operator=(TPixelReservation&& other) noexcept;
    TPixelReservation(const TPixelReservation&) = delete;
    TPixelReservation& operator=(const TPixelReservation&) = delete;

    /// Holds pixels instead of what it held (nothing below kSmallPixels), waiting for room
    /// as the budget says. On failure it holds what it held before and raises
    /// "Too many pictures are being loaded at once; try again", or EOutOfTime when the
    /// thread's deadline came first.
    void Take(int64_t pixels);
    /// Gives everything back.
    void Release() noexcept;
    int64_t Pixels() const { return FPixels; }

private:
    int64_t FPixels = 0;
    uint64_t FOwner = 0;  // the thread that took them
};

/// The budget: the most pixels large bitmaps hold at once (waiting aside).
int64_t PixelBudget();
void SetPixelBudget(int64_t pixels);
/// The default: a sixteenth of the machine's memory in pixels. A load costs up to about 8
/// bytes a pixel while it decodes and converts (a 32-bit picture and the library's own
/// copy of it; a progressive JPEG's coefficients and its 24-bit bitmap), so loads together
/// keep within half of the memory.
int64_t DefaultPixelBudget();
/// Pixels held now by every thread.
int64_t PixelsInUse();

}  // namespace quillet
