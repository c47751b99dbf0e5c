// What the model gateway allows each connection and each upstream call. The defaults are the
// product's; tests pass smaller ones so that they never wait long.
#pragma once

#include <chrono>
#include <cstdint>

namespace vesk {

struct gatewayLimits {
    // A request head must arrive whole within this, from the connection's start or from the
    // first byte of a later request on a kept-alive connection.
    std::chrono::milliseconds headTimeout{5000};
    // A kept-alive connection waits this long for its next request.
    std::chrono::milliseconds idleTimeout{60000};
    // A provider that sends nothing for this long (before its head or within a reply) ends the call.
    std::chrono::milliseconds upstreamIdle{300000};
    // The pause before accepting again when accepting failed for lack of file descriptors (or
    // until a connection ends, when that comes first).
    std::chrono::milliseconds acceptBackoff{250};
    // Open connections at most; 0: reckoned from the descriptor limit (at most 1024).
    int maxConnections = 0;
    // Request bodies, and translated replies that are not streamed, at most this many bytes.
    uint64_t maxRequestBody = uint64_t(32) << 20;
    uint64_t maxReplyBody = uint64_t(32) << 20;
};

} // namespace vesk
