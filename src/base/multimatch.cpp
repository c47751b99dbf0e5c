#include "base/multimatch.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesk {

namespace {

inline uint32_t loadWord(const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

inline uint16_t loadBlock(const char* p) {
    uint16_t b;
    std::memcpy(&b, p, 2);
    return b;
}

#if defined(__x86_64__)
bool haveAvx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// Thirty-two positions at a time from j while j < end and 33 bytes are readable: stops at the
// first block where a byte and the next one equal one of the pairs, gives the block's hits as
// bits in `mask` (none past end) and returns its start; else returns where it stopped, mask 0.
__attribute__((target("avx2"))) size_t scanPairsAvx2(const char* p, size_t n, size_t j, size_t end,
                                                       const uint16_t* pairs, size_t k, uint32_t& mask) {
    __m256i first[MultiMatcher::kShortBeginnings], second[MultiMatcher::kShortBeginnings];
    for (size_t b = 0; b < k; ++b) {
        first[b] = _mm256_set1_epi8(static_cast<char>(pairs[b] & 0xff));
        second[b] = _mm256_set1_epi8(static_cast<char>(pairs[b] >> 8));
    }
    for (; j < end && j + 33 <= n; j += 32) {
        __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
        __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j + 1));
        __m256i hit = _mm256_setzero_si256();
        for (size_t b = 0; b < k; ++b)
            hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(v0, first[b]),
                                                        _mm256_cmpeq_epi8(v1, second[b])));
        uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(hit));
        if (end - j < 32) m &= (1u << (end - j)) - 1;
        if (m) {
            mask = m;
            return j;
        }
    }
    mask = 0;
    return j;
}

// The groups byte v allows, by its low and its high nibble.
__attribute__((target("avx2"), always_inline)) inline __m256i nibbleGroups(__m256i v, __m256i lo, __m256i hi) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    __m256i low = _mm256_and_si256(v, nibble);
    __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    return _mm256_and_si256(_mm256_shuffle_epi8(lo, low), _mm256_shuffle_epi8(hi, high));
}

__attribute__((target("avx2"), always_inline)) inline __m256i nibbleTable(const uint8_t* t) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

// Thirty-two positions at a time from j while j < end and 34 bytes are readable: a position is
// a candidate when the groups its 3 bytes allow (by the nibble tables) share one. Stops at the
// first block with a candidate, gives them as bits in `mask` (none past end) and returns its
// start; else returns where it stopped, mask 0.
__attribute__((target("avx2"))) size_t scanNibblesAvx2(const char* p, size_t n, size_t j, size_t end,
                                                         const uint8_t (*lo)[16], const uint8_t (*hi)[16],
                                                         uint32_t& mask) {
    const __m256i lo0 = nibbleTable(lo[0]), lo1 = nibbleTable(lo[1]), lo2 = nibbleTable(lo[2]);
    const __m256i hi0 = nibbleTable(hi[0]), hi1 = nibbleTable(hi[1]), hi2 = nibbleTable(hi[2]);
    const __m256i zero = _mm256_setzero_si256();
    for (; j < end && j + 34 <= n; j += 32) {
        __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
        __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j + 1));
        __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j + 2));
        __m256i hit = _mm256_and_si256(nibbleGroups(v0, lo0, hi0),
                                       _mm256_and_si256(nibbleGroups(v1, lo1, hi1), nibbleGroups(v2, lo2, hi2)));
        uint32_t m = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, zero)));
        if (end - j < 32) m &= (1u << (end - j)) - 1;
        if (m) {
            mask = m;
            return j;
        }
    }
    mask = 0;
    return j;
}
#endif

} // namespace

