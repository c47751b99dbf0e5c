/*
 * Answers the static side of the app scheme. It maps a file's extension to a content type and
 * builds the headers each packed file is served with; only HTML pages get the security policy. It
 * also turns a page address into a resource path, refusing any path that could climb out of the
 * root, and decides which addresses the page may navigate to.
 */
#include "platform/assets.h"

#include "base/text.h"

namespace vesk {

const char* const kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-src 'none'; frame-ancestors 'none'";

// A linear scan; when a name appears twice, the first match wins.
std::string AssetRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalFoldAscii(k, name)) return v;
    return "";
}

std::string contentTypeFor(std::string_view path) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
    };
    // Lowercased first, so "/LOGO.PNG" matches ".png"; the first suffix in table order wins, and
    // an unknown extension falls through to octet-stream.
    std::string lower = toLowerAscii(path);
    for (auto& [ext, type] : types)
        if (lower.ends_with(ext)) return type;
    return "application/octet-stream";
}

Headers assetHeaders(std::string_view path) {
    Headers h{{"Content-Type", contentTypeFor(path)}, {"X-Content-Type-Options", "nosniff"},
              {"Cache-Control", "no-cache"}};
    if (path.ends_with(".html")) h.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
    return h;
}

std::string assetPath(std::string_view requestPath) {
    // An empty path and the bare root both name the entry page.
    if (requestPath.empty() || requestPath == "/") return "/index.html";
    if (requestPath[0] != '/') return "";
    // Any empty, "." or ".." segment refuses the whole path, so "/x/../y" gives an empty result.
    for (const auto& part : splitString(requestPath.substr(1), '/'))
        if (part == ".." || part == "." || part.empty()) return "";
    return std::string(requestPath);
}

bool navigationAllowed(std::string_view uri) {
    return uri.starts_with(std::string(kAppOrigin) + "/") || uri == kAppOrigin;
}

} // namespace vesk
