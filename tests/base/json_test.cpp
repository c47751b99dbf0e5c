#include <gtest/gtest.h>

#include "base/json_record.h"

using namespace vesk;

TEST(Json, AbsentNullAndPresentAreToldApart) {
    auto j = parseJson(R"({"a":null,"b":""})").value();
    EXPECT_EQ(fieldState(j, "a"), FieldState::null);
    EXPECT_EQ(fieldState(j, "b"), FieldState::present);
    EXPECT_EQ(fieldState(j, "c"), FieldState::absent);
}

TEST(Json, DumpNeverThrowsOnInvalidUtf8) {
    Json j = {{"v", std::string("ab\xff\xfe" "c")}};
    EXPECT_EQ(dumpJson(j), "{\"v\":\"ab\xEF\xBF\xBD\xEF\xBF\xBD" "c\"}");
}

TEST(Json, IndentedFilesUseTwoSpaces) {
    Json j = {{"version", 2}};
    EXPECT_EQ(dumpJson(j, 2), "{\n  \"version\": 2\n}");
}

TEST(Json, ParseErrorsSayWhere) {
    auto r = parseJson("{\"a\":");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("parse error"), std::string::npos);
    // A number no double holds fails like any other malformed input instead of throwing.
    auto big = parseJson(R"({"n":1e400})");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "number overflow parsing '1e400'");
}

// Trees deeper than the limit never reach code that walks them recursively (copying, dumping).
TEST(Json, NestingDeeperThanTheLimitIsAParseError) {
    auto nested = [](int depth, std::string_view open, std::string_view close) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += open;
        for (int i = 0; i < depth; ++i) s += close;
        return s;
    };
    const std::string tooDeep = "parse error at byte 257: nested deeper than 256 levels";
    struct Case {
        std::string text;
        std::string error; // empty: parses
    } cases[] = {
        {nested(kMaxJsonDepth, "[", "]"), ""},
        {nested(kMaxJsonDepth + 1, "[", "]"), tooDeep},
        // Objects and arrays count alike: 1 + 2 * 127 levels, then 1 + 2 * 128.
        {"[" + nested(127, "{\"k\":[", "]}") + "]", ""},
        {"[" + nested(128, "{\"k\":[", "]}") + "]", "parse error at byte 769: nested deeper than 256 levels"},
        // Brackets inside strings, after an escaped quote too, do not count.
        {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", ""},
        // A 200 KB line of brackets (malformed as well as too deep).
        {std::string(200000, '['), tooDeep},
    };
    for (const auto& c : cases) {
        auto r = parseJson(c.text);
        if (c.error.empty()) EXPECT_TRUE(r) << r.error().message() << " in " << c.text.substr(0, 60);
        else EXPECT_EQ(r ? std::string("(parsed)") : r.error().message(), c.error) << c.text.substr(0, 60);
    }
    // A tree at the limit can be copied and dumped.
    Json deep = *parseJson(nested(kMaxJsonDepth, "[", "]"));
    Json copy = deep;
    EXPECT_EQ(dumpJson(copy), nested(kMaxJsonDepth, "[", "]"));
}
