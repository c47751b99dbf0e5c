#include "ai/gateway/upstream.h"

namespace vesk::bridge {

upstreamResult sendUpstream(const upstreamRequest& req, const upstreamCalls& calls) {
    upstreamResult res;
    bool stoppedByCall = false;
    http::Request r;
    r.method = "POST";
    r.url = req.url;
    r.headers = req.headers;
    // Streams pass through as they come: nothing compressed, nothing to inflate.
    r.headers.emplace_back("Accept-Encoding", "identity");
    r.body = req.body;
    r.maxBody = 0;
    r.idleTimeout = req.idleLimit;
    // The network module watches the client's socket itself: no thread or descriptor of ours.
    r.watchFd = req.clientFd;
    r.onHead = [&](const http::Response& head) {
        res.gotHead = true;
        if (calls.head && !calls.head(head)) stoppedByCall = true;
        return !stoppedByCall;
    };
    r.onBody = [&](std::string_view piece) {
        if (piece.empty()) return true;
        if (calls.body && !calls.body(piece)) stoppedByCall = true;
        return !stoppedByCall;
    };
    Result<http::Response> sent = http::send(r);
    if (sent) return res;
    res.failure = http::failureOf(sent.error());
    if (stoppedByCall) res.end = upstreamEnd::stopped;
    else if (res.failure == http::Failure::peerGone) res.end = upstreamEnd::clientGone;
    else if (res.failure == http::Failure::timeout && req.idleLimit.count() > 0) res.end = upstreamEnd::silent;
    else res.end = upstreamEnd::failed;
    res.error = sent.error().message();
    return res;
}

} // namespace vesk::bridge