MultiMatcher::MultiMatcher(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
    minLen_ = SIZE_MAX;
    for (uint32_t i = 0; i < patterns_.size(); ++i) {
        const std::string& p = patterns_[i];
        if (p.size() < kMinPatternBytes) continue;
        entries_.push_back({loadWord(p.data()), i});
        maxLen_ = std::max(maxLen_, p.size());
        minLen_ = std::min(minLen_, p.size());
    }
    if (entries_.empty()) {
        minLen_ = 0;
        return;
    }
    std::sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return patterns_[a.pattern].size() > patterns_[b.pattern].size();
    });

    // Short patterns go to the two-byte scan when few pairs begin them.
    std::vector<uint16_t> begins;
    size_t shortMin = SIZE_MAX;
    for (const auto& e : entries_)
        if (patterns_[e.pattern].size() < kShortPattern) {
            begins.push_back(loadBlock(patterns_[e.pattern].data()));
            shortMin = std::min(shortMin, patterns_[e.pattern].size());
        }
    std::sort(begins.begin(), begins.end());
    begins.erase(std::unique(begins.begin(), begins.end()), begins.end());
    const bool split = !begins.empty() && begins.size() <= kShortBeginnings;
    if (split) {
        shortBegins_ = std::move(begins);
        shortMin_ = shortMin;
    }
    auto inTable = [&](const std::string& p) { return !split || p.size() >= kShortPattern; };

    // Few distinct 3-byte beginnings: the nibble filter, in 8 groups of neighbours in sorted order.
    std::vector<uint32_t> triples;
    for (const auto& e : entries_) triples.push_back(e.prefix & 0xffffffu);
    std::sort(triples.begin(), triples.end());
    triples.erase(std::unique(triples.begin(), triples.end()), triples.end());
    if (triples.size() <= kFilterBeginnings) {
        filter_ = true;
        for (size_t t = 0; t < triples.size(); ++t) {
            const uint8_t group = static_cast<uint8_t>(1u << (t * 8 / triples.size()));
            for (size_t k = 0; k < 3; ++k) {
                const uint8_t byte = static_cast<uint8_t>(triples[t] >> (8 * k));
                filterLo_[k][byte & 0x0f] |= group;
                filterHi_[k][byte >> 4] |= group;
            }
        }
    }

    // The window is the shortest length m among the shift table's patterns; a block ending q
    // bytes into some pattern's first m bytes allows a move of m - q, a block found in none a
    // move of m - 1.
    size_t m = SIZE_MAX;
    for (const auto& e : entries_)
        if (inTable(patterns_[e.pattern])) m = std::min(m, patterns_[e.pattern].size());
    if (m == SIZE_MAX) return; // every pattern is short
    windowLen_ = m;
    shift_.assign(1u << 16, static_cast<uint8_t>(std::min<size_t>(m - 1, 255)));
    for (const auto& e : entries_) {
        const std::string& p = patterns_[e.pattern];
        if (!inTable(p)) continue;
        for (size_t q = std::max<size_t>(2, m > 255 ? m - 255 : 0); q <= m; ++q) {
            uint8_t& sh = shift_[loadBlock(p.data() + q - 2)];
            sh = std::min<uint8_t>(sh, static_cast<uint8_t>(m - q));
        }
    }
}

std::vector<MultiMatcher::Entry>::const_iterator MultiMatcher::firstWithPrefix(uint32_t word) const {
    return std::lower_bound(entries_.begin(), entries_.end(), word,
                            [](const Entry& e, uint32_t w) { return e.prefix < w; });
}

bool MultiMatcher::matches(std::string_view data, size_t i, uint32_t pattern) const {
    const std::string& p = patterns_[pattern];
    return p.size() <= data.size() - i && std::memcmp(data.data() + i + 4, p.data() + 4, p.size() - 4) == 0;
}

int MultiMatcher::matchAt(std::string_view data, size_t i) const {
    uint32_t word = loadWord(data.data() + i);
    for (auto it = firstWithPrefix(word); it != entries_.end() && it->prefix == word; ++it)
        if (matches(data, i, it->pattern)) return static_cast<int>(it->pattern);
    return -1;
}

