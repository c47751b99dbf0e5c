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
}
