// libvesk-ws.so: a WebSocket client over Boost.Beast, TLS through OpenSSL, behind the C table of
// platform/ws_abi.h. One event loop runs on a thread of the module's own for the life of the
// process; each blocking call runs its step there as a coroutine and waits for its end. Nothing
// of the core is linked in.
#include "platform/ws_abi.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <netinet/tcp.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

using plainWs = websocket::stream<beast::tcp_stream>;
using tlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The module's event loop: one thread, alive for the life of the process.
struct eventLoop {
    // The work guard keeps run() from returning while no work is queued, so the detached thread
    // stays inside the loop for good.
    net::io_context ioc{1};
    net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(ioc);
    eventLoop() { std::thread([this] { ioc.run(); }).detach(); }
};
eventLoop& theLoop() {
    // The loop is leaked on purpose, so that destruction at exit never tears the io_context down
    // under its running thread.
    static eventLoop* l = new eventLoop(); // never destroyed: its thread runs until the process ends
    return *l;
}

// A failure the calls report: its kind and words.
struct failure {
    // kind is a VESK_WS_* value. status is filled only for a declined upgrade, and closeCode only
    // for a close.
    int kind;
    std::string message;
    int status = 0;
    int closeCode = 0;
};

} // namespace

// One connection. After dial has chosen the scheme, at most one of plain and tls is set. tlsCtx is
// declared before tls, so it is destroyed after the stream that uses it.
struct vesk_ws {
    tcp::resolver resolver{theLoop().ioc};
    std::unique_ptr<ssl::context> tlsCtx;
    std::unique_ptr<plainWs> plain;
    std::unique_ptr<tlsWs> tls;
    // Touched on the loop's thread only.
    bool aborted = false;
    // Set by the deadline timer before it drops the socket, so classify reports a time-out instead
    // of the cancellation that follows.
    bool timedOut = false;
    bool closing = false; // our close frame went or is going: no more writes or closes
    int closeCode = 0;    // the code we closed with

    // The TCP layer under whichever stream exists; null before dial has made one.
    beast::tcp_stream* lowest() {
        if (tls) return &beast::get_lowest_layer(*tls);
        if (plain) return &beast::get_lowest_layer(*plain);
        return nullptr;
    }
    // This cancels a pending resolve and closes the socket, so any operation waiting on either one
    // ends with an error. It runs only on the loop, either posted by wsAbort or from a timer.
    void drop() {
        resolver.cancel();
        if (auto* s = lowest()) s->close();
    }
};

namespace {

struct parsedURL {
    bool secure = false;
    std::string host; // without brackets
    std::string port;
    std::string hostHeader;
    std::string target;
};

bool parseURL(std::string_view url, parsedURL& out) {
    if (url.starts_with("wss://")) {
        out.secure = true;
        url.remove_prefix(6);
    } else if (url.starts_with("ws://")) {
        url.remove_prefix(5);
    } else {
        return false;
    }
    size_t slash = url.find_first_of("/?");
    std::string_view authority = url.substr(0, slash);
    out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (out.target.starts_with("?")) out.target.insert(0, "/");
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority, port;
    if (authority.starts_with("[")) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(":")) return false;
            port = rest.substr(1);
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return false;
    for (char ch : port)
        if (ch < '0' || ch > '9') return false;
    out.host = host;
    out.port = port.empty() ? (out.secure ? "443" : "80") : std::string(port);
    out.hostHeader = std::string(authority);
    return true;
}

// aborted is tested first, so the cancellation error that an abort causes is reported as an abort,
// not as some other failure.
failure classify(vesk_ws* c, const boost::system::error_code& ec) {
    if (c->aborted) return {VESK_WS_ABORTED, "the connection was dropped"};
    if (c->timedOut || ec == beast::error::timeout) return {VESK_WS_TIMEOUT, "the relay did not answer in time"};
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
        return {VESK_WS_TOO_LARGE, "a message was larger than allowed"};
    if (ec.category() == net::error::get_ssl_category() || ec == ssl::error::stream_truncated)
        return {VESK_WS_TLS, "tls: " + ec.message()};
    return {VESK_WS_OTHER, ec.message()};
}

template <class WS> int closeCodeOf(WS& ws) { return static_cast<int>(ws.reason().code); }

