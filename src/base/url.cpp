/*
 * Parses URLs in the Go style with a single left-to-right pass that peels off the fragment,
 * scheme, query, authority and path in that order. The path is percent-decoded, but the query is
 * kept raw and decoded only when queryPairs is asked. Each parse failure is worded as "parse
 * "<text>": <reason>". parseVeskURL trims the text and then accepts only the vesk scheme.
 */
#include "base/url.h"

#include <cctype>

#include "base/text.h"

namespace vesk {

namespace {

Result<void> parseError(std::string_view text, const std::string& why) {
    // Returns Result<void>, so callers rewrap its error with std::unexpected to fit their own
    // result type.
    return fail("parse " + goQuote(text) + ": " + why);
}

// Query decoding: '+' is a blank, %XX a byte; false on a malformed escape.
bool queryUnescape(std::string_view s, std::string& out) {
    // Plus signs become blanks before percent decoding, so an encoded %2B still decodes to a
    // literal '+'.
    std::string plus(s);
    for (auto& c : plus)
        if (c == '+') c = ' ';
    return percentDecode(plus, out);
}

} // namespace

std::vector<std::pair<std::string, std::string>> ParsedURL::queryPairs() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& part : splitString(rawQuery, '&')) {
        // Empty parts and parts containing ';' are skipped. "a=1&b&c=%zz" yields (a, "1") and (b,
        // ""), and drops c for its bad escape.
        if (part.empty() || part.find(';') != std::string::npos) continue;
        auto eq = part.find('=');
        std::string k, v;
        if (!queryUnescape(std::string_view(part).substr(0, eq), k)) continue;
        if (eq != std::string::npos && !queryUnescape(std::string_view(part).substr(eq + 1), v)) continue;
        out.emplace_back(std::move(k), std::move(v));
    }
    return out;
}

// Reparses the query on every call. A missing key and an empty value both give "".
std::string ParsedURL::queryValue(std::string_view key) const {
    for (auto& [k, v] : queryPairs())
        if (k == key) return v;
    return "";
}

Result<ParsedURL> parseURL(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return std::unexpected(parseError(text, "invalid control character in URL").error());
    ParsedURL u;
    std::string_view rest = text;
    // The fragment is cut first, so a '?' after '#' belongs to the fragment.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        u.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
    for (size_t i = 0; i < rest.size(); ++i) {
        unsigned char c = rest[i];
        // The scan stops at the first byte that cannot be part of a scheme. In "a/b:c" the '/'
        // ends it, so no scheme is taken and the whole text stays a path.
        if (std::isalpha(c)) continue;
        if ((std::isdigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
        if (c == ':') {
            if (i == 0) return std::unexpected(parseError(text, "missing protocol scheme").error());
            u.scheme = toLowerAscii(rest.substr(0, i));
            rest = rest.substr(i + 1);
        }
        break;
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        rest = rest.substr(2);
        auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // The last '@' splits off the userinfo, so an '@' inside the userinfo stays part of it.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            u.userinfo = std::string(authority.substr(0, at));
            authority = authority.substr(at + 1);
        }
        for (unsigned char c : authority)
            if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' || c == '`')
                return std::unexpected(parseError(text, format("invalid character %s in host name", goQuote(std::string(1, char(c))).c_str())).error());
        u.host = std::string(authority);
    }
    // The path is decoded without the query's '+' rule, so '+' stays a plus.
    if (!percentDecode(rest, u.path)) return std::unexpected(parseError(text, "invalid URL escape").error());
    return u;
}

Result<ParsedURL> parseVeskURL(std::string_view text) {
    auto u = TRY(parseURL(trimSpace(text)));
    if (u.scheme != "vesk") return fail(format("not a %s:// link", "vesk"));
    return u;
}

} // namespace vesk
