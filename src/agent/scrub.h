// Replaces injected secret values in command output by "${KEY}".
//
// One pass over the bytes with the multi-pattern matcher of base/multimatch.h, leftmost match
// first and, among the values that match at one place, the longest. Values of 3 bytes or fewer
// are never replaced. A stream scrub keeps a carry-over shorter than the longest value, so its
// output is byte for byte the whole-output scrub's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/multimatch.h"

namespace vesk {

// Values of at most this many bytes are injected but left in the output.
constexpr size_t kScrubMinValueBytes = 4;

class Scrubber {
public:
    Scrubber() = default;
    // secrets: key -> value. Two keys with one value: the first key in map order is shown.
    explicit Scrubber(const std::map<std::string, std::string>& secrets);

    bool empty() const { return matcher_.empty(); }
    // The longest value replaced (0 when none).
    size_t maxValueBytes() const { return maxLen_; }

    // The whole text, scrubbed.
    std::string scrub(std::string_view text) const;

    // Scrubs positions [0, limit) of data into out, a match may reach past limit but not past
    // data's end; returns the first position not consumed (>= limit, or data.size()).
    size_t scrubPrefix(std::string_view data, size_t limit, std::string& out) const;

private:
    MultiMatcher matcher_; // the values
    std::vector<std::string> replacements_; // by pattern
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
