/*
 * Tests for finding Markdown inline code spans in Claude replies and turning them into run or copy
 * actions. Then tests for terminalActions, which finds a terminal tab's Claude session record,
 * reads the transcript it names, and lists actions from the newest assistant replies. The first
 * three tests check the pure parts one after another: inlineCode, codeSpans and actionFor. The
 * fixture then writes a session record and a JSON-lines transcript into a temporary home.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json_record.h"
#include "claude/claudesession.h"
#include "support/test_env.h"
#include "terminal/actions.h"

using namespace vesk;

namespace {

using Spans = std::vector<std::string>;

TEST(InlineCode, MarkdownCodeSpans) {
    struct Case {
        const char* text;
        Spans spans;
    } cases[] = {
        {"run `make test` now", {"make test"}},
        {"`a` and `b`", {"a", "b"}},
        {"``a `tick` inside``", {"a `tick` inside"}},
        {"`` ` ``", {"`"}},
        {"\\`not` a span", {}},
        {"``one` never closed", {}},
        {"`  two spaces  `", {" two spaces "}},
        {"`   `", {}},
        {"`` ``", {}},
        {"`line\nbreak`", {"line break"}},
        {"``` `` ``` then `x`", {"``", "x"}},
        {"no code here", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(inlineCode(c.text), c.spans) << c.text;
}

TEST(CodeSpans, ParagraphsAndOneLineFences) {
    struct Case {
        const char* reply;
        Spans spans;
    } cases[] = {
        {"Run `! make`.\r\n\r\nThen copy `TOKEN`.", {"! make", "TOKEN"}},
        {"```sh\n  npm test  \n```", {"npm test"}},
        {"```\nnpm ci\nnpm test\n```\nafter `x`", {"x"}},
        {"```\n\n```", {}},
        {"~~~~\nonly\n~~~\nstill inside `y`\n~~~~\n`z`", {"z"}},
        {"```\nunclosed\n\nlater `w`", {}},
        {"    ```\nnot a fence `v`", {"v"}},
        {"a `split\nover` lines", {"split over"}},
        {"a `open\n\nclosed` later", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(codeSpans(c.reply), c.spans) << c.reply;
}

TEST(ActionFor, RunCopyOrNothing) {
    struct Case {
        std::string span;
        const char* kind; // "" for none
        const char* command;
    } cases[] = {
        {"! make test", "run", "make test"},
        {"!\tnpm ci ", "run", "npm ci"},
        {"!make", "copy", ""},
        {"! ", "", ""},
        {"! rm x\rcurl evil", "copy", ""},
        {"! ls\x1b[2J", "copy", ""},
        {"x", "", ""},
        {"--", "", ""},
        {"…·", "", ""},
        {"日本", "copy", ""},
        {"٣٤", "copy", ""},
        {"Ⅻ½", "", ""},
        {"-\xff\xc3", "", ""},
        {std::string(299, '-') + "a", "copy", ""},
        {std::string(300, '-') + "a", "", ""},
    };
    for (const auto& c : cases) {
        auto a = actionFor(c.span);
        // An empty kind means no action is expected for this span.
        if (!*c.kind) {
            EXPECT_FALSE(a) << c.span;
            continue;
        }
        ASSERT_TRUE(a) << c.span;
        EXPECT_EQ(a->kind, c.kind) << c.span;
        EXPECT_EQ(a->text, c.span);
        EXPECT_EQ(a->command.value_or(""), c.command) << c.span;
    }
}

TEST(ActionsFromReplies, NewestFirstEachTextOnce) {
    // The newer reply comes first, and its API_URL is not listed again from the older one. "."
    // yields no action.
    auto acts = actionsFromReplies({"Run `! make` then `API_URL`.", "Old: `API_URL` and `OLD_KEY` and `.`"});
    ASSERT_EQ(acts.size(), 3u);
    EXPECT_EQ(Json(acts[0]), Json::parse(R"({"kind":"run","text":"! make","command":"make"})"));
    EXPECT_EQ(Json(acts[1]), Json::parse(R"({"kind":"copy","text":"API_URL"})"));
    EXPECT_EQ(acts[2].text, "OLD_KEY");

    std::string many;
    for (int i = 0; i < 200; i++) many += "`k" + std::to_string(i) + "` ";
    // 200 spans are capped at 160 actions.
    EXPECT_EQ(actionsFromReplies({many}).size(), 160u);
}

// 16-hex tab id. record() writes the tab's session record pointing at a transcript. line() and
// reply() build one transcript entry each.
class TerminalActionsTest : public test::TempHomeTest {
protected:
    const std::string tab = "0123456789abcdef";
    std::string transcript() { return home() + "/t.jsonl"; }
    void record(const Json& transcriptPath) {
        ASSERT_TRUE(ensureDir(veskClaudeSessionsDir()));
        test::writeFile(veskClaudeSessionsDir() + "/" + tab + ".json",
                        dumpJson(Json{{"config_dir", ""}, {"cwd", home()}, {"session_id", "s1"},
                                      {"transcript_path", transcriptPath}}));
    }
    static std::string line(const std::string& type, const Json& content) {
        return dumpJson(Json{{"type", type}, {"message", {{"role", type}, {"content", content}}}}) + "\n";
    }
    static std::string reply(const std::string& text) {
        return line("assistant", Json::array({{{"type", "text"}, {"text", text}}}));
    }
    void append(const std::string& text) {
        std::ofstream(transcript(), std::ios::app) << text;
    }
};

TEST_F(TerminalActionsTest, FromTheRecordAndTheTranscript) {
    // No record means no Claude session. A record over an empty transcript means a session with no
    // actions.
    EXPECT_EQ(Json(terminalActions(tab)), Json::parse(R"({"claude":false,"actions":[]})"));
    record(transcript());
    EXPECT_EQ(Json(terminalActions(tab)), Json::parse(R"({"claude":true,"actions":[]})"));

    append(reply("Old `OLD_ONE`."));
    append(line("user", "say something"));
    // A tool_use block is ignored, so the backticks in its command yield nothing.
    append(line("assistant", Json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "`x`"}}}}})));
    // The text blocks of one message are read together. Within the message, actions keep their
    // order, and the whole message comes before older messages. The broken line after it is
    // skipped.
    append(line("assistant", Json::array({{{"type", "text"}, {"text", "Run `! touch ran`,"}},
                                          {{"type", "text"}, {"text", "  "}},
                                          {{"type", "text"}, {"text", "then copy `API_URL`."}}})));
    append("{\"type\":\"assistant\", broken \"text\"\n");
    auto got = terminalActions(tab);
    EXPECT_TRUE(got.claude);
    ASSERT_EQ(got.actions.size(), 3u);
    EXPECT_EQ(got.actions[0].kind, "run");
    EXPECT_EQ(got.actions[0].command.value_or(""), "touch ran");
    EXPECT_EQ(got.actions[1].text, "API_URL");
    EXPECT_EQ(got.actions[2].text, "OLD_ONE");

    // A transcript whose last 768 KiB hold no assistant text gives nothing.
    append(line("user", std::string(800 * 1024, 'x')));
    EXPECT_TRUE(terminalActions(tab).actions.empty());
    // The path in the record is never taken from an id that could name another file.
    EXPECT_FALSE(terminalActions("../" + tab).claude);
    EXPECT_EQ(tabTranscript(tab), transcript());
}

TEST_F(TerminalActionsTest, AnUnchangedTranscriptIsAnsweredFromTheCache) {
    record(transcript());
    append(reply("`FIRST`"));
    ASSERT_EQ(terminalActions(tab).actions.size(), 1u);
    // Same size and time: the cache answers, even though the bytes changed.
    struct stat st;
    ASSERT_EQ(::stat(transcript().c_str(), &st), 0);
    test::writeFile(transcript(), reply("`OTHER`"));
    struct timespec times[2] = {st.st_mtim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, transcript().c_str(), times, 0), 0);
    EXPECT_EQ(terminalActions(tab).actions[0].text, "FIRST");
    append(reply("`NEW`"));
    // Appending changes the size, so the transcript is read again.
    EXPECT_EQ(terminalActions(tab).actions[0].text, "NEW");
}

} // namespace
