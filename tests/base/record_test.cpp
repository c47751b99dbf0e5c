// Field lists: encoding, the three ways of reading, and schemas.
#include <gtest/gtest.h>

#include "base/json_record.h"

using namespace vesk;

namespace demo {

// A small record used as the embedded head, as list elements and as an optional field.
struct Inner {
    std::string name;
    int64_t at = 0;
};
// The overload on a pointer type picks the field list for Inner: "name" is required and "at"
// optional, so "at" is left out when it is 0, as in "last" below.
inline auto recordFields(const Inner*) {
    return rec::fields(rec::req("name", &Inner::name), rec::opt("at", &Inner::at));
}

// Carries every kind of field the record code handles: embedded, required, optional, nullable
// list, null-when-empty list, map, object text and raw JSON.
struct Outer {
    Inner head; // embedded
    std::string id;
    bool isAuto = false;
    int percent = -1;
    std::optional<Inner> last;
    std::optional<bool> flag;
    std::vector<std::string> tags;
    bool tagsNull = false;
    std::vector<Inner> items;
    std::map<std::string, std::string> keys;
    std::string extra; // JSON object text
    Json raw;
};
inline auto recordFields(const Outer*) {
    using R = Outer;
    return rec::fields(rec::embed(&R::head), rec::req("id", &R::id), rec::opt("auto", &R::isAuto),
                       rec::req("percent", &R::percent), rec::req("last", &R::last), rec::opt("flag", &R::flag),
                       rec::req("tags", &R::tags).nullIf(&R::tagsNull), rec::req("items", &R::items).nullWhenEmpty(),
                       rec::opt("keys", &R::keys), rec::opt("extra", &R::extra).as<rec::JsonObjectText>(),
                       rec::opt("raw", &R::raw));
}

} // namespace demo

TEST(Record, EncodingFollowsTheFieldList) {
    demo::Outer o;
    // Defaults: required fields are always written (an empty optional as null, items as null
    // because it is empty), and optional fields at their default are left out.
    EXPECT_EQ(dumpJson(Json(o)), R"({"name":"","id":"","percent":-1,"last":null,"tags":[],"items":null})");
    o.tagsNull = true;
    // tagsNull makes tags be written as null whatever the list holds.
    EXPECT_TRUE(Json(o)["tags"].is_null());

    o.head = {"h", 5};
    o.id = "x";
    o.isAuto = true;
    o.last = demo::Inner{"l", 0};
    o.flag = false; // set, so written although false
    o.tags = {"a"};
    o.items = {{"i", 1}};
    // The map is written in key order, so "amy" comes before "zed".
    o.keys = {{"zed", "1"}, {"amy", "2"}};
    // The text is spliced in as an object and keeps its own key order, b before a.
    o.extra = R"({"b":1,"a":[2]})";
    o.raw = Json::array({1});
    EXPECT_EQ(dumpJson(Json(o)),
              R"({"name":"h","at":5,"id":"x","auto":true,"percent":-1,"last":{"name":"l"},"flag":false,"tags":["a"],)"
              R"("items":[{"name":"i","at":1}],"keys":{"amy":"2","zed":"1"},"extra":{"b":1,"a":[2]},"raw":[1]})");

    // Text that is not a JSON object is left out.
    o.extra = "[1]";
    EXPECT_FALSE(Json(o).contains("extra"));
}

