// A test with its own HOME, a cloud stand-in as the cloud API, a configuration store and the
// cloud state of one desktop process.
#pragma once

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdlib.h>
#include <string>
#include <vector>

#include "base/appid.h"
#include "cloud/account.h"
#include "store/keyring.h"
#include "support/cloud_standin.h"
#include "support/test_env.h"

namespace vesk::test {

class CloudTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        resetKeychainForTests();
        cloud = std::make_unique<CloudStandin>();
        ::setenv("VESK_CLOUD_API_BASE", cloud->base().c_str(), 1);
        auto c = newConfigStore();
        ASSERT_TRUE(c) << c.error().message();
        config = std::move(*c);
        st = makeState(config.get());
    }
    // Teardown runs in the reverse order of SetUp. The session hook is cleared first, so a
    // callback holding a finished test's locals is not called later. st goes before config because
    // the state holds a plain pointer to the store.
    void TearDown() override {
        setSessionRejectedHook(nullptr);
        st.reset();
        config.reset();
        cloud.reset();
        ::unsetenv("VESK_CLOUD_API_BASE");
        resetKeychainForTests();
        TempHomeTest::TearDown();
    }

    // The state does not own cfg, so the store must outlive it. Emitted events are kept in order
    // under eventsMu, which eventNames also takes; an event without data is recorded with a
    // default Json.
    std::unique_ptr<cloudState> makeState(configStore* cfg) {
        CloudHost h;
        h.config = cfg;
        h.emit = [this](std::string_view name, const Json* data) {
            std::lock_guard lock(eventsMu);
            events.push_back({std::string(name), data ? *data : Json()});
        };
        h.appVersion = "9.9.9-test";
        return std::make_unique<cloudState>(std::move(h));
    }

    // A user of the stand-in whose session is stored on this computer.
    std::string signInAs(const std::string& email) {
        auto u = cloud->user(email);
        std::string token = u["token"];
        EXPECT_TRUE(keychainWrite(kCloudSessionItem, token));
        return token;
    }
    std::string item(const char* name) {
        // A missing item reads as an empty string, so a test cannot tell a missing item from an
        // empty one.
        auto v = securityRead(kAppIdentifier, name);
        return v ? *v : std::string();
    }
    std::vector<std::string> eventNames() {
        std::lock_guard lock(eventsMu);
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.first);
        return out;
    }
    size_t countRequests(const std::string& route) {
        auto counts = cloud->admin("GET", "/counts");
        auto it = counts["routes"].find(route);
        return it == counts["routes"].end() ? 0 : it->get<size_t>();
    }

    std::unique_ptr<CloudStandin> cloud;
    std::unique_ptr<configStore> config;
    std::unique_ptr<cloudState> st;
    std::mutex eventsMu;
    std::vector<std::pair<std::string, Json>> events;
};

} // namespace vesk::test
