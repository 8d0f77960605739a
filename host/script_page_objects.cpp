// The page objects: Response (the buffered output, status and headers), Request (the
// body, query string and server variables) and Server (objects by program id, site paths,
// encodings and folder listings), as the page's globals.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/script_internal.h"
#include "host/site_files.h"
#include "host/utf.h"

namespace quillet::host {

namespace script {

namespace {

// ---- Response ----

void Append(TEngine& engine, const char* data, size_t size)
{
    // The room left is the limit less the body so far, with the body capped at the limit so the
    // subtraction cannot wrap. With a limit of 100 and a body of 90, 10 more bytes fit and 11
    // throw. A body already past the limit leaves a room of 0, so any nonzero write throws.
    if (size > engine.Options.OutputLimit - std::min(engine.Response.Body.size(), engine.Options.OutputLimit))
        throw EAutoError(E_OUTOFMEMORY, kPageSource, "The response is larger than the page host allows");
    engine.Response.Body.append(data, size);
}

duk_ret_t PageText(duk_context* ctx, TEngine& engine)
{
    StopIfEnded(engine);
    const duk_int_t index = duk_get_int(ctx, 0);
    // A missing program or an index outside its Texts writes nothing rather than failing.
    // duk_get_int gives 0 for a non-number argument, so such a call writes the first text when
    // there is one.
    if (engine.Program == nullptr || index < 0 || size_t(index) >= engine.Program->Texts.size()) return 0;
    const std::string& text = engine.Program->Texts[size_t(index)];
    Append(engine, text.data(), text.size());
    return 0;
}

duk_ret_t ResponseWrite(duk_context* ctx, TEngine& engine)
{
    StopIfEnded(engine);
    // null and undefined write nothing. duk_to_lstring below would instead write the words 'null'
    // or 'undefined'.
    if (duk_is_null_or_undefined(ctx, 0)) return 0;
    // Buffers and typed arrays, the bytes BinaryWrite is given, are appended byte for byte with no
    // conversion to text.
    if (duk_is_buffer_data(ctx, 0)) {
        duk_size_t size = 0;
        const char* data = static_cast<const char*>(duk_get_buffer_data(ctx, 0, &size));
        if (data != nullptr) Append(engine, data, size);
        return 0;
    }
    size_t length = 0;
    // Any other value is turned into text by the script's own string conversion, so numbers and
    // objects write what String() would give.
    const char* text = duk_to_lstring(ctx, 0, &length);
    // Only text holding a 0xED byte goes through ScriptTextToUtf8. All other text is appended as
    // it is, with no copy.
    if (std::memchr(text, 0xED, length) == nullptr) {
        Append(engine, text, length);
    } else {
        const std::string utf8 = ScriptTextToUtf8(text, length);
        Append(engine, utf8.data(), utf8.size());
    }
    return 0;
}

// Header text may not hold line breaks or other control bytes (no header injection).
void CheckHeaderText(const std::string& text, const char* what)
{
    // Tab is the only control byte let through. CR, LF, every other byte below 0x20 and DEL all
    // throw, so a value cannot start a new header line.
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            throw EAutoError(E_FAIL, kPageSource, std::string(what) + " holds a control character");
}

duk_ret_t ContentTypeGet(duk_context* ctx, TEngine& engine)
{
    duk_push_lstring(ctx, engine.Response.ContentType.data(), engine.Response.ContentType.size());
    return 1;
}

duk_ret_t ContentTypeSet(duk_context* ctx, TEngine& engine)
{
    std::string value = ToText(ctx, 0);
    // The value is checked before it replaces the old one, so a refused value leaves ContentType
    // as it was.
    CheckHeaderText(value, "The content type");
    engine.Response.ContentType = std::move(value);
    return 0;
}

duk_ret_t StatusGet(duk_context* ctx, TEngine& engine)
{
    duk_push_lstring(ctx, engine.Response.StatusLine.data(), engine.Response.StatusLine.size());
    return 1;
}

duk_ret_t StatusSet(duk_context* ctx, TEngine& engine)
{
    const std::string value = ToText(ctx, 0);
    CheckHeaderText(value, "The status");
    // The first three bytes must be digits and the first must not be '0'. Anything after them must
    // begin with a space. '404 Not Found' and '200' pass; '099 x', '4040' and '20' throw.
    const bool digits = value.size() >= 3 && std::all_of(value.begin(), value.begin() + 3, [](char c) {
                            return c >= '0' && c <= '9';
                        });
    if (!digits || value[0] == '0' || (value.size() > 3 && value[3] != ' '))
        throw EAutoError(E_FAIL, kPageSource, "A status is three digits and a reason, as \"404 Not Found\"");
    // Status takes the number, while StatusLine keeps the whole text as given, reason included.
    engine.Response.Status = std::stoi(value.substr(0, 3));
    engine.Response.StatusLine = value;
    return 0;
}

void EndPage(duk_context* ctx, TEngine& engine)
{
    // Ended is set before the throw, so a script that catches the error and goes on still meets an
    // ended page.
    engine.Ended = true;
    // The error unwinds the rest of the script. It carries S_OK in place of a failure code.
    PushScriptError(ctx, S_OK, kPageSource, "The response has ended");
    duk_throw(ctx);
}

duk_ret_t ResponseEnd(duk_context* ctx, TEngine& engine)
{
    // EndPage does not return, since duk_throw does not; the return is there only for the
    // signature.
    EndPage(ctx, engine);
    return 0;
}

duk_ret_t ResponseClear(duk_context*, TEngine& engine)
{
    StopIfEnded(engine);
    engine.Response.Body.clear();
    return 0;
}

duk_ret_t ResponseAddHeader(duk_context* ctx, TEngine& engine)
{
    StopIfEnded(engine);
    const std::string name = ToText(ctx, 0), value = ToText(ctx, 1);
    // A name may hold only letters, digits, '-' and '_', and may not be empty. This rules out ':'
    // and spaces as well as control bytes.
    const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!token) throw EAutoError(E_FAIL, kPageSource, "Not a header name: '" + name + "'");
    CheckHeaderText(value, "A header value");
    // Headers the host sets itself are refused, compared by SameText against each reserved name.
    // Any other name may be added more than once, and each call appends a new entry.
    for (const char* reserved : {"Content-Length", "Transfer-Encoding", "Connection", "Content-Type"})
        if (SameText(name, reserved))
            throw EAutoError(E_FAIL, kPageSource, "The page host sets the header " + std::string(reserved));
    engine.Response.Headers.emplace_back(name, value);
    return 0;
}

duk_ret_t ResponseRedirect(duk_context* ctx, TEngine& engine)
{
    StopIfEnded(engine);
    const std::string url = ToText(ctx, 0);
    CheckHeaderText(url, "The address");
    // Both checks come before any change, so a refused address leaves the response untouched.
    if (url.empty()) throw EAutoError(E_FAIL, kPageSource, "Redirect needs an address");
    // A redirect replaces the status, content type and body outright, dropping anything written so
    // far. The address goes into the Location header as given, and HTML-encoded into the link.
    engine.Response.Status = 302;
    engine.Response.StatusLine = "302 Object moved";
    engine.Response.Headers.emplace_back("Location", url);
    engine.Response.ContentType = "text/html; charset=utf-8";
    engine.Response.Body = "<html><head><title>Object moved</title></head><body><h1>Object moved</h1>"
                           "<p>This object may be found <a href=\"" +
                           HtmlEncode(url) + "\">here</a>.</p></body></html>\n";
    // Ending the page makes the redirect final: the throw unwinds the script, so nothing after the
    // call runs.
    EndPage(ctx, engine);
    return 0;
}

// ---- Request ----

duk_ret_t TotalBytesGet(duk_context* ctx, TEngine& engine)
{
    duk_push_number(ctx, double(engine.Request.TotalBytes()));
    return 1;
}

duk_ret_t RequestBinaryRead(duk_context* ctx, TEngine& engine)
{
    const double count = duk_to_number(ctx, 0);
    // The script number is cut to a count. NaN and anything up to 0 read 0 bytes, 10.7 reads 10,
    // and values from 9e18 up become INT64_MAX, which keeps the conversion to int64_t in range.
    const int64_t n = std::isnan(count) || count <= 0 ? 0 : count >= 9.0e18 ? INT64_MAX : int64_t(count);
    PushValue(ctx, engine, engine.Request.BinaryRead(n));
    return 1;
}

duk_ret_t RequestQueryString(duk_context* ctx, TEngine& engine)
{
    // With no argument the whole raw query string comes back. With a name, its value comes back,
    // or undefined when the name is absent.
    if (duk_is_undefined(ctx, 0)) {
        duk_push_lstring(ctx, engine.Request.QueryString.data(), engine.Request.QueryString.size());
        return 1;
    }
    const std::optional<std::string> value = engine.Request.QueryValue(ToText(ctx, 0));
    if (!value) return 0;
    duk_push_lstring(ctx, value->data(), value->size());
    return 1;
}

duk_ret_t RequestServerVariables(duk_context* ctx, TEngine& engine)
{
    // The result is always pushed as a string, never as undefined.
    const std::string value = engine.Request.ServerVariable(ToText(ctx, 0));
    duk_push_lstring(ctx, value.data(), value.size());
    return 1;
}

// ---- Server ----

duk_ret_t ServerCreateObject(duk_context* ctx, TEngine& engine)
{
    StopIfEnded(engine);
    const std::string progId = ToText(ctx, 0);
    // The new object goes into engine.Wrapped through PushWrapper. It reaches the script as a
    // Proxy whose reads and writes become automation calls.
    TAutoObjectRef object = engine.Objects.Create(progId);
    PushWrapper(ctx, engine, object);
    return 1;
}

duk_ret_t ServerMapPath(duk_context* ctx, TEngine& engine)
{
    // Relative paths are resolved against the running page's folder, as MapSitePath below does.
    const std::string path = MapSitePath(engine.Request, ToText(ctx, 0));
    duk_push_lstring(ctx, path.data(), path.size());
    return 1;
}

duk_ret_t ServerHtmlEncode(duk_context* ctx, TEngine&)
{
    // null and undefined encode as the empty string, not as the words 'null' and 'undefined'.
    const std::string text = HtmlEncode(duk_is_null_or_undefined(ctx, 0) ? std::string() : ToText(ctx, 0));
    duk_push_lstring(ctx, text.data(), text.size());
    return 1;
}

duk_ret_t ServerUrlEncode(duk_context* ctx, TEngine&)
{
    // The same null and undefined rule as HTMLEncode.
    const std::string text = UrlEncode(duk_is_null_or_undefined(ctx, 0) ? std::string() : ToText(ctx, 0));
    duk_push_lstring(ctx, text.data(), text.size());
    return 1;
}

// The regular files of a site folder, newest first: [{Name, Size, Modified (ms)}].
duk_ret_t ServerListFiles(duk_context* ctx, TEngine& engine) { return PushSiteFiles(ctx, engine.Request); }

// The sub-folders of a site folder, the greatest name first: [name].
duk_ret_t ServerListFolders(duk_context* ctx, TEngine& engine) { return PushSiteFolders(ctx, engine.Request); }

}  // namespace

void DefinePageObjects(duk_context* ctx)
{
    // The global object stays at the bottom of the stack for the whole function. Each object below
    // is built at -1, stored on the global at -2, and the final pop removes the global.
    duk_push_global_object(ctx);

    duk_push_object(ctx);
    PutFunction(ctx, "Write", Native<ResponseWrite>, 1);
    // BinaryWrite is the same function as Write: bytes and text are told apart by the argument
    // itself.
    PutFunction(ctx, "BinaryWrite", Native<ResponseWrite>, 1);
    PutFunction(ctx, "End", Native<ResponseEnd>, 0);
    PutFunction(ctx, "Clear", Native<ResponseClear>, 0);
    PutFunction(ctx, "AddHeader", Native<ResponseAddHeader>, 2);
    PutFunction(ctx, "Redirect", Native<ResponseRedirect>, 1);
    PutAccessor(ctx, "ContentType", Native<ContentTypeGet>, Native<ContentTypeSet>);
    PutAccessor(ctx, "Status", Native<StatusGet>, Native<StatusSet>);
    duk_put_prop_string(ctx, -2, "Response");

    duk_push_object(ctx);
    PutAccessor(ctx, "TotalBytes", Native<TotalBytesGet>, nullptr);
    PutFunction(ctx, "BinaryRead", Native<RequestBinaryRead>, 1);
    PutFunction(ctx, "QueryString", Native<RequestQueryString>, 1);
    PutFunction(ctx, "ServerVariables", Native<RequestServerVariables>, 1);
    duk_put_prop_string(ctx, -2, "Request");

    duk_push_object(ctx);
    PutFunction(ctx, "CreateObject", Native<ServerCreateObject>, 1);
    PutFunction(ctx, "MapPath", Native<ServerMapPath>, 1);
    PutFunction(ctx, "HTMLEncode", Native<ServerHtmlEncode>, 1);
    PutFunction(ctx, "URLEncode", Native<ServerUrlEncode>, 1);
    // With DUK_VARARGS the argument count stays as passed, so the listing code can tell an absent
    // count or offset from one given as 0.
    PutFunction(ctx, "ListFiles", Native<ServerListFiles>, DUK_VARARGS);
    PutFunction(ctx, "ListFolders", Native<ServerListFolders>, DUK_VARARGS);
    duk_put_prop_string(ctx, -2, "Server");

    // These two globals are plain functions outside the three objects. One writes a stored text of
    // the program by index; the other is Response.Write under another name.
    PutFunction(ctx, kTextFunction, Native<PageText>, 1);
    PutFunction(ctx, kWriteFunction, Native<ResponseWrite>, 1);
    duk_pop(ctx);
}

}  // namespace script

