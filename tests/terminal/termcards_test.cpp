// Card references and the per-tab card-binding files, read and written in a temp data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json_record.h"
#include "support/test_env.h"
#include "terminal/termcards.h"

using namespace vesk;
using namespace vesk::test;

namespace {

// From the cases, a reference parses only when the text after its last dash parses as a positive
// integer, or, with no dash, the whole text does after an optional '#'. That number may carry '#',
// '+' or leading zeros, and surrounding spaces are trimmed. Anything else gives ("", 0). Examples:
// "A-B-7" splits at the last dash, "KEY--3" keeps "KEY-" as the key, and "-12", "KEY-0" and
// "KEY-12a" fail.
TEST(CardRef, SplitsAndFormatsReferences) {
    struct Case {
        const char* text;
        const char* key;
        int64_t seq;
    } cases[] = {
        {"KEY-12", "KEY", 12}, {"#12", "", 12},   {"12", "", 12},   {"  KEY-12 ", "KEY", 12}, {"A-B-7", "A-B", 7},
        {"KEY-#12", "KEY", 12}, {"KEY-007", "KEY", 7}, {"KEY-+3", "KEY", 3}, {"KEY-0", "", 0}, {"KEY-x", "", 0},
        {"-12", "", 0},        {"abc", "", 0},    {"", "", 0},      {"#0", "", 0},            {"KEY-12a", "", 0},
        {"#", "", 0},          {"KEY--3", "KEY-", 3},
    };
    for (const auto& c : cases) {
        auto [key, seq] = splitCardRef(c.text);
        EXPECT_EQ(key, c.key) << c.text;
        EXPECT_EQ(seq, c.seq) << c.text;
    }
    // cardRef reverses the split: "key-seq", "#seq" with no key, and an empty string for any seq
    // below 1.
    EXPECT_EQ(cardRef("KEY", 12), "KEY-12");
    EXPECT_EQ(cardRef("", 12), "#12");
    EXPECT_EQ(cardRef("KEY", 0), "");
    EXPECT_EQ(cardRef("", -3), "");
}

class CardFilesTest : public TempHomeTest {
protected:
    std::string dir() { return cardsDir(); }
};

TEST_F(CardFilesTest, WritesTheFiveKeysInOrderPrivatelyAndReadsThemBack) {
    // The brief is accepted but never written, so it reads back empty.
    ASSERT_TRUE(writeCardBinding("0123456789abcdef", "card-1", "ACM-7", "cp-1", "do the thing"));
    std::string path = dir() + "/s-0123456789abcdef.json";
    auto text = readFileCapped(path);
    ASSERT_TRUE(text);
    // Compact, five keys in order, the time in UTC with whole seconds.
    EXPECT_TRUE(text->starts_with(R"({"card_id":"card-1","seq":7,"project_key":"ACM","project_cloud_id":"cp-1","claimed_at":")"))
        << *text;
    auto j = parseJson(*text);
    ASSERT_TRUE(j);
    std::string at = (*j)["claimed_at"];
    // Twenty characters fit a form such as "YYYY-MM-DDTHH:MM:SSZ": no fractional seconds, with a Z
    // suffix.
    EXPECT_EQ(at.size(), 20u) << at;
    EXPECT_EQ(at.back(), 'Z');
    EXPECT_EQ(text->find("do the thing"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    size_t files = 0;
    // Only the binding itself may be a regular file here, so no temporary file from the atomic
    // write is left behind.
    for (auto& e : std::filesystem::directory_iterator(dir())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);

    // The reader rebuilds cardRef from project_key and seq, since the file stores no reference
    // string.
    auto b = readCardBinding(dir(), "0123456789abcdef");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->cardId, "card-1");
    EXPECT_EQ(b->cardRef, "ACM-7");
    EXPECT_EQ(b->cloudProjectId, "cp-1");
    EXPECT_EQ(b->brief, "");
}

TEST_F(CardFilesTest, ReferencesRoundTripThroughTheFile) {
    struct Case {
        const char* ref;
        const char* key;
        int64_t seq;
        const char* back;
    } cases[] = {{"#7", "", 7, "#7"}, {"nonsense", "", 0, ""}, {"A-B-7", "A-B", 7, "A-B-7"}};
    for (const auto& c : cases) {
        // Each case reuses the tab id "tab", so each write replaces the previous file.
        ASSERT_TRUE(writeCardBinding("tab", "card-x", c.ref, "cp", ""));
        auto j = parseJson(*readFileCapped(dir() + "/s-tab.json"));
        EXPECT_EQ((*j)["project_key"], c.key) << c.ref;
        EXPECT_EQ((*j)["seq"], c.seq) << c.ref;
        auto b = readCardBinding(dir(), "tab");
        ASSERT_TRUE(b) << c.ref; // found even when the reference does not parse
        EXPECT_EQ(b->cardRef, c.back) << c.ref;
    }
}

TEST_F(CardFilesTest, RefusesMissingIdsAndNamesFilesBySafeSessionIds) {
    EXPECT_EQ(writeCardBinding("", "c", "#1", "p", "").error().message(), "a card binding needs the terminal session id");
    EXPECT_EQ(writeCardBinding("t", "", "#1", "p", "").error().message(), "a card binding needs the card id");
    // ':' and '/' become dashes, dots stay, and the two-byte character becomes a single dash. As a
    // result, the '/' of "../" never reaches the file path.
    EXPECT_EQ(cardBindingPath("/f", "a:b"), "/f/s-a-b.json");
    EXPECT_EQ(cardBindingPath("/f", "x\xC3\xA9y"), "/f/s-x-y.json"); // one dash for a two-byte character
    EXPECT_EQ(cardBindingPath("/f", "a/../b"), "/f/s-a-..-b.json");
    ASSERT_TRUE(writeCardBinding("a:b", "c1", "#1", "p", ""));
    EXPECT_TRUE(fileExists(dir() + "/s-a-b.json"));
}

TEST_F(CardFilesTest, ReadAllSkipsStrangersAndSweepKeepsOnlyLiveTabs) {
    ASSERT_TRUE(writeCardBinding("live", "c1", "#1", "p", ""));
    ASSERT_TRUE(writeCardBinding("gone", "c2", "#2", "p", ""));
    // These entries must all be skipped: an empty card_id, text that is not JSON, a name without
    // the s- prefix, a file not ending in .json, and a folder named like a binding.
    ASSERT_TRUE(writeFileAtomic(dir() + "/s-empty.json", R"({"card_id":"","seq":1})", 0600));
    ASSERT_TRUE(writeFileAtomic(dir() + "/s-bad.json", "{not json", 0600));
    ASSERT_TRUE(writeFileAtomic(dir() + "/x-other.json", R"({"card_id":"c3"})", 0600));
    ASSERT_TRUE(writeFileAtomic(dir() + "/s-other.txt", R"({"card_id":"c4"})", 0600));
    std::filesystem::create_directories(dir() + "/s-folder.json");

    auto all = readCardBindings();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all["live"].cardId, "c1");
    EXPECT_EQ(all["gone"].cardRef, "#2");

    // The sweep deletes the file of each binding whose tab is not in the live set and returns the
    // rest. It touches only bindings it was given, so s-empty.json stays.
    auto kept = sweepCardBindings(all, {"live"});
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept.count("live"));
    EXPECT_TRUE(fileExists(dir() + "/s-live.json"));
    EXPECT_FALSE(fileExists(dir() + "/s-gone.json"));
    EXPECT_TRUE(fileExists(dir() + "/s-empty.json")); // not a binding, so not the sweep's

    // Removal tolerates a missing file and an empty id.
    removeCardBinding("live");
    removeCardBinding("live"); // a missing file is no failure
    removeCardBinding("");
    EXPECT_FALSE(fileExists(dir() + "/s-live.json"));
}

TEST_F(CardFilesTest, AgentsUseTheFolderOfTheirTab) {
    // A non-empty VESK_CARDS_DIR overrides the folder agents report into. An empty or unset value
    // falls back to cardsDir().
    TempDir other;
    ::setenv("VESK_CARDS_DIR", other.path().c_str(), 1);
    EXPECT_EQ(reporterCardsDir(), other.path());
    ::setenv("VESK_CARDS_DIR", "", 1);
    EXPECT_EQ(reporterCardsDir(), cardsDir());
    ::unsetenv("VESK_CARDS_DIR");
    EXPECT_EQ(reporterCardsDir(), cardsDir());

    // The In variants take an explicit folder. Writing into the nested path succeeds although
    // nothing had created it.
    ASSERT_TRUE(writeCardBindingIn(other.path() + "/nested", "t", "c", "#3", "p", ""));
    EXPECT_EQ(readCardBindingsIn(other.path() + "/nested").at("t").cardRef, "#3");
    removeCardBindingIn(other.path() + "/nested", "t");
    EXPECT_TRUE(readCardBindingsIn(other.path() + "/nested").empty());
}

} // namespace
