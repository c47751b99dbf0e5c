// The model gateway: a Messages API server on 127.0.0.1 for one Claude Code run. Boost.Beast,
// used synchronously with one thread per connection; the upstream calls go through the shared
// HTTP client (upstream.h). All of Beast stays in this file (it is slow to compile).
//
// Any local process can connect, so nothing before the token may hold the gateway: a request
// head has a deadline, a kept-alive connection an idle limit, and at the connection cap the
// connection that has waited longest for a request makes room for the new one. A stream costs
// one thread and, besides the client's socket, only what the HTTP client needs for the upstream.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

#include "ai/bridge_json.h"
#include "ai/bridge_openai.h"
#include "ai/bridge_responses.h"
#include "ai/bridge_stream.h"
#include "ai/gateway/upstream.h"
#include "ai/gateway_abi.h"
#include "ai/gateway_limits.h"
#include "ai/providers.h"
#include "base/ids.h"
#include "base/text.h"

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using steadyClock = std::chrono::steady_clock;

namespace vesk::bridge {

namespace {

constexpr size_t kErrorBodyBytes = 8192;
constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr const char* kNoProvider =
    "no provider is ready. Add an API key in Settings, under AI & Agents, and pick some models.";

// What every connection of one gateway shares; it outlives the gateway's handle while
// connections still run after Close gave up waiting.
struct gatewayState {
    std::vector<Provider> providers;
    std::map<std::string, std::string> keys;
    std::string token;
    std::string base;
    gatewayLimits limits;
    int maxConns = 0;

    std::mutex mu;
    std::string lastModel;

    net::io_context ioc;
    std::unique_ptr<tcp::acceptor> acceptor;

