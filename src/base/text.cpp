/*
 * Implements the shared text helpers for quoting, escaping, decoding and formatting, none of which
 * keep state between calls. A private UTF-8 decoder is shared by goQuote and validUtf8, so both
 * reject the same sequences: overlong forms, surrogates, values past U+10FFFF and truncated tails.
 * Quoting decodes rune by rune and escapes anything the private printability check refuses. The
 * URL helpers pair up with the parser in url.cpp. The base64 pair round-trips standard padded
 * text.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace vesk {

namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 for an invalid sequence.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
    // The caller must pass i < s.size(); later bytes are read only after the length check below.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) {
        r = c;
        return 1;
    }
    size_t n;
    char32_t min;
    // The lead byte fixes the length and the smallest value that length may encode. For example,
    // C0 80 decodes to 0, which is below 0x80, so that overlong form is rejected.
    if ((c & 0xE0) == 0xC0) { n = 2; r = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 3; r = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 4; r = c & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the text counts as invalid.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        r = (r << 6) | (b(k) & 0x3F);
    }
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return n;
}

bool isPrintRune(char32_t r) {
    // Rejects C0 and C1 controls, DEL, the soft hyphen, the byte-order mark, the listed separator
    // and format ranges, private use, and every code point ending in FFFE or FFFF in any plane.
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r <= 0x9F) return false;
    if (r == 0xAD || r == 0xFEFF) return false;
    if (r >= 0x2028 && r <= 0x202E) return false;
    if (r >= 0x2060 && r <= 0x206F) return false;
    if (r >= 0xE000 && r <= 0xF8FF) return false; // private use
    if ((r & 0xFFFE) == 0xFFFE) return false;
    return true;
}

} // namespace

std::string goQuote(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        char32_t r;
        // An invalid byte is escaped alone as \xNN and decoding resumes at the next byte, so one
        // bad byte never swallows the valid text after it.
        size_t n = decodeRune(s, i, r);
        if (n == 0) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
            continue;
        }
        if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
        } else if (isPrintRune(r)) {
            // Printable runes are copied as their original bytes, not re-encoded.
            out.append(s.substr(i, n));
        } else {
            switch (r) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default: {
                char buf[16];
                if (r < 0x20 || r == 0x7F) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
                else if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
                else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
                out += buf;
            }
            }
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string queryEscape(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // Only the unreserved set is kept, so "a b&c" becomes "a+b%26c".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Does not turn '+' into a space; url.cpp's query decoding does that first. out is cleared up
// front and may hold partial text when false is returned.
bool percentDecode(std::string_view s, std::string& out) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // A '%' needs two more bytes, so "%4" at the end fails.
        if (i + 2 >= s.size()) return false;
        int hi = val(s[i + 1]), lo = val(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::string durationText(std::chrono::nanoseconds d) {
    // Go's time.Duration.String.
    long long v = d.count();
    if (v == 0) return "0s";
    bool neg = v < 0;
    // The magnitude is taken in unsigned arithmetic so the most negative count does not overflow.
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    // Returns the whole part. For example, x=1500000000 with prec=9 skips eight zero digits, keeps
    // "5", sets tail to ".5" and returns 1.
    auto frac = [](unsigned long long x, int prec, std::string& tail) {
        // Writes x / 10^prec with trailing zeros of the fraction dropped.
        std::string digits;
        bool print = false;
        for (int i = 0; i < prec; ++i) {
            int digit = static_cast<int>(x % 10);
            print = print || digit != 0;
            if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
            x /= 10;
        }
        if (print) digits.insert(digits.begin(), '.');
        tail = digits;
        return x;
    };
    std::string out;
    // Below one second a single unit is chosen by size, so 250000000 ns gives "250ms" and 1500 ns
    // gives "1.5µs".
    if (u < 1'000'000'000ULL) {
        int prec;
        const char* unit;
        if (u < 1000) { prec = 0; unit = "ns"; }
        else if (u < 1'000'000) { prec = 3; unit = "µs"; }
        else { prec = 6; unit = "ms"; }
        std::string tail;
        unsigned long long whole = frac(u, prec, tail);
        out = std::to_string(whole) + tail + unit;
    } else {
        std::string tail;
        unsigned long long secs = frac(u, 9, tail);
        std::string s = std::to_string(secs % 60) + tail + "s";
        unsigned long long mins = secs / 60;
        // Once minutes are present every lower unit is written, so exactly an hour is "1h0m0s" and
        // 90 s is "1m30s".
        if (mins > 0) {
            s = std::to_string(mins % 60) + "m" + s;
            unsigned long long hours = mins / 60;
            if (hours > 0) s = std::to_string(hours) + "h" + s;
        }
        out = s;
    }
    return neg ? "-" + out : out;
}

std::string shellQuote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        // Each quote closes the quoted run, adds an escaped quote and reopens it; the empty string
        // becomes ''.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

std::string_view trimSpace(std::string_view s) {
    // Only ASCII whitespace is trimmed.
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

// Always returns at least one element: "" gives [""] and "a,,b" gives ["a", "", "b"].
std::vector<std::string> splitString(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

std::string withoutRepeatedLines(std::string_view s) {
    std::vector<std::string_view> kept;
    std::string out;
    bool first = true;
    size_t start = 0;
    // The <= lets text ending in '\n' produce a final empty line, so the trailing newline
    // survives. For example, "a\nb\na\n" gives "a\nb\n".
    while (start <= s.size()) {
        size_t p = s.find('\n', start);
        std::string_view line = s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
        // Empty lines are always kept and never recorded, so blank separators are not
        // deduplicated. kept holds views into s, which outlives the loop.
        if (line.empty() || std::find(kept.begin(), kept.end(), line) == kept.end()) {
            if (!first) out += '\n';
            first = false;
            out += line;
            if (!line.empty()) kept.push_back(line);
        }
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
    // Comparing sizes first skips both lower-case copies when lengths differ.
    return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

std::string_view utf8Prefix(std::string_view s, size_t n) {
    if (n >= s.size()) return s;
    size_t cut = n;
    // Step back over continuation bytes so no sequence is split.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

// Ids shorter than eight characters come back whole, because substr clamps the length.
std::string idPrefix(std::string_view id) { return std::string(id.substr(0, 8)); }

bool validUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        char32_t r;
        size_t n = decodeRune(s, i, r);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string base64Encode(std::string_view in) {
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    // Whole three-byte groups become four characters. The one or two leftover bytes are padded
    // below with "==" or "=".
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Result<std::string> base64Decode(std::string_view in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Unpadded base64 is rejected outright.
    if (in.size() % 4 != 0) return fail("illegal base64 data: the length is not a multiple of 4");
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
        int pad = 0;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; k++) {
            char c = in[i + k];
            int d;
            // '=' is accepted only in the third or fourth place of the last quartet. After one,
            // any further data character fails, so "QQ=Q" and "Q=Q=" are errors and "QQ==" gives
            // one byte.
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                pad++;
                d = 0;
            } else {
                if (pad) return fail(format("illegal base64 data at input byte %zu", i + k));
                d = val(c);
                if (d < 0) return fail(format("illegal base64 data at input byte %zu", i + k));
            }
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        out += static_cast<char>(v >> 16);
        // Each pad character drops one trailing byte from the three the quartet would give.
        if (pad < 2) out += static_cast<char>((v >> 8) & 255);
        if (pad < 1) out += static_cast<char>(v & 255);
    }
    return out;
}

std::string base36(unsigned long long v) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (v == 0) return "0";
    std::string out;
    while (v > 0) {
        // Digits are produced least significant first, so each is inserted at the front; 36 gives
        // "10".
        out.insert(out.begin(), digits[v % 36]);
        v /= 36;
    }
    return out;
}

} // namespace vesk
