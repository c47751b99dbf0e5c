/*
 * Checks the custom-theme store and the theme-file import against a temporary home. A save writes
 * one JSON file per id into the themes folder under the data folder, a list reads those files back
 * sorted by name, and a delete removes one. An import goes through the fake shell's file dialog
 * and stores nothing. The tests compare exact file modes, file text and error messages, so any
 * change to these in the theme code must be matched here.
 */
#include "shell/theme.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "fake_shell.h"
#include "shell/app.h"
#include "store/config.h"
#include "support/test_env.h"

using namespace vesk;

namespace {

// Fixture that gives each test an App over a FakeShell, a config store made after the temporary
// home is prepared, and dir, the folder where themes are written.
class ThemeTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        // The base SetUp runs before the store is made, because the store and themesDir depend on
        // the home it prepares.
        TempHomeTest::SetUp();
        auto cfg = newConfigStore();
        ASSERT_TRUE(cfg);
        app.config = std::move(*cfg);
        dir = themesDir(*app.config);
    }
    test::FakeShell shell;
    // app is handed a pointer to shell, so shell is declared first and is constructed before app.
    App app{&shell};
    std::string dir;
};

} // namespace

// The themes folder does not exist until the first save, and listing it then succeeds with an
// empty list rather than failing.
TEST_F(ThemeTest, AMissingFolderListsEmptyAndTheFirstSaveMakesIt) {
    EXPECT_EQ(dir, dataDir() + "/themes");
    auto none = ListCustomThemes(app);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // An empty id and a blank name make the save generate an id of "custom-" plus 16 lowercase hex
    // digits and use the default name "Custom theme"; substr(7) skips the seven characters of
    // "custom-".
    auto saved = SaveCustomTheme(app, CustomTheme{"", "  ", "{\"bg\":\"#000\"}"});
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(saved->id.starts_with("custom-"));
    EXPECT_TRUE(isLowerHex(saved->id.substr(7), 16)) << saved->id;
    EXPECT_EQ(saved->name, "Custom theme");
    struct stat st;
    // Masking with 0777 drops the file-type bits, leaving the folder at 0755 and the file at 0644.
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::string file = dir + "/" + saved->id + ".json";
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The expected text has two-space indentation, the keys in the order id, name, data, and no
    // trailing newline; data is stored as an escaped JSON string, not as a nested object.
    EXPECT_EQ(test::readFile(file), "{\n  \"id\": \"" + saved->id + "\",\n  \"name\": \"Custom theme\",\n  \"data\": \"{\\\"bg\\\":\\\"#000\\\"}\"\n}");

    auto listed = ListCustomThemes(app);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].data, "{\"bg\":\"#000\"}");
}

// The leading space of " Apple" is kept and sorts it first. Files that fail to parse, lack an id,
// are not objects, are named only ".json", do not end in .json, or are folders are skipped, and
// the list still succeeds.
TEST_F(ThemeTest, ListsByNameAndSkipsWhatItCannotRead) {
    ASSERT_TRUE(SaveCustomTheme(app, {"b", "Zebra", ""}));
    ASSERT_TRUE(SaveCustomTheme(app, {"a", " Apple", ""})); // a non-blank name is kept as it is
    ASSERT_TRUE(SaveCustomTheme(app, {"c", "Mango", ""}));
    test::writeFile(dir + "/damaged.json", "{\"id\": \"damaged\", \"name\": ");
    test::writeFile(dir + "/noid.json", R"({"name": "No id"})");
    test::writeFile(dir + "/list.json", "[1,2]");
    test::writeFile(dir + "/.json", R"({"id": "x", "name": "Dot"})");
    test::writeFile(dir + "/notes.txt", R"({"id": "t", "name": "Text"})");
    ASSERT_TRUE(ensureDir(dir + "/folder.json"));
    auto listed = ListCustomThemes(app);
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (auto& t : *listed) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{" Apple", "Mango", "Zebra"}));
    EXPECT_TRUE(fileExists(dir + "/damaged.json")); // left on disk
}

// Ids with a slash, with "..", or with ".." inside a name such as "x..y" are refused by both
// delete and save with the same message. The empty id is tried only on delete, because a save with
// an empty id generates a new one.
TEST_F(ThemeTest, IdsThatLeaveTheFolderAreRefused) {
    ASSERT_TRUE(SaveCustomTheme(app, {"keep", "Keep", ""}));
    struct Case {
        std::string id;
        bool save; // also try to save it (an empty id on save makes a new one)
    } cases[] = {{"../keep", true}, {"a/b", true}, {"..", true}, {"x..y", true}, {"/etc/passwd", true}, {"", false}};
    for (const auto& c : cases) {
        std::string want = "invalid name \"" + c.id + "\"";
        auto del = DeleteCustomTheme(app, c.id);
        ASSERT_FALSE(del) << c.id;
        EXPECT_EQ(del.error().message(), want);
        if (c.save) {
            auto saved = SaveCustomTheme(app, {c.id, "X", ""});
            ASSERT_FALSE(saved) << c.id;
            EXPECT_EQ(saved.error().message(), want);
        }
    }
    // None of the refused attempts reached keep.json.
    EXPECT_TRUE(fileExists(dir + "/keep.json"));
    EXPECT_TRUE(DeleteCustomTheme(app, "keep"));
    EXPECT_FALSE(fileExists(dir + "/keep.json"));
    EXPECT_TRUE(DeleteCustomTheme(app, "keep")); // already gone: no error
}

