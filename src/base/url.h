// URLs: a small parser, and vesk:// links.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesk {

struct ParsedURL {
    std::string scheme;   // lower case
    std::string userinfo; // before the host's '@', as written
    std::string host;     // as written, with its port
    std::string path;   // percent-decoded
    std::string rawQuery;
    std::string fragment;
    // Query pairs in order, decoded by the URL rules ('+' is a blank); malformed pairs dropped.
    std::vector<std::pair<std::string, std::string>> queryPairs() const;
    // The first value of key, or "".
    std::string queryValue(std::string_view key) const;
};

// Parses an absolute or relative URL (no trimming).
Result<ParsedURL> parseURL(std::string_view text);
// Trims blanks, parses, and accepts only the vesk scheme ("not a vesk:// link").
Result<ParsedURL> parseVeskURL(std::string_view text);

} // namespace vesk
