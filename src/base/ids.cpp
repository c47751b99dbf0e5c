/*
 * Fills strings with bytes from getrandom and writes them as lower-case hex ids; isLowerHex checks
 * that text has exactly that shape.
 */
#include "base/ids.h"

#include <cstdlib>
#include <sys/random.h>

namespace vesk {

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so it is called again until all n are filled.
    while (got < n) {
        ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) std::abort(); // no random source: nothing safe to do
        got += static_cast<size_t>(r);
    }
    return out;
}

std::string hexEncode(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        // High nibble first, so the byte 0xa5 gives "a5".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string randomHex(size_t nBytes) { return hexEncode(randomBytes(nBytes)); }

bool isLowerHex(std::string_view s, size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

} // namespace vesk
