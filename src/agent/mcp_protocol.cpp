/*
 * Implements the JSON-RPC side of the MCP endpoint: version negotiation, result and error shapes,
 * argument checks against closed input schemas, and the serve loop. serve reads newline-delimited
 * messages from one descriptor, answers most of them inline through handle, and runs each
 * tools/call on a detached thread that writes its answer through writeToolAnswer under a shared
 * output lock. State shared with those threads lives in a Serving object held by shared_ptr, so it
 * outlives serve. notifications/cancelled stops a running call by its request id and suppresses
 * its answer, and tool answers are streamed in pieces of about 64 KiB.
 */
#include "agent/mcp_protocol.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "base/bytebuffer.h"
#include "base/log.h"
#include "base/text.h"

namespace vesk::mcp {

const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// Echoes the client's version only on an exact match with a listed one; an unknown string, a
// number or a missing value gets the first, newest entry.
std::string negotiateProtocolVersion(const Json& requested) {
    if (requested.is_string()) {
        auto v = requested.get<std::string>();
        for (const auto& ours : kProtocolVersions)
            if (ours == v) return v;
    }
    return kProtocolVersions.front();
}

Json errorResult(const std::string& message) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

// The record appears twice: as its JSON text inside a text content item, and as structuredContent.
Json toolResult(const Json& structured) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", dumpJson(structured)}}})},
                {"structuredContent", structured}};
}

