/*
 * Keeps the three load settings as bits of one atomic word, so any thread reads a whole set
 * without a lock. The starting word comes from environment variables, each replacing its default
 * only when it is exactly "0" or "1". PublishLoadSettings writes the variables back before storing
 * the word, so code that reads the environment sees the same choice.
 */
#include "platform/settings.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace quillet {

namespace {

constexpr unsigned kAutoOrient = 1, kColourManagement = 2, kFastThumbnails = 4;

unsigned Bits(const TLoadSettings& s)
{
    return (s.AutoOrient ? kAutoOrient : 0) | (s.ColourManagement ? kColourManagement : 0) |
           (s.FastThumbnails ? kFastThumbnails : 0);
}

bool FromEnvironment(const char* variable, bool fallback)
{
    const char* text = std::getenv(variable);
    if (text == nullptr) return fallback;
    // Any other text, the empty string included, keeps the fallback.
    if (std::strcmp(text, "0") == 0) return false;
    if (std::strcmp(text, "1") == 0) return true;
    return fallback;
}

unsigned InitialBits()
{
    const TLoadSettings defaults;
    TLoadSettings s;
    s.AutoOrient = FromEnvironment(kAutoOrientVariable, defaults.AutoOrient);
    s.ColourManagement = FromEnvironment(kColourManagementVariable, defaults.ColourManagement);
    s.FastThumbnails = FromEnvironment(kFastThumbnailsVariable, defaults.FastThumbnails);
    return Bits(s);
}

std::atomic<unsigned> gSettings{InitialBits()};

}  // namespace

TLoadSettings LoadSettings()
{
    // One load of the word gives the three flags from a single store, never a mix of two settings.
    const unsigned bits = gSettings.load(std::memory_order_relaxed);
    TLoadSettings s;
    s.AutoOrient = (bits & kAutoOrient) != 0;
    s.ColourManagement = (bits & kColourManagement) != 0;
    s.FastThumbnails = (bits & kFastThumbnails) != 0;
    return s;
}

void SetLoadSettings(const TLoadSettings& settings) { gSettings.store(Bits(settings), std::memory_order_relaxed); }

void PublishLoadSettings(const TLoadSettings& settings)
{
    setenv(kAutoOrientVariable, settings.AutoOrient ? "1" : "0", 1);
    setenv(kColourManagementVariable, settings.ColourManagement ? "1" : "0", 1);
    setenv(kFastThumbnailsVariable, settings.FastThumbnails ? "1" : "0", 1);
    SetLoadSettings(settings);
}

}  // namespace quillet
