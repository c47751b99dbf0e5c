// The hand-over between a card start and the tab the page opens for it: the start is parked
// under a token, the page is asked to open a tab with that token, and the tab side takes the
// parked start and hands the new tab's id (or its error) back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace vesk {

class App;

// A start waiting for its tab.
struct pendingCardStart {
    std::string CardID, CardRef, CloudProjectID, Worktree, Brief, CommandID;
};

// A parked start: the outcome arrives once, through done or fail.
class pendingCardEntry {
public:
    pendingCardStart start;
    std::chrono::steady_clock::time_point expires;

    void done(const std::string& tabID);
    void fail(const Error& err);
    // The tab id or the error, when one arrived within d.
    std::optional<Result<std::string>> wait(std::chrono::steady_clock::duration d);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool handed_ = false; // the run-once guard of done and fail
    std::optional<Result<std::string>> outcome_;
};

// 32 lower-case hex characters from the cryptographic random source.
std::string newToken();

std::pair<std::string, std::shared_ptr<pendingCardEntry>> stashCardStart(App& app,
                                                                          std::chrono::steady_clock::duration lifetime,
                                                                          pendingCardStart start);
std::shared_ptr<pendingCardEntry> takeCardStart(App& app, const std::string& token);
bool dropCardStart(App& app, const std::string& token);

// Parks the start for 30 s, asks the page for a tab and waits for it: the new tab's id, the tab
// side's error, or errWindowNotOpen (boards/runtime.h).
Result<std::string> requestCardTab(App& app, const pendingCardStart& start);

} // namespace vesk
