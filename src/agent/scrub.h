// Replaces injected secret values in command output by "${KEY}".
//
// One pass over the bytes, leftmost match first and, among the values that match at one place,
// the longest. Long values are found with a shift table over 2-byte blocks that skips positions
// where none can begin (Wu–Manber style); its skips shrink with the shortest value, so values
// shorter than kScrubShortValue are found instead by comparing 32 (AVX2) or 16 (SSE2) positions
// at a time with their first two bytes, as long as they have few distinct beginnings. Values of
// 3 bytes or fewer are never replaced. A stream scrub keeps a carry-over shorter than the longest
// value, so its output is byte for byte the whole-output scrub's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Values of at most this many bytes are injected but left in the output.
constexpr size_t kScrubMinValueBytes = 4;
// Values shorter than this are looked for by their first two bytes, when at most
// kScrubShortBeginnings distinct pairs begin them; otherwise the shift table takes all.
constexpr size_t kScrubShortValue = 16;
constexpr size_t kScrubShortBeginnings = 16;

class Scrubber {
public:
    Scrubber() = default;
    // secrets: key -> value. Two keys with one value: the first key in map order is shown.
    explicit Scrubber(const std::map<std::string, std::string>& secrets);

    bool empty() const { return patterns_.empty(); }
    // The longest value replaced (0 when none).
    size_t maxValueBytes() const { return maxLen_; }

    // The whole text, scrubbed.
    std::string scrub(std::string_view text) const;

    // Scrubs positions [0, limit) of data into out, a match may reach past limit but not past
    // data's end; returns the first position not consumed (>= limit, or data.size()).
    size_t scrubPrefix(std::string_view data, size_t limit, std::string& out) const;

private:
    struct Pattern {
        std::string value;
        std::string replacement;
    };
    // Value prefixes (first 4 bytes as a word) with their patterns, longest value first.
    struct Entry {
        uint32_t prefix;
        uint32_t pattern;
    };
    // The pattern matching at data[i] (i + 4 <= data.size()), or -1.
    int matchAt(std::string_view data, size_t i, uint32_t word) const;
    // The first position in [from, end) where a short value begins, or SIZE_MAX.
    size_t nextShort(std::string_view data, size_t from, size_t end) const;

    std::vector<Pattern> patterns_;
    std::vector<Entry> entries_;   // sorted by prefix, then by value length descending
    // How far the window of the shift table's shortest value (windowLen_ bytes) may move, by
    // its last two bytes; empty when every value is short.
    std::vector<uint8_t> shift_;
    size_t windowLen_ = 0;
    // The first two bytes of the short values, and the shortest of them (0: none).
    std::vector<uint16_t> shortBegins_;
    size_t shortMin_ = 0;
    size_t minLen_ = 0;
    size_t maxLen_ = 0;
};

// Scrubs output that arrives in pieces; what reaches the sink equals the whole-output scrub.
class ScrubStream {
public:
    ScrubStream(const Scrubber& scrubber, std::function<void(std::string_view)> sink);
    void write(std::string_view data);
    // Flushes the carry-over; call once after the last write.
    void finish();

private:
    const Scrubber& scrubber_;
    std::function<void(std::string_view)> sink_;
    std::string carry_;
    std::string out_;
};

} // namespace vesk