namespace {

// Standard JSON-RPC 2.0 error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

Json rpcResult(const Json& id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// Requires params to be an object with a string name; handle answers invalid params otherwise, and
// serve then does not treat the message as a tool call.
bool namesATool(const Json& params) {
    if (!params.is_object()) return false;
    auto it = params.find("name");
    return it != params.end() && it->is_string();
}

Json rpcError(const Json& id, int code, const std::string& message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

// Loops because write may accept fewer bytes than given; EINTR retries, and any other error
// returns false with errno left for the caller's log.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

Endpoint::Endpoint(std::string name, std::string version, std::string instructions)
    : name_(std::move(name)), version_(std::move(version)), instructions_(std::move(instructions)) {}

// Only schemas with properties are closed; any other schema is stored as given, and
// unknownArgument then accepts every key for it.
void Endpoint::addTool(Tool tool) {
    // Arguments carry the input record's properties and no other, so a misspelt name is refused
    // instead of ignored.
    if (tool.inputSchema.is_object() && tool.inputSchema.contains("properties"))
        tool.inputSchema["additionalProperties"] = false;
    tools_.push_back(std::move(tool));
}

namespace {

// The first argument the schema does not name, when it accepts no other.
std::optional<std::string> unknownArgument(const Json& schema, const Json& args) {
    // Non-object arguments are left to the tool's own decoding, which reports them.
    if (!args.is_object() || !schema.is_object()) return std::nullopt;
    auto closed = schema.find("additionalProperties");
    // Only an explicit false closes the schema; a missing or true value leaves the keys unchecked
    // here.
    if (closed == schema.end() || *closed != false) return std::nullopt;
    auto props = schema.find("properties");
    // Keys are visited in the object's iteration order, so with two unknown keys the first in that
    // order is named.
    for (const auto& [key, value] : args.items())
        if (props == schema.end() || !props->is_object() || !props->contains(key)) return key;
    return std::nullopt;
}

} // namespace

Endpoint::Outcome Endpoint::runTool(const Json& params, std::stop_token stop) {
    std::string name;
    if (params.is_object()) getField(params, "name", name);
    const Tool* tool = nullptr;
    // The loop does not stop at a match, so with duplicate names the last registered tool is used.
    for (const auto& t : tools_)
        if (t.name == name) tool = &t;
    if (!tool) return {nullptr, format("unknown tool %s", goQuote(name).c_str())};
    // Missing or null arguments stand for an empty object, so a tool whose record has only
    // optional fields can be called without any.
    static const Json noArguments = Json::object();
    const Json* args = &noArguments;
    if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) args = &*it;
    if (auto extra = unknownArgument(tool->inputSchema, *args))
        return {nullptr, format("invalid arguments: unknown property %s", goQuote(*extra).c_str())};
    CallContext ctx{stop};
    // Exceptions from a tool become an error outcome with an internal error message instead of
    // leaving the call thread.
    Result<Json> out = [&]() -> Result<Json> {
        try {
            return tool->call(ctx, *args);
        } catch (const std::exception& e) {
            return fail(format("internal error: %s", e.what()));
        }
    }();
    if (!out) return {nullptr, out.error().message()};
    return {std::move(*out), std::nullopt};
}

// Used by handle; serve skips it and streams the outcome through writeToolAnswer instead.
Json Endpoint::callTool(const Json& params, std::stop_token stop) {
    Outcome o = runTool(params, stop);
    if (o.error) return errorResult(*o.error);
    return toolResult(o.structured);
}

namespace {

using OutputAdapter = nlohmann::detail::output_adapter_protocol<char>;

// Collects serialized bytes and hands them on in pieces of about 64 KiB.
class Chunked final : public OutputAdapter {
public:
    // out_ is held by reference, so the function passed in must outlive the adapter, including the
    // final flush in its destructor.
    explicit Chunked(const std::function<void(std::string_view)>& out) : out_(out) { buf_.reserve(kChunk); }
    ~Chunked() override { flush(); }
    void write_character(char c) override {
        buf_.push_back(c);
        if (buf_.size() >= kChunk) flush();
    }
    // Flushes first when the new bytes would overflow the buffer, which keeps the order; a piece
    // of 64 KiB or more goes straight on without a copy. E.g. with 60 KiB buffered and 10 KiB
    // arriving, the 60 KiB are sent and the 10 KiB buffered.
    void write_characters(const char* s, std::size_t n) override {
        if (buf_.size() + n > kChunk) flush();
        if (n >= kChunk) out_(std::string_view(s, n));
        else buf_.append(s, n);
    }
    void flush() {
        if (!buf_.empty()) out_(buf_);
        buf_.clear();
    }

private:
    static constexpr size_t kChunk = 64 * 1024;
    const std::function<void(std::string_view)>& out_;
    std::string buf_;
};

// Writes what it is given as the inside of a JSON string (the text is valid UTF-8 already).
class Escaped final : public OutputAdapter {
public:
    explicit Escaped(Chunked& to) : to_(to) {}
    void write_character(char c) override { put(c); }
    // Runs of bytes that need no escape are passed on in one call; e.g. for a, quote, b it passes
    // a, then the two-byte escape, then b.
    void write_characters(const char* s, std::size_t n) override {
        size_t plain = 0;
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            // Bytes 0x80 and above pass unchanged, since the text is already UTF-8.
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            if (i > plain) to_.write_characters(s + plain, i - plain);
            put(s[i]);
            plain = i + 1;
        }
        if (n > plain) to_.write_characters(s + plain, n - plain);
    }

private:
    void put(char ch) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': to_.write_characters("\\\"", 2); return;
        case '\\': to_.write_characters("\\\\", 2); return;
        case '\n': to_.write_characters("\\n", 2); return;
        case '\r': to_.write_characters("\\r", 2); return;
        case '\t': to_.write_characters("\\t", 2); return;
        case '\b': to_.write_characters("\\b", 2); return;
        case '\f': to_.write_characters("\\f", 2); return;
        default:
            if (c < 0x20) {
                char u[8];
                std::snprintf(u, sizeof u, "\\u%04x", c);
                to_.write_characters(u, 6);
            } else {
                to_.write_character(ch);
            }
        }
    }
    Chunked& to_;
};

// Output is compact with non-ASCII kept as UTF-8, and invalid UTF-8 is replaced rather than thrown
// on, since a throw would leave a half-written line.
void serializeTo(const Json& value, std::shared_ptr<OutputAdapter> to) {
    nlohmann::detail::serializer<Json> s(std::move(to), ' ', nlohmann::json::error_handler_t::replace);
    s.dump(value, false, false, 0);
}

} // namespace

void writeToolAnswer(const Json& id, const Endpoint::Outcome& outcome,
                     const std::function<void(std::string_view)>& out) {
    // Error answers are small, so they are built whole and sent as one line.
    if (outcome.error) {
        out(dumpJson(rpcResult(id, errorResult(*outcome.error))) + "\n");
        return;
    }
    // Adapters that do not own what they write to: the serializer holds them by shared_ptr.
    auto chunked = std::make_shared<Chunked>(out);
    auto escaped = std::make_shared<Escaped>(*chunked);
    // The prefix is written by hand, and 22 is its exact length.
    chunked->write_characters(R"({"jsonrpc":"2.0","id":)", 22);
    serializeTo(id, chunked);
    static constexpr std::string_view kText = R"(,"result":{"content":[{"type":"text","text":")";
    chunked->write_characters(kText.data(), kText.size());
    // The record's JSON is written through Escaped, so its quotes and backslashes become escapes
    // inside the text string.
    serializeTo(outcome.structured, escaped);
    static constexpr std::string_view kStructured = R"("}],"structuredContent":)";
    chunked->write_characters(kStructured.data(), kStructured.size());
    serializeTo(outcome.structured, chunked);
    chunked->write_characters("}}\n", 3);
    // Flushed here, while the caller still holds its output lock, rather than left to the
    // destructor.
    chunked->flush();
}

