// The change watcher: keeps the page current with what other processes (the command line, the
// MCP server, the Claude Code hook) write into the data folder. One pass of checks at start,
// then every 2.5 s, and sooner after file-system events (300 ms after the last of a burst) or a
// change made inside the process. Each check compares a cheap signature with the last one and
// emits only on change, so an idle application sends nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vesk {

class App;
class FsNotifier;
struct ProjectState;

struct WatcherOptions {
    std::chrono::milliseconds period{2500}; // the timed pass
    std::chrono::milliseconds quiet{300};   // file-system events wait this long for calm
};

class watcher {
public:
    // Creates the notifier and watches the data folder and the agents' folders (each created
    // when missing); starts nothing (see start).
    explicit watcher(App& app, WatcherOptions opts = {});
    // Closes and waits for the tasks to end.
    ~watcher();
    watcher(const watcher&) = delete;
    watcher& operator=(const watcher&) = delete;

    // Starts the loop and, with a notifier, the listener.
    void start();
    // Stops the loop, refuses further folders and closes the notifier; runs once.
    void close();
    // Asks for an early pass without waiting; a request while one is pending is absorbed.
    void kickCheap();
    // Invalidates the whole repository-state cache, or one repository's entry, then kicks.
    // Other subsystems call these after every change the workspace snapshot shows.
    void refresh();
    void refreshRepo(const std::string& path);

    // One pass of every check; the loop's (benchmarks call it directly).
    void poll();
    // Passes run so far.
    uint64_t passes() const { return passes_.load(); }
    // File-system events so far that asked for a pass (the process's own files ask for none).
    uint64_t wakes() const { return wakes_.load(); }
    bool hasNotifier() const { return fsw_ != nullptr; }

private:
    void loop(std::stop_token st);
    void listenFS();
    bool ownWrite(const std::string& path) const;
    void syncClaudeWatches(const std::vector<ProjectState>& snapshot);
    void emitState(const std::vector<ProjectState>& snapshot);
    void checkDBConnsChanged();
    void checkHosting();
    void checkExposuresChanged();
    void checkTranscripts();
    void checkDocumentsChanged();
    void checkBucketsChanged();
    void emitProgress();

    App& app_;
    WatcherOptions opts_;
    std::unique_ptr<FsNotifier> fsw_;
    std::string dataFolder_;
    std::string sessionsFolder_;

    std::mutex kickMu_;
    std::condition_variable_any kickCv_;
    bool kicked_ = false;

    std::once_flag once_;
    std::mutex mu_; // guards dirs_ and closed_
    std::set<std::string> dirs_;
    bool closed_ = false;

    // Touched only by the loop's passes.
    std::string exposuresSig_;
    std::map<std::string, std::string> transcriptSigs_; // by tab
    std::string dbConnsSig_;
    std::string bucketSig_; // the saved buckets' fingerprint; empty until the first check
    std::string documentsSig_;
    std::string progressSig_;
    std::string stateSig_; // SHA-256 of the last snapshot emitted

    std::atomic<uint64_t> passes_{0};
    std::atomic<uint64_t> wakes_{0};
    std::jthread listener_;
    std::jthread loop_;
};

// Creates the watcher and starts its tasks.
std::unique_ptr<watcher> newWatcher(App& app, WatcherOptions opts = {});

} // namespace vesk
