// A desktop App over the fake window shell in a test's own home: the environment a test sets
// with keep() is put back, and App shut down, when the test ends.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../shell/fake_shell.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/vault.h"
#include "support/test_env.h"

namespace vesk::test {

class AppTest : public TempHomeTest {
protected:
    // Starts App and waits for its start-up tasks; from SetUp, once the environment is set:
    // ASSERT_NO_FATAL_FAILURE(startApp()).
    void startApp() {
        app = std::make_unique<App>(&shell);
        ASSERT_TRUE(app->ServiceStartup());
        app->waitTasks();
    }
    void TearDown() override {
        if (app) app->shutdown();
        app.reset();
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
        TempHomeTest::TearDown();
    }
    // Sets an environment variable for this test.
    void keep(const std::string& k, const std::string& v) {
        const char* old = std::getenv(k.c_str());
        saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    Vault& v() { return **app->needVault(); }
    Result<Json> call(const std::string& op, Json args) { return callBound(*app, fnv1a32(qualifiedOpName(op)), args); }

    FakeShell shell;
    std::unique_ptr<App> app;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

} // namespace vesk::test
