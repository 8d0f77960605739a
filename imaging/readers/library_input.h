// What the readers built on outside libraries share: the library's reason turned into a
// sentence after our message.
#pragma once

#include <string>

namespace quillet {

/// format (a message with one %s) filled with a library's reason as a sentence: the first
/// letter capitalised, trailing blanks removed, a full stop at the end.
std::string WithReason(const char* format, const char* reason);

}  // namespace quillet