// A second save with the same id overwrites its file, so the list keeps one entry carrying the
// newer name.
TEST_F(ThemeTest, SavingAnIdAgainReplacesItsFile) {
    ASSERT_TRUE(SaveCustomTheme(app, {"same", "One", "1"}));
    ASSERT_TRUE(SaveCustomTheme(app, {"same", "Two", "2"}));
    auto listed = ListCustomThemes(app);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "Two");
}

// The file name with its extension dropped gives the name, with "_" and "-" turned into spaces:
// solarized_dark-high.yml becomes "solarized dark high". The nested terminal_colors maps become
// normal and bright.
TEST_F(ThemeTest, ImportsAThemeFileChosenInTheDialog) {
    test::TempDir files;
    std::string yaml = files / "solarized_dark-high.yml";
    test::writeFile(yaml, R"(accent: "#268bd2"
background: '#002b36'
foreground: "#839496"
details: darker
terminal_colors:
  normal:
    black: "#073642"
    red: "#dc322f"
  bright:
    black: "#002b36"
)");
    // fileAnswer scripts the fake dialog's reply; a single path stands for the user picking that
    // file.
    shell.fileAnswer = {yaml};
    auto got = ImportThemeFile(app);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->has_value());
    const ImportedTheme& t = **got;
    EXPECT_EQ(t.name, "solarized dark high");
    EXPECT_EQ(t.accent, "#268bd2");
    EXPECT_EQ(t.background, "#002b36");
    EXPECT_EQ(t.details, "darker");
    EXPECT_EQ(t.normal.at("red"), "#dc322f");
    EXPECT_EQ(t.bright.at("black"), "#002b36");
    ASSERT_EQ(shell.fileDialogs.size(), 1u);
    EXPECT_EQ(shell.fileDialogs[0].title, "Import a theme file");
    ASSERT_EQ(shell.fileDialogs[0].filters.size(), 1u);
    EXPECT_EQ(shell.fileDialogs[0].filters[0].name, "Theme files");
    EXPECT_EQ(shell.fileDialogs[0].filters[0].patterns, (std::vector<std::string>{"*.yaml", "*.yml", "*.json"}));
    // No test step here saved a theme, so the themes folder still being absent shows that the
    // import wrote nothing.
    EXPECT_FALSE(fileExists(dir)); // nothing is stored by the import

    // An empty answer is a cancelled dialog, which gives success holding no theme, not an error.
    shell.fileAnswer = {};
    auto cancelled = ImportThemeFile(app);
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(cancelled->has_value());
}

// An import needs both background and foreground as non-empty strings. Each case checks only the
// start of the error, because the rest carries the parser's detail.
TEST_F(ThemeTest, ThemeFilesTheImportRefuses) {
    test::TempDir files;
    // 100000 nested opening brackets must end in an error, not in a crash from deep nesting.
    std::string deep(100000, '[');
    struct Case {
        const char* name;
        std::string text;
        std::string want; // the error's start
    } cases[] = {
        {"only-bg.yaml", "background: '#000'\n", "theme file is missing background/foreground colors"},
        {"empty-fg.json", R"({"background": "#000", "foreground": ""})", "theme file is missing background/foreground colors"},
        {"list.yaml", "- a\n- b\n", "not a recognised theme file: "},
        {"bad.yaml", "background: [unclosed\n", "not a recognised theme file: "},
        {"map-colour.yaml", "background: {r: 1}\nforeground: '#fff'\n", "not a recognised theme file: background"},
        {"deep.yaml", deep, "not a recognised theme file: "},
    };
    for (const auto& c : cases) {
        std::string path = files / c.name;
        test::writeFile(path, c.text);
        shell.fileAnswer = {path};
        auto got = ImportThemeFile(app);
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.name << ": " << got.error().message();
    }
    // A JSON document with a name of its own.
    std::string json = files / "x.json";
    // A name inside the document wins over the one derived from the file name.
    test::writeFile(json, R"({"name": "Mine", "background": "#111", "foreground": "#eee"})");
    shell.fileAnswer = {json};
    auto got = ImportThemeFile(app);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->name, "Mine");
}
