#include "agent/scrub.h"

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
    __m256i first[kScrubShortBeginnings], second[kScrubShortBeginnings];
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
#endif

} // namespace

Scrubber::Scrubber(const std::map<std::string, std::string>& secrets) {
    std::map<std::string_view, std::string_view> byValue; // first key (map order) per value
    for (auto& [key, value] : secrets)
        if (value.size() >= kScrubMinValueBytes) byValue.emplace(value, key);
    if (byValue.empty()) return;
    patterns_.reserve(byValue.size());
    minLen_ = SIZE_MAX;
    for (auto& [value, key] : byValue) {
        patterns_.push_back({std::string(value), "${" + std::string(key) + "}"});
        maxLen_ = std::max(maxLen_, value.size());
        minLen_ = std::min(minLen_, value.size());
    }
    for (uint32_t i = 0; i < patterns_.size(); ++i) entries_.push_back({loadWord(patterns_[i].value.data()), i});
    std::sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return patterns_[a.pattern].value.size() > patterns_[b.pattern].value.size();
    });

    // Short values go to the two-byte scan when few pairs begin them.
    std::vector<uint16_t> begins;
    size_t shortMin = SIZE_MAX;
    for (auto& pat : patterns_)
        if (pat.value.size() < kScrubShortValue) {
            begins.push_back(loadBlock(pat.value.data()));
            shortMin = std::min(shortMin, pat.value.size());
        }
    std::sort(begins.begin(), begins.end());
    begins.erase(std::unique(begins.begin(), begins.end()), begins.end());
    bool split = !begins.empty() && begins.size() <= kScrubShortBeginnings;
    if (split) {
        shortBegins_ = std::move(begins);
        shortMin_ = shortMin;
    }

    // The window is the shortest length m among the shift table's values; a block ending q
    // bytes into some value's first m bytes allows a move of m - q, a block found in none a
    // move of m - 1.
    size_t m = SIZE_MAX;
    for (auto& pat : patterns_)
        if (!split || pat.value.size() >= kScrubShortValue) m = std::min(m, pat.value.size());
    if (m == SIZE_MAX) return; // every value is short
    windowLen_ = m;
    shift_.assign(1u << 16, static_cast<uint8_t>(std::min<size_t>(m - 1, 255)));
    for (auto& pat : patterns_) {
        if (split && pat.value.size() < kScrubShortValue) continue;
        for (size_t q = std::max<size_t>(2, m > 255 ? m - 255 : 0); q <= m; ++q) {
            uint8_t& sh = shift_[loadBlock(pat.value.data() + q - 2)];
            sh = std::min<uint8_t>(sh, static_cast<uint8_t>(m - q));
        }
    }
}

int Scrubber::matchAt(std::string_view data, size_t i, uint32_t word) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), word,
                               [](const Entry& e, uint32_t w) { return e.prefix < w; });
    size_t left = data.size() - i;
    for (; it != entries_.end() && it->prefix == word; ++it) {
        const std::string& v = patterns_[it->pattern].value;
        if (v.size() <= left && std::memcmp(data.data() + i + 4, v.data() + 4, v.size() - 4) == 0)
            return static_cast<int>(it->pattern);
    }
    return -1;
}

size_t Scrubber::nextShort(std::string_view data, size_t from, size_t end) const {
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
                if (matchAt(data, at, loadWord(p + at)) >= 0) return at;
            }
            j += 32;
        }
    }
#endif
#if defined(__SSE2__)
    // Sixteen positions at a time: where the byte and the next one equal a short value's first
    // two bytes. Needs 17 readable bytes.
    __m128i first[kScrubShortBeginnings], second[kScrubShortBeginnings];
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
            if (matchAt(data, at, loadWord(p + at)) >= 0) return at;
        }
    }
#endif
    for (; j < end; ++j) {
        uint16_t b = loadBlock(p + j);
        if (std::binary_search(shortBegins_.begin(), shortBegins_.end(), b) && matchAt(data, j, loadWord(p + j)) >= 0)
            return j;
    }
    return SIZE_MAX;
}

size_t Scrubber::scrubPrefix(std::string_view data, size_t limit, std::string& out) const {
    const size_t n = data.size();
    limit = std::min(limit, n);
    if (patterns_.empty()) {
        out.append(data.substr(0, limit));
        return limit;
    }
    const char* p = data.data();
    const size_t m = windowLen_;
    // Positions past n - len cannot begin a value of len bytes.
    const size_t tableEnd = m ? std::min(limit, n >= m ? n - m + 1 : 0) : 0;
    const size_t shortEnd = shortMin_ ? std::min(limit, n >= shortMin_ ? n - shortMin_ + 1 : 0) : 0;
    size_t i = 0, emitted = 0;
    auto emit = [&](size_t at, int match) {
        out.append(p + emitted, at - emitted);
        out.append(patterns_[match].replacement);
        i = at + patterns_[match].value.size();
        emitted = i;
    };
    // The next short value; every position before it that the table skips holds no long one.
    size_t next = shortMin_ ? nextShort(data, 0, shortEnd) : SIZE_MAX;
    for (;;) {
        while (i < tableEnd && i < next) {
            uint8_t sh = shift_[loadBlock(p + i + m - 2)];
            if (sh) {
                i += sh;
                continue;
            }
            int match = matchAt(data, i, loadWord(p + i));
            if (match < 0) {
                ++i;
                continue;
            }
            emit(i, match);
            if (next < i) next = nextShort(data, i, shortEnd);
        }
        if (next == SIZE_MAX) break;
        // Nothing begins before `next`, where a value does (the longest one there wins).
        emit(next, matchAt(data, next, loadWord(p + next)));
        next = nextShort(data, i, shortEnd);
    }
    size_t stop = std::max(i, limit);
    out.append(p + emitted, stop - emitted);
    return stop;
}

std::string Scrubber::scrub(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    scrubPrefix(text, text.size(), out);
    return out;
}

ScrubStream::ScrubStream(const Scrubber& scrubber, std::function<void(std::string_view)> sink)
    : scrubber_(scrubber), sink_(std::move(sink)) {}

void ScrubStream::write(std::string_view data) {
    if (data.empty()) return;
    if (scrubber_.empty()) {
        sink_(data);
        return;
    }
    // A position is decided once every value that could start there is fully in view.
    size_t keep = scrubber_.maxValueBytes() - 1;
    std::string_view view = data;
    if (!carry_.empty()) {
        carry_.append(data);
        view = carry_;
    }
    size_t consumed = 0;
    if (view.size() > keep) {
        out_.clear();
        consumed = scrubber_.scrubPrefix(view, view.size() - keep, out_);
        if (!out_.empty()) sink_(out_);
    }
    if (view.data() == carry_.data()) carry_.erase(0, consumed);
    else carry_.assign(view.substr(consumed));
}

void ScrubStream::finish() {
    if (carry_.empty()) return;
    out_.clear();
    scrubber_.scrubPrefix(carry_, carry_.size(), out_);
    carry_.clear();
    if (!out_.empty()) sink_(out_);
}

} // namespace vesk