using script::kPageSource;

std::string HtmlEncode(const std::string& text)
{
    std::string out;
    // The input size is a lower bound of the output, since each byte becomes one or more.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        // Both kinds of quote are encoded, so the result can stand inside a single- or
        // double-quoted attribute as well as in text.
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string UrlEncode(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Letters, digits and '-', '_', '.', '~' pass unchanged, a space becomes '+', and every
        // other byte becomes %XX in upper-case hex. For example, 'a b/é' in UTF-8 becomes
        // 'a+b%2F%C3%A9'.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(char(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // The high four bits pick the first hex digit and the low four the second.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string MapSitePath(const TPageRequest& request, const std::string& path)
{
    std::string virtualPath = path;
    // Backslashes count as separators too, so 'img\a.png' and 'img/a.png' map alike.
    std::replace(virtualPath.begin(), virtualPath.end(), '\\', '/');
    if (virtualPath.find('\0') != std::string::npos)
        throw EAutoError(E_FAIL, kPageSource, "A path may not hold a zero byte");
    std::vector<std::string> parts;
    // add splits its text at '/' and applies each part to parts. '..' drops the last kept part,
    // while '.' and empty parts from doubled or trailing slashes are skipped; all others are kept.
    // A '..' with nothing left to drop throws.
    auto add = [&parts, &path](const std::string& from) {
        size_t i = 0;
        // The loop runs up to i == size, so the last part is seen too, whether it follows the
        // final slash or the text has no slash. i then passes the end and the loop stops.
        while (i <= from.size()) {
            size_t end = from.find('/', i);
            if (end == std::string::npos) end = from.size();
            const std::string part = from.substr(i, end - i);
            if (part == "..") {
                if (parts.empty())
                    throw EAutoError(E_FAIL, kPageSource, "The path '" + path + "' leads outside the site");
                parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            i = end + 1;
        }
    };
    // A path without a leading '/' is relative, so the folder part of ScriptName goes in first.
    // With ScriptName '/blog/index.asp' and path '../img/a.png', parts become 'blog', then empty,
    // then 'img', 'a.png', giving Root + '/img/a.png'.
    if (virtualPath.empty() || virtualPath[0] != '/') {
        const size_t slash = request.ScriptName.rfind('/');
        add(slash == std::string::npos ? std::string() : request.ScriptName.substr(0, slash));
    }
    add(virtualPath);
    std::string result = request.Root;
    for (const std::string& part : parts) result += "/" + part;
    // An empty Root with no parts would give the empty string, so '/' is returned instead.
    return result.empty() ? "/" : result;
}

}  // namespace quillet::host
