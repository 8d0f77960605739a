// UTF-8 / CESU-8 and UTF-16.
#include "host/utf.h"

#include "platform/com/variant.h"

namespace quillet::host {

namespace {

// True for the bytes 0x80..0xBF, the only values a byte after a lead byte may take.
bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Two passes: the first decodes each well-formed sequence into one or two units and each rejected
// byte into one replacement character; the second replaces every surrogate left unpaired.
std::u16string ScriptTextToUtf16(const std::string& text)
{
    std::u16string out;
    out.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        size_t length = 0;
        char32_t value = 0, least = 0;
        // Bytes 0x80..0xBF and 0xF8..0xFF match no branch and leave length 0, so they are
        // rejected; least rejects overlong forms, e.g. C0 80 decodes to 0, below 0x80.
        if ((c & 0xE0) == 0xC0) length = 2, value = c & 0x1F, least = 0x80;
        else if ((c & 0xF0) == 0xE0) length = 3, value = c & 0x0F, least = 0x800;
        else if ((c & 0xF8) == 0xF0) length = 4, value = c & 0x07, least = 0x10000;
        bool valid = length != 0 && i + length <= n;
        for (size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = Continuation(next);
            value = (value << 6) | (next & 0x3F);
        }
        // Only the lead byte is consumed on failure, so each byte of a bad or cut-short sequence
        // gives its own replacement: a final E2 82 gives two.
        if (!valid || value < least || value > 0x10FFFF) {
            out.push_back(kReplacementCharacter);
            ++i;
            continue;
        }
        // Encoded surrogates (CESU-8) pass as the UTF-16 units they are.
        if (value >= 0x10000) {
            // For U+1F600: 0xF600 >> 10 is 0x3D and 0xF600 & 0x3FF is 0x200, giving D83D DE00.
            value -= 0x10000;
            out.push_back(char16_t(0xD800 + (value >> 10)));
            out.push_back(char16_t(0xDC00 + (value & 0x3FF)));
        } else {
            out.push_back(char16_t(value));
        }
        i += length;
    }
    // A surrogate that found no partner is no character.
    for (size_t k = 0; k < out.size(); ++k) {
        const char16_t u = out[k];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (k + 1 < out.size() && out[k + 1] >= 0xDC00 && out[k + 1] <= 0xDFFF) ++k;
            else out[k] = kReplacementCharacter;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            out[k] = kReplacementCharacter;
        }
    }
    return out;
}

std::string Utf16ToScriptText(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        // The two units of a pair go to AppendUtf8 one at a time, not as one combined code point;
        // a lone surrogate of either kind becomes the replacement character.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            AppendUtf8(out, u);
            AppendUtf8(out, text[++i]);
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendUtf8(out, kReplacementCharacter);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

// Bytes other than encoded surrogates are copied unchanged and unchecked; a high surrogate
// followed directly by a low one becomes one 4-byte sequence, and any other encoded surrogate
// becomes one replacement character.
std::string ScriptTextToUtf8(const char* text, size_t length)
{
    std::string out;
    out.reserve(length);
    // An encoded surrogate: ED A0..BF xx.
    auto surrogateAt = [&](size_t i) -> int32_t {
        if (i + 2 >= length || static_cast<unsigned char>(text[i]) != 0xED) return -1;
        const unsigned char b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
        if (b1 < 0xA0 || b1 > 0xBF || !Continuation(b2)) return -1;
        return 0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
    };
    size_t i = 0;
    while (i < length) {
        const int32_t high = surrogateAt(i);
        if (high < 0) {
            out.push_back(text[i++]);
            continue;
        }
        const int32_t low = surrogateAt(i + 3);
        if (high <= 0xDBFF && low >= 0xDC00) {
            // ED A0 BD ED B8 80 gives high D83D and low DE00, so 0x10000 + (0x3D << 10) + 0x200 =
            // U+1F600.
            AppendUtf8(out, 0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
            i += 6;
        } else {
            AppendUtf8(out, kReplacementCharacter);
            i += 3;
        }
    }
    return out;
}

}  // namespace quillet::host
