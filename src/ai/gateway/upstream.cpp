#include "ai/gateway/upstream.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <stop_token>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace vesk::bridge {

namespace {

// Ends the call when the client hangs up. A thread of its own, because the HTTP client waits
// inside the network module; it polls only for the hang-up, so more data from the client
// (a pipelined request) does not wake it.
class hangUpWatch {
public:
    hangUpWatch(int clientFd, std::stop_source& stop) {
        if (clientFd < 0) return;
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        if (wake_ < 0) return;
        thread_ = std::thread([this, clientFd, &stop] {
            pollfd p[2] = {{clientFd, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
            for (;;) {
                int n = ::poll(p, 2, -1);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 || p[1].revents) return;
                if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
                    gone_ = true;
                    stop.request_stop();
                    return;
                }
            }
        });
    }
    ~hangUpWatch() {
        if (thread_.joinable()) {
            uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
            thread_.join();
        }
        if (wake_ >= 0) ::close(wake_);
    }
    hangUpWatch(const hangUpWatch&) = delete;
    hangUpWatch& operator=(const hangUpWatch&) = delete;
    bool gone() const { return gone_; }

private:
    int wake_ = -1;
    std::atomic<bool> gone_{false};
    std::thread thread_;
};

} // namespace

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
    r.onHead = [&](const http::Response& head) {
        res.gotHead = true;
        if (calls.head && !calls.head(head.status, head.header("Content-Type"))) stoppedByCall = true;
        return !stoppedByCall;
    };
    r.onBody = [&](std::string_view piece) {
        if (piece.empty()) return true;
        if (calls.body && !calls.body(piece)) stoppedByCall = true;
        return !stoppedByCall;
    };
    std::stop_source stop;
    r.stop = stop.get_token();
    Result<http::Response> sent;
    bool gone = false;
    {
        hangUpWatch watch(req.clientFd, stop);
        sent = http::send(r);
        gone = watch.gone();
    }
    if (sent) return res;
    if (stoppedByCall) res.end = upstreamEnd::stopped;
    else if (gone) res.end = upstreamEnd::clientGone;
    else {
        res.end = upstreamEnd::failed;
        res.error = sent.error().message();
    }
    return res;
}

} // namespace vesk::bridge
