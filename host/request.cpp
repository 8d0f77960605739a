// The request as pages and objects see it.
#include "host/request.h"

#include <algorithm>
#include <cmath>

#include "platform/com/errorinfo.h"

namespace quillet::host {

namespace {

constexpr char kHostSource[] = "Request";

// ASCII letters only, so SameText compares every other byte exactly.
char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// A count argument as an integer: numbers are truncated, anything else is refused.
int64_t CountOf(const TAutoValue& value)
{
    // Doubles are truncated toward zero (3.9 gives 3, -1.5 gives -1); NaN gives 0, and values
    // beyond ±9e18 are pinned so the conversion stays within int64's range.
    if (const int32_t* i = std::get_if<int32_t>(&value)) return *i;
    if (const double* d = std::get_if<double>(&value)) {
        if (std::isnan(*d)) return 0;
        if (*d >= 9.0e18) return INT64_MAX;
        if (*d <= -9.0e18) return INT64_MIN;
        return int64_t(*d);
    }
    throw EAutoError(DISP_E_TYPEMISMATCH, kHostSource, "BinaryRead needs a byte count");
}

}  // namespace

int HexDigitValue(char c)
{
    // Returns -1 for a non-hex character; callers test for it before combining two digits as
    // high*16+low.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool SameText(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

std::string DecodeFormValue(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0) {
            out.push_back(char(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

TAutoBytes TPageRequest::BinaryRead(int64_t count)
{
    const size_t left = Body.size() - ReadPosition;
    // n is the smaller of count and what is left, 0 for a count of zero or less: with a body of 10
    // bytes at position 8, a count of 5 reads 2, and a further read returns nothing.
    const size_t n = count <= 0 ? 0 : uint64_t(count) < left ? size_t(count) : left;
    TAutoBytes out(Body.begin() + std::ptrdiff_t(ReadPosition), Body.begin() + std::ptrdiff_t(ReadPosition + n));
    ReadPosition += n;
    return out;
}

std::string TPageRequest::ServerVariable(const std::string& name) const
{
    const struct {
        const char* Name;
        const std::string TPageRequest::*Field;
    } kFields[] = {
        {"REQUEST_METHOD", &TPageRequest::Method}, {"QUERY_STRING", &TPageRequest::QueryString},
        {"CONTENT_TYPE", &TPageRequest::ContentType}, {"SCRIPT_NAME", &TPageRequest::ScriptName},
        {"PATH_INFO", &TPageRequest::ScriptName}, {"URL", &TPageRequest::ScriptName},
        {"PATH_TRANSLATED", &TPageRequest::PagePath}, {"APPL_PHYSICAL_PATH", &TPageRequest::Root},
        {"REMOTE_ADDR", &TPageRequest::RemoteAddr}, {"REMOTE_HOST", &TPageRequest::RemoteAddr},
        {"SERVER_NAME", &TPageRequest::ServerName}, {"SERVER_PORT", &TPageRequest::ServerPort},
        {"SERVER_PROTOCOL", &TPageRequest::Protocol}, {"INSTANCE_ID", &TPageRequest::InstanceId},
    };
    // Names are matched case-insensitively in table order; PATH_INFO and URL both give ScriptName,
    // and REMOTE_HOST gives the address, not a looked-up name.
    for (const auto& f : kFields)
        if (SameText(name, f.Name)) return this->*f.Field;
    if (SameText(name, "CONTENT_LENGTH")) return std::to_string(Body.size());
    if (SameText(name, "SERVER_SOFTWARE")) return "quillet";
    // The rest of the name is compared with each header, its dashes turned to underscores, so
    // HTTP_USER_AGENT finds "User-Agent"; the first match in Headers wins, and "HTTP_" alone gives
    // an empty string.
    if (name.size() > 5 && SameText(name.substr(0, 5), "HTTP_")) {
        const std::string wanted = name.substr(5);
        for (const auto& [header, value] : Headers) {
            std::string key = header;
            for (char& c : key)
                if (c == '-') c = '_';
            if (SameText(key, wanted)) return value;
        }
    }
    return std::string();
}

std::optional<std::string> TPageRequest::QueryValue(const std::string& name) const
{
    std::optional<std::string> result;
    size_t i = 0;
    // Running up to i == size lets the last field be read; an empty query or a trailing '&' yields
    // an empty field, skipped below.
    while (i <= QueryString.size()) {
        size_t end = QueryString.find('&', i);
        if (end == std::string::npos) end = QueryString.size();
        const std::string field = QueryString.substr(i, end - i);
        const size_t eq = field.find('=');
        const std::string key = DecodeFormValue(field.substr(0, eq));
        if (!field.empty() && SameText(key, name)) {
            const std::string value = eq == std::string::npos ? std::string() : DecodeFormValue(field.substr(eq + 1));
            // Repeated keys are joined: "a=1&a=2" gives "1, 2"; a key with no '=' contributes an
            // empty value.
            result = result ? *result + ", " + value : value;
        }
        i = end + 1;
    }
    return result;
}

// The ids returned here are the ones Invoke dispatches on.
std::optional<int32_t> TRequestObject::FindMember(const std::string& name)
{
    if (SameText(name, "TotalBytes")) return 1;
    if (SameText(name, "BinaryRead")) return 2;
    return std::nullopt;
}

TAutoValue TRequestObject::Invoke(int32_t id, TInvokeKind kind, std::vector<TAutoValue>& args)
{
    if (id == 1 && kind == TInvokeKind::ikGet && args.empty()) {
        // A body past INT32_MAX bytes is refused rather than truncated to a wrong count.
        if (FRequest.TotalBytes() > INT32_MAX) throw EAutoError(E_FAIL, kHostSource, "The body is too large");
        return int32_t(FRequest.TotalBytes());
    }
    if (id == 2 && kind == TInvokeKind::ikMethod) {
        if (args.size() != 1) throw EAutoError(DISP_E_BADPARAMCOUNT, kHostSource, "BinaryRead takes one argument");
        TAutoBytes bytes = FRequest.BinaryRead(CountOf(args[0]));
        // The argument is rewritten with the number of bytes actually read, which the caller sees
        // through the by-reference argument list.
        args[0] = int32_t(bytes.size());
        return bytes;
    }
    throw EAutoError(DISP_E_MEMBERNOTFOUND, kHostSource, HResultDescription(DISP_E_MEMBERNOTFOUND));
}

std::optional<int32_t> TScriptingContext::FindMember(const std::string& name)
{
    if (SameText(name, "Request")) return 1;
    if (SameText(name, "TimeLeft")) return 2;
    return std::nullopt;
}

TAutoValue TScriptingContext::Invoke(int32_t id, TInvokeKind kind, std::vector<TAutoValue>& args)
{
    if (id == 1 && kind == TInvokeKind::ikGet && args.empty()) return TAutoObjectRef(FRequest);
    if (id == 2 && kind == TInvokeKind::ikGet && args.empty()) {
        // With no deadline the time left reads as INT32_MAX milliseconds; once past it, the count
        // is clamped to 0.
        if (!FDeadline) return int32_t(INT32_MAX);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*FDeadline - TClock::now()).count();
        return int32_t(std::clamp<int64_t>(left, 0, INT32_MAX));
    }
    throw EAutoError(DISP_E_MEMBERNOTFOUND, "ScriptingContext", HResultDescription(DISP_E_MEMBERNOTFOUND));
}

}  // namespace quillet::host
