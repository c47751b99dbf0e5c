/*
 * Tests the documents hook in two parts. The first checks the parsers: artifact ids found in
 * links, the path of a tool result saved to a file, the text of a tool response, and the drops a
 * tool call yields. The second runs the claude-hook command as a child process. HookRun gives each
 * run a temporary home with a drop folder for tab runs and an export folder for export runs. post
 * builds a PostToolUse event with a fixed cwd, session and tool use id. Tab runs write one JSON
 * record per document found; export runs decode an export reply into a .bin file and a .json
 * record.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "library/dochook.h"
#include "support/test_env.h"

using namespace vesk;

namespace {

// Two fixed lowercase UUIDs used as artifact ids throughout the tests.
constexpr const char* kA = "6f1c0a52-8e0b-4f7e-9a51-3b2c1d0e9f88";
constexpr const char* kB = "0b7d3c11-2a4e-4c5f-8d6a-1e2f3a4b5c6d";
const std::string kDocs = kDocsToolPrefix;

// Builds an artifact address for id: under the code path by default, or under the plain artifact
// path when code is false.
std::string link(const std::string& id, bool code = true) {
    return std::string("https://claude.ai/") + (code ? "code/artifact/" : "artifact/") + id;
}

// Flattens each drop to "id:source:title", so a whole result can be compared with one EXPECT_EQ.
std::vector<std::string> ids(const std::vector<documentDrop>& drops) {
    std::vector<std::string> out;
    for (const auto& d : drops) out.push_back(d.docId + ":" + d.source + ":" + d.title);
    return out;
}

// Returns the names in a folder without "." and "..". A folder that cannot be opened gives an
// empty list, so a folder that was never created counts as holding no files.
std::vector<std::string> files(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (auto* e = ::readdir(d))
            if (std::string n = e->d_name; n != "." && n != "..") out.push_back(n);
        ::closedir(d);
    }
    // readdir's order is unspecified. Sorting makes indexes like names[0] depend only on the
    // names.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DocHook, ArtifactIDFrom) {
    std::string upper = "6F1C0A52-8E0B-4F7E-9A51-3B2C1D0E9F88";
    // An uppercase UUID comes back lowercased, equal to kA.
    EXPECT_EQ(artifactIDFrom(link(upper)), kA);
    EXPECT_EQ(artifactIDFrom(link("x", false) + " then " + kA + " and " + kB), kB); // the last UUID
    EXPECT_EQ(artifactIDFrom(std::string("see ") + kA), "");                       // no link
    EXPECT_EQ(artifactIDFrom("https://claude.ai/code/artifact/"), "");             // a link needs a name
    // The host must match exactly: a longer host name that only begins with the expected one
    // yields no id.
    EXPECT_EQ(artifactIDFrom(std::string("https://claude.ai.evil.example/artifact/") + kA), "");
    // A UUID inside a longer hex run is still found, as a regular expression would.
    EXPECT_EQ(artifactIDFrom(link(std::string("f") + kA)), kA);
}

// The path is taken from the last "saved to " (with one space) that is followed by an absolute
// path of the form folder/tool-results/name.txt. Anything after the first .txt is cut off.
TEST(DocHook, PersistedResultPath) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"Output too large, saved to /h/.claude/projects/p/s/tool-results/t1.txt (42 KB)",
         "/h/.claude/projects/p/s/tool-results/t1.txt"},
        {"saved to /a/tool-results/x.txt.txt", "/a/tool-results/x.txt.txt"},
        {"saved to /tool-results/x.txt", ""},          // needs a folder before tool-results
        {"saved to a/tool-results/x.txt", ""},         // not absolute
        {"saved to /a/tool-results/sub/x.txt", ""},    // the name holds no slash
        {"saved to /a/tool-results/.txt", ""},         // a name before .txt
        {"saved  to /a/tool-results/x.txt", ""},
        {"first saved to nowhere, then saved to /b/tool-results/y.txt", "/b/tool-results/y.txt"},
        {"saved to /a/tool-results/x.txtmore", "/a/tool-results/x.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(persistedResultPath(c.text), c.want) << c.text;
}

// A string is returned as it is. An object's text is preferred to its content. Arrays are joined
// recursively, with typed items adding their text. Any other object is dumped as JSON, and numbers
// and null give "".
TEST(DocHook, ToolResponseText) {
    struct Case {
        Json in;
        std::string want;
    } cases[] = {
        {"plain", "plain"},
        {Json{{"text", "t"}, {"content", "c"}}, "t"},
        {Json{{"content", Json::array({Json{{"type", "text"}, {"text", "a"}}, "b"})}}, "ab"},
        {Json{{"x", 1}}, "{\"x\":1}"},
        {Json::array({"a", Json::array({"b"})}), "ab"},
        {42, ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(toolResponseText(c.in), c.want) << c.in.dump();
}

// An Artifact call counts when it publishes (or gives no action) or does a plain read; ids come
// from the input url and the reply's links, once each, with source page. Tools with the Docs
// prefix give doc drops from project containers and refs, unless the reply denies. The title comes
// from value.name, from data.name without its last extension, or from the container's create name.
TEST(DocHook, DocumentsFromCall) {
    struct Case {
        const char* what;
        std::string tool;
        Json input;
        std::string response;
        std::vector<std::string> want;
    } cases[] = {
        {"publish: the input's url and the reply's links, once each", "Artifact",
         Json{{"action", "publish"}, {"title", "Plan"}, {"url", link(kA)}},
         "Published at " + link(kA) + " and " + link(kB, false),
         {std::string(kA) + ":page:Plan", std::string(kB) + ":page:Plan"}},
        {"no action counts as publish", "Artifact", Json::object(), link(kA), {std::string(kA) + ":page:"}},
        {"read", "Artifact", Json{{"action", "read"}, {"url", link(kA)}}, "", {std::string(kA) + ":page:"}},
        {"other actions", "Artifact", Json{{"action", "delete"}, {"url", link(kA)}}, link(kA), {}},
        {"assets", "Artifact", Json{{"asset", true}, {"url", link(kA)}}, "", {}},
        {"a read of a type", "Artifact", Json{{"action", "read"}, {"type_url", "x"}, {"url", link(kA)}}, "", {}},
        {"a link without a UUID", "Artifact", Json::object(), link("plain-name"), {}},
        {"a UUID without a link", "Artifact", Json::object(), std::string("id ") + kA, {}},
        {"Docs deny", kDocs + "read", Json{{"ref", {{"object", "project"}, {"id", kA}}}},
         R"({"verdict":"deny","reason":"no"})", {}},
        {"Docs reply that is not JSON still gives the input's ids", kDocs + "export",
         Json{{"container", {{"kind", "project"}, {"id", std::string("project ") + kA}}},
              {"ref", {{"object", "project"}, {"id", kB}}}},
         "not json",
         {std::string(kA) + ":doc:", std::string(kB) + ":doc:"}},
        {"Docs title from value.name, shared by every drop", kDocs + "read",
         Json{{"ref", {{"object", "project"}, {"id", kA}}}},
         R"({"verdict":"allow","value":{"name":"Roadmap"},"frame":{"url":")" + link(kB) + R"("}})",
         {std::string(kA) + ":doc:Roadmap", std::string(kB) + ":doc:Roadmap"}},
        {"Docs title from data.name without its extension", kDocs + "export",
         Json{{"container", {{"kind", "project"}, {"id", kA}}}},
         R"({"verdict":"allow","data":{"name":"Spec.final.md"}})", {std::string(kA) + ":doc:Spec.final"}},
        {"Docs title from the container's create", kDocs + "write",
         Json{{"container", {{"kind", "project"}, {"id", kA}, {"create", {{"name", "New doc"}}}}}}, "{}",
         {std::string(kA) + ":doc:New doc"}},
        {"other kinds of container and ref", kDocs + "read",
         Json{{"container", {{"kind", "folder"}, {"id", kA}}}, {"ref", {{"object", "tab"}, {"id", kB}}}}, "{}", {}},
        {"other tools", "Bash", Json{{"url", link(kA)}}, link(kA), {}},
    };
    for (const auto& c : cases) {
        auto drops = documentsFromCall(c.tool, c.input, c.response);
        EXPECT_EQ(ids(drops), c.want) << c.what;
        // The url is rebuilt from the prefix and the id, whichever form of link the id was found
        // in; kB found through the plain artifact path also gets this url.
        for (const auto& d : drops) EXPECT_EQ(d.url, artifactAddressPrefix() + d.docId) << c.what;
    }
}

class HookRun : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        drops = home() + "/drops";
        exports = home() + "/export";
        ASSERT_TRUE(ensureDir(exports, 0700));
    }
    // `vesk claude-hook` of a tab, with the event on standard input.
    ProcessResult tab(const Json& event) {
        return test::runVesk({"claude-hook"}, home(), dumpJson(event),
                             {{"VESK_TERMINAL_SESSION", "0123456789abcdef"}, {"VESK_DOCUMENTS_DIR", drops},
                              {"CLAUDE_CONFIG_DIR", home() + "/profile"}, {"VESK_PROGRESS_DIR", home() + "/progress"}});
    }
    // An export run sets only the export folder and the profile directory, with no terminal
    // session.
    ProcessResult exportRun(const Json& event) {
        return test::runVesk({"claude-hook"}, home(), dumpJson(event),
                             {{"VESK_DOC_EXPORT_DIR", exports}, {"CLAUDE_CONFIG_DIR", home() + "/profile"}});
    }
    // The tool use id defaults to toolu_1. Export tests pass their own, because the exported files
    // are named after it.
    Json post(const std::string& tool, Json input, Json response, const std::string& useId = "toolu_1") {
        return Json{{"hook_event_name", "PostToolUse"}, {"tool_name", tool}, {"tool_input", std::move(input)},
                    {"tool_response", std::move(response)}, {"cwd", "/work/site"}, {"session_id", "s-1"},
                    {"tool_use_id", useId}};
    }
    std::string drops, exports;
};

TEST_F(HookRun, PublishKeepsTheSnapshotWithTheFirstDropOnly) {
    test::writeFile(home() + "/page.html", "<h1>Plan</h1>");
    // The reply holds two links; only the first drop, index 0, gets the snapshot of page.html.
    auto r = tab(post("Artifact", Json{{"action", "publish"}, {"file_path", home() + "/page.html"}, {"title", "Plan"}},
                      "Published " + link(kA) + " and " + link(kB)));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    auto names = files(drops);
    ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    // Names end in -index-id; the snapshot shares its record's prefix and index.
    EXPECT_TRUE(names[0].ends_with(std::string("-0-") + kA + ".json"));
    EXPECT_TRUE(names[1].ends_with(std::string("-0-") + kA + ".snapshot"));
    EXPECT_TRUE(names[2].ends_with(std::string("-1-") + kB + ".json"));
    struct stat st{};
    ::stat((drops + "/" + names[0]).c_str(), &st);
    // Records are written 0600 inside a folder created 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::stat(drops.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(test::readFile(drops + "/" + names[1]), "<h1>Plan</h1>");

    Json first = *parseJson(test::readFile(drops + "/" + names[0]));
    EXPECT_EQ(first["docId"], kA);
    EXPECT_EQ(first["title"], "Plan");
    EXPECT_EQ(first["source"], "page");
    EXPECT_EQ(first["cwd"], "/work/site");
    EXPECT_EQ(first["sessionId"], "s-1");
    EXPECT_EQ(first["configDir"], home() + "/profile");
    EXPECT_EQ(first["snapshotName"], "page.html");
    EXPECT_EQ(first["snapshotFile"], names[1]);
    std::vector<std::string> keys;
    for (auto& [k, _] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"docId", "url", "title", "source", "cwd", "sessionId", "configDir", "at",
                                              "snapshotName", "snapshotFile"}));
    Json second = *parseJson(test::readFile(drops + "/" + names[2]));
    EXPECT_FALSE(second.contains("snapshotFile"));
    // Both drops of one call carry the same capture time.
    EXPECT_EQ(first["at"], second["at"]);
}

TEST_F(HookRun, SnapshotsOnlyOfSmallPlainFilesPublished) {
    // One byte over the 20 MiB limit.
    test::writeFile(home() + "/big.html", std::string((20u << 20) + 1, 'x'));
    // link.html is a symlink to secret; the snapshot must not follow it.
    ASSERT_EQ(::symlink((home() + "/secret").c_str(), (home() + "/link.html").c_str()), 0);
    test::writeFile(home() + "/secret", "private key");
    test::writeFile(home() + "/page.html", "page");
    struct Case {
        const char* what;
        Json input;
    } cases[] = {
        {"larger than 20 MiB", Json{{"file_path", home() + "/big.html"}, {"url", link(kA)}}},
        {"a link", Json{{"file_path", home() + "/link.html"}, {"url", link(kA)}}},
        {"a read", Json{{"action", "read"}, {"file_path", home() + "/page.html"}, {"url", link(kA)}}},
    };
    for (const auto& c : cases) {
        // Each case starts without a drop folder, so files() sees only that case's record.
        std::filesystem::remove_all(drops);
        tab(post("Artifact", c.input, ""));
        auto names = files(drops);
        ASSERT_EQ(names.size(), 1u) << c.what;
        EXPECT_FALSE(parseJson(test::readFile(drops + "/" + names[0]))->contains("snapshotFile")) << c.what;
    }
}

TEST_F(HookRun, NothingOutsideATabOrForOtherEvents) {
    // There is no VESK_TERMINAL_SESSION here, so this run is not a tab. It shares the drop folder,
    // and the check below covers both runs writing nothing.
    auto r = test::runVesk({"claude-hook"}, home(), dumpJson(post("Artifact", Json{{"url", link(kA)}}, "")),
                           {{"VESK_DOCUMENTS_DIR", drops}});
    EXPECT_EQ(r.exitCode, 0);
    Json pre = post("Artifact", Json{{"url", link(kA)}}, "");
    pre["hook_event_name"] = "PreToolUse";
    tab(pre);
    EXPECT_TRUE(files(drops).empty());
}

TEST_F(HookRun, ExportWritesBytesRecordAndAnswer) {
    Json reply = {{"verdict", "allow"},
                  {"data", {{"name", "Spec.md"}, {"mime", "text/markdown"}, {"format", "markdown"},
                            {"bytes_b64", base64Encode("# Spec\n")}}}};
    // The tool use id "toolu:01/x" becomes the file name base toolu-01-x: ':' and '/' are each
    // replaced by '-'.
    auto r = exportRun(post(kDocs + "export", Json::object(), dumpJson(reply), "toolu:01/x"));
    EXPECT_EQ(r.exitCode, 0);
    // 7 bytes is the length of "# Spec\n".
    EXPECT_EQ(r.out, "{\"hookSpecificOutput\":{\"hookEventName\":\"PostToolUse\",\"updatedMCPToolOutput\":"
                     "\"Vesk saved Spec.md (7 bytes).\"}}\n");
    EXPECT_EQ(files(exports), (std::vector<std::string>{"toolu-01-x.bin", "toolu-01-x.json"}));
    EXPECT_EQ(test::readFile(exports + "/toolu-01-x.bin"), "# Spec\n");
    // The record copies the name, mime and format from the reply and names the saved .bin file.
    EXPECT_EQ(test::readFile(exports + "/toolu-01-x.json"),
              R"({"name":"Spec.md","mime":"text/markdown","format":"markdown","file":"toolu-01-x.bin"})");
}

TEST_F(HookRun, ExportFailuresAreRecordedSilently) {
    struct Case {
        const char* what;
        Json reply;
        std::string error;
    } cases[] = {
        {"allowed without bytes", Json{{"verdict", "allow"}, {"data", {{"name", "a.pdf"}}}}, "the export returned no file"},
        {"denied with a reason", Json{{"verdict", "deny"}, {"reason", "too big"}}, "too big"},
        {"bytes that are not base64", Json{{"verdict", "allow"}, {"data", {{"name", "a.md"}, {"bytes_b64", "!!"}}}},
         "the export could not be decoded"},
    };
    // n gives each case its own tool use id, so the records do not overwrite each other.
    int n = 0;
    for (const auto& c : cases) {
        std::string id = "t" + std::to_string(n++);
        auto r = exportRun(post(kDocs + "export", Json::object(), dumpJson(c.reply), id));
        // A failure prints nothing, so the tool output stays as it was. The error goes into the
        // record, with an empty file.
        EXPECT_EQ(r.out, "") << c.what;
        Json rec = *parseJson(test::readFile(exports + "/" + id + ".json"));
        EXPECT_EQ(rec["error"], c.error) << c.what;
        EXPECT_EQ(rec["file"], "") << c.what;
    }
    // Another tool of the connector, and a tab's event handler, write nothing here.
    exportRun(post(kDocs + "read", Json::object(), "{}", "r1"));
    // Only the export tool writes a record.
    EXPECT_FALSE(fileExists(exports + "/r1.json"));
}

TEST_F(HookRun, ExportSavedToAToolResultsFile) {
    std::string results = home() + "/profile/projects/p/s1/tool-results";
    ASSERT_TRUE(ensureDir(results));
    Json reply = {{"verdict", "allow"}, {"data", {{"name", "Big.pdf"}, {"bytes_b64", base64Encode("%PDF")}}}};
    // The reply sits in a tool-results file under the profile directory; the tool response only
    // names its path.
    test::writeFile(results + "/toolu_9.txt", dumpJson(reply));
    auto r = exportRun(post(kDocs + "export", Json::object(),
                            "Output too large (2 MB), saved to " + results + "/toolu_9.txt", "big"));
    EXPECT_NE(r.out.find("Vesk saved Big.pdf (4 bytes)."), std::string::npos);
    EXPECT_EQ(test::readFile(exports + "/big.bin"), "%PDF");
    // The tool-results file is removed once its bytes are saved.
    EXPECT_FALSE(fileExists(results + "/toolu_9.txt"));

    // Outside the profile's tool-results folders, through "..", or a link: neither read nor removed.
    std::string outside = home() + "/elsewhere/tool-results";
    ASSERT_TRUE(ensureDir(outside));
    test::writeFile(outside + "/a.txt", dumpJson(reply));
    test::writeFile(results + "/real.txt", dumpJson(reply));
    ASSERT_EQ(::symlink((results + "/real.txt").c_str(), (results + "/link.txt").c_str()), 0);
    // All three paths share the id "no"; the absence of no.json shows that none of them was read.
    for (std::string path : {outside + "/a.txt", results + "/../tool-results/real.txt", results + "/link.txt"}) {
        r = exportRun(post(kDocs + "export", Json::object(), "saved to " + path, "no"));
        EXPECT_EQ(r.out, "") << path;
        EXPECT_FALSE(fileExists(exports + "/no.json")) << path;
    }
    EXPECT_TRUE(fileExists(outside + "/a.txt"));
    EXPECT_TRUE(fileExists(results + "/real.txt"));
}

} // namespace
