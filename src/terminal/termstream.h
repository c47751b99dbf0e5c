// The `term` byte stream: the page attaches tabs with small JSON messages and receives binary
// frames (snapshot, live output, error). Each connection has a bounded frame queue and its own
// writer, so a tab's reader never waits for a page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace vesk {

class termManager;

// One connection as the window shell offers it.
class termStreamConn {
public:
    virtual ~termStreamConn() = default;
    virtual Result<std::string> receive() = 0;
    virtual Result<void> send(std::string_view message) = 0;
    virtual void close() = 0;
};

enum : uint8_t { kFrameSnapshot = 0, kFrameLive = 1, kFrameError = 2 };

// kind, id length, id, end offset (64-bit big-endian), payload. id must be 1 to 255 bytes.
std::string termFrame(uint8_t kind, std::string_view id, uint64_t endOffset, std::string_view payload);

constexpr size_t kTermQueueLimit = 16'777'216;

class termQueue {
public:
    explicit termQueue(size_t limit = kTermQueueLimit) : limit_(limit) {}
    // Never waits beyond the queue's lock. A live frame that would take the waiting live bytes
    // past the limit marks the queue over and drops everything.
    void push(std::string frame, bool live);
    // Waits for a frame; none once closed or over (the flag says over).
    std::optional<std::string> next(bool& over);
    void close();
    // Waits until the queue is closed or over; true when over.
    bool waitEnd();
    size_t liveBytes();

private:
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::string> frames_;
    size_t live_ = 0;
    size_t limit_;
    bool over_ = false;
    bool closed_ = false;
};

// Serves one connection until receive fails. manager may be null; afterSend runs after every
// frame sent.
void serveTermConn(termManager* manager, termStreamConn& conn, std::function<void()> afterSend,
                   size_t queueLimit = kTermQueueLimit);

// Sends `term:wake` while output flows (every `every`) and every `keepEvery` while any
// connection is open.
class termWaker {
public:
    termWaker(std::function<void()> nudge, std::chrono::milliseconds every = std::chrono::milliseconds(250),
              std::chrono::milliseconds keepEvery = std::chrono::seconds(120));
    ~termWaker();
    void opened();
    void closed();
    void poke();
    // Timer callbacks (public for tests).
    void tick();
    void keepAlive();
    // No wake is due until the next poke (for tests).
    bool idle();

private:
    using steady = std::chrono::steady_clock;
    void loop(std::stop_token st);
    std::function<void()> nudge_;
    std::chrono::milliseconds every_, keepEvery_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool poked_ = false;
    bool running_ = false;
    int pages_ = 0;
    bool keeping_ = false;
    std::optional<steady::time_point> tickAt_, keepAt_;
    std::jthread thread_;
};

} // namespace vesk
