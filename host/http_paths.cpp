// What a request's path reaches in the site, and the type a file is served as.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/http_internal.h"

namespace quillet::host {

namespace {

// A regular file or folder below root, by real path; empty when absent or outside.
std::string RealInside(const std::string& root, const std::string& path)
{
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::string();
    std::string result = real;
    std::free(real);
    if (result != root && result.compare(0, root.size() + 1, root + "/") != 0) return "\x01";
    return result;
}

// A decoded path as it may stand in a Location header: bytes that are not plain path
// characters as %XX.
std::string EncodePath(const std::string& path)
{
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::strchr("/-._~!$&'()*+,;=:@", c) != nullptr) {
            out.push_back(char(c));
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

}  // namespace

bool EndsWith(const std::string& s, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return s.size() >= n && SameText(s.substr(s.size() - n), suffix);
}

bool IsPage(const std::string& file) { return EndsWith(file, ".asp"); }

bool IsUploaded(const std::string& scriptName)
{
    return scriptName.compare(0, std::strlen(kUploadFolder), kUploadFolder) == 0;
}

const char* ContentTypeFor(const std::string& fileName)
{
    static const struct {
        const char* Extension;
        const char* Type;
    } kTypes[] = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"}, {".xml", "application/xml"},
        {".svg", "image/svg+xml"},             {".png", "image/png"},
        {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},                 {".webp", "image/webp"},
        {".ico", "image/x-icon"},              {".bmp", "image/bmp"},
        {".tif", "image/tiff"},                {".tiff", "image/tiff"},
        {".woff2", "font/woff2"},              {".woff", "font/woff"},
        {".pdf", "application/pdf"},           {".wasm", "application/wasm"},
    };
    for (const auto& t : kTypes)
        if (EndsWith(fileName, t.Extension)) return t.Type;
    return "application/octet-stream";
}

TResolvedPath ResolveRequestPath(const std::string& root, const std::string& rawPath)
{
    TResolvedPath result;
    if (rawPath.empty() || rawPath[0] != '/') {
        result.Status = 400;
        return result;
    }
    // Decode once; every test below is on the decoded bytes, so an encoded dot or
    // slash is no way round them.
    std::string path;
    for (size_t i = 0; i < rawPath.size(); ++i) {
        if (rawPath[i] != '%') {
            path.push_back(rawPath[i]);
            continue;
        }
        if (i + 2 >= rawPath.size() || HexDigitValue(rawPath[i + 1]) < 0 || HexDigitValue(rawPath[i + 2]) < 0) {
            result.Status = 400;
            return result;
        }
        path.push_back(char(HexDigitValue(rawPath[i + 1]) * 16 + HexDigitValue(rawPath[i + 2])));
        i += 2;
    }
    std::string relative;
    size_t i = 1;
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(i, end - i);
        i = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.find('\\') != std::string::npos || part.find('\0') != std::string::npos) {
            result.Status = part == ".." ? 403 : 400;
            return result;
        }
        // Hidden files (.git, .env...) are not part of a site.
        if (part[0] == '.') {
            result.Status = 404;
            return result;
        }
        relative += "/" + part;
    }
    std::string real = RealInside(root, root + relative);
    if (real.empty()) {
        result.Status = 404;
        return result;
    }
    if (real == "\x01") {
        result.Status = 403;
        return result;
    }
    struct stat st;
    if (stat(real.c_str(), &st) != 0) {
        result.Status = 404;
        return result;
    }
    if (S_ISDIR(st.st_mode)) {
        if (path.back() != '/') {
            // From the path as resolved, never as sent: "//host" would lead a browser to
            // another site.
            result.Status = 301;
            result.Location = EncodePath(relative) + "/";
            return result;
        }
        for (const char* index : {"index.asp", "index.html"}) {
            const std::string file = RealInside(root, real + "/" + index);
            if (file.empty()) continue;
            if (file == "\x01") {
                result.Status = 403;
                return result;
            }
            if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                result.File = file;
                result.ScriptName = (relative.empty() ? "" : relative) + "/" + index;
                return result;
            }
        }
        result.Status = 404;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.Status = 404;
        return result;
    }
    result.File = real;
    result.ScriptName = relative;
    return result;
}

}  // namespace quillet::host
