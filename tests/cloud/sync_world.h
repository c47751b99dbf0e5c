// A signed-in account with keys, and computers made of a data folder each (configuration and
// vault), for the tests of documents, adoption and the backfill.
#pragma once

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "base/text.h"
#include "cloud/sync.h"
#include "cloud_fixture.h"
#include "store/crypto.h"
#include "store/vault.h"

namespace vesk::test {

struct Computer {
    std::unique_ptr<configStore> config;
    std::shared_ptr<Vault> vault;
    Project project;
};

class SyncWorld : public CloudTest {
protected:
    explicit SyncWorld(std::string email = "bob@example.com") : email_(std::move(email)) {}

    void SetUp() override {
        CloudTest::SetUp();
        token = signInAs(email_);
        master = keysFor();
        ASSERT_FALSE(HasFailure()) << "the account's keys were not set up";
    }

    // Keys for the signed-in account (few rounds, for speed); the master key.
    std::string keysFor() {
        auto m = newEncryptionMaterial("pw", 1000);
        if (!m) {
            ADD_FAILURE() << m.error().message();
            return "";
        }
        cloudClient c;
        EXPECT_TRUE(c.doWith("PUT", "/v1/encryption", &m->body, nullptr));
        EXPECT_TRUE(keychainWrite(kCloudMasterKeyItem, base64Encode(m->masterKey)));
        EXPECT_TRUE(keychainWrite(kCloudPrivateKeyItem, base64Encode(m->privateKey)));
        return m->masterKey;
    }

    // A computer with its own folder; with a project name, a project with cloud sync on.
    Computer computer(const std::string& name, const std::string& project = "Acme") {
        Computer pc;
        std::string dir = home() + "/" + name;
        auto c = newConfigStore(dir + "/config.json");
        EXPECT_TRUE(c) << c.error().message();
        pc.config = std::move(*c);
        auto v = openVault({.dir = dir});
        EXPECT_TRUE(v) << v.error().message();
        pc.vault = *v;
        if (project.empty()) return pc;
        auto p = pc.config->createProject(project, "");
        EXPECT_TRUE(p);
        EXPECT_TRUE(pc.config->updateProject(p->id, [](Project& q) -> Result<void> {
            q.cloudSync = true;
            return {};
        }));
        pc.project = *pc.config->findProject(p->id);
        return pc;
    }
    syncResult sync(Computer& pc, bool full = false) {
        auto p = pc.config->findProject(pc.project.id);
        EXPECT_TRUE(p);
        return syncProject(syncClient(), *pc.config, *pc.vault, full, *p);
    }
    std::string cloudIDOf(Computer& pc) { return pc.config->findProject(pc.project.id)->cloudProjectId; }

    // A cloud project made as the web or another computer makes it; its id. key: its project key.
    std::string cloudProjectNamed(const std::string& name, const std::string& key, bool readableName = true) {
        Json body = {{"name", readableName ? Json(name) : Json(nullptr)},
                     {"description", ""},
                     {"name_ct", base64Encode(*sealMetadata(key, name, "", "", 0))},
                     {"wrapped_pk", base64Encode(*gcmSeal(master, key))},
                     {"shareable", true}};
        auto made = cloud->request("POST", "/v1/projects", body.dump(), token);
        EXPECT_EQ(made.status, 201) << made.body;
        return made.json()["id"];
    }
    // Items written into a cloud project by another device.
    void writeItems(const std::string& cloudID, const std::vector<pushItem>& items) {
        Json list = Json::array();
        for (const auto& it : items) list.push_back(Json(it));
        cloud->admin("POST", "/projects/" + cloudID + "/items", Json{{"items", list}});
    }
    std::string projectKeyOf(const std::string& cloudID) {
        auto list = listProjects(syncClient());
        EXPECT_TRUE(list);
        for (const auto& cp : *list)
            if (cp.id == cloudID) return *gcmOpen(master, cp.wrappedPk);
        return "";
    }
    nlohmann::json itemsOf(const std::string& cloudID) {
        return cloud->request("GET", "/v1/projects/" + cloudID + "/items", "", token).json()["items"];
    }
    nlohmann::json log(const std::string& path) { return cloud->admin("GET", "/log?path=" + path)["entries"]; }
    void fault(const nlohmann::json& spec) { cloud->admin("POST", "/faults", spec); }

    std::string token, master;

private:
    std::string email_;
};

} // namespace vesk::test
