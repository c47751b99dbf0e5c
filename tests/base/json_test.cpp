#include <gtest/gtest.h>

#include "base/json_record.h"

using namespace vesk;

namespace demo {
struct Rec {
    std::string zeta;
    int alpha = 7;
    std::optional<std::string> note;
    std::vector<std::string> tags;
};
VESK_JSON_RECORD(Rec, zeta, alpha, note, tags)
} // namespace demo

TEST(Json, RecordsKeepFieldOrderAndOmitEmptyOptionals) {
    demo::Rec r{"z", 1, std::nullopt, {}};
    EXPECT_EQ(dumpJson(Json(r)), R"({"zeta":"z","alpha":1,"tags":[]})");
    r.note = "n";
    EXPECT_EQ(dumpJson(Json(r)), R"({"zeta":"z","alpha":1,"note":"n","tags":[]})");
}

TEST(Json, ReadingIsTolerantOfMissingNullAndWrongTypes) {
    auto j = parseJson(R"({"zeta":null,"alpha":"x","note":null})").value();
    demo::Rec r = j.get<demo::Rec>();
    EXPECT_EQ(r.zeta, "");
    EXPECT_EQ(r.alpha, 7);
    EXPECT_FALSE(r.note);
}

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