    std::mutex connMu;
    std::condition_variable connDone;
    bool closing = false;
    struct conn {
        int fd = -1;
        bool busy = false;            // serving a request (its head has arrived)
        bool evicted = false;         // shut down to make room
        steadyClock::time_point since; // waiting for a request since
    };
    std::map<uint64_t, conn> conns; // open connections, by the fd to wake them on close
    uint64_t nextConn = 0;
    int running = 0; // connection threads not yet ended
};

// "32 MiB", "5 minutes": limits as the messages show them.
std::string sizeText(uint64_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::string spanText(std::chrono::milliseconds d) {
    auto n = d.count();
    auto unit = [](long long v, const char* one) { return std::to_string(v) + " " + one + (v == 1 ? "" : "s"); };
    if (n >= 60000 && n % 60000 == 0) return unit(n / 60000, "minute");
    if (n >= 1000 && n % 1000 == 0) return unit(n / 1000, "second");
    return std::to_string(n) + " ms";
}

// The client's socket read with a deadline for a whole request head.
struct deadlineReader {
    tcp::socket& sock;
    steadyClock::time_point deadline;

    template <class Buffers>
    size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyClock::now()).count();
            if (left <= 0) {
                ec = beast::error::timeout;
                return 0;
            }
            pollfd p{sock.native_handle(), POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
            if (n < 0 && errno != EINTR) {
                ec = beast::error_code(errno, boost::system::system_category());
                return 0;
            }
            if (n > 0) return sock.read_some(buffers, ec);
        }
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error{ec};
        return n;
    }
};

// Waits for the first byte of a connection's next request; false when none came in time.
bool awaitRequest(tcp::socket& sock, std::chrono::milliseconds limit) {
    auto end = steadyClock::now() + limit;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - steadyClock::now()).count();
        if (left <= 0) return false;
        pollfd p{sock.native_handle(), POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

using requestParser = bhttp::request_parser<bhttp::string_body>;

// One request on its connection, and the reply being written.
struct exchange {
    gatewayState& g;
    tcp::socket& sock;
    beast::flat_buffer& buf;
    requestParser& parser;
    bool keep = true;        // the connection may serve another request
    bool chunked = false;    // a chunked reply has begun
    bool failedWrite = false;
    bool drain = false;      // the client may still be sending a body we refused

    const bhttp::request<bhttp::string_body>& req() const { return parser.get(); }
    int fd() { return sock.native_handle(); }

    // Reads the body; false when it was refused (too large) or unreadable, with the reply sent.
    bool readBody(std::string_view unreadablePrefix) {
        uint64_t limit = g.limits.maxRequestBody;
        auto tooLarge = [&] {
            keep = false;
            drain = true;
            error(413, "request_too_large",
                  "the request is larger than the gateway takes (" + sizeText(limit) +
                      "). Shorten the conversation with /compact, or leave out large files or images.");
            return false;
        };
        if (auto n = parser.content_length(); n && *n > limit) return tooLarge();
        parser.body_limit(limit);
        beast::error_code ec;
        bhttp::read(sock, buf, parser, ec);
        if (ec == bhttp::error::body_limit) return tooLarge();
        if (ec) {
            keep = false;
            error(400, "invalid_request_error", std::string(unreadablePrefix) + ec.message());
            return false;
        }
        return true;
    }

    void write(unsigned status, std::string_view contentType, std::string body, std::string_view retryAfter = {}) {
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
        if (!contentType.empty()) res.set(bhttp::field::content_type, contentType);
        if (!retryAfter.empty()) res.set(bhttp::field::retry_after, retryAfter);
        res.body() = std::move(body);
        finishHead(res);
        res.prepare_payload();
        beast::error_code ec;
        bhttp::write(sock, res, ec);
        if (ec) keep = false;
    }

    void json(unsigned status, const Json& value, std::string_view retryAfter = {}) {
        write(status, "application/json", dumpJson(value) + "\n", retryAfter);
    }

    void error(unsigned status, std::string_view type, std::string_view message, std::string_view retryAfter = {}) {
        json(status, sseErrorData(type, message), retryAfter);
    }

    // A reply whose body follows in pieces.
    bool beginChunked(unsigned status, std::string_view contentType, bool sse) {
        bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), 11};
        if (!contentType.empty()) res.set(bhttp::field::content_type, contentType);
        if (sse) res.set(bhttp::field::cache_control, "no-cache");
        res.chunked(true);
        finishHead(res);
        bhttp::response_serializer<bhttp::empty_body> sr{res};
        beast::error_code ec;
        bhttp::write_header(sock, sr, ec);
        chunked = true;
        if (ec) failedWrite = true;
        return !failedWrite;
    }

    bool chunk(std::string_view data) {
        if (failedWrite) return false;
        if (data.empty()) return true;
        beast::error_code ec;
        net::write(sock, bhttp::make_chunk(net::const_buffer(data.data(), data.size())), ec);
        if (ec) failedWrite = true;
        return !failedWrite;
    }

    // Ends a chunked reply; complete=false cuts the connection instead, so the client never
    // takes a broken body for a whole one.
    void endChunked(bool complete) {
        if (!complete || failedWrite) {
            keep = false;
            return;
        }
        beast::error_code ec;
        net::write(sock, bhttp::make_chunk_last(), ec);
        if (ec) keep = false;
    }

