// A board test: its own HOME, a cloud stand-in, a configuration store and one desktop process's
// boards over them, with the events they emit recorded.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <thread>

#include "../cloud/cloud_fixture.h"
#include "base/json_record.h"
#include "base/text.h"
#include "boards/runtime.h"
#include "store/crypto.h"
#include "store/keyring.h"

namespace vesk::test {

// Builds a boardApp over the cloud fixture's configuration store. Its host hooks record emitted
// events, collect spawned threads for joining at teardown, and return the test's tabs map as the
// card tabs.
class BoardTest : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        ASSERT_TRUE(config);
        // Built with no clock. Tests that need a fixed time build their own boards through
        // makeBoards.
        board = makeBoards(nullptr);
    }
    void TearDown() override {
        // The order matters: stopping first, then joining, then destroying lets spawned work
        // finish before the board it uses goes away.
        if (board) board->stop();
        joinThreads();
        board.reset();
        CloudTest::TearDown();
    }
    std::unique_ptr<boardApp> makeBoards(Clock* clock) {
        BoardHost h;
        h.config = config.get();
        // Appended under eventsMu, since emit can be called from spawned threads while tests read
        // the events.
        h.emit = [this](std::string_view name, const Json& data) {
            std::lock_guard lock(eventsMu);
            events.push_back({std::string(name), data});
        };
        // Spawned work starts at once on a new thread, which stays in the list until joinThreads
        // takes it.
        h.spawn = [this](std::function<void()> fn) {
            std::lock_guard lock(threadsMu);
            threads.emplace_back(std::move(fn));
        };
        // The lambda returns tabs by value, so each call gets a copy of the map as it is then.
        h.cardTabs = [this] { return tabs; };
        h.clock = clock;
        return std::make_unique<boardApp>(std::move(h));
    }
    void joinThreads() {
        // Takes one thread at a time out under the lock and joins it outside the lock. A thread
        // that spawns more work while ending can still add to the list. The loop ends only once
        // the list is empty.
        for (;;) {
            std::thread t;
            {
                std::lock_guard lock(threadsMu);
                if (threads.empty()) return;
                t = std::move(threads.front());
                threads.pop_front();
            }
            t.join();
        }
    }

    // Keys for the signed-in account, with few rounds to keep the test quick.
    std::string setUpKeys() {
        auto m = newEncryptionMaterial("pw", 1000);
        EXPECT_TRUE(m);
        cloudClient c;
        // Uploads the encryption body and stores both keys in the keychain base64-encoded. The raw
        // master key is returned so project keys can be sealed with it.
        EXPECT_TRUE(c.doWith("PUT", "/v1/encryption", &m->body, nullptr));
        EXPECT_TRUE(keychainWrite(kCloudMasterKeyItem, base64Encode(m->masterKey)));
        EXPECT_TRUE(keychainWrite(kCloudPrivateKeyItem, base64Encode(m->privateKey)));
        return m->masterKey;
    }
    // A signed-in owner with keys, a cloud project "Acme" sealed with pk, and its synced local
    // project; returns the local project.
    Project ownedProject(const std::string& pk = std::string(32, 'k'), const std::string& role = "") {
        token = signInAs("ann@example.com");
        std::string master = setUpKeys();
        // The project key pk is sealed with the master key by gcmSeal and sent base64-encoded as
        // wrapped_pk.
        auto made = cloud->request("POST", "/v1/projects",
                                   nlohmann::json{{"name", "Acme"}, {"description", ""}, {"name_ct", ""},
                                                  {"wrapped_pk", base64Encode(*gcmSeal(master, pk))},
                                                  {"shareable", true}}
                                       .dump(),
                                   token);
        EXPECT_EQ(made.status, 201) << made.body;
        // cloudID is kept for later requests such as rows().
        cloudID = made.json()["id"];
        return localProject(cloudID, role);
    }
    Project localProject(const std::string& cloudProjectID, const std::string& role = "") {
        // The first local project is named Acme and later ones Acme 2, Acme 3, so names stay
        // distinct across calls in one test.
        auto p = config->createProject(++made == 1 ? "Acme" : "Acme " + std::to_string(made), "");
        if (!p) {
            ADD_FAILURE() << p.error().message();
            return {};
        }
        EXPECT_TRUE(config->updateProject(p->id, [&](Project& q) -> Result<void> {
            q.cloudSync = true;
            q.cloudProjectId = cloudProjectID;
            q.role = role;
            return {};
        }));
        // Reread from the store so the returned copy carries the updated sync fields and role.
        return *config->findProject(p->id);
    }
    Project reread(const Project& p) { return *config->findProject(p.id); }

    // The logged requests whose raw path starts with prefix.
    std::vector<nlohmann::json> logged(const std::string& prefix) {
        auto log = cloud->admin("GET", "/log");
        std::vector<nlohmann::json> out;
        for (const auto& e : log["entries"])
            if (e["raw_path"].get<std::string>().starts_with(prefix)) out.push_back(e);
        return out;
    }
    // Counts reads of the board change feed by its route pattern, whatever the project.
    size_t feedReads() { return countRequests("GET /v1/projects/:p/board/changes"); }
    std::vector<Json> boardEvents() {
        std::lock_guard lock(eventsMu);
        std::vector<Json> out;
        for (const auto& e : events)
            if (e.first == "vesk:board") out.push_back(e.second);
        return out;
    }
    // Rows written as the web writes them.
    nlohmann::json rows(const nlohmann::json& body) {
        return cloud->admin("POST", "/projects/" + cloudID + "/board-rows", body);
    }

    std::unique_ptr<boardApp> board;
    std::map<std::string, std::string> tabs;
    std::string token, cloudID;
    // Counts the projects made by localProject, for naming them.
    int made = 0;
    // Used only when a test passes it to makeBoards.
    FakeClock clock;
    std::mutex threadsMu;
    std::list<std::thread> threads;
};

} // namespace vesk::test
