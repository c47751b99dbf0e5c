// The MCP tools called in process through the server's own registry.
#include <gtest/gtest.h>

#include "agent/mcp_server.h"
#include "base/json_record.h"
#include "support/test_env.h"

namespace vesk {
namespace {

class McpToolsTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        auto opened = openMcpServer();
        ASSERT_TRUE(opened) << opened.error().message();
        srv = std::move(*opened);
        ep = std::make_unique<mcp::Endpoint>(srv->server());
    }

    // The structured answer, or the error text as {"error": text}.
    Json call(const std::string& tool, Json args = Json::object()) {
        Json result = ep->callTool(Json{{"name", tool}, {"arguments", std::move(args)}}, {});
        if (result.value("isError", false)) return Json{{"error", result["content"][0]["text"]}};
        EXPECT_EQ(result["content"][0]["text"], dumpJson(result["structuredContent"]));
        return result["structuredContent"];
    }

    std::unique_ptr<mcpServer> srv;
    std::unique_ptr<mcp::Endpoint> ep;
};

TEST_F(McpToolsTest, ProgressChecksAndClears) {
    test::TempDir dir;
    Json bad = call("progress", Json{{"percent", 101}, {"directory", dir.path()}});
    EXPECT_EQ(bad["error"], "percent must be between 0 and 100");
    Json cleared = call("progress", Json{{"state", "clear"}, {"directory", dir.path()}});
    EXPECT_EQ(dumpJson(cleared), R"({"target":"worktree","path":")" + dir.path() + R"(","percent":-1,"state":"cleared"})");

    Json ran = call("progress", Json{{"label", "Running tests"}, {"step", 1}, {"total", 4}, {"session", " t1 "}});
    EXPECT_EQ(ran["target"], "session");
    EXPECT_EQ(ran["session"], "t1");
    EXPECT_EQ(ran["percent"], 25);
    EXPECT_EQ(ran["state"], "running");
    Json zero = call("progress", Json{{"percent", 0}, {"session", "t1"}});
    EXPECT_EQ(zero["percent"], 0);
    Json done = call("progress", Json{{"state", "done"}, {"session", "t1"}});
    EXPECT_EQ(done["percent"], 100);
    EXPECT_EQ(call("progress", Json{{"state", "paused"}})["error"], "state must be running, done or failed (got \"paused\")");
}

TEST_F(McpToolsTest, KeepAwakeActions) {
    Json listed = call("keep_awake", Json{{"action", ""}});
    EXPECT_EQ(dumpJson(listed), R"({"state":"status"})");
    EXPECT_EQ(call("keep_awake", Json{{"action", "HOLD"}})["error"], "action must be hold, release or status (got \"HOLD\")");
    EXPECT_EQ(call("keep_awake", Json{{"action", "hold"}, {"ttl_minutes", -1}})["error"], "ttl_minutes must not be negative");
    EXPECT_EQ(dumpJson(call("keep_awake", Json{{"action", "release"}, {"session", "s1"}})), R"({"state":"released"})");

    Json held = call("keep_awake", Json{{"action", "hold"}, {"label", "Build"}, {"session", "s1"}});
    EXPECT_EQ(held["state"], "held");
    EXPECT_EQ(held["hold"]["label"], "Build");
    Json status = call("keep_awake", Json{{"action", "status"}});
    ASSERT_EQ(status["holds"].size(), 1u);
    EXPECT_EQ(status["holds"][0]["session"], "s1");

    EXPECT_EQ(call("keep_awake", Json{{"action", "release"}, {"release_after_minutes", -2}, {"session", "s1"}})["error"],
              "release_after_minutes must not be negative");
    Json releasing = call("keep_awake", Json{{"action", "release"}, {"session", "s1"}});
    EXPECT_EQ(releasing["state"], "releasing");
    EXPECT_GT(releasing["hold"]["releasedAt"].get<int64_t>(), 0);
    Json now = call("keep_awake", Json{{"action", "release"}, {"release_after_minutes", 0}, {"session", "s1"}});
    EXPECT_EQ(now["state"], "released");
    EXPECT_EQ(now["hold"]["label"], "Build");
    EXPECT_FALSE(call("keep_awake", Json{{"action", "status"}}).contains("holds"));
}

} // namespace
} // namespace vesk
