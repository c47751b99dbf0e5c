// The MCP tools called in process through the server's own registry.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/mcp_server.h"
#include "base/json_record.h"
#include "store/config.h"
#include "store/git.h"
#include "support/test_env.h"

namespace vesk {

class McpToolsTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // A configuration file as the app leaves it (loading it adds the Global project).
        std::filesystem::create_directories(dataDir());
        test::writeFile(dataDir() + "/config.json", "{}");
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

    std::string error(const std::string& tool, Json args = Json::object()) {
        Json r = call(tool, std::move(args));
        return r.value("error", std::string("(no error) ") + dumpJson(r));
    }

    // A project with one repository folder (a git repository with one commit).
    Project makeProject(const std::string& name, const std::string& repo) {
        initRepo(repo);
        auto p = srv->config->createProject(name, "");
        EXPECT_TRUE(p) << p.error().message();
        EXPECT_TRUE(srv->config->addRepo(p->id, repo));
        return *p;
    }

    static void initRepo(const std::string& dir) {
        std::filesystem::create_directories(dir);
        for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                              {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "first"}})
            ASSERT_TRUE(git(dir, args));
    }

    Project global() { return *srv->config->globalProject(); }

    std::unique_ptr<mcpServer> srv;
    std::unique_ptr<mcp::Endpoint> ep;
};

} // namespace vesk
