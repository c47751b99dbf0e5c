// Serving the packed front end: content types, the page's security policy and the headers of
// every answer of the app scheme.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

// The scheme and address of the main page.
inline constexpr const char* kAppScheme = "vesk-app";
inline constexpr const char* kAppOrigin = "vesk-app://app";

// Scripts and connections only from the app itself; no plugins, frames or foreign bases.
extern const char* const kContentSecurityPolicy;

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request of the app scheme.
struct AssetRequest {
    std::string path;  // as the page wrote it, still percent-encoded
    std::string query; // without the "?"
    Headers headers;
    // A header's value (names compared without case); empty when absent.
    std::string header(std::string_view name) const;
};

struct AssetResponse {
    int status = 200;
    Headers headers; // must include Content-Type
    std::string body;
};

std::string contentTypeFor(std::string_view path);
// The headers of a packed file answered from path.
Headers assetHeaders(std::string_view path);
// The resource path of a page address ("/" -> "/index.html"); empty when it leaves the root.
std::string assetPath(std::string_view requestPath);
// Whether the page may navigate to uri (only the app scheme).
bool navigationAllowed(std::string_view uri);

} // namespace vesk
