#include "base/multimatch.h"

#include <algorithm>
#include <cstring>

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
    // The window is the shortest pattern's length m; a block ending q bytes into some pattern's
    // first m bytes allows a move of m - q, a block found in none a move of m - 1.
    const size_t m = minLen_;
    shift_.assign(1u << 16, static_cast<uint8_t>(std::min<size_t>(m - 1, 255)));
    for (const auto& e : entries_) {
        const std::string& p = patterns_[e.pattern];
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

bool MultiMatcher::next(std::string_view data, size_t from, size_t limit, size_t& at, size_t& pattern) const {
    const size_t n = data.size();
    const size_t m = minLen_;
    if (entries_.empty() || n < m) return false;
    const char* p = data.data();
    // Positions past n - m cannot begin a pattern.
    const size_t end = std::min(limit, n - m + 1);
    for (size_t i = from; i < end;) {
        if (uint8_t sh = shift_[loadBlock(p + i + m - 2)]) {
            i += sh;
            continue;
        }
        uint32_t word = loadWord(p + i);
        for (auto it = firstWithPrefix(word); it != entries_.end() && it->prefix == word; ++it)
            if (matches(data, i, it->pattern)) {
                at = i;
                pattern = it->pattern;
                return true;
            }
        ++i;
    }
    return false;
}

void MultiMatcher::each(std::string_view data, const std::function<void(size_t, size_t)>& fn) const {
    size_t at = 0, pattern = 0;
    for (size_t from = 0; next(data, from, data.size(), at, pattern); from = at + 1) {
        uint32_t word = loadWord(data.data() + at);
        for (auto it = firstWithPrefix(word); it != entries_.end() && it->prefix == word; ++it)
            if (matches(data, at, it->pattern)) fn(at, it->pattern);
    }
}

} // namespace vesk
