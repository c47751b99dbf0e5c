#include "base/multimatch.h"

#include <gtest/gtest.h>
#include <random>

using namespace vesk;

// Every occurrence against a plain search, for pattern sets that take each way through the
// matcher: few beginnings (the nibble filter where the processor has it), short patterns with
// many beginnings, long ones only (the shift table), and both mixed.
TEST(MultiMatcher, EachFindsWhatAPlainSearchFinds) {
    std::mt19937 rng(2024);
    auto randomText = [&](size_t n, int letters) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % letters);
        return s;
    };
    struct Shape {
        int patterns, minLen, maxLen, letters;
    } shapes[] = {{3, 4, 9, 3}, {12, 4, 15, 4}, {40, 4, 15, 6}, {30, 16, 40, 3}, {60, 4, 40, 5}, {20, 4, 8, 26}};
    for (const auto& shape : shapes) {
        for (int round = 0; round < 60; ++round) {
            std::vector<std::string> patterns;
            for (int k = 0; k < shape.patterns; ++k)
                patterns.push_back(randomText(shape.minLen + rng() % (shape.maxLen - shape.minLen + 1), shape.letters));
            std::string text = randomText(rng() % 3000, shape.letters);
            // Some whole patterns, at the very end too.
            for (int k = 0; k < 5; ++k) text.insert(rng() % (text.size() + 1), patterns[rng() % patterns.size()]);
            text += patterns[0];
            std::vector<std::pair<size_t, size_t>> want, got;
            for (size_t at = 0; at < text.size(); ++at)
                for (size_t p = 0; p < patterns.size(); ++p)
                    if (text.compare(at, patterns[p].size(), patterns[p]) == 0) want.push_back({at, p});
            MultiMatcher m(patterns);
            m.each(text, [&](size_t at, size_t p) { got.push_back({at, p}); });
            // One pattern given twice is reported once per copy; the order within a position is free.
            std::sort(want.begin(), want.end());
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, want) << "shape " << shape.patterns << "/" << shape.letters << " round " << round;
        }
    }
}
