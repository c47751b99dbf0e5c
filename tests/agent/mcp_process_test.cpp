// `vesk mcp` as a process: start-up failures and a vault that does not open.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_record.h"
#include "support/test_env.h"

namespace vesk {
namespace {

class McpProcessTest : public test::TempHomeTest {};

// Splits stdout at each newline and parses every line as JSON. When the loop ends, start equals
// the output length only if the output ends with a newline, so a trailing partial line fails the
// check.
std::vector<Json> answers(const std::string& out) {
    std::vector<Json> all;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto j = parseJson(std::string_view(out).substr(start, nl - start));
        EXPECT_TRUE(j) << out;
        if (j) all.push_back(*j);
    }
    EXPECT_EQ(start, out.size()) << "stdout must hold only whole JSON lines: " << out;
    return all;
}

// An unparsable configuration exits with code 1, writes nothing to stdout and writes exactly one
// stderr line starting with "vesk mcp: ".
TEST_F(McpProcessTest, UnreadableConfigurationEndsTheMode) {
    std::filesystem::create_directories(dataDir());
    test::writeFile(dataDir() + "/config.json", "{ not json");
    auto res = test::runVesk({"mcp"}, "", std::string());
    EXPECT_EQ(res.exitCode, 1);
    EXPECT_EQ(res.out, "");
    EXPECT_TRUE(res.err.starts_with("vesk mcp: ")) << res.err;
    EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
}

// vault.db holds text that is not a database. The server still answers the other requests, and
// only tools that need the vault, such as get_secret, return a tool error.
TEST_F(McpProcessTest, ServesWithoutAVault) {
    std::filesystem::create_directories(dataDir());
    test::writeFile(dataDir() + "/vault.db", "this is no database, and it is long enough to be read as a header");
    test::writeFile(dataDir() + "/config.json", "{}");
    std::string input =
        R"({"jsonrpc":"2.0","id":0,"method":"server/discover"})" "\n"
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})" "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_secret","arguments":{"key":"K"}}})" "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"status","arguments":{"project":"Global"}}})" "\n";
    // Five lines go in, but the notification has no id and gets no answer, so exactly four answers
    // are expected. The unknown server/discover method gets the JSON-RPC method-not-found code
    // -32601.
    auto res = test::runVesk({"mcp"}, home(), input);
    EXPECT_EQ(res.exitCode, 0) << res.err;
    std::map<int, Json> byId;
    // Answers are keyed by id so the checks do not depend on the order of the responses.
    for (auto& a : answers(res.out)) byId[a["id"].get<int>()] = a;
    ASSERT_EQ(byId.size(), 4u) << res.out;
    EXPECT_EQ(byId[0]["error"]["code"], -32601);
    EXPECT_EQ(byId[1]["result"]["serverInfo"]["name"], "vesk");
    EXPECT_EQ(byId[2]["result"]["isError"], true);
    EXPECT_EQ(byId[2]["result"]["content"][0]["text"], "vault unavailable (keychain access failed)");
    EXPECT_EQ(byId[3]["result"]["structuredContent"]["name"], "Global");
    // Without a vault, status still reports the project, with secrets as null.
    EXPECT_EQ(byId[3]["result"]["structuredContent"]["secrets"], nullptr);
}

} // namespace
} // namespace vesk
