// A test with its own HOME, the cloud stand-in as the cloud API, a signed-in user, the MCP server
// with its configuration and vault, and short hosting waits.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdlib.h>
#include <string>

#include "agent/mcp_server.h"
#include "base/json_record.h"
#include "base/text.h"
#include "cloud/client.h"
#include "hosting/hostingclient.h"
#include "hosting/hostingtools.h"
#include "hosting/hostingvars.h"
#include "store/git.h"
#include "store/keyring.h"
#include "store/secrets.h"
#include "store/vault.h"
#include "support/cloud_standin.h"
#include "support/test_env.h"

namespace vesk::test {

class HostingTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        resetKeychainForTests();
        resetHostingResealState();
        cloud = std::make_unique<CloudStandin>();
        ASSERT_NE(cloud->port(), 0);
        ::setenv("VESK_CLOUD_API_BASE", cloud->base().c_str(), 1);
        std::filesystem::create_directories(dataDir());
        writeFile(dataDir() + "/config.json", "{}");
        auto opened = openMcpServer();
        ASSERT_TRUE(opened) << opened.error().message();
        srv = std::move(*opened);
        ASSERT_TRUE(srv->vault);
        HostingTimings t;
        t.pause = std::chrono::milliseconds(1);
        setHostingTimings(t);
    }
    void TearDown() override {
        setHostingTimings(HostingTimings{});
        resetHostingResealState();
        srv.reset();
        cloud.reset();
        ::unsetenv("VESK_CLOUD_API_BASE");
        resetKeychainForTests();
        TempHomeTest::TearDown();
    }

    // A stand-in user whose session is stored on this computer.
    std::string signIn(const std::string& email = "ann@example.com") {
        auto u = cloud->user(email);
        token = u["token"];
        EXPECT_TRUE(keychainWrite(kCloudSessionItem, token));
        return token;
    }

    // The server's endpoint with (or without) the hosting tools.
    mcp::Endpoint endpoint(bool hosting) {
        srv->hosting = hosting;
        return srv->server();
    }

    // A tool's structured answer, or {"error": text}.
    Json call(const std::string& tool, Json args = Json::object()) {
        if (!ep) ep = std::make_unique<mcp::Endpoint>(endpoint(true));
        Json result = ep->callTool(Json{{"name", tool}, {"arguments", std::move(args)}}, {});
        if (result.value("isError", false)) return Json{{"error", result["content"][0]["text"]}};
        return result["structuredContent"];
    }
    std::string error(const std::string& tool, Json args = Json::object()) {
        Json r = call(tool, std::move(args));
        return r.value("error", std::string("(no error) ") + dumpJson(r));
    }

    // The stand-in's request log for a route path (bodies included), oldest first.
    nlohmann::json logged(const std::string& path) {
        return cloud->admin("GET", "/log?path=" + queryEscape(path))["entries"];
    }

    // A request to the stand-in as the signed-in user.
    nlohmann::json H(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
        auto r = cloud->request(method, "/v1/hosting" + path, body.is_null() ? "" : body.dump(), token);
        EXPECT_LT(r.status, 400) << method << " " << path << ": " << r.body;
        return r.json();
    }

    Project makeProject(const std::string& name, const std::string& dir) {
        std::filesystem::create_directories(dir);
        EXPECT_TRUE(git(dir, {"init", "-q", "-b", "main"}));
        auto p = srv->config->createProject(name, "");
        EXPECT_TRUE(p) << p.error().message();
        EXPECT_TRUE(srv->config->addRepo(p->id, dir));
        return *p;
    }
    Project global() { return *srv->config->globalProject(); }

    HostingToolHost host() {
        HostingToolHost h;
        h.config = srv->config.get();
        h.vault = srv->vault.get();
        h.resolveProject = [this](const std::string& p, const std::string& d) { return srv->resolveProject(p, d); };
        h.projectAndGlobal = [this](const std::string& p, const std::string& d) {
            return srv->projectAndGlobal(p, d);
        };
        return h;
    }

    std::unique_ptr<CloudStandin> cloud;
    std::unique_ptr<mcpServer> srv;
    std::unique_ptr<mcp::Endpoint> ep;
    std::string token;
};

} // namespace vesk::test
