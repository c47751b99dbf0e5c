// Benchmark support: a private HOME and the cloud stand-in (Node) on a free port, with one user
// signed in on this "computer"; everything goes at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json_record.h"
#include "base/text.h"
#include "cloud/client.h"
#include "cloud/sync.h"
#include "store/config.h"
#include "store/crypto.h"
#include "store/keyring.h"
#include "store/vault.h"

extern char** environ;

namespace vesk::bench {

struct CloudWorld {
    std::string dir;
    pid_t standin = -1;
    int toStandin = -1;
    int port = 0;
    std::string base, token;

    explicit CloudWorld(const char* name) {
        std::string tmpl = std::string("/tmp/vesk-") + name + "-XXXXXX";
        dir = mkdtemp(tmpl.data());
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        startStandin();
        setenv("VESK_CLOUD_API_BASE", base.c_str(), 1);
        resetKeychainForTests();
        Json user;
        Json body = {{"email", "ann@example.com"}};
        (void)cloudClient{}.doWith("POST", "/_admin/users", &body, &user);
        getField(user, "token", token);
        (void)keychainWrite(kCloudSessionItem, token);
    }
    ~CloudWorld() {
        if (toStandin >= 0) close(toStandin); // the stand-in ends with its standard input
        if (standin > 0) {
            kill(standin, SIGTERM);
            waitpid(standin, nullptr, 0);
        }
        resetKeychainForTests();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    CloudWorld(const CloudWorld&) = delete;
    CloudWorld& operator=(const CloudWorld&) = delete;

    void startStandin() {
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string server = std::string(VESK_SOURCE_DIR) + "/tests/standins/cloud/server.mjs";
        const char* argv[] = {"node", server.c_str(), "--port", "0", nullptr};
        if (posix_spawnp(&standin, "node", &fa, nullptr, const_cast<char**>(argv), environ) != 0) standin = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        toStandin = in[1];
        std::string line;
        char ch;
        while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
        close(out[0]);
        if (auto j = parseJson(line)) getField(*j, "port", port);
        base = "http://127.0.0.1:" + std::to_string(port);
    }

    // Sets up the account's encryption on the service and keeps the master key in the keychain,
    // as a computer that finished setup has it; the master key.
    std::string setUpEncryption() {
        auto m = newEncryptionMaterial("pw", 1000);
        (void)cloudClient{}.doWith("PUT", "/v1/encryption", &m->body, nullptr);
        (void)keychainWrite(kCloudMasterKeyItem, base64Encode(m->masterKey));
        return m->masterKey;
    }

    // How many requests the stand-in has answered on a route ("GET /v1/projects/:p/items").
    int64_t requests(const std::string& route) {
        Json counts;
        (void)cloudClient{}.doWith("GET", "/_admin/counts", nullptr, &counts);
        int64_t n = 0;
        if (counts.contains("routes")) getField(counts["routes"], route, n);
        return n;
    }
};

// One computer of the account: its own configuration and vault in a folder of the world's, and
// one project marked for sync.
struct Computer {
    std::unique_ptr<configStore> config;
    std::shared_ptr<Vault> vault;
    Project project;
};

inline Computer computer(const std::string& dir, const std::string& project) {
    Computer pc;
    pc.config = std::move(*newConfigStore(dir + "/config.json"));
    pc.vault = *openVault({.dir = dir});
    auto p = pc.config->createProject(project, "");
    (void)pc.config->updateProject(p->id, [](Project& q) -> Result<void> {
        q.cloudSync = true;
        return {};
    });
    pc.project = *pc.config->findProject(p->id);
    return pc;
}

inline syncResult pass(Computer& pc, bool full) {
    return syncProject(cloudClient{}, *pc.config, *pc.vault, full, *pc.config->findProject(pc.project.id));
}

inline int64_t peakKB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

} // namespace vesk::bench