// Runs one step on the loop and waits for its end; 0 or -1 with *err filled. Failures stay on the
// loop's thread as exceptions and cross to the caller as a plain value: the reference count of an
// exception carried through the future lives in libstdc++, out of ThreadSanitizer's sight.
template <class Step> int run(vesk_ws* c, vesk_ws_error* err, Step step) {
    // The result is shared between the coroutine and the caller and crosses back as a plain value.
    auto out = std::make_shared<failure>(failure{VESK_WS_OK, ""});
    // The caller blocks in fut.get until the coroutine ends on the loop. Because of this, these
    // calls must come from a thread other than the loop's, or the loop would wait on itself.
    auto fut = net::co_spawn(
        theLoop().ioc,
        [c, out, step = std::move(step)]() mutable -> net::awaitable<void> {
            try {
                // Checking here makes every call after an abort fail without touching the stream.
                if (c->aborted) throw failure{VESK_WS_ABORTED, "the connection was dropped"};
                try {
                    co_await step();
                } catch (const boost::system::system_error& e) {
                    failure f = classify(c, e.code());
                    // A read that our own closing handshake ended counts as closed too.
                    bool ours = c->closing && !c->aborted && !c->timedOut && e.code() == net::error::operation_aborted;
                    // The close code is the one the peer sent. When that is 0 and this side
                    // started closing, the code this side closed with is reported instead.
                    if (e.code() == websocket::error::closed || ours) {
                        f.kind = VESK_WS_CLOSED;
                        f.message = "the relay closed the connection";
                        if (c->tls) f.closeCode = closeCodeOf(*c->tls);
                        else if (c->plain) f.closeCode = closeCodeOf(*c->plain);
                        if (f.closeCode == 0 && c->closing) f.closeCode = c->closeCode;
                    }
                    throw f;
                }
            } catch (const failure& x) {
                *out = x;
            } catch (const std::exception& e) {
                *out = {VESK_WS_OTHER, e.what()};
            }
        },
        net::use_future);
    // get() throws only if something escaped the coroutine's own handlers.
    try {
        fut.get();
    } catch (const std::exception& e) {
        *out = {VESK_WS_OTHER, e.what()};
    }
    const failure& f = *out;
    if (f.kind == VESK_WS_OK) return 0;
    if (err) {
        err->kind = f.kind;
        err->status = f.status;
        err->close_code = f.closeCode;
        // snprintf cuts the text to the fixed buffer and always leaves it NUL-terminated.
        std::snprintf(err->message, sizeof err->message, "%s", f.message.c_str());
    }
    return -1;
}

// Drops the connection when the step is not done within ms; the returned flag marks it done.
std::shared_ptr<bool> deadline(vesk_ws* c, net::steady_timer& t, long ms) {
    // The step sets the shared flag when it finishes, so a timer that fires in the same turn
    // cannot drop a connection that is already done. With ms of 0 or less there is no timer.
    auto done = std::make_shared<bool>(false);
    if (ms <= 0) return done;
    t.expires_after(std::chrono::milliseconds(ms));
    t.async_wait([c, done](const boost::system::error_code& ec) {
        // ec is set when the timer was cancelled or destroyed with the coroutine frame, so there
        // is nothing to do.
        if (ec || *done) return;
        c->timedOut = true;
        c->drop();
    });
    return done;
}

template <class WS>
net::awaitable<void> upgrade(WS& ws, const parsedURL& u, std::vector<std::pair<std::string, std::string>> headers,
                             uint64_t maxMessage, long handshakeMs, long idleMs) {
    // This clears the deadline that connect put on the TCP layer, which also covered the TLS
    // handshake. From here on the websocket's own time-outs govern.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
    // A value of 0 or less means no limit.
    t.handshake_timeout = handshakeMs > 0 ? std::chrono::milliseconds(handshakeMs) : websocket::stream_base::none();
    t.idle_timeout = idleMs > 0 ? std::chrono::milliseconds(idleMs) : websocket::stream_base::none();
    t.keep_alive_pings = idleMs > 0;
    ws.set_option(t);
    ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "vesk");
        // The caller's headers are set after the user agent, so a caller's User-Agent replaces it.
        for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws.read_message_max(maxMessage);
    // Each message goes out as one frame.
    ws.auto_fragment(false);
    websocket::response_type res;
    try {
        co_await ws.async_handshake(res, u.hostHeader, u.target, net::use_awaitable);
    } catch (const boost::system::system_error& e) {
        // Only a reply the relay sent has a status to name: a handshake that timed out or was cut
        // read none, whatever the response object holds.
        int status = res.result_int();
        // Only a declined upgrade with a real status other than 101 becomes VESK_WS_HTTP. Because
        // it is thrown as a failure value, run passes it on without classify. Anything else is
        // rethrown and classified there.
        if (e.code() == websocket::error::upgrade_declined && status != 0 && status != 101)
            throw failure{VESK_WS_HTTP, "relay: " + std::to_string(status), status};
        throw;
    }
}

