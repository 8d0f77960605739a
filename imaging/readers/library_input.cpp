/*
 * Turns a library's error text, which may be null, into one tidy sentence and fills it into a
 * caller's message.
 */
#include "imaging/readers/library_input.h"

#include "platform/errors.h"

namespace quillet {

std::string WithReason(const char* format, const char* reason)
{
    std::string sentence = reason != nullptr ? reason : "";
    // Trailing full stops are stripped too, so "bad chunk.\n" ends as "Bad chunk." rather than
    // with two stops.
    while (!sentence.empty() && (sentence.back() == ' ' || sentence.back() == '\n' || sentence.back() == '\r' ||
                                 sentence.back() == '\t' || sentence.back() == '.'))
        sentence.pop_back();
    if (sentence.empty()) sentence = "No reason given";
    // Only ASCII a to z is capitalised; other first bytes stay as they are.
    if (sentence[0] >= 'a' && sentence[0] <= 'z') sentence[0] = char(sentence[0] - 'a' + 'A');
    return Fmt(format, (sentence + ".").c_str());
}

}  // namespace quillet
