/*
 * Collects message texts defined in source as constexpr char arrays and matches produced text
 * against them. DefinedMessages reads every .h and .cpp file in the given folders under
 * QUILLET_SOURCE_DIR, in sorted order, and records each string with its folder and file name.
 * MatchesMessage treats %d as an optional minus and one or more digits, and %s as any run of
 * characters.
 */
#include "tests/support/messages.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillet::test {

std::vector<TDefinedMessage> DefinedMessages(std::initializer_list<const char*> folders)
{
    static const std::string kOpen = "constexpr char k";
    std::vector<TDefinedMessage> messages;
    for (const char* folder : folders) {
        const std::filesystem::path dir = std::filesystem::path(QUILLET_SOURCE_DIR) / folder;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string ext = entry.path().extension().string();
            if (ext == ".h" || ext == ".cpp") files.push_back(entry.path());
        }
        // directory_iterator gives no fixed order, so sorting keeps the result the same from run
        // to run.
        std::sort(files.begin(), files.end());
        for (const std::filesystem::path& path : files) {
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            const std::string source = text.str();
            for (size_t at = source.find(kOpen); at != std::string::npos; at = source.find(kOpen, at + 1)) {
                const size_t open = source.find("[] = \"", at);
                const size_t line = source.find('\n', at);
                // The string must begin on the same line as the name; other uses of the prefix are
                // skipped.
                if (open == std::string::npos || open > line) continue;
                std::string message;
                for (size_t i = open + 6; i < source.size() && source[i] != '"'; ++i) {
                    // The character after a backslash is kept as it stands, so \" adds a quote
                    // instead of ending the text.
                    if (source[i] == '\\' && i + 1 < source.size()) ++i;  // an escaped character
                    message += source[i];
                }
                messages.push_back({message, std::string(folder) + "/" + path.filename().string()});
            }
        }
    }
    return messages;
}

bool MatchesMessage(const char* text, const char* message)
{
    for (; *message != '\0'; ++message) {
        if (message[0] == '%' && message[1] == 'd') {
            if (*text == '-') ++text;
            if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
            while (std::isdigit(static_cast<unsigned char>(*text))) ++text;
            ++message;
        } else if (message[0] == '%' && message[1] == 's') {
            // %s tries every split, from empty to the rest of the text, so "open %s." matches
            // "open a.b." by trying each later position until the final dot is what remains.
            for (const char* from = text;; ++from) {
                if (MatchesMessage(from, message + 2)) return true;
                if (*from == '\0') return false;
            }
        } else if (*text++ != *message) {
            return false;
        }
    }
    // The whole text must be used up, so text that only begins with the message does not match.
    return *text == '\0';
}

}  // namespace quillet::test
