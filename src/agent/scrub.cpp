#include "agent/scrub.h"

#include <algorithm>

namespace vesk {

Scrubber::Scrubber(const std::map<std::string, std::string>& secrets) {
    std::map<std::string_view, std::string_view> byValue; // first key (map order) per value
    for (auto& [key, value] : secrets)
        if (value.size() >= kScrubMinValueBytes) byValue.emplace(value, key);
    if (byValue.empty()) return;
    std::vector<std::string> values;
    for (auto& [value, key] : byValue) {
        values.emplace_back(value);
        replacements_.push_back("${" + std::string(key) + "}");
    }
    matcher_ = MultiMatcher(std::move(values));
    maxLen_ = matcher_.maxLength();
}

size_t Scrubber::scrubPrefix(std::string_view data, size_t limit, std::string& out) const {
    const size_t n = data.size();
    limit = std::min(limit, n);
    size_t i = 0, at = 0, pattern = 0;
    MultiMatcher::Cursor cursor;
    while (matcher_.next(data, i, limit, at, pattern, &cursor)) {
        out.append(data.substr(i, at - i));
        out.append(replacements_[pattern]);
        i = at + matcher_.pattern(pattern).size();
    }
    size_t stop = std::max(i, limit);
    out.append(data.substr(i, stop - i));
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
    const size_t keep = scrubber_.maxValueBytes() - 1;
    const size_t held = carry_.size();
    if (held + data.size() <= keep) {
        carry_.append(data);
        return;
    }
    const size_t decided = held + data.size() - keep; // in the carry-over and data together
    out_.clear();
    size_t from = 0; // the first position of data not consumed
    if (held) {
        // The carry-over's positions are decided with the start of data behind it; data itself
        // is not copied.
        carry_.append(data.substr(0, std::min(data.size(), keep)));
        size_t stop = scrubber_.scrubPrefix(carry_, std::min(held, decided), out_);
        if (stop < held) {
            carry_.erase(0, stop); // all of data is in it: data is shorter than keep
            if (!out_.empty()) sink_(out_);
            return;
        }
        from = stop - held;
    }
    if (decided > held + from) from += scrubber_.scrubPrefix(data.substr(from), decided - held - from, out_);
    if (!out_.empty()) sink_(out_);
    carry_.assign(data.substr(from));
}

void ScrubStream::finish() {
    if (carry_.empty()) return;
    out_.clear();
    scrubber_.scrubPrefix(carry_, carry_.size(), out_);
    carry_.clear();
    if (!out_.empty()) sink_(out_);
}

} // namespace vesk
