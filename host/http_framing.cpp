// The framing of a request's head: whether a body follows, and the heads refused because
// two readers (a proxy in front, this server behind it) could frame them differently.
#include <algorithm>
#include <cstring>
#include <string>

#include <microhttpd.h>

#include "host/http_internal.h"

namespace quillet::host {

namespace {

bool IsTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

// Whether the request says a body follows: a non-zero Content-Length or any transfer coding.
bool HasBody(MHD_Connection* connection)
{
    if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr)
        return true;
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return length != nullptr && std::strspn(length, "0") != std::strlen(length);
}

// Why a request's head is refused before anything else is done with it (400, or 501 for a
// transfer coding this server cannot read); 0 when its framing is unambiguous. Behind a
// proxy, a head that two readers could frame differently lets one request hide another.
int HeadProblem(MHD_Connection* connection, const std::string& method, const std::string& rawUri,
                const std::string& version)
{
    struct TCount {
        int Lengths = 0, Codings = 0, Hosts = 0;
        bool BadName = false, UnknownCoding = false;
        size_t Lines = 0, Plain = 0;  // header lines, and their size written "Name: value\r\n"
    } count;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
            TCount& c = *static_cast<TCount*>(cls);
            const std::string name = key ? key : "";
            ++c.Lines;
            c.Plain += name.size() + 2 + (value ? std::strlen(value) : 0) + 2;
            // A blank before the colon stays in the name; so does the text of a line folded
            // onto a header, which the library adds to the name it continues.
            if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) c.BadName = true;
            const auto startsWith = [&name](const char* prefix) {
                return name.size() >= std::strlen(prefix) && SameText(name.substr(0, std::strlen(prefix)), prefix);
            };
            if (SameText(name, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
                ++c.Lengths;
            } else if (SameText(name, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
                ++c.Codings;
                std::string coding = value ? value : "";
                const size_t first = coding.find_first_not_of(" \t"), last = coding.find_last_not_of(" \t");
                coding = first == std::string::npos ? std::string() : coding.substr(first, last - first + 1);
                if (!SameText(coding, "chunked")) c.UnknownCoding = true;
            } else if (SameText(name, MHD_HTTP_HEADER_HOST)) {
                ++c.Hosts;
            } else if (startsWith(MHD_HTTP_HEADER_CONTENT_LENGTH) || startsWith(MHD_HTTP_HEADER_TRANSFER_ENCODING) ||
                       startsWith(MHD_HTTP_HEADER_HOST)) {
                c.BadName = true;  // a framing header folded onto the next line
            }
            return MHD_YES;
        },
        &count);
    if (count.BadName || count.Lengths > 1 || count.Codings > 1 || (count.Lengths > 0 && count.Codings > 0))
        return 400;
    // A folded line whose text holds no blank joins the name silently; it leaves a trace
    // only in the size of the head, which it makes larger than the lines as parsed written
    // plainly (one blank after each colon): a fold costs a line end and a blank at least.
    // Clients write no more blanks than that.
    const MHD_ConnectionInfo* size = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    const size_t plain = method.size() + 1 + rawUri.size() + 1 + version.size() + 2 + count.Plain + 2;
    if (size != nullptr && size->header_size > plain) return 400;
    if (count.Hosts > 1 || (count.Hosts == 0 && version == MHD_HTTP_VERSION_1_1)) return 400;
    if (count.UnknownCoding) return 501;
    return 0;
}

}  // namespace quillet::host
