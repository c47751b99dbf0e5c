// Text helpers shared by the subsystems.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk {

// Double-quoted text with Go's %q escaping (\n, \t, \", \\, \xNN for bad bytes, \uNNNN for
// unprintable runes).
std::string goQuote(std::string_view s);
// URL query escaping: unreserved bytes kept, space as '+', everything else %XX.
std::string queryEscape(std::string_view s);
// Percent-decoding of a URL path part; false on a malformed escape.
bool percentDecode(std::string_view s, std::string& out);
// A duration the way people read it: "4m30s", "1h0m0s", "1.5s", "250ms", "0s".
std::string durationText(std::chrono::nanoseconds d);
// Single-quoted for a POSIX shell ('it'\''s').
std::string shellQuote(std::string_view s);

std::string_view trimSpace(std::string_view s);
std::vector<std::string> splitString(std::string_view s, char sep);
// The lines of s without those that repeat an earlier line (a client that tried twice and
// reports both failures, word for word).
std::string withoutRepeatedLines(std::string_view s);
std::string toLowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);
// The longest prefix of s of at most n bytes that does not cut a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view s, size_t n);
// An id's first eight characters, as reports and log lines name a row.
std::string idPrefix(std::string_view id);
bool validUtf8(std::string_view s);
// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);
// Base 36 of a non-negative number (lower case).
std::string base36(unsigned long long v);

} // namespace vesk
