// A WebSocket client connection, through the module libvesk-ws.so (opened on the first dial).
//
//   auto c = TRY(ws::Conn::dial({.url = url, .headers = {{"Authorization", "Bearer …"}}}, stop));
//   TRY(c->write(text, 10s));
//   std::string msg = TRY(c->read()); // a peer's close: an error with ws::Closed
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesk::ws {

extern const Error errNoModule;

// Typed details of failures.
struct HandshakeReply {
    int status; // the server answered the upgrade with this status
};
struct Closed {
    int code; // the peer's close code, 0 when it sent none
};

struct Options {
    std::string url; // ws:// or wss://
    std::vector<std::pair<std::string, std::string>> headers;
    size_t maxMessage = 1'048'576;
    std::chrono::milliseconds handshakeTimeout{30'000};
    // Nothing heard for this long ends the connection (pings go out at half of it); 0: none.
    std::chrono::milliseconds idleTimeout{60'000};
};

class Conn {
public:
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Connects; a stop request ends the dial.
    static Result<std::shared_ptr<Conn>> dial(const Options& o, std::stop_token stop = {});
    // The next message (text or binary).
    Result<std::string> read();
    // One text message; the connection is dropped when it is not out within the time-out.
    Result<void> write(std::string_view text, std::chrono::milliseconds timeout);
    // The closing handshake; a read in progress ends with Closed.
    Result<void> close(int code, std::string_view reason, std::chrono::milliseconds timeout);
    // From any thread: ends what is in progress and fails every later call.
    void abort();

private:
    struct Impl;
    explicit Conn(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace vesk::ws
