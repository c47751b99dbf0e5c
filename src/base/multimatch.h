// Finds many byte strings in one pass over a text: a shift table over 2-byte blocks skips
// positions where no pattern can begin (Wu–Manber style), and candidates are checked against the
// patterns that share their first 4 bytes. Patterns must be at least 4 bytes long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class MultiMatcher {
public:
    static constexpr size_t kMinPatternBytes = 4;

    MultiMatcher() = default;
    // Patterns shorter than kMinPatternBytes are left out (they never match).
    explicit MultiMatcher(std::vector<std::string> patterns);

    bool empty() const { return entries_.empty(); }
    size_t minLength() const { return minLen_; }
    size_t maxLength() const { return maxLen_; }
    const std::string& pattern(size_t i) const { return patterns_[i]; }

    // The first position >= from, < limit, where some pattern fully inside data begins, with the
    // longest pattern matching there; false when none.
    bool next(std::string_view data, size_t from, size_t limit, size_t& at, size_t& pattern) const;
    // Every occurrence in data, overlapping ones included, by position: fn(position, pattern).
    void each(std::string_view data, const std::function<void(size_t at, size_t pattern)>& fn) const;

private:
    struct Entry {
        uint32_t prefix;
        uint32_t pattern;
    };
    // Where a candidate's first 4 bytes lead; patterns of one prefix longest first.
    std::vector<Entry>::const_iterator firstWithPrefix(uint32_t word) const;
    bool matches(std::string_view data, size_t i, uint32_t pattern) const;

    std::vector<std::string> patterns_;
    std::vector<Entry> entries_; // sorted by prefix, then by length descending
    std::vector<uint8_t> shift_; // by the last two bytes of the window of minLen_ bytes
    size_t minLen_ = 0;
    size_t maxLen_ = 0;
};

} // namespace vesk