std::optional<Json> Endpoint::handle(const Json& msg, std::stop_token stop) {
    if (!msg.is_object()) return rpcError(nullptr, kInvalidRequest, "invalid request");
    // A null id counts as no id, so such a message is handled as a notification.
    bool isRequest = msg.contains("id") && !msg["id"].is_null();
    if (!msg.contains("method") || !msg["method"].is_string()) {
        // A response from the client (we send no requests), or garbage.
        if (isRequest && !msg.contains("result") && !msg.contains("error"))
            return rpcError(msg["id"], kInvalidRequest, "invalid request");
        return std::nullopt;
    }
    const std::string method = msg["method"].get<std::string>();
    static const Json noParams = Json::object();
    const Json& params = msg.contains("params") ? msg["params"] : noParams;
    if (!isRequest) return std::nullopt; // notifications need no answer
    const Json& id = msg["id"];

    if (method == "initialize") {
        Json requested = params.is_object() && params.contains("protocolVersion") ? params["protocolVersion"] : Json();
        Json result = {{"protocolVersion", negotiateProtocolVersion(requested)},
                       {"capabilities", Json{{"tools", Json{{"listChanged", false}}}}},
                       {"serverInfo", Json{{"name", name_}, {"version", version_}}}};
        // The instructions key is added only when some text was given.
        if (!instructions_.empty()) result["instructions"] = instructions_;
        return rpcResult(id, std::move(result));
    }
    if (method == "ping") return rpcResult(id, Json::object());
    if (method == "tools/list") {
        Json list = Json::array();
        for (const auto& t : tools_)
            list.push_back(Json{{"name", t.name},
                                {"description", t.description},
                                {"inputSchema", t.inputSchema},
                                {"outputSchema", t.outputSchema}});
        return rpcResult(id, Json{{"tools", std::move(list)}});
    }
    if (method == "tools/call") {
        // A call without a string tool name is a protocol error here, not a tool error result.
        if (!namesATool(params)) return rpcError(id, kInvalidParams, "tools/call needs a tool name");
        return rpcResult(id, callTool(params, stop));
    }
    return rpcError(id, kMethodNotFound, "method not found: " + method);
}

namespace {

// One running tool call.
struct Running {
    std::stop_source stop;
    bool cancelled = false;
};

// What serve shares with its call threads, which may outlive it.
struct Serving {
    explicit Serving(int fd) : outFd(fd) {}
    int outFd;
    std::mutex outMu;
    bool outBroken = false;
    bool outClosed = false; // serve returned: the descriptor is no longer ours

    // Holds outMu: what is written in pieces stays one line.
    void writeLocked(std::string_view data) {
        if (outBroken || outClosed) return;
        if (!writeAll(outFd, data)) {
            outBroken = true;
            logf("mcp", "write: %s", std::strerror(errno));
        }
    }

    std::mutex runMu;
    std::condition_variable idle;
    std::map<std::string, std::shared_ptr<Running>> running; // by the request id's JSON text
    size_t threads = 0;                                     // call threads not yet finished
};

} // namespace

