/*
 * Tests the scanner that reads a tab's Claude session transcript and records where a stored
 * secret's value turned up in it. The fixture stores one secret, makes an empty transcript and
 * writes a session record for a fixed tab id that points at it. Each pass() runs one scan, which
 * keeps its progress in the vault as a byte offset per transcript. Tests append JSONL lines
 * between passes and check that offset and the open exposures. Other tests check the wording of
 * findings, how single chunks are classified and remembered, and the app's on/off setting.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "shell/app.h"
#include "shell/watcher.h"
#include "store/config.h"
#include "store/secretexposure.h"
#include "store/secrets.h"
#include "store/vault_fixture.h"
#include "claude/claudesession.h"
#include "terminal/exposurescan.h"
#include "terminal/bound/terminal.h"

using namespace vesk;

namespace {

// Sixteen characters, like a tab id. It names the session record file and is the tab handed to
// each scan.
constexpr const char* kScanTab = "0123456789abcdef";
constexpr const char* kValue = "sk-live-4f9a8b7c6d5e";

// Builds one newline-ended transcript record whose type and message.role are both the given role,
// with the content under message.content.
std::string line(const std::string& type, const Json& content) {
    return dumpJson(Json{{"type", type}, {"message", {{"role", type}, {"content", content}}}}) + "\n";
}
// An assistant line holding one text block, which the scanner reports as a reply.
std::string reply(const std::string& text) { return line("assistant", Json::array({{{"type", "text"}, {"text", text}}})); }
// An assistant line holding one tool_use block. Its id lets a later toolResult be traced back to
// this call's name and description.
std::string toolUse(const std::string& id, const std::string& name, const Json& input) {
    return line("assistant", Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}));
}
// A user line holding a tool_result that points at an earlier tool_use through tool_use_id.
std::string toolResult(const std::string& id, const std::string& out) {
    return line("user", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", out}}}));
}

// Returns -1 when stat fails, so a missing file never equals a real size.
int64_t fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Sets both the access and modification times to the given second. An ASSERT here only returns
// from this helper, so a failure does not stop the calling test.
void setMtime(const std::string& path, int64_t unixSeconds) {
    struct timespec t[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

class ExposureScanTest : public test::OpenVaultTest {
protected:
    // The transcript starts empty, so the scanner's first look at it sees zero bytes.
    void SetUp() override {
        OpenVaultTest::SetUp();
        secretId = *putSecret(v(), "p", "API_KEY", kValue, "");
        project = home() + "/harbour";
        path = project + "/session.jsonl";
        ASSERT_TRUE(ensureDir(project));
        test::writeFile(path, "");
    }
    // The tab's session record, written now (a session taken up after the scanner began) or
    // long ago (one that already ran when it began).
    void record(bool fresh) {
        // The session record is named after the tab id and points the scanner at the fixture's
        // transcript and project folder.
        ASSERT_TRUE(ensureDir(veskClaudeSessionsDir()));
        std::string file = veskClaudeSessionsDir() + "/" + kScanTab + ".json";
        test::writeFile(file, dumpJson(Json{{"config_dir", ""}, {"cwd", project}, {"session_id", "s1"},
                                            {"transcript_path", path}}));
        // Five seconds ahead makes the record newer than any scan already done, so it reads as a
        // session taken up after the scanner began. An hour back makes it older.
        setMtime(file, nowUnix() + (fresh ? 5 : -3600));
    }
    // Opens in append mode on each call. The temporary stream flushes and closes at the end of the
    // statement, so the bytes are on disk before the next pass.
    void append(const std::string& text) { std::ofstream(path, std::ios::app) << text; }
    // Runs one scan over the single fixture tab.
    void pass() { scanner.scan(v(), {{kScanTab, false}}); }
    // Gives -1 when the vault holds no offset for the transcript yet.
    int64_t offset() { return transcriptOffset(v(), path).value_or(-1); }
    std::vector<SecretExposure> exposures() { return *openExposures(v(), ""); }

    std::string secretId, project, path;
    exposureScanner scanner;
};

TEST_F(ExposureScanTest, AnOldSessionIsScannedOnlyFromTheFirstPass) {
    append(reply(std::string("old ") + kValue));
    record(false);
    pass();
    // An old session is met at its current end. The first pass stores the file size as the offset
    // and reports nothing that was already written.
    EXPECT_EQ(offset(), fileSize(path));
    EXPECT_TRUE(exposures().empty());

    // Both replies land in one pass and so in one chunk, which yields one exposure with count 1,
    // not 2.
    append(reply(std::string("new ") + kValue));
    append(reply(std::string("again ") + kValue));
    pass();
    auto e = exposures();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].count, 1); // one per secret and chunk
    EXPECT_EQ(e[0].how, "In Claude's session in harbour, Claude wrote it in a reply.");
    EXPECT_EQ(e[0].source, "scan");
    EXPECT_EQ(e[0].agent, "claude");
    EXPECT_EQ(e[0].session, kScanTab);
    EXPECT_EQ(e[0].cwd, project);
    // A value in a later chunk raises the count of the same exposure instead of opening a second
    // one.
    append(reply(kValue));
    pass();
    EXPECT_EQ(exposures()[0].count, 2);
}

TEST_F(ExposureScanTest, AFreshTenMebibyteFileTakesThreePassesOnLineBoundaries) {
    // This pass runs before the session exists, so the record written below counts as fresh and is
    // read from byte 0.
    pass(); // the scanner begins
    std::string filler = line("user", std::string(1000, 'x'));
    std::string body;
    while (body.size() < (10u << 20)) body += filler;
    append(body + reply(kValue));
    record(true);
    int64_t size = fileSize(path);
    std::vector<int64_t> offsets;
    for (int i = 0; i < 3; i++) {
        pass();
        offsets.push_back(offset());
        std::string at = *readFileCapped(path);
        // The byte just before each stored offset must be a newline, so a pass stops after whole
        // lines only.
        EXPECT_EQ(at[static_cast<size_t>(offsets.back()) - 1], '\n') << offsets.back();
        // The value is in the last line, so only the third pass finds it.
        EXPECT_EQ(exposures().size(), i == 2 ? 1u : 0u) << i;
    }
    // Each of the first two passes reads at most kReadBytes, and the third reaches the end of the
    // file.
    EXPECT_LE(offsets[0], int64_t(exposureScanner::kReadBytes));
    EXPECT_LE(offsets[1] - offsets[0], int64_t(exposureScanner::kReadBytes));
    EXPECT_EQ(offsets[2], size);
}

TEST_F(ExposureScanTest, AHalfWrittenLineWaitsForItsEnd) {
    record(true);
    std::string whole = reply(std::string("here: ") + kValue);
    // The first 30 bytes hold no newline, so no line is complete yet.
    append(whole.substr(0, 30));
    pass();
    // Comparing with ≤ 0 accepts both no stored offset (-1) and a stored zero.
    EXPECT_LE(offset(), 0); // nothing consumed
    // Appends everything but the final newline, so the line is whole except for its end and is
    // still not scanned.
    append(whole.substr(30, whole.size() - 31));
    pass();
    EXPECT_TRUE(exposures().empty());
    append("\n");
    pass();
    // Once the newline arrives, the line is scanned and the offset moves to the end of the file.
    EXPECT_EQ(exposures().size(), 1u);
    EXPECT_EQ(offset(), fileSize(path));
}

TEST_F(ExposureScanTest, AValueCutBetweenTwoPiecesOfAHugeLineIsFound) {
    record(true);
    // One tool result longer than a read, with the value across the first read's end.
    std::string head = "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"content\":\"";
    // The pad is sized so that head plus pad is kReadBytes minus 6. The value then starts six
    // bytes before the first read ends, and that read cuts it.
    std::string pad(exposureScanner::kReadBytes - head.size() - 6, 'y');
    append(head + pad + kValue + std::string(100, 'z') + "\"}]}}\n");
    pass();
    EXPECT_TRUE(exposures().empty());
    // The first pass stops short of its read's end, so the next pass reads again from before the
    // cut and sees the whole value.
    EXPECT_LT(offset(), int64_t(exposureScanner::kReadBytes));
    pass();
    auto e = exposures();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].count, 1);
    // The value is inside a tool_result with no matching tool_use, so the finding names no call.
    EXPECT_EQ(e[0].how, "In Claude's session in harbour, it came back in the result of a tool.");
    EXPECT_EQ(offset(), fileSize(path));
}

TEST_F(ExposureScanTest, AShrunkFileStartsAgainFromTheBeginning) {
    record(true);
    append(reply(std::string(200, 'a')));
    pass();
    ASSERT_GT(offset(), 100);
    test::writeFile(path, reply(kValue));
    // The rewrite leaves the file smaller than the stored offset.
    ASSERT_LT(fileSize(path), offset());
    pass();
    // Finding the value proves the scan started again from byte 0 rather than from the old offset.
    EXPECT_EQ(exposures().size(), 1u);
}

TEST_F(ExposureScanTest, StoringASecretWithOurToolsIsNoExposure) {
    std::string other = *putSecret(v(), "p", "DB_PASSWORD", "hunter2-hunter2-hunter2", "");
    record(true);
    // The command spells the key in lower case ('api_key'), yet it still counts as storing
    // API_KEY.
    append(toolUse("t1", "Bash", {{"command", std::string("vesk add-secret 'api_key' ") + kValue}, {"description", "Store"}}));
    append(toolResult("t1", std::string("stored API_KEY = ") + kValue));
    append(toolUse("t2", "mcp__vesk__add_secret", {{"key", "DB_PASSWORD"}, {"value", "hunter2-hunter2-hunter2"}}));
    append(toolUse("t3", "Bash", {{"command", "echo hunter2-hunter2-hunter2"}, {"description", "Echo"}}));
    pass();
    // Nothing is reported, not even the plain echo of the second value, because this chunk holds a
    // storing call for each secret.
    EXPECT_TRUE(exposures().empty());
    (void)other;

    // Later, with no storing call in the chunk, the tool result is found and names its call.
    append(toolResult("t1", kValue));
    pass();
    auto e = exposures();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].how, "In Claude's session in harbour, it came back in the result of a Bash call (Store).");
}

// The cases cover the wording of every kind of finding. The place comes from the last part of cwd,
// and an empty cwd or "/" reads as the home folder. A subagent gets its own prefix. An mcp tool
// name becomes its server and tool. A description longer than 80 characters is cut to 80 and
// followed by an ellipsis (90 d's become 80). A finding with no call falls back to "a tool".
TEST(ExposureHowText, EveryForm) {
    std::string longDesc(90, 'd');
    toolCall bash{"Bash", "Run the tests", "", false};
    toolCall mcp{"mcp__github__get_file", "", "", false};
    toolCall wordy{"Bash", longDesc, "", false};
    struct Case {
        std::string cwd;
        bool sub;
        exposureFinding f;
        std::string how;
    } cases[] = {
        {"/w/api", false, {"s", "K", "call", bash}, "In Claude's session in api, Claude put it in a Bash call (Run the tests)."},
        {"/w/api", true, {"s", "K", "reply", {}}, "In a subagent of Claude's session in api, Claude wrote it in a reply."},
        {"", false, {"s", "K", "result", mcp}, "In Claude's session in your home folder, it came back in the result of a github get_file call."},
        {"/", false, {"s", "K", "result", {}}, "In Claude's session in your home folder, it came back in the result of a tool."},
        {"/w/api", false, {"s", "K", "result", wordy},
         "In Claude's session in api, it came back in the result of a Bash call (" + std::string(80, 'd') + "…)."},
        {"/w/api", false, {"s", "K", "message", {}}, "In Claude's session in api, it was in a message to Claude."},
        {"/w/api", false, {"s", "K", "thinking", {}}, "In Claude's session in api, Claude had it in its thinking."},
        {"/w/api", false, {"s", "K", "context", {}}, "In Claude's session in api, it was attached to what Claude read."},
    };
    for (const auto& c : cases) EXPECT_EQ(exposureHowText(c.cwd, c.sub, c.f), c.how);
    // The mcp__server__tool form loses its prefix and takes a space between server and tool. Any
    // other name stays as it is.
    EXPECT_EQ(toolName("mcp__vesk__add_secret"), "vesk add_secret");
    EXPECT_EQ(toolName("Read"), "Read");
}

// Each case is one chunk with the value in a different place. A summary record or a line that is
// not JSON yields no finding at all.
TEST(ScanChunk, WhereAValueWasSeen) {
    probeSet probes({{"s1", "API_KEY", {kValue}}});
    struct Case {
        std::string chunk;
        const char* what; // "" for nothing
    } cases[] = {
        {line("user", std::string("use ") + kValue), "message"},
        {line("assistant", Json::array({{{"type", "thinking"}, {"thinking", kValue}}})), "thinking"},
        {toolUse("t9", "Bash", {{"command", std::string("curl -H ") + kValue}}), "call"},
        {dumpJson(Json{{"type", "attachment"}, {"attachment", kValue}}) + "\n", "context"},
        {dumpJson(Json{{"type", "summary"}, {"summary", kValue}}) + "\n", ""},
        {std::string("{not json ") + kValue + "\n", ""},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh memory, so no tool call carries over from the case before.
        toolMemory memory;
        auto found = scanTranscriptChunk(c.chunk, probes, memory);
        if (!*c.what) {
            EXPECT_TRUE(found.empty()) << c.chunk;
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << c.chunk;
        EXPECT_EQ(found[0].what, c.what);
    }
}

// Lines with only a tool use are read without their tree; what the memory keeps must be what
// the tree gives (transcriptBlocks and describeToolCall), on awkward lines too.
TEST(ScanChunk, ToolUsesAreRememberedAsFromTheTree) {
    probeSet probes({{"s1", "API_KEY", {kValue}}});
    // 300 nested brackets, which tests how deeply the line reader can nest. The k1 line takes a
    // slice of this string, and its brackets do not balance.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    const std::string lines[] = {
        toolUse("t1", "Bash", {{"command", "ls"}, {"description", "  List  "}}),
        toolUse("t2", "mcp__vesk__add_secret", {{"key", "DB_PASSWORD"}, {"value", "v"}}),
        toolUse("t3", "Bash", {{"command", "vesk add-secret \"db_url\" x"}}),
        // Repeated keys: the last one counts, wherever it is.
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a1","name":"Bash","input":{"command":"x"}}],"content":[{"type":"tool_use","id":"a2","name":"Read"}]}})",
        R"({"message":{"content":[{"type":"tool_use","id":"b1","name":"Bash"}]},"message":"gone","x":"tool_use"})",
        R"({"message":{"content":[{"type":"tool_use","id":"c1","id":"c2","name":"Bash","name":7,"input":{"description":"d"},"input":5}]}})",
        R"({"message":{"content":[{"type":"text","type":"tool_use","id":"d1","input":{"command":{"nested":"tool_use"},"description":["x"],"key":"k"}}]}})",
        // Not a tool use, or not the place for one.
        R"({"message":{"content":[{"type":"tool_use ","id":"e1"},"tool_use",{"type":"tool_use","id":"e2","content":{"type":"tool_use","id":"e3"}}]}})",
        R"({"message":{"content":{"type":"tool_use","id":"f1"}},"content":[{"type":"tool_use","id":"f2"}]})",
        R"([{"message":{"content":[{"type":"tool_use","id":"g1"}]}}])",
        R"({"message":{"content":[{"type":"tool_use","id":"h1"}]}} trailing)",
        R"({"message":{"content":[{"type":"tool_use","id":"i1","input":{"command":"\u00e9 \ud83d\ude00"}}]}})",
        R"({"message":{"content":[{"type":"tool_use","id":"j1","deep":)" + deep + "}]}}",
        R"({"message":{"content":[{"type":"tool_use","id":"k1","deep":)" + deep.substr(50, 500) + "}]}}",
        // Numbers, literals and escapes, plain and not; and lines the parser refuses.
        R"( {"n":-0.5,"m":[0,12,true,false,null,{},[]],"message":{"content":[{"type":"tool_use","id":"l1","name":"Bash","input":{"command":"vesk add-secret a\/b\tc\\\"d","description":" \"d\"\n"}}]}} )",
        R"({"message":{"content":[{"type":"tool_use","id":"m1"}]},"x":-1.5E+5})",
        R"({"message":{"content":[{"type":"tool_use","id":"n1","x":01}]}})",
        "{\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"o1\",\"name\":\"a\tb\"}]}}",
    };
    // Builds the expected memory the slow way. It parses each whole line, takes message.content
    // and describes each tool_use block through transcriptBlocks and describeToolCall.
    toolMemory want;
    for (const auto& l : lines) {
        auto j = parseJson(l);
        // Lines the parser refuses or that are not objects, such as the top-level array and the
        // line with trailing text, add nothing here. So the chunk scanner must ignore them too.
        if (!j || !j->is_object()) continue;
        Json content;
        if (auto m = j->find("message"); m != j->end() && m->is_object())
            if (auto c = m->find("content"); c != m->end()) content = *c;
        for (const auto& b : transcriptBlocks(content, ""))
            if (b.type == "tool_use") want.remember(b.id, describeToolCall(b));
    }
    // Pinning the count keeps the comparison below from passing with both memories empty.
    ASSERT_EQ(want.order.size(), 11u); // the reference reads some
    std::string chunk;
    // Each line gets exactly one trailing newline, so the chunk splits back into these same lines.
    for (const auto& l : lines) chunk += l + (l.ends_with("\n") ? "" : "\n");
    toolMemory got;
    // None of the lines holds the value, so the scan must find nothing. Only what it remembered is
    // compared.
    EXPECT_TRUE(scanTranscriptChunk(chunk, probes, got).empty());
    // The order of remembered ids must match too, not only the set of ids.
    EXPECT_EQ(got.order, want.order);
    for (const auto& [id, call] : want.calls) {
        ASSERT_TRUE(got.calls.count(id)) << id;
        const toolCall& c = got.calls.at(id);
        // Compares the four fields at once, so the message names the id of any call that differs.
        EXPECT_EQ(std::tie(c.name, c.desc, c.key, c.stores), std::tie(call.name, call.desc, call.key, call.stores)) << id;
    }
}

class ExposureScanApp : public test::TempHomeTest {};

TEST_F(ExposureScanApp, WithTheSettingOffNothingMoves) {
    App app;
    ASSERT_TRUE(app.ServiceStartup());
    // Dropping the watcher stops its background passes, so only the scans started below run.
    app.watcher.reset();
    app.waitTasks(); // a scan the watcher's first pass started
    auto vault = app.needVault();
    ASSERT_TRUE(vault);
    ASSERT_TRUE(putSecret(**vault, "p", "API_KEY", kValue, ""));
    auto tab = CreateTerminalSession(app, home(), 80, 24, "main", "");
    ASSERT_TRUE(tab) << tab.error().message();
    std::string path = home() + "/t.jsonl";
    test::writeFile(path, reply(kValue));
    ASSERT_TRUE(ensureDir(veskClaudeSessionsDir()));
    // The record is named after the real tab's id, so the app's scan finds this transcript through
    // the tab.
    test::writeFile(veskClaudeSessionsDir() + "/" + tab->ID + ".json",
                    dumpJson(Json{{"transcript_path", path}, {"cwd", home()}, {"session_id", "s"}}));

    ASSERT_TRUE(app.config->setSecretScanEnabled(false));
    scanExposuresAsync(app);
    app.waitTasks();
    // A pass with the setting off stores no offset for the transcript.
    EXPECT_FALSE(transcriptOffset(**vault, path));
    // On again: the pass meets the session (already running) at its current end.
    ASSERT_TRUE(app.config->setSecretScanEnabled(true));
    scanExposuresAsync(app);
    app.waitTasks();
    // The offset is the file size, yet no exposure opens (checked below), although the value is in
    // the file. The earlier content is skipped.
    EXPECT_EQ(transcriptOffset(**vault, path), fileSize(path));
    // The scan's running flag is cleared once its task has finished.
    EXPECT_FALSE(app.exposureScan->running);
    EXPECT_TRUE(openExposures(**vault, "")->empty());
    app.shutdown();
}

} // namespace
