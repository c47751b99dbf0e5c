/*
 * Checks Scrubber, which replaces each secret value found in text with ${KEY}, and ScrubStream,
 * which does the same over text arriving in pieces and hands the result to a callback. Each result
 * is compared with naiveScrub, a slow reference that spells out the rules: values under four bytes
 * are ignored, the leftmost match wins, then the longest at that position, and among equal values
 * the first key in map order. The stream must give the same bytes as the whole-text scrub wherever
 * the input is cut. It may hold back only a bounded tail.
 */
#include "agent/scrub.h"

#include <gtest/gtest.h>
#include <random>

using namespace vesk;

namespace {

using Secrets = std::map<std::string, std::string>;

// The reference: at each position the longest value that matches there, else one byte.
std::string naiveScrub(const std::map<std::string, std::string>& secrets, std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const std::string* bestKey = nullptr;
        size_t bestLen = 0;
        for (auto& [k, v] : secrets) {
            // The comparison is strict, so an equal-length value seen later cannot replace the
            // best. With B and A both "same1", the map visits A first and A wins. Values under
            // four bytes are skipped outright.
            if (v.size() < 4 || v.size() <= bestLen) continue;
            // substr clamps at the end, so a value running past the text just fails to compare
            // equal.
            if (text.substr(i, v.size()) == v) {
                bestKey = &k;
                bestLen = v.size();
            }
        }
        if (bestKey) {
            out += "${" + *bestKey + "}";
            i += bestLen;
        } else {
            // A miss passes over one byte only, which makes matching leftmost-first: in
            // "xabcdefgh", xabc at 0 wins over the longer abcdefgh at 1.
            out += text[i++];
        }
    }
    return out;
}

// cuts must be ascending positions no greater than text.size(). Each piece between them is one
// write, and finish flushes whatever the stream held back.
std::string streamScrub(const Scrubber& s, std::string_view text, const std::vector<size_t>& cuts) {
    std::string out;
    ScrubStream stream(s, [&](std::string_view d) { out.append(d); });
    size_t at = 0;
    for (size_t c : cuts) {
        stream.write(text.substr(at, c - at));
        at = c;
    }
    stream.write(text.substr(at));
    stream.finish();
    return out;
}

} // namespace

TEST(Scrub, Cases) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> secrets;
        std::string in, want;
    };
    std::vector<Case> cases = {
        {"four bytes replaced", {{"K", "abcd"}}, "x abcd y", "x ${K} y"},
        {"three bytes left alone", {{"K", "abc"}}, "x abc y", "x abc y"},
        {"empty value left alone", {{"K", ""}}, "x y", "x y"},
        {"every occurrence", {{"T", "s3cret"}}, "s3crets3cret\ns3cret", "${T}${T}\n${T}"},
        {"case-sensitive", {{"T", "s3cret"}}, "S3CRET s3creT", "S3CRET s3creT"},
        {"longest match wins", {{"A", "abcd"}, {"B", "abcdef"}}, "abcdefg abcdx", "${B}g ${A}x"},
        {"leftmost first", {{"A", "xabc"}, {"B", "abcdefgh"}}, "xabcdefgh", "${A}defgh"},
        {"same value: first key", {{"B", "same1"}, {"A", "same1"}}, "same1", "${A}"},
        {"at the very end", {{"K", "tail"}}, "the tail", "the ${K}"},
        {"binary bytes", {{"K", std::string("\0\xff\x01z", 4)}}, std::string("a\0\xff\x01zb", 6), "a${K}b"},
        {"no secrets", {}, "plain", "plain"},
    };
    for (auto& c : cases) {
        Scrubber s(c.secrets);
        EXPECT_EQ(s.scrub(c.in), c.want) << c.name;
        EXPECT_EQ(naiveScrub(c.secrets, c.in), c.want) << c.name << " (reference)";
        // Byte by byte through the stream.
        std::vector<size_t> cuts;
        // Positions 1 to size-1 make every write a single byte.
        for (size_t i = 1; i < c.in.size(); ++i) cuts.push_back(i);
        EXPECT_EQ(streamScrub(s, c.in, cuts), c.want) << c.name << " (stream)";
    }
}

TEST(Scrub, ValueSplitAcrossReads) {
    Scrubber s(Secrets{{"TOKEN", "tok_1234567890"}});
    // The 14-byte value starts at offset 1, so a cut at 1 + cut splits it after cut bytes, for
    // each split from 1 to 13.
    for (size_t cut = 1; cut < 14; ++cut)
        EXPECT_EQ(streamScrub(s, "[tok_1234567890]", {1 + cut}), "[${TOKEN}]") << cut;
}

// Random secrets over a tiny alphabet give many overlaps and near misses; the stream, cut at
// random places, must give exactly the whole-output result, and both the reference's.
TEST(Scrub, RandomizedAgainstReference) {
    // A fixed seed keeps failures reproducible. With 2 to 4 letters and values of 1 to 9 bytes,
    // many values fall under four bytes or overlap. Each inner position becomes a cut with a
    // chance of 1 in 7.
    std::mt19937 rng(12345);
    auto randomText = [&](size_t n, int letters) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % letters);
        return s;
    };
    for (int round = 0; round < 2000; ++round) {
        int letters = 2 + static_cast<int>(rng() % 3);
        std::map<std::string, std::string> secrets;
        int count = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < count; ++k)
            secrets["K" + std::to_string(k)] = randomText(1 + rng() % 9, letters);
        std::string text = randomText(rng() % 200, letters);
        Scrubber s(secrets);
        std::string want = naiveScrub(secrets, text);
        ASSERT_EQ(s.scrub(text), want) << "round " << round;
        std::vector<size_t> cuts;
        for (size_t i = 1; i < text.size(); ++i)
            if (rng() % 7 == 0) cuts.push_back(i);
        ASSERT_EQ(streamScrub(s, text, cuts), want) << "round " << round;
    }
    // Many short values over longer texts.
    for (int round = 0; round < 300; ++round) {
        // Here there are 5 to 16 values of 4 to 15 bytes each, over texts under 1000 bytes, and
        // only the whole-text scrub is compared.
        int letters = 3 + static_cast<int>(rng() % 6);
        std::map<std::string, std::string> secrets;
        int count = 5 + static_cast<int>(rng() % 12);
        for (int k = 0; k < count; ++k)
            secrets["K" + std::to_string(k)] = randomText(4 + rng() % 12, letters);
        std::string text = randomText(rng() % 1000, letters);
        ASSERT_EQ(Scrubber(secrets).scrub(text), naiveScrub(secrets, text)) << "round " << round;
    }
}

TEST(Scrub, StreamCarryStaysBounded) {
    Scrubber s(Secrets{{"K", std::string(64, 'q')}});
    size_t total = 0;
    ScrubStream stream(s, [&](std::string_view d) { total += d.size(); });
    std::string chunk(65536, 'x');
    for (int i = 0; i < 64; ++i) stream.write(chunk);
    // All but the carry-over (shorter than the longest value) has gone out already.
    EXPECT_GE(total, 64u * 65536 - 63);
    stream.finish();
    EXPECT_EQ(total, 64u * 65536);
}