Result<void> Endpoint::serve(int inFd, int outFd) {
    auto st = std::make_shared<Serving>(outFd);
    // Reset on each serve, so abandonedCalls reports only the last one.
    abandoned_ = 0;
    // send and dispatch capture by reference and are used only on the reader thread, inside serve.
    auto send = [&](const Json& msg) {
        std::string line = dumpJson(msg);
        line.push_back('\n');
        std::lock_guard lock(st->outMu);
        st->writeLocked(line);
    };

    auto dispatch = [&](Json&& msg) {
        if (!msg.is_object()) {
            send(rpcError(nullptr, kInvalidRequest, "invalid request"));
            return;
        }
        std::string method;
        getField(msg, "method", method);
        // Cancellation is handled on the reader thread; the request id is matched by its JSON
        // text, so the id 1 and the id "1" are different keys.
        if (method == "notifications/cancelled") {
            Json requestId;
            if (msg.contains("params") && msg["params"].is_object() && msg["params"].contains("requestId"))
                requestId = msg["params"]["requestId"];
            std::lock_guard lock(st->runMu);
            // An unknown or already finished id is ignored.
            if (auto it = st->running.find(dumpJson(requestId)); it != st->running.end()) {
                it->second->cancelled = true;
                it->second->stop.request_stop();
            }
            return;
        }
        // Only a tools/call with a non-null id and a named tool gets its own thread; any other
        // call goes to handle, which answers it inline.
        bool isCall = method == "tools/call" && msg.contains("id") && !msg["id"].is_null() &&
                      msg.contains("params") && namesATool(msg["params"]);
        if (!isCall) {
            if (auto answer = handle(msg)) send(*answer);
            return;
        }
        // Tool calls run off the reader so that pings, lists and cancellations keep flowing.
        auto run = std::make_shared<Running>();
        std::string key = dumpJson(msg["id"]);
        std::lock_guard lock(st->runMu);
        // A reused id replaces the earlier entry; the earlier thread then finds a different
        // Running under its key and leaves the map alone.
        st->running[key] = run;
        st->threads++;
        // The thread holds st by shared_ptr and owns the moved message, so both stay valid after
        // serve returns.
        std::thread([this, st, msg = std::move(msg), key, run] {
            Outcome outcome = runTool(msg["params"], run->stop.get_token());
            bool cancelled;
            {
                std::lock_guard l(st->runMu);
                // cancelled is read under runMu because the reader sets it under the same lock.
                cancelled = run->cancelled;
                if (auto it = st->running.find(key); it != st->running.end() && it->second == run)
                    st->running.erase(it);
            }
            // A cancelled call gets no answer.
            if (!cancelled) {
                std::lock_guard l(st->outMu);
                // Once serve has returned the descriptor is no longer ours, so a late call writes
                // nothing.
                if (!st->outClosed)
                    writeToolAnswer(msg["id"], outcome, [&](std::string_view data) { st->writeLocked(data); });
            }
            std::lock_guard l(st->runMu);
            // The count drops only after the answer is written, so serve's wait also covers the
            // write.
            st->threads--;
            st->idle.notify_all();
        }).detach();
    };

    // A line of any length is held once, also while it grows.
    ByteBuffer buf;
    // The search resumes at scanned, so a long line arriving over many reads has each byte checked
    // for a line end only once.
    size_t scanned = 0; // bytes of buf known to hold no line end
    char chunk[65536];
    Result<void> result;
    for (;;) {
        ssize_t n = ::read(inFd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = fail(format("read: %s", std::strerror(errno)));
            break;
        }
        // End of input ends serving normally; a read error is returned after the same shutdown.
        if (n == 0) break;
        buf.append(std::string_view(chunk, static_cast<size_t>(n)));
        std::string_view all = buf.view();
        size_t start = 0;
        for (size_t nl; (nl = all.find('\n', std::max(start, scanned))) != std::string_view::npos; start = nl + 1) {
            std::string_view line = all.substr(start, nl - start);
            // CRLF line ends are accepted by dropping the trailing carriage return, and blank
            // lines are skipped.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
            auto msg = parseJson(line);
            if (!msg) {
                send(rpcError(nullptr, kParseError, "parse error: " + msg.error().message()));
                continue;
            }
            if (msg->is_array()) {
                send(rpcError(nullptr, kInvalidRequest, "batches are not supported"));
                continue;
            }
            dispatch(std::move(*msg));
        }
        // Complete lines are consumed; the partial line left over is marked as holding no line
        // end.
        buf.consume(start);
        scanned = buf.size();
    }

    // The client is gone: stop what still runs (killing its children) and wait for it, but not
    // forever: a call stuck where a stop cannot reach it is left behind.
    {
        // Every running call is asked to stop, then awaited for at most stopGrace_ (5 seconds by
        // default); the calls still running after that are counted in abandoned_.
        std::unique_lock lock(st->runMu);
        for (auto& [_, run] : st->running) run->stop.request_stop();
        st->idle.wait_for(lock, stopGrace_, [&] { return st->threads == 0; });
        abandoned_ = st->threads;
    }
    std::lock_guard lock(st->outMu);
    // Set under outMu, so a call thread in the middle of a write finishes its line before the flag
    // stops later writes.
    st->outClosed = true;
    return result;
}

} // namespace vesk::mcp