    template <class Res>
    void finishHead(Res& res) {
        // A request whose body was not read leaves the connection unusable.
        if (!parser.is_done()) keep = false;
        res.keep_alive(keep && req().keep_alive());
        if (!res.keep_alive()) keep = false;
        // Tells the client when a kept connection is closed, so it does not reuse one just then.
        if (keep && g.limits.idleTimeout >= std::chrono::seconds(2))
            res.set("Keep-Alive", "timeout=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(g.limits.idleTimeout).count()));
    }
};

bool authed(const gatewayState& g, const bhttp::request<bhttp::string_body>& req) {
    std::string_view presented;
    if (auto it = req.find("x-api-key"); it != req.end() && !it->value().empty()) {
        presented = std::string_view(it->value().data(), it->value().size());
    } else if (auto a = req.find(bhttp::field::authorization); a != req.end()) {
        presented = std::string_view(a->value().data(), a->value().size());
        if (presented.starts_with("Bearer ")) presented.remove_prefix(7);
    }
    presented = trimSpace(presented);
    return presented.size() == g.token.size() && CRYPTO_memcmp(presented.data(), g.token.data(), g.token.size()) == 0;
}

std::string withoutSlash(std::string_view base) {
    if (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base);
}

upstreamRequest providerRequest(exchange& x, std::string_view path, std::string body, const Provider& p) {
    upstreamRequest r;
    r.url = withoutSlash(p.baseUrl) + std::string(path);
    r.body = std::move(body);
    r.clientFd = x.fd();
    r.idleLimit = x.g.limits.upstreamIdle;
    std::string key;
    if (auto it = x.g.keys.find(p.id); it != x.g.keys.end()) key = it->second;
    if (!p.keyFrom.empty()) {
        if (auto fresh = providerKeyFor(p)) key = *fresh; // a Codex token renewed during the run
    }
    r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
    if (p.style == kStyleAnthropic) {
        r.headers.emplace_back("x-api-key", key);
        r.headers.emplace_back("anthropic-version", "2023-06-01");
    }
    return r;
}

// The first bytes of an upstream failure reply, for upstreamFailed.
struct errorCapture {
    int status = 0;
    std::string retryAfter;
    std::string body;
    bool head(const http::Response& h) {
        if (h.status < 400) return false;
        status = h.status;
        retryAfter = h.header("Retry-After");
        return true;
    }
    bool take(std::string_view piece) {
        body.append(piece.substr(0, kErrorBodyBytes - body.size()));
        return body.size() < kErrorBodyBytes;
    }
};

void upstreamFailed(exchange& x, const errorCapture& e, const Provider& p) {
    x.error(static_cast<unsigned>(e.status), "api_error", p.name + " refused this request: " + std::string(trimSpace(e.body)),
            e.retryAfter);
}

std::string silentText(const exchange& x, const Provider& p) {
    return p.name + " sent nothing for " + spanText(x.g.limits.upstreamIdle) + ", so the request was ended. Try again.";
}

// Why a stream stopped before its end.
std::string brokeText(const exchange& x, const upstreamResult& r, const Provider& p, bool longLine) {
    if (r.end == upstreamEnd::silent)
        return p.name + " stopped sending for " + spanText(x.g.limits.upstreamIdle) + ", so the turn was ended. Try again.";
    if (longLine) return "the reply from " + p.name + " broke off: a line longer than 8 MiB";
    if (r.end == upstreamEnd::failed) return "the reply from " + p.name + " broke off: " + r.error;
    return "the reply from " + p.name + " broke off before it was complete";
}

// A call that ended before the upstream's status arrived.
void noReply(exchange& x, const upstreamResult& r, const Provider& p) {
    if (r.end == upstreamEnd::clientGone || r.end == upstreamEnd::stopped) {
        x.keep = false;
        return;
    }
    if (r.end == upstreamEnd::silent) return x.error(504, "api_error", silentText(x, p));
    x.error(502, "api_error", "reaching " + p.name + ": " + r.error);
}

// Watches a passed-through Messages stream for its end.
struct passEnd {
    bool stop = false;
    bool error = false;
    void line(std::string_view l) {
        if (l.starts_with("event:")) {
            std::string_view name = trimSpace(l.substr(6));
            if (name == "message_stop") stop = true;
            else if (name == "error") error = true;
        } else if (l.starts_with("data:") && l.find("message_stop") != std::string_view::npos) {
            if (auto j = parseJson(trimSpace(l.substr(5))); j && j->is_object() && j->value("type", "") == "message_stop")
                stop = true;
        }
    }
};

void forwardAnthropic(exchange& x, Json body, const ProviderModel& m, const Provider& p, bool stream) {
    body["model"] = m.id;
    std::string path = "/v1/messages";
    std::string_view target(x.req().target().data(), x.req().target().size());
    if (auto q = target.find('?'); q != std::string_view::npos) path += target.substr(q);
    upstreamRequest r = providerRequest(x, path, dumpJson(body), p);
    for (auto [it, end] = x.req().equal_range("anthropic-beta"); it != end; ++it)
        r.headers.emplace_back("anthropic-beta", std::string(it->value()));

    errorCapture err;
    lineSplitter lines;
    passEnd ending;
    std::string out;
    auto takeLine = [&](std::string_view l) {
        ending.line(l);
        out += l;
        out += '\n';
        return true;
    };
    upstreamCalls calls;
    calls.head = [&](const http::Response& h) {
        if (err.head(h)) return true;
        return x.beginChunked(static_cast<unsigned>(h.status), h.header("Content-Type"), false);
    };
    calls.body = [&](std::string_view piece) {
        if (err.status) return err.take(piece);
        if (!stream) return x.chunk(piece);
        out.clear();
        lines.feed(piece, takeLine);
        return x.chunk(out) && !lines.stopped();
    };
    upstreamResult res = sendUpstream(r, calls);
    if (!res.gotHead) return noReply(x, res, p);
    if (err.status) return upstreamFailed(x, err, p);
    if (res.end == upstreamEnd::clientGone || x.failedWrite) return x.endChunked(false);
    if (!stream) return x.endChunked(res.end == upstreamEnd::complete);
    out.clear();
    if (res.end == upstreamEnd::complete) lines.finish(takeLine);
    if (!ending.stop && !ending.error)
        appendSSE(out, {{"error", sseErrorData("api_error", brokeText(x, res, p, lines.stopped()))}});
    x.endChunked(x.chunk(out));
}

// The body of a plain translated reply, or the final response of a stream-only provider.
struct plainBody {
    bool collect = false;
    uint64_t max = 0;
    bool tooLarge = false;
    std::string body;
    lineSplitter lines;
    responsesCollector collector;
    bool take(std::string_view piece) {
        if (!collect) {
            if (body.size() + piece.size() > max) {
                tooLarge = true;
                return false;
            }
            body.append(piece);
            return true;
        }
        return lines.feed(piece, [&](std::string_view l) { return collector.line(l); });
    }
};

void translate(exchange& x, const Json& req, const ProviderModel& m, const Provider& p) {
    bool responses = p.style == kStyleOpenAIResponses;
    auto upReq = responses ? toResponsesRequest(m.id, req, p) : toOpenAIRequest(m.id, req, p);
    if (!upReq) return x.error(400, "invalid_request_error", upReq.error().message());
    upstreamRequest r = providerRequest(x, responses ? "/responses" : "/chat/completions", dumpJson(*upReq), p);
    std::string model(text(req, "model"));

    errorCapture err;
    if (flag(req, "stream")) {
        streamXlate xl(model, p.name);
        lineSplitter lines;
        sseEvents events;
        std::string out; // the SSE text of one upstream read, sent as one chunk
        // Made once: the splitter takes it for every read.
        const std::function<bool(std::string_view)> takeLine = [&](std::string_view l) {
            auto payload = dataPayload(l);
            if (!payload) return true;
            if (*payload == "[DONE]") return true;
            if (!responses) {
                // Most chunks are text alone: written straight out, after the events before them.
                appendSSE(out, events);
                events.clear();
                if (xl.PlainTextChunk(*payload, out)) return true;
            }
            if (auto j = parseJson(*payload)) {
                if (responses) xl.ResponsesEvent(*j, events);
                else xl.Chunk(*j, events);
            }
            return true;
        };
        auto send = [&] {
            appendSSE(out, events);
            events.clear();
            if (out.empty()) return true;
            bool sent = x.chunk(out);
            out.clear();
            return sent;
        };
        upstreamCalls calls;
        calls.head = [&](const http::Response& h) {
            if (err.head(h)) return true;
            return x.beginChunked(200, "text/event-stream", true);
        };
        calls.body = [&](std::string_view piece) {
            if (err.status) return err.take(piece);
            lines.feed(piece, takeLine);
            return send() && !lines.stopped();
        };
        upstreamResult res = sendUpstream(r, calls);
        if (!res.gotHead) return noReply(x, res, p);
        if (err.status) return upstreamFailed(x, err, p);
        if (res.end == upstreamEnd::clientGone || x.failedWrite) return x.endChunked(false);
        if (res.end == upstreamEnd::complete) lines.finish(takeLine);
        else xl.brokeOff(brokeText(x, res, p, lines.stopped()));
        xl.Finish(events);
        return x.endChunked(send());
    }

    plainBody got;
    got.collect = responses && p.streamOnly;
    got.max = x.g.limits.maxReplyBody;
    upstreamCalls calls;
    calls.head = [&](const http::Response& h) {
        err.head(h);
        return true;
    };
    calls.body = [&](std::string_view piece) { return err.status ? err.take(piece) : got.take(piece); };
    upstreamResult res = sendUpstream(r, calls);
    if (!res.gotHead) return noReply(x, res, p);
    if (err.status) return upstreamFailed(x, err, p);
    if (res.end == upstreamEnd::clientGone) {
        x.keep = false;
        return;
    }
    if (got.tooLarge)
        return x.error(502, "api_error",
                       "the reply from " + p.name + " is larger than the gateway takes (" + sizeText(got.max) +
                           "). Ask for a shorter answer, or use a streamed request.");
    if (res.end == upstreamEnd::silent) return x.error(504, "api_error", silentText(x, p));
    // A body that broke off is judged by what arrived: an unreadable reply, or no final response.
    const std::string unreadable = "unreadable reply from " + p.name;
    Json reply;
    if (got.collect) {
        if (res.end == upstreamEnd::complete) got.lines.finish([&](std::string_view l) { return got.collector.line(l); });
        if (!got.collector.response()) return x.error(502, "api_error", "no complete reply from " + p.name);
        reply = *got.collector.response();
    } else {
        auto parsed = parseJson(got.body);
        if (!parsed) return x.error(502, "api_error", unreadable);
        reply = std::move(*parsed);
    }
    Result<Json> answer;
    if (responses) {
        if (!checkRespResp(reply)) return x.error(502, "api_error", unreadable);
        if (text(reply, "status") == "failed") {
            std::string_view msg;
            if (const Json* e = member(reply, "error")) msg = text(*e, "message");
            return x.error(502, "api_error", p.name + " reported an error" + (msg.empty() ? "" : ": " + std::string(msg)));
        }
        answer = toAnthropicFromResponses(model, reply);
    } else {
        if (!checkOaiResp(reply)) return x.error(502, "api_error", unreadable);
        const Json* choices = member(reply, "choices");
        if (!choices || choices->empty()) {
            // Some compatible providers answer a failure with status 200 and an error object.
            if (const Json* e = member(reply, "error"); e && e->is_object()) {
                std::string_view msg = text(*e, "message");
                return x.error(502, "api_error", p.name + " reported an error" + (msg.empty() ? "" : ": " + std::string(msg)));
            }
            return x.error(502, "api_error", unreadable + ": it holds no choices");
        }
        answer = toAnthropicResponse(reply, model);
    }
    if (!answer) return x.error(502, "api_error", unreadable);
    x.json(200, *answer);
}

void handleMessages(exchange& x) {
    if (x.req().method() != bhttp::verb::post) return x.error(405, "invalid_request_error", "method not allowed");
    if (!authed(x.g, x.req())) return x.error(401, "authentication_error", "bad gateway token");
    if (!x.readBody("cannot read request: ")) return;
    auto req = parseJson(x.req().body());
    if (!req) return x.error(400, "invalid_request_error", "cannot read request: " + req.error().message());
    if (auto ok = checkAnthReq(*req); !ok)
        return x.error(400, "invalid_request_error", "cannot read request: " + ok.error().message());
    std::string model(text(*req, "model"));
    ModelMatch match = findModelByID(x.g.providers, model);
    if (!match.found)
        return x.error(404, "not_found_error", "no configured provider serves " + goQuote(model) + ". Pick another with /model.");
    {
        std::lock_guard lock(x.g.mu);
        x.g.lastModel = model;
    }
    if (match.provider.style == kStyleAnthropic) {
        bool stream = flag(*req, "stream");
        return forwardAnthropic(x, std::move(*req), match.model, match.provider, stream);
    }
    translate(x, *req, match.model, match.provider);
}

void handleModels(exchange& x) {
    if (!authed(x.g, x.req())) return x.error(401, "authentication_error", "bad gateway token");
    Json data = Json::array();
    for (const auto& p : x.g.providers) {
        for (const auto& m : p.models) {
            data.push_back({{"type", "model"},
                            {"id", fullModelID(p, m)},
                            {"display_name", p.name + " · " + modelLabel(p, m)},
                            {"created_at", "1970-01-01T00:00:00Z"}});
        }
    }
    x.json(200, {{"data", std::move(data)}, {"first_id", nullptr}, {"last_id", nullptr}, {"has_more", false}});
}

void handleCountTokens(exchange& x) {
    if (!authed(x.g, x.req())) return x.error(401, "authentication_error", "bad gateway token");
    if (!x.readBody("")) return;
    x.json(200, {{"input_tokens", x.req().body().size() / 4 + 1}});
}

void dispatch(exchange& x) {
    std::string_view target(x.req().target().data(), x.req().target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/v1/messages") return handleMessages(x);
    if (path == "/v1/models") return handleModels(x);
    if (path == "/v1/messages/count_tokens") return handleCountTokens(x);
    x.write(404, "text/plain; charset=utf-8", "404 page not found\n");
}

// Marks the connection idle (waiting for a request) or busy; false once the gateway closes or
// the connection was shut down to make room.
bool setBusy(gatewayState& g, uint64_t id, bool busy) {
    std::lock_guard lock(g.connMu);
    auto it = g.conns.find(id);
    if (g.closing || it == g.conns.end() || it->second.evicted) return false;
    it->second.busy = busy;
    if (!busy) it->second.since = steadyClock::now();
    return true;
}

// Reads and drops what the client still sends after a refused body, for a short while, so that
// it sees the refusal instead of a reset connection.
void drainInput(tcp::socket& sock, std::chrono::milliseconds limit) {
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    auto end = steadyClock::now() + limit;
    char scratch[16384];
    deadlineReader r{sock, end};
    while (!ec) r.read_some(net::buffer(scratch), ec);
}

void serveConnection(std::shared_ptr<gatewayState> g, tcp::socket sock, uint64_t id) {
    beast::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    beast::flat_buffer buf;
    bool drain = false;
    // The first head is due within the limit from the connection's start; a later one from its
    // first byte, which a kept-alive connection waits for as long as the idle limit.
    auto deadline = steadyClock::now() + g->limits.headTimeout;
    for (bool first = true; setBusy(*g, id, false); first = false) {
        if (!first) {
            if (buf.size() == 0 && !awaitRequest(sock, g->limits.idleTimeout)) break;
            deadline = steadyClock::now() + g->limits.headTimeout;
        }
        requestParser parser;
        parser.header_limit(64 << 10);
        parser.body_limit(boost::none); // set before the body is read, once the token is checked
        deadlineReader reader{sock, deadline};
        bhttp::read_header(reader, buf, parser, ec);
        if (ec || !setBusy(*g, id, true)) break;
        exchange x{*g, sock, buf, parser};
        dispatch(x);
        drain = x.drain;
        if (!x.keep) break;
    }
    if (drain) drainInput(sock, g->limits.headTimeout);
    {
        // Forgotten before the close, so that Close never touches a reused descriptor.
        std::lock_guard lock(g->connMu);
        g->conns.erase(id);
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    std::lock_guard lock(g->connMu);
    g->running--;
    g->connDone.notify_all();
}

// Shuts down the connection that has waited longest for a request, if it has waited at least
// `minIdle`; false when none has. Under connMu.
bool evictIdle(gatewayState& g, std::chrono::milliseconds minIdle = {}) {
    gatewayState::conn* oldest = nullptr;
    auto cutoff = steadyClock::now() - minIdle;
    for (auto& [id, c] : g.conns)
        if (!c.busy && !c.evicted && c.since <= cutoff && (!oldest || c.since < oldest->since)) oldest = &c;
    if (!oldest) return false;
    oldest->evicted = true;
    ::shutdown(oldest->fd, SHUT_RDWR);
    return true;
}

bool outOfDescriptors(const beast::error_code& ec) {
    return ec == net::error::no_descriptors || ec.value() == ENFILE || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory;
}

void acceptLoop(std::shared_ptr<gatewayState> g) {
    for (;;) {
        {
            // At the cap, the connection that waited longest for a request makes room; when all
            // are serving requests, new ones wait in the backlog until one ends.
            std::unique_lock lock(g->connMu);
            while (!g->closing && g->running >= g->maxConns) {
                evictIdle(*g);
                g->connDone.wait(lock);
            }
            if (g->closing) break;
        }
        beast::error_code ec;
        tcp::socket sock(g->ioc);
        g->acceptor->accept(sock, ec);
        std::unique_lock lock(g->connMu);
        if (g->closing) break;
        if (ec) {
            if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor || ec == net::error::invalid_argument)
                break;
            if (outOfDescriptors(ec)) {
                // No descriptor for the new connection: free one and pause instead of failing
                // again at once, until a connection ends or the pause is over. A connection just
                // accepted keeps its chance to send its request.
                int before = g->running;
                evictIdle(*g, g->limits.acceptBackoff);
                g->connDone.wait_for(lock, g->limits.acceptBackoff, [&] { return g->closing || g->running < before; });
            }
            continue; // otherwise a connection that failed before it was accepted
        }
        uint64_t id = g->nextConn++;
        g->conns[id] = {sock.native_handle(), false, false, steadyClock::now()};
        g->running++;
        lock.unlock();
        try {
            std::thread(serveConnection, g, std::move(sock), id).detach();
        } catch (const std::system_error&) {
            std::lock_guard again(g->connMu);
            g->conns.erase(id);
            g->running--;
        }
    }
}

// Connections that fit the descriptor limit: each stream needs about four descriptors.
int connectionCap(const gatewayLimits& l) {
    if (l.maxConnections > 0) return l.maxConnections;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
    long long room = (static_cast<long long>(rl.rlim_cur) - 64) / 4;
    return static_cast<int>(std::clamp<long long>(room, 16, 1024));
}

// A soft limit of 1024 open files is the usual default, far below what the hard limit allows.
void raiseDescriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
}

std::chrono::milliseconds msOf(const Json& j, const char* key, std::chrono::milliseconds fallback) {
    const Json* v = member(j, key);
    return v && v->is_number_integer() ? std::chrono::milliseconds(v->get<int64_t>()) : fallback;
}

gatewayLimits decodeLimits(const Json& j) {
    gatewayLimits l;
    l.headTimeout = msOf(j, "headTimeout", l.headTimeout);
    l.idleTimeout = msOf(j, "idleTimeout", l.idleTimeout);
    l.upstreamIdle = msOf(j, "upstreamIdle", l.upstreamIdle);
    l.acceptBackoff = msOf(j, "acceptBackoff", l.acceptBackoff);
    if (const Json* v = member(j, "maxConnections"); v && v->is_number_integer()) l.maxConnections = v->get<int>();
    if (const Json* v = member(j, "maxRequestBody"); v && v->is_number_unsigned()) l.maxRequestBody = v->get<uint64_t>();
    if (const Json* v = member(j, "maxReplyBody"); v && v->is_number_unsigned()) l.maxReplyBody = v->get<uint64_t>();
    return l;
}

} // namespace