size_t MultiMatcher::nextShort(std::string_view data, size_t from, size_t end) const {
    const char* p = data.data();
    const size_t n = data.size();
    size_t j = from;
#if defined(__x86_64__)
    if (haveAvx2()) {
        for (;;) {
            uint32_t mask;
            j = scanPairsAvx2(p, n, j, end, shortBegins_.data(), shortBegins_.size(), mask);
            if (!mask) break;
            for (; mask; mask &= mask - 1) {
                size_t at = j + static_cast<size_t>(__builtin_ctz(mask));
                if (matchAt(data, at) >= 0) return at;
            }
            j += 32;
        }
    }
#endif
#if defined(__SSE2__)
    // Sixteen positions at a time: where the byte and the next one equal a short pattern's first
    // two bytes. Needs 17 readable bytes.
    __m128i first[kShortBeginnings], second[kShortBeginnings];
    const size_t k = shortBegins_.size();
    for (size_t b = 0; b < k; ++b) {
        first[b] = _mm_set1_epi8(static_cast<char>(shortBegins_[b] & 0xff));
        second[b] = _mm_set1_epi8(static_cast<char>(shortBegins_[b] >> 8));
    }
    for (; j < end && j + 17 <= n; j += 16) {
        __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
        __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j + 1));
        __m128i hit = _mm_setzero_si128();
        for (size_t b = 0; b < k; ++b)
            hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(v0, first[b]), _mm_cmpeq_epi8(v1, second[b])));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (end - j < 16) mask &= (1u << (end - j)) - 1;
        for (; mask; mask &= mask - 1) {
            size_t at = j + static_cast<size_t>(__builtin_ctz(mask));
            if (matchAt(data, at) >= 0) return at;
        }
    }
#endif
    for (; j < end; ++j)
        if (std::binary_search(shortBegins_.begin(), shortBegins_.end(), loadBlock(p + j)) && matchAt(data, j) >= 0)
            return j;
    return SIZE_MAX;
}

size_t MultiMatcher::nextFiltered(std::string_view data, size_t from, size_t end) const {
    size_t j = from;
#if defined(__x86_64__)
    for (;;) {
        uint32_t mask;
        j = scanNibblesAvx2(data.data(), data.size(), j, end, filterLo_, filterHi_, mask);
        if (!mask) break;
        for (; mask; mask &= mask - 1) {
            size_t at = j + static_cast<size_t>(__builtin_ctz(mask));
            if (matchAt(data, at) >= 0) return at;
        }
        j += 32;
    }
#endif
    for (; j < end; ++j)
        if (matchAt(data, j) >= 0) return j;
    return SIZE_MAX;
}

bool MultiMatcher::next(std::string_view data, size_t from, size_t limit, size_t& at, size_t& pattern,
                        Cursor* cursor) const {
    const size_t n = data.size();
    if (entries_.empty() || n < minLen_) return false;
    limit = std::min(limit, n);
    const char* p = data.data();
#if defined(__x86_64__)
    if (filter_ && haveAvx2()) {
        size_t found = nextFiltered(data, from, std::min(limit, n - minLen_ + 1));
        if (found == SIZE_MAX) return false;
        at = found;
        pattern = static_cast<size_t>(matchAt(data, found));
        return true;
    }
#endif
    // Positions past n - len cannot begin a pattern of len bytes.
    size_t nextS = SIZE_MAX;
    if (shortMin_ && n >= shortMin_) {
        const size_t shortEnd = std::min(limit, n - shortMin_ + 1);
        if (cursor && cursor->shortFrom <= from && from <= cursor->shortAt) {
            nextS = cursor->shortAt;
        } else {
            nextS = nextShort(data, from, shortEnd);
            if (cursor) *cursor = {from, nextS};
        }
    }
    // Every position before the next short pattern that the table skips holds no long one.
    const size_t m = windowLen_;
    const size_t tableEnd = m && n >= m ? std::min(limit, n - m + 1) : 0;
    for (size_t i = from; i < tableEnd && i < nextS;) {
        if (uint8_t sh = shift_[loadBlock(p + i + m - 2)]) {
            i += sh;
            continue;
        }
        if (int match = matchAt(data, i); match >= 0) {
            at = i;
            pattern = static_cast<size_t>(match);
            return true;
        }
        ++i;
    }
    if (nextS == SIZE_MAX) return false;
    at = nextS;
    pattern = static_cast<size_t>(matchAt(data, nextS));
    return true;
}

void MultiMatcher::each(std::string_view data, const std::function<void(size_t, size_t)>& fn) const {
    size_t at = 0, pattern = 0;
    Cursor cursor;
    for (size_t from = 0; next(data, from, data.size(), at, pattern, &cursor); from = at + 1) {
        uint32_t word = loadWord(data.data() + at);
        for (auto it = firstWithPrefix(word); it != entries_.end() && it->prefix == word; ++it)
            if (matches(data, at, it->pattern)) fn(at, it->pattern);
    }
}

} // namespace vesk
