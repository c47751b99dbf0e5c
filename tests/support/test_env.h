// Test support: every test gets its own HOME and XDG folders, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace vesk::test {

// A fresh temp folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const;

private:
    std::string path_;
};

// Points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME (and friends) into a temp folder for one test.
class TempHomeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const std::string& home() const { return home_->path(); }
    // The data folder under the temp home.
    std::string dataDir() const;

private:
    std::unique_ptr<TempDir> home_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs the built vesk executable with args; env entries are added to ours.
ProcessResult runVesk(const std::vector<std::string>& args, const std::string& dir = "",
                      const std::optional<std::string>& input = std::nullopt,
                      const std::vector<std::pair<std::string, std::string>>& env = {});

// Waits until pred holds, looking every 20 ms; false when it still does not after t (a bound for
// a hung test, not a margin: nothing waits that long when all is well).
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds t = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// Waits until the thread `tid` of this process sleeps in the kernel (blocked in a wait or a call
// such as poll); false when it still does not after 10 s.
bool threadBlocked(pid_t tid);

// Whether the suite runs under CI (CI=true): there a test whose tools are missing fails instead
// of skipping.
bool underCI();

// Skips the test with `why` when `cond` does not hold; under CI the test fails with `why` instead.
#define VESK_NEEDS(cond, why)                                   \
    do {                                                        \
        if (!(cond)) {                                          \
            if (::vesk::test::underCI()) FAIL() << why;         \
            GTEST_SKIP() << why;                                \
        }                                                       \
    } while (0)

// Rounds of a test that starts things together in a loop: VESK_RACE_ROUNDS when set (a longer
// run by hand, under load), else `rounds`.
int raceRounds(int rounds);

// A server started for a test (a Node stand-in): it prints one line when it listens (read by
// start) and is stopped by its pid with the object, or when the thread that started it ends.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    // Starts argv with env entries added to ours; returns its first line of output ("" when it
    // ended or printed nothing within 20 s).
    std::string start(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& env = {});
    void stop();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int out_ = -1;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view data);

} // namespace vesk::test