int wsDial(vesk_ws* c, const vesk_ws_options* o, vesk_ws_error* err) {
    parsedURL u;
    // A bad address is reported at once, without going through the loop.
    if (!o || !o->url || !parseURL(o->url, u)) {
        if (err) {
            *err = {};
            err->kind = VESK_WS_BAD_URL;
            std::snprintf(err->message, sizeof err->message, "not a WebSocket address");
        }
        return -1;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    // The coroutine keeps its own copies of the caller's header strings.
    for (size_t i = 0; i < o->header_count; i++) headers.emplace_back(o->headers[i].name, o->headers[i].value);
    // A max_message of 0 means 1 << 20 = 1,048,576 bytes, the same as the Options default.
    uint64_t maxMessage = o->max_message ? o->max_message : 1u << 20;
    long handshakeMs = o->handshake_timeout_ms, idleMs = o->idle_timeout_ms;
    return run(c, err, [c, u, headers, maxMessage, handshakeMs, idleMs]() -> net::awaitable<void> {
        auto& ioc = theLoop().ioc;
        auto endpoints = co_await c->resolver.async_resolve(u.host, u.port, net::use_awaitable);
        // An abort posted while the resolve was finishing leaves nothing to cancel, so the flag is
        // checked again here.
        if (c->aborted) throw failure{VESK_WS_ABORTED, "the connection was dropped"};
        auto connect = [&](beast::tcp_stream& s) -> net::awaitable<void> {
            // The handshake time-out bounds the TCP connect and, for wss, the TLS handshake as
            // well.
            if (handshakeMs > 0) s.expires_after(std::chrono::milliseconds(handshakeMs));
            co_await s.async_connect(endpoints, net::use_awaitable);
            s.socket().set_option(net::socket_base::keep_alive(true));
            // Kernel keepalive sends its first probe after 30 s of silence and then one every 10
            // s. After 3 unanswered probes the link counts as dead, about 30 + 3 × 10 = 60 s in
            // all. The setsockopt results are not checked.
            int idle = 30, interval = 10, count = 3;
            ::setsockopt(s.socket().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
            ::setsockopt(s.socket().native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
            ::setsockopt(s.socket().native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        };
        if (!u.secure) {
            // The stream is stored in c before connecting, so an abort or drop can close it while
            // the connect is still waiting.
            c->plain = std::make_unique<plainWs>(ioc);
            co_await connect(beast::get_lowest_layer(*c->plain));
            co_await upgrade(*c->plain, u, headers, maxMessage, handshakeMs, idleMs);
            co_return;
        }
        c->tlsCtx = std::make_unique<ssl::context>(ssl::context::tls_client);
        // The peer's certificate is checked against the system's trust store, and nothing older
        // than TLS 1.2 is accepted.
        c->tlsCtx->set_default_verify_paths();
        c->tlsCtx->set_verify_mode(ssl::verify_peer);
        SSL_CTX_set_min_proto_version(c->tlsCtx->native_handle(), TLS1_2_VERSION);
        c->tls = std::make_unique<tlsWs>(ioc, *c->tlsCtx);
        auto& stream = c->tls->next_layer();
        boost::system::error_code ipErr;
        (void)net::ip::make_address(u.host, ipErr);
        // The server name is sent only for host names. When make_address succeeds, u.host is an IP
        // literal and no name is set.
        if (ipErr && !SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str()))
            throw failure{VESK_WS_TLS, "tls: the server name could not be set"};
        // The certificate must match u.host, whether that is a name or an address.
        stream.set_verify_callback(ssl::host_name_verification(u.host));
        co_await connect(beast::get_lowest_layer(*c->tls));
        co_await stream.async_handshake(ssl::stream_base::client, net::use_awaitable);
        co_await upgrade(*c->tls, u, headers, maxMessage, handshakeMs, idleMs);
    });
}

int wsRead(vesk_ws* c, char** data, size_t* len, int* binary, vesk_ws_error* err) {
    // The buffer and the flag are shared so that they outlive the coroutine and can be read after
    // run returns.
    auto buf = std::make_shared<beast::flat_buffer>();
    auto isBinary = std::make_shared<bool>(false);
    int rc = run(c, err, [c, buf, isBinary]() -> net::awaitable<void> {
        if (c->tls) {
            co_await c->tls->async_read(*buf, net::use_awaitable);
            *isBinary = c->tls->got_binary();
        } else if (c->plain) {
            co_await c->plain->async_read(*buf, net::use_awaitable);
            *isBinary = c->plain->got_binary();
        } else {
            throw failure{VESK_WS_OTHER, "not connected"};
        }
    });
    // On failure *data and *len are left as they were.
    if (rc != 0) return rc;
    size_t n = buf->size();
    // An empty message still gets a 1-byte block, so the caller always receives a pointer it can
    // pass to free_data.
    char* out = static_cast<char*>(std::malloc(n ? n : 1));
    if (!out) {
        if (err) {
            *err = {};
            err->kind = VESK_WS_OTHER;
            std::snprintf(err->message, sizeof err->message, "out of memory");
        }
        return -1;
    }
    if (n) std::memcpy(out, buf->data().data(), n);
    *data = out;
    *len = n;
    if (binary) *binary = *isBinary ? 1 : 0;
    return 0;
}

int wsWrite(vesk_ws* c, const char* data, size_t len, long timeoutMs, vesk_ws_error* err) {
    std::string text(data, len);
    return run(c, err, [c, text = std::move(text), timeoutMs]() -> net::awaitable<void> {
        // Once this side has sent or is sending its close frame, writes are refused as closed.
        if (c->closing) throw failure{VESK_WS_CLOSED, "the connection is closing"};
        net::steady_timer t(theLoop().ioc);
        auto done = deadline(c, t, timeoutMs);
        if (c->tls) {
            // Every message is sent as a text frame.
            c->tls->text(true);
            co_await c->tls->async_write(net::buffer(text), net::use_awaitable);
        } else if (c->plain) {
            c->plain->text(true);
            co_await c->plain->async_write(net::buffer(text), net::use_awaitable);
        } else {
            throw failure{VESK_WS_OTHER, "not connected"};
        }
        *done = true;
        // Cancelling makes the timer's handler see an error and leave the connection alone. If the
        // write throws instead, the timer is destroyed with the frame and the same happens.
        t.cancel();
    });
}

int wsClose(vesk_ws* c, int code, const char* reason, long timeoutMs, vesk_ws_error* err) {
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason ? reason : "");
    return run(c, err, [c, why, timeoutMs]() -> net::awaitable<void> {
        // A second close returns success without sending anything.
        if (c->closing) co_return; // one closing handshake per connection
        c->closing = true;
        c->closeCode = static_cast<int>(why.code);
        net::steady_timer t(theLoop().ioc);
        auto done = deadline(c, t, timeoutMs);
        // When the stream is no longer open, no close frame is sent, and the call still succeeds.
        if (c->tls && c->tls->is_open()) co_await c->tls->async_close(why, net::use_awaitable);
        else if (c->plain && c->plain->is_open()) co_await c->plain->async_close(why, net::use_awaitable);
        *done = true;
        t.cancel();
    });
}

// nothrow new returns null when allocation fails, and dial reports that as out of memory.
vesk_ws* wsCreate() { return new (std::nothrow) vesk_ws(); }

void wsAbort(vesk_ws* c) {
    // The state is changed only on the loop. This returns without waiting, and the waiting call
    // fails as aborted once its socket is closed.
    net::post(theLoop().ioc, [c] {
        c->aborted = true;
        c->drop();
    });
}

// Posted work runs in order, so the delete runs after any abort posted earlier. The caller waits
// for it, so this must not be called from the loop's thread.
void wsDestroy(vesk_ws* c) {
    if (!c) return;
    // Streams and timers belong to the loop's thread: they go there too.
    net::post(theLoop().ioc, net::use_future([c] { delete c; })).get();
}

// Pairs with the malloc in wsRead.
void wsFreeData(char* d) { std::free(d); }

const vesk_ws_api kApi = {
    VESK_WS_ABI_VERSION, wsCreate, wsDial, wsRead, wsWrite, wsClose, wsAbort, wsDestroy, wsFreeData,
};

} // namespace

// Any other version gets null, which the core reports as the module being unavailable.
extern "C" __attribute__((visibility("default"))) const vesk_ws_api* vesk_ws_entry(uint32_t abiVersion) {
    return abiVersion == VESK_WS_ABI_VERSION ? &kApi : nullptr;
}
