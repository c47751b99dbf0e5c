// Helpers for the terminal tests: a manager on a plain bash, output collection, events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "terminal/term.h"

namespace vesk::test {

// Events sent by a manager.
struct EventLog {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> names;
    void add(const std::string& n) {
        std::lock_guard l(mu);
        names.push_back(n);
        cv.notify_all();
    }
    std::vector<std::string> all() {
        std::lock_guard l(mu);
        return names;
    }
    bool waitFor(const std::string& n, std::chrono::milliseconds t = std::chrono::seconds(10)) {
        std::unique_lock l(mu);
        return cv.wait_for(l, t, [&] { return std::find(names.begin(), names.end(), n) != names.end(); });
    }
    // Waits for n and for the event sent after it.
    bool waitForNext(const std::string& n, std::chrono::milliseconds t = std::chrono::seconds(10)) {
        std::unique_lock l(mu);
        return cv.wait_for(l, t, [&] {
            auto at = std::find(names.begin(), names.end(), n);
            return at != names.end() && at + 1 != names.end();
        });
    }
};

// Everything a tab prints from the moment of attaching.
struct Output {
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
    int64_t end = 0;
    termDetach detach;
    void attach(termManager& m, const std::string& id, int64_t from = 0) {
        auto d = m.streamAttach(id, from, [this](int, int64_t e, std::string_view b) {
            std::lock_guard l(mu);
            text.append(b);
            end = e;
            cv.notify_all();
        });
        ASSERT_TRUE(d) << d.error().message();
        detach = *d;
    }
    ~Output() {
        if (detach) detach();
    }
    bool waitFor(const std::string& needle, std::chrono::milliseconds t = std::chrono::seconds(15)) {
        std::unique_lock l(mu);
        return cv.wait_for(l, t, [&] { return text.find(needle) != std::string::npos; });
    }
    // Waits for `first`, then for `then` somewhere after it (a prompt after a command's output).
    bool waitForAfter(const std::string& first, const std::string& then,
                      std::chrono::milliseconds t = std::chrono::seconds(15)) {
        std::unique_lock l(mu);
        return cv.wait_for(l, t, [&] {
            auto at = text.find(first);
            return at != std::string::npos && text.find(then, at + first.size()) != std::string::npos;
        });
    }
    std::string get() {
        std::lock_guard l(mu);
        return text;
    }
};

inline termManagerHooks bashHooks(EventLog* events = nullptr) {
    termManagerHooks h;
    if (events) h.emit = [events](const std::string& n) { events->add(n); };
    h.shell = {"/bin/bash", "--norc", "--noprofile", "-i"};
    return h;
}

// Types a line into a tab.
inline void type(termManager& m, const std::string& id, const std::string& line) {
    auto r = m.writeBytes(id, line + "\r");
    ASSERT_TRUE(r) << r.error().message();
}

// Whether a process has ended (gone, or a zombie nobody reaped yet).
inline bool processGone(int pid) {
    std::string stat;
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return true;
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    stat.assign(buf, n);
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

} // namespace vesk::test
