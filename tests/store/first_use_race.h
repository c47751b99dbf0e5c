// First use of the vault by many processes at once: 20 `vesk add-secret` runs and an MCP
// server that adds one more, started together on a data folder that has no vault key yet.
// Afterwards a fresh opening must open every secret: all of them were sealed with one key.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "base/json_record.h"
#include "store/config.h"
#include "store/keyring.h"
#include "store/secrets.h"
#include "store/vault.h"
#include "support/test_env.h"

namespace vesk::test {

// One round in a fresh data folder under `root`; XDG_DATA_HOME points there for the round.
// keyMade: the vault key exists already (made by an opening whose vault.db is gone since), so
// the processes meet at the new database itself rather than at making the key.
inline void firstUseRace(const std::string& root, int round, bool keyMade = false) {
    const int writers = 20;
    std::string data = root + "/round-" + std::to_string(round);
    std::filesystem::create_directories(data + "/Vesk");
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    Config cfg;
    cfg.projectsNull = false;
    Project p;
    p.id = "00000000000000aa";
    p.name = "Race";
    p.branchPrefix = "race/";
    cfg.projects.push_back(p);
    writeFile(data + "/Vesk/config.json", encodeConfig(cfg));
    if (keyMade) {
        resetKeychainForTests();
        auto made = openVault({.dir = data + "/Vesk"});
        ASSERT_TRUE(made) << made.error().message();
        (*made)->close();
        for (const char* f : {"/Vesk/vault.db", "/Vesk/vault.db-wal", "/Vesk/vault.db-shm"})
            std::filesystem::remove(data + f);
    }

    std::latch start(writers + 1);
    std::vector<ProcessResult> runs(writers);
    ProcessResult server;
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            runs[i] = runVesk({"add-secret", "KEY_" + std::to_string(i), "-v", "value-" + std::to_string(i), "-p",
                               "Race"});
        });
    threads.emplace_back([&] {
        std::string input =
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})" "\n"
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"add_secret","arguments":{"key":"FROM_MCP","value":"mcp-value","project":"Race"}}})" "\n";
        start.arrive_and_wait();
        server = runVesk({"mcp"}, "", input);
    });
    for (auto& t : threads) t.join();

    for (int i = 0; i < writers; ++i) {
        EXPECT_EQ(runs[i].out, "secret KEY_" + std::to_string(i) + ": stored\n") << runs[i].err;
        EXPECT_EQ(runs[i].exitCode, 0);
    }
    EXPECT_NE(server.out.find(R"("text":"{\"message\":\"secret FROM_MCP: stored\"}")"), std::string::npos)
        << server.out << server.err;

    // A new opening, as a new process makes it.
    resetKeychainForTests();
    auto v = openVault({.dir = data + "/Vesk"});
    ASSERT_TRUE(v) << v.error().message();
    for (int i = 0; i < writers; ++i) {
        auto value = secretValueByKey(**v, p.id, "KEY_" + std::to_string(i));
        EXPECT_EQ(value ? *value : value.error().message(), "value-" + std::to_string(i)) << "round " << round;
    }
    auto fromMcp = secretValueByKey(**v, p.id, "FROM_MCP");
    EXPECT_EQ(fromMcp ? *fromMcp : fromMcp.error().message(), "mcp-value") << "round " << round;
    (*v)->close();
}

} // namespace vesk::test
