// The fixed messages the sources define, read from the sources themselves, and how a raised
// message is matched against one of them.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace quillet::test {

/// A message as a source file defines it (`constexpr char kName[] = "text";`), its %d and
/// %s as written, with the file it is defined in, relative to the source folder.
struct TDefinedMessage {
    std::string Text;
    std::string File;
};

/// Every message defined in the .h and .cpp files directly inside the given folders
/// (relative to the source folder), in the order of the files' names.
std::vector<TDefinedMessage> DefinedMessages(std::initializer_list<const char*> folders);

/// Whether text is message with each %d standing for a number and each %s for any text.
bool MatchesMessage(const char* text, const char* message);

}  // namespace quillet::test
