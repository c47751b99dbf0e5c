// Real git repositories in temp folders for the git tests.
#pragma once

#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/test_env.h"

namespace vesk::test {

class GitTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        for (auto [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_AUTHOR_NAME", "Test"},
                 {"GIT_AUTHOR_EMAIL", "test@example.com"},
                 {"GIT_COMMITTER_NAME", "Test"},
                 {"GIT_COMMITTER_EMAIL", "test@example.com"}}) {
            const char* old = std::getenv(k);
            saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(k, v, 1);
        }
        sh(home(), "git config --global init.defaultBranch main && git config --global protocol.file.allow always");
    }
    void TearDown() override {
        for (auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
        saved_.clear();
        TempHomeTest::TearDown();
    }

    // Runs a shell command in dir; fails the test on a non-zero exit and returns the output.
    std::string sh(const std::string& dir, const std::string& cmd) {
        auto r = runProcess({.argv = {"sh", "-c", cmd}, .dir = dir, .combineOutput = true,
                             .timeout = std::chrono::seconds(60)});
        if (!r) {
            ADD_FAILURE() << r.error().message();
            return "";
        }
        EXPECT_EQ(r->exitCode, 0) << cmd << "\n" << r->out;
        return r->out;
    }
    std::string revParse(const std::string& dir, const std::string& rev) {
        auto out = sh(dir, "git rev-parse " + rev);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // A repository with one commit on main under home/name.
    std::string makeRepo(const std::string& name = "repo") {
        std::string dir = home() + "/" + name;
        sh(home(), "git init -q -b main " + name);
        commit(dir, "README", "first");
        return dir;
    }
    // Writes a file and commits it with the message.
    void commit(const std::string& dir, const std::string& file, const std::string& message) {
        sh(dir, "echo '" + message + "' >> " + file + " && git add " + file + " && git commit -q -m '" + message + "'");
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace vesk::test
