#include "agent/cli_args.h"

#include <gtest/gtest.h>

using namespace vesk;

TEST(CliArgs, Table) {
    using Values = std::map<std::string, std::string>;
    using Names = std::set<std::string, std::less<>>;
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> positional;
        Values values;
        Names booleans;
    };
    std::vector<Case> cases = {
        {{}, {}, {}, {}},
        {{"keys", "-p", "Acme"}, {"keys"}, {{"p", "Acme"}}, {}},
        {{"-p", "Acme", "keys"}, {"keys"}, {{"p", "Acme"}}, {}},
        // A dash word at the end has no value: it is positional.
        {{"keys", "-p"}, {"keys", "-p"}, {}, {}},
        // One, two or three dashes name the same flag.
        {{"---project", "x", "status"}, {"status"}, {{"project", "x"}}, {}},
        // Only the exact words are boolean flags.
        {{"get", "K", "-unmask"}, {"get", "K", "-unmask"}, {}, {}},
        {{"get", "K", "--unmask"}, {"get", "K"}, {}, {"unmask"}},
        {{"--g", "x", "-g"}, {}, {{"g", "x"}}, {"g"}},
        {{"-g", "--global", "--read-only", "--password-stdin", "--test", "--done", "--failed", "--clear",
          "--archived", "--archive", "--unarchive", "--force"},
         {},
         {},
         {"g", "global", "read-only", "password-stdin", "test", "done", "failed", "clear", "archived", "archive",
          "unarchive", "force"}},
        // The value is taken verbatim, even when it begins with a dash.
        {{"add-secret", "K", "-v", "-secret-"}, {"add-secret", "K"}, {{"v", "-secret-"}}, {}},
        // A later occurrence replaces the earlier value; "=" is part of the name.
        {{"-d", "one", "-d", "two", "--x=1", "y"}, {}, {{"d", "two"}, {"x=1", "y"}}, {}},
        // Flags among exec's words.
        {{"exec", "ls", "-la", "/tmp", "--force"}, {"exec", "ls"}, {{"la", "/tmp"}}, {"force"}},
        {{"exec", "echo hi --force"}, {"exec", "echo hi --force"}, {}, {}},
        // An empty word is positional; a lone "-" with a follower is a value flag named "".
        {{"", "-", "v"}, {""}, {{"", "v"}}, {}},
        {{"progress", "-5"}, {"progress", "-5"}, {}, {}},
    };
    for (auto& c : cases) {
        auto got = parseCliArgs(c.words);
        std::string label = ::testing::PrintToString(c.words);
        EXPECT_EQ(got.positional, c.positional) << label;
        EXPECT_EQ(got.values, c.values) << label;
        EXPECT_EQ(got.booleans, c.booleans) << label;
    }
}

TEST(CliArgs, FlagValueTakesFirstGivenName) {
    auto a = parseCliArgs({"-project", "", "-p", "Acme"});
    // Given but empty still counts as given; callers treat "" as absent.
    EXPECT_EQ(a.flagValue({"project", "p"}), "");
    EXPECT_EQ(a.flagValue({"p", "project"}), "Acme");
    EXPECT_EQ(a.flagValue({"missing"}), "");
}
