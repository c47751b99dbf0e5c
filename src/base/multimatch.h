// Finds many byte strings in one pass over a text, leftmost first and, among the patterns that
// begin at one place, the longest. Long patterns are found with a shift table over 2-byte blocks
// that skips positions where none can begin (Wu–Manber style); its skips shrink with the
// shortest pattern, so patterns shorter than kShortPattern are found instead by comparing 32
// (AVX2) or 16 (SSE2) positions at a time with their first two bytes, as long as they have few
// distinct beginnings. When the patterns have few distinct first 3 bytes and the processor has
// AVX2, one filter finds them all instead: 32 positions at a time, each of the first 3 bytes is
// looked up by its two nibbles in tables of 8 groups of beginnings (Teddy style), and a position
// is a candidate when all three agree on a group. Candidates are checked against the patterns
// sharing their first 4 bytes. Patterns must be at least 4 bytes long.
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
    // Patterns shorter than this are looked for by their first two bytes, when at most
    // kShortBeginnings distinct pairs begin them; otherwise the shift table takes all.
    static constexpr size_t kShortPattern = 16;
    static constexpr size_t kShortBeginnings = 16;
    // The nibble filter serves at most this many distinct 3-byte beginnings (up to 3 a group).
    static constexpr size_t kFilterBeginnings = 24;

    // Where a left-to-right search over one text (one limit) has looked for short patterns;
    // calls sharing a cursor must not go back.
    struct Cursor {
        size_t shortFrom = SIZE_MAX; // searched from here ...
        size_t shortAt = 0;          // ... to the first short pattern here (SIZE_MAX: none)
    };

    MultiMatcher() = default;
    // Patterns shorter than kMinPatternBytes are left out (they never match).
    explicit MultiMatcher(std::vector<std::string> patterns);

    bool empty() const { return entries_.empty(); }
    size_t minLength() const { return minLen_; }
    size_t maxLength() const { return maxLen_; }
    const std::string& pattern(size_t i) const { return patterns_[i]; }

    // The first position >= from, < limit, where some pattern fully inside data begins, with the
    // longest pattern matching there; false when none.
    bool next(std::string_view data, size_t from, size_t limit, size_t& at, size_t& pattern,
              Cursor* cursor = nullptr) const;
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
    // The longest pattern beginning at data[i] (i + 4 <= data.size()), or -1.
    int matchAt(std::string_view data, size_t i) const;
    // The first position in [from, end) where a short pattern begins, or SIZE_MAX.
    size_t nextShort(std::string_view data, size_t from, size_t end) const;
    // The first position in [from, end) where a pattern begins, by the nibble filter, or SIZE_MAX.
    size_t nextFiltered(std::string_view data, size_t from, size_t end) const;

    std::vector<std::string> patterns_;
    std::vector<Entry> entries_; // sorted by prefix, then by length descending
    // How far the window of the shift table's shortest pattern (windowLen_ bytes) may move, by
    // its last two bytes; empty when every pattern is short.
    std::vector<uint8_t> shift_;
    size_t windowLen_ = 0;
    // The first two bytes of the short patterns, and the shortest of them (0: none).
    std::vector<uint16_t> shortBegins_;
    size_t shortMin_ = 0;
    // The nibble filter: for byte k of a beginning, by low and by high nibble, the groups that
    // allow it (bit g: group g); used when filter_.
    bool filter_ = false;
    uint8_t filterLo_[3][16] = {};
    uint8_t filterHi_[3][16] = {};
    size_t minLen_ = 0;
    size_t maxLen_ = 0;
};

} // namespace vesk
