// The gateway's upstream calls: one POST on the calling thread through the process's shared
// HTTP client (platform/http.h), with no overall time-out and no compression; only a limit on
// silence. The call is bound to the client's connection: it ends as soon as the client hangs
// up, also while the upstream is silent.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace vesk::bridge {

struct upstreamRequest {
    std::string url;
    http::Headers headers;
    std::string body;
    int clientFd = -1; // watched for the client hanging up; -1: none
    std::chrono::milliseconds idleLimit{0}; // silence that ends the call; 0: none
};

struct upstreamCalls {
    // Once the status and headers are in, before any of the body. False stops the call.
    std::function<bool(const http::Response& head)> head;
    // Pieces of the body as they arrive. False stops the call.
    std::function<bool(std::string_view piece)> body;
};

enum class upstreamEnd {
    complete,   // the whole reply arrived
    stopped,    // a callback asked to stop
    clientGone, // the client hung up
    failed,     // a transport failure (error holds its text)
    silent,     // nothing arrived within the idle limit
};

struct upstreamResult {
    upstreamEnd end = upstreamEnd::complete;
    bool gotHead = false; // head was called
    std::string error;
    http::Failure failure = http::Failure::none;
};

// Sends one request; calls back on this thread.
upstreamResult sendUpstream(const upstreamRequest& req, const upstreamCalls& calls);

} // namespace vesk::bridge
