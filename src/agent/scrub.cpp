#include "agent/scrub.h"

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
    // The window is the shortest value's length m; a block ending q bytes into some value's
    // first m bytes allows a move of m - q, a block found in none a move of m - 1.
    const size_t m = minLen_;
    shift_.assign(1u << 16, static_cast<uint8_t>(std::min<size_t>(m - 1, 255)));
    for (auto& pat : patterns_)
        for (size_t q = std::max<size_t>(2, m > 255 ? m - 255 : 0); q <= m; ++q) {
            uint8_t& sh = shift_[loadBlock(pat.value.data() + q - 2)];
            sh = std::min<uint8_t>(sh, static_cast<uint8_t>(m - q));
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

size_t Scrubber::scrubPrefix(std::string_view data, size_t limit, std::string& out) const {
    const size_t n = data.size();
    limit = std::min(limit, n);
    if (patterns_.empty()) {
        out.append(data.substr(0, limit));
        return limit;
    }
    const char* p = data.data();
    const size_t m = minLen_;
    // Positions past n - m cannot begin a value.
    const size_t end = std::min(limit, n >= m ? n - m + 1 : 0);
    size_t i = 0, emitted = 0;
    while (i < end) {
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
        out.append(p + emitted, i - emitted);
        out.append(patterns_[match].replacement);
        i += patterns_[match].value.size();
        emitted = i;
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
