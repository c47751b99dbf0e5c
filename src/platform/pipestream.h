// Named byte streams over pipes: the page reads a streaming response whose body is the read end
// of a pipe (each message as a 4-byte big-endian length and its bytes) and sends its small
// messages back through the bound-call channel, addressed by the connection id it chose.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/window.h"

namespace vesk {

class PipeStreamConn final : public StreamConn {
public:
    // writeFd: the write end of the pipe whose read end the page reads; owned from now on.
    explicit PipeStreamConn(int writeFd);
    ~PipeStreamConn() override;
    Result<std::string> receive() override;
    Result<void> send(std::string_view message) override;
    void close() override;
    // A message from the page (any thread).
    void deliver(std::string message);
    // The page ended the connection (any thread).
    void hangUp();

private:
    void signalClosed();
    std::atomic<int> fd_;
    int msgFd_;   // counts messages waiting
    int closeFd_; // readable for good once closed
    std::mutex mu_;
    std::mutex writeMu_;
    std::deque<std::string> inbox_;
    bool closed_ = false;
};

// The open stream connections of the process.
class StreamHub {
public:
    using Runner = std::function<void(std::function<void()>)>;
    using Handler = std::function<void(StreamConn&)>;
    // runner starts a task (App::spawn in the desktop process).
    explicit StreamHub(Runner runner) : runner_(std::move(runner)) {}
    // Opens connection connId served by handler on a task of its own; the answer is the read end
    // of its pipe (the caller owns it). The connection is closed when the handler returns.
    Result<int> open(const std::string& connId, Handler handler);
    void deliver(const std::string& connId, std::string message);
    void hangUp(const std::string& connId);

private:
    Runner runner_;
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<PipeStreamConn>> conns_;
};

} // namespace vesk