TEST(Record, LenientReadingKeepsWhatDoesNotRead) {
    struct Case {
        const char* json;
        std::string (*look)(const demo::Outer&);
        const char* want;
    };
    auto id = [](const demo::Outer& o) { return o.id; };
    auto percent = [](const demo::Outer& o) { return std::to_string(o.percent); };
    auto tags = [](const demo::Outer& o) { return dumpJson(Json(o.tags)) + (o.tagsNull ? " null" : ""); };
    auto last = [](const demo::Outer& o) { return o.last ? o.last->name + "!" : std::string("none"); };
    auto items = [](const demo::Outer& o) { return dumpJson(Json(o.items)); };
    // Lenient reading: absent, null or mistyped values keep the old value (id 5 leaves "old"). 2.9
    // truncates to 2, and a list with one bad element is kept whole. null tags sets tagsNull,
    // while "last":"x" yields an Inner with an empty name. A bad item becomes a default Inner, and
    // a top-level array changes nothing.
    const Case cases[] = {
        {R"({})", id, "old"},
        {R"({"id":null})", id, "old"},
        {R"({"id":5})", id, "old"},
        {R"({"id":"new"})", id, "new"},
        {R"({"percent":"5"})", percent, "7"},
        {R"({"percent":2.9})", percent, "2"},
        {R"({"tags":["a",1]})", tags, R"(["old"])"},
        {R"({"tags":null})", tags, R"(["old"] null)"},
        {R"({"tags":["b"]})", tags, R"(["b"])"},
        {R"({"last":null})", last, "none"},
        {R"({"last":"x"})", last, "!"},
        {R"({"last":{"name":"n"}})", last, "n!"},
        {R"({"items":[{"name":"a"},"junk"]})", items, R"([{"name":"a"},{"name":""}])"},
        {R"([1,2])", id, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        demo::Outer o;
        o.id = "old";
        o.percent = 7;
        o.tags = {"old"};
        o.last = demo::Inner{"l", 0};
        o.items = {{"old", 0}};
        Json j = *parseJson(c.json);
        (void)rec::read(j, o, rec::Mode::lenient);
        EXPECT_EQ(c.look(o), c.want);
    }
    // Through the library: the same reading into a fresh record.
    auto o = parseJson(R"({"name":"h","auto":true,"keys":{"k":"v"},"extra":{"a":1},"raw":{"x":[]}})")->get<demo::Outer>();
    EXPECT_EQ(o.head.name, "h");
    EXPECT_TRUE(o.isAuto);
    EXPECT_EQ(o.keys.at("k"), "v");
    EXPECT_EQ(o.extra, R"({"a":1})");
    EXPECT_EQ(dumpJson(o.raw), R"({"x":[]})");
    EXPECT_TRUE(o.tagsNull);
}

TEST(Record, SnakeCaseRepliesReadIntoTheSameList) {
    struct Case {
        const char* json;
        const char* want; // the record as it is then written
    } cases[] = {
        // Keys in snake_case reach the camelCase fields, nested records and lists too.
        {R"({"name":"h","id":"x","auto":true,"items":[{"name":"i","at":3}]})",
         R"({"name":"h","id":"x","auto":true,"percent":-1,"last":null,"tags":[],"items":[{"name":"i","at":3}]})"},
        // camelCase keys are not read; mistyped values keep the field.
        {R"({"isAuto":true,"id":5,"percent":"x"})",
         R"({"name":"","id":"","percent":-1,"last":null,"tags":[],"items":null})"},
        {R"([1])", R"({"name":"","id":"","percent":-1,"last":null,"tags":[],"items":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        demo::Outer o;
        rec::readSnake(*parseJson(c.json), o);
        // Cleared so the expected text shows tags as [] whatever the reading set.
        o.tagsNull = false;
        EXPECT_EQ(dumpJson(Json(o)), c.want);
    }
    // Each capital letter becomes an underscore followed by the lower-case letter.
    EXPECT_EQ(rec::snakeCase("recoveryCodesRemaining"), "recovery_codes_remaining");
}

TEST(Record, StrictReadingNamesTheBadValue) {
    struct Case {
        const char* json;
        const char* error; // nullptr: reads
    };
    const Case cases[] = {
        {R"({"id":null,"last":null,"keys":{"k":null},"tags":[null]})", nullptr},
        {R"({"percent":9223372036854775807})", "percent: expected a smaller integer"},
        {R"({"at":18446744073709551615})", "at: expected a 64-bit integer"},
        {R"({"at":1.5})", "at: expected an integer"},
        {R"({"id":true})", "id: expected a string"},
        {R"({"auto":1})", "auto: expected true or false"},
        {R"({"tags":{}})", "tags: expected a list"},
        {R"({"tags":["a",2]})", "tags: expected a list of strings"},
        {R"({"items":[{},3]})", "items[1]: expected an object"},
        {R"({"items":[{"name":[]}]})", "items[0].name: expected a string"},
        {R"({"keys":{"k":1}})", "keys.k: expected a string"},
        {R"({"extra":"{}"})", "extra: expected an object"},
        {R"("x")", "expected an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        demo::Outer o;
        auto r = rec::read(*parseJson(c.json), o, rec::Mode::strict);
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().message();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST(Record, SchemasFollowTheFieldList) {
    Json s = rec::schema<demo::Outer>(true);
    // Required follows the list order of the req fields, with the embedded head's "name" first;
    // optional fields never appear.
    EXPECT_EQ(dumpJson(s["required"]), R"(["name","id","percent","last","tags","items"])");
    EXPECT_EQ(dumpJson(s["properties"]["last"]), R"({"type":"object","properties":{"name":{"type":"string"},)"
                                                  R"("at":{"type":"integer"}},"required":["name"]})");
    // nullWhenEmpty lets items be an array or null, while tags, despite nullIf, is described as an
    // array only.
    EXPECT_EQ(dumpJson(s["properties"]["items"]["type"]), R"(["array","null"])");
    EXPECT_EQ(dumpJson(s["properties"]["tags"]["type"]), R"("array")");
    // A field read as JsonObjectText is described as an object.
    EXPECT_EQ(dumpJson(s["properties"]["extra"]), R"({"type":"object"})");
}
