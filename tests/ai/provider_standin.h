// The provider stand-in for model-list and settings tests: one server per test program, the
// built-in vendors pointed at it (VESK_VENDOR_HOST) and its record and lists reset per test.
#pragma once

#include <gtest/gtest.h>

#include "ai/providers.h"
#include "base/json_record.h"
#include "platform/http.h"
#include "store/config.h"
#include "store/keyring.h"
#include "support/test_env.h"

namespace vesk::test {

class ProviderStandinTest : public TempHomeTest {
protected:
    static void SetUpTestSuite() {
        server = new ServerProcess;
        // The server prints one JSON line holding its port. Without a port, suite setup fails.
        std::string line = server->start({"node", std::string(VESK_SOURCE_DIR) + "/tests/standins/provider/server.js"});
        auto j = parseJson(line);
        ASSERT_TRUE(j && j->contains("port")) << "stand-in: " << line;
        up = "http://127.0.0.1:" + std::to_string((*j)["port"].get<int>());
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        up.clear();
    }
    void SetUp() override {
        TempHomeTest::SetUp();
        ASSERT_FALSE(up.empty());
        // Keeps the previous value so TearDown can restore it, or unset the variable if there was
        // none.
        oldHost = getEnv("VESK_VENDOR_HOST");
        ::setenv("VESK_VENDOR_HOST", up.c_str(), 1);
        resetKeychainForTests();
        post("/_standin/reset", "{}");
        auto s = newConfigStore();
        ASSERT_TRUE(s.has_value()) << s.error().message();
        store = std::move(*s);
    }
    void TearDown() override {
        // Drops the store before the keychain reset and the home teardown.
        store.reset();
        resetKeychainForTests();
        if (oldHost) ::setenv("VESK_VENDOR_HOST", oldHost->c_str(), 1);
        else ::unsetenv("VESK_VENDOR_HOST");
        TempHomeTest::TearDown();
    }
    static void post(const std::string& path, const std::string& body) {
        auto r = http::send(http::Request{.method = "POST", .url = up + path, .body = body});
        // A send failure or any status other than 200 fails the current test.
        ASSERT_TRUE(r && r->status == 200) << path;
    }
    // Replaces the stand-in's lists ({"anthropic": [...], "publicDelayMs": N, …}).
    static void setLists(const Json& lists) { post("/_standin/lists", dumpJson(lists)); }
    // Every request the stand-in saw since this test began.
    static Json records() {
        auto res = http::send(http::Request{.url = up + "/_standin/requests"});
        // A failed request reads as an empty record instead of an error.
        if (!res) return Json::array();
        return parseJson(res->body).value_or(Json::array());
    }
    // The one string serves as both id and name, so messages in failure cases show it as given.
    static Provider custom(std::string id, std::string style, std::string base) {
        Provider p;
        p.id = p.name = std::move(id);
        p.style = std::move(style);
        p.baseUrl = std::move(base);
        p.custom = true;
        return p;
    }

    static inline ServerProcess* server = nullptr;
    static inline std::string up;
    std::optional<std::string> oldHost;
    std::unique_ptr<configStore> store;
};

} // namespace vesk::test
