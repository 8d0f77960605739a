#include "imaging/readers/library_input.h"

#include "platform/errors.h"
#include "platform/stream.h"

namespace quillet {

std::span<const uint8_t> RemainingBytes(TStream& stream, std::vector<uint8_t>& held)
{
    int64_t available = 0;
    if (const uint8_t* memory = stream.MemoryAtPosition(available)) {
        stream.Seek(available, TSeekOrigin::soCurrent);
        return {memory, size_t(available)};
    }
    const int64_t left = stream.Size() - stream.Position();
    if (left <= 0) return {};
    if (uint64_t(left) > SIZE_MAX / 2) throw Exception(kMemoryStreamError);
    held.resize(size_t(left));
    stream.ReadBuffer(held.data(), left);
    return {held.data(), held.size()};
}

std::string WithReason(const char* format, const char* reason)
{
    std::string sentence = reason != nullptr ? reason : "";
    while (!sentence.empty() && (sentence.back() == ' ' || sentence.back() == '\n' || sentence.back() == '\r' ||
                                 sentence.back() == '\t' || sentence.back() == '.'))
        sentence.pop_back();
    if (sentence.empty()) sentence = "No reason given";
    if (sentence[0] >= 'a' && sentence[0] <= 'z') sentence[0] = char(sentence[0] - 'a' + 'A');
    return Fmt(format, (sentence + ".").c_str());
}

}  // namespace quillet
