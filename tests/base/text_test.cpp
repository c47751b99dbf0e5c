/*
 * Unit tests for the text helpers and the ID generators, each comparing fixed inputs against exact
 * expected strings or truth values.
 */
#include <gtest/gtest.h>

#include "base/ids.h"
#include "base/text.h"

using namespace vesk;
using namespace std::chrono_literals;

TEST(Text, GoQuote) {
    struct { std::string in, want; } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
        {std::string("\x01\x7f"), "\"\\x01\\x7f\""},
        {"bad\xff", "\"bad\\xff\""},
        {"héllo ✓", "\"héllo ✓\""},
        {"\u200b", "\"\u200b\""},
        {"\u2028", "\"\\u2028\""},
    };
    for (auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.in;
}

TEST(Text, QueryEscape) {
    // Spaces become '+', reserved characters and each UTF-8 byte of é are percent-encoded, and '~'
    // is left alone.
    EXPECT_EQ(queryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
    std::string out;
    EXPECT_TRUE(percentDecode("a%2Fb%20c", out));
    EXPECT_EQ(out, "a/b c");
    // A truncated escape and a non-hex escape both make decoding fail.
    EXPECT_FALSE(percentDecode("bad%2", out));
    EXPECT_FALSE(percentDecode("bad%zz", out));
}

TEST(Text, DurationText) {
    struct { std::chrono::nanoseconds in; std::string want; } cases[] = {
        {0s, "0s"}, {270s, "4m30s"}, {3600s, "1h0m0s"}, {1500ms, "1.5s"},
        {250ms, "250ms"}, {1500us, "1.5ms"}, {42ns, "42ns"}, {-2s, "-2s"}, {90061s, "25h1m1s"},
    };
    for (auto& c : cases) EXPECT_EQ(durationText(c.in), c.want);
}

TEST(Text, ShellQuoteAndUtf8Prefix) {
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
    // The prefix is cut in bytes but never splits a character: é takes two bytes, so a 2-byte
    // limit keeps only h.
    EXPECT_EQ(utf8Prefix("héllo", 2), "h");
    EXPECT_EQ(utf8Prefix("héllo", 3), "hé");
    EXPECT_TRUE(validUtf8("héllo"));
    EXPECT_FALSE(validUtf8("h\xc3"));
    EXPECT_EQ(base36(0), "0");
    // 36*36+35 puts 1 in the 36² place, 0 in the 36 place and 35, written z, in the units place.
    EXPECT_EQ(base36(36 * 36 + 35), "10z");
}

// libpq reports an SSL attempt and the plain one that follows it with the same line.
TEST(Text, WithoutRepeatedLines) {
    const std::string pg = "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication failed";
    struct Case {
        std::string in, want;
    } cases[] = {
        {pg + "\n" + pg, pg},
        {pg + "\n" + pg + "\n", pg + "\n"},
        {"a\n\tIs the server running?\nb\n\tIs the server running?", "a\n\tIs the server running?\nb"},
        {"one\n\ntwo", "one\n\ntwo"},
        {"", ""},
        {"only", "only"},
    };
    for (const auto& c : cases) EXPECT_EQ(withoutRepeatedLines(c.in), c.want) << c.in;
}

TEST(Ids, FormAndUniqueness) {
    auto a = newProjectID(), b = newProjectID();
    EXPECT_TRUE(isLowerHex(a, 16));
    EXPECT_NE(a, b);
    EXPECT_TRUE(isLowerHex(vaultID(), 32));
    // Uppercase hex is rejected even at the right length.
    EXPECT_FALSE(isLowerHex("ABCDEF0123456789", 16));
}