struct gatewayHandle {
    std::shared_ptr<gatewayState> state;
    std::thread acceptThread;
};

} // namespace vesk::bridge

using vesk::bridge::gatewayHandle;
using vesk::bridge::gatewayState;

struct vesk_gateway : gatewayHandle {};

namespace {

char* dupText(std::string_view s) {
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = 0;
    return out;
}

vesk_gateway* startFailed(char** error, const std::string& message) {
    if (error) *error = dupText(message);
    return nullptr;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) vesk_gateway* vesk_gateway_start(const char* providers, const char* keys,
                                                                        const char* limits, char** error) {
    using namespace vesk;
    auto list = decodeProviders(providers ? providers : "[]");
    if (!list) return startFailed(error, "gateway providers: " + list.error().message());
    auto keyJson = parseJson(keys ? keys : "{}");
    if (!keyJson || !keyJson->is_object()) return startFailed(error, "gateway keys: want a JSON object");
    auto st = std::make_shared<gatewayState>();
    for (auto it = keyJson->begin(); it != keyJson->end(); ++it)
        if (it->is_string() && !trimSpace(it->get_ref<const std::string&>()).empty()) st->keys[it.key()] = it->get<std::string>();
    for (auto& p : readyProviders(*list))
        if (st->keys.contains(p.id)) st->providers.push_back(std::move(p));
    if (st->providers.empty()) return startFailed(error, bridge::kNoProvider);
    auto limitJson = parseJson(limits ? limits : "{}");
    if (!limitJson || !limitJson->is_object()) return startFailed(error, "gateway limits: want a JSON object");
    st->limits = bridge::decodeLimits(*limitJson);
    bridge::raiseDescriptorLimit();
    st->maxConns = bridge::connectionCap(st->limits);

    beast::error_code ec;
    st->acceptor = std::make_unique<tcp::acceptor>(st->ioc);
    tcp::endpoint ep(net::ip::address_v4::loopback(), 0);
    st->acceptor->open(ep.protocol(), ec);
    if (!ec) st->acceptor->bind(ep, ec);
    if (!ec) st->acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return startFailed(error, "starting the model gateway: " + ec.message());
    st->token = randomHex(24);
    st->base = "http://127.0.0.1:" + std::to_string(st->acceptor->local_endpoint().port());

    auto* g = new vesk_gateway;
    g->state = st;
    g->acceptThread = std::thread(bridge::acceptLoop, st);
    return g;
}

__attribute__((visibility("default"))) const char* vesk_gateway_base(const vesk_gateway* g) { return g->state->base.c_str(); }

__attribute__((visibility("default"))) const char* vesk_gateway_token(const vesk_gateway* g) { return g->state->token.c_str(); }

__attribute__((visibility("default"))) char* vesk_gateway_last_model(vesk_gateway* g) {
    std::lock_guard lock(g->state->mu);
    return dupText(g->state->lastModel);
}

__attribute__((visibility("default"))) int vesk_gateway_close(vesk_gateway* g, char** error) {
    auto st = g->state;
    {
        std::lock_guard lock(st->connMu);
        st->closing = true;
        st->connDone.notify_all();
        // Idle connections wait for a request that will not be served: wake them.
        for (auto& [id, c] : st->conns)
            if (!c.busy) ::shutdown(c.fd, SHUT_RDWR);
    }
    ::shutdown(st->acceptor->native_handle(), SHUT_RDWR);
    g->acceptThread.join();
    beast::error_code ec;
    st->acceptor->close(ec);
    std::unique_lock lock(st->connMu);
    bool done = st->connDone.wait_for(lock, vesk::bridge::kCloseWait, [&] { return st->running == 0; });
    lock.unlock();
    delete g;
    if (done) return 0;
    if (error) *error = dupText("the model gateway still had requests running after 2 seconds");
    return -1;
}

} // extern "C"
