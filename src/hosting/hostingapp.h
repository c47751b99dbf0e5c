// Live logs of an app environment: one server-sent event stream per open log view, its lines
// handed on in batches at most every 150 ms, and one end event after the last batch.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace vesk {

struct HostingLogLine {
    std::string at;
    std::string source;
    std::string instance;
    std::string level;
    std::string text;
};
inline auto recordFields(const HostingLogLine*) {
    using R = HostingLogLine;
    return rec::fields(rec::req("at", &R::at), rec::req("source", &R::source), rec::opt("instance", &R::instance),
                       rec::opt("level", &R::level), rec::req("text", &R::text));
}

inline constexpr size_t kHostingLogQueue = 1024;
inline constexpr size_t kHostingLogLineMax = 1 << 20;

// Reads one log stream until it ends, the stop is requested or it fails; each batch of lines
// goes to onBatch on this thread. Returns why it ended (errCancelled after a stop).
Result<void> readHostingLog(std::stop_token stop, const std::string& token, const std::string& address,
                            const std::function<void(std::vector<HostingLogLine>)>& onBatch,
                            std::chrono::milliseconds tick = std::chrono::milliseconds(150));

// The streams of one process. emit gets hosting:log {stream, lines} and hosting:log:end
// {stream, error}.
class HostingLogStreams {
public:
    using Emit = std::function<void(std::string_view name, const Json& data)>;
    explicit HostingLogStreams(Emit emit);
    ~HostingLogStreams(); // stops every stream and waits for it
    HostingLogStreams(const HostingLogStreams&) = delete;
    HostingLogStreams& operator=(const HostingLogStreams&) = delete;

    // Starts a stream ("log-<n>"), or fails when not signed in.
    Result<std::string> start(const std::string& app, const std::string& environment, int64_t tail);
    // Stops a stream; an unknown id does nothing.
    void stop(const std::string& id);
    // How many streams run (tests).
    size_t running();

private:
    Emit emit_;
    std::mutex mu_;
    std::map<std::string, std::stop_source> live_;
    struct task {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::vector<task> threads_; // ended ones are joined when the next stream starts
};

} // namespace vesk
