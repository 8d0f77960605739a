// What the readers built on outside libraries share: the file's bytes in memory for the
// library to parse, and the library's reason turned into a sentence after our message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillet {

class TStream;

/// The bytes from the stream's position to its end: the stream's own memory where it holds
/// them (no copy), else read into held. The stream is left at its end.
std::span<const uint8_t> RemainingBytes(TStream& stream, std::vector<uint8_t>& held);

/// format (a message with one %s) filled with a library's reason as a sentence: the first
/// letter capitalised, trailing blanks removed, a full stop at the end.
std::string WithReason(const char* format, const char* reason);

}  // namespace quillet
