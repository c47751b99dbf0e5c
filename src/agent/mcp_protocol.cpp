#include "agent/mcp_protocol.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "base/text.h"

namespace vesk::mcp {

const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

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

Json toolResult(const Json& structured) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", dumpJson(structured)}}})},
                {"structuredContent", structured}};
}

namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

Json rpcResult(const Json& id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json rpcError(const Json& id, int code, const std::string& message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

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

void Endpoint::addTool(Tool tool) { tools_.push_back(std::move(tool)); }

Json Endpoint::callTool(const Json& params, std::stop_token stop) {
    std::string name;
    if (params.is_object()) getField(params, "name", name);
    const Tool* tool = nullptr;
    for (const auto& t : tools_)
        if (t.name == name) tool = &t;
    if (!tool) return errorResult(format("unknown tool %s", goQuote(name).c_str()));
    Json args = Json::object();
    if (params.contains("arguments") && !params["arguments"].is_null()) args = params["arguments"];
    CallContext ctx{stop};
    Result<Json> out = [&]() -> Result<Json> {
        try {
            return tool->call(ctx, args);
        } catch (const std::exception& e) {
            return fail(format("internal error: %s", e.what()));
        }
    }();
    if (!out) return errorResult(out.error().message());
    return toolResult(*out);
}

std::optional<Json> Endpoint::handle(const Json& msg, std::stop_token stop) {
    if (!msg.is_object()) return rpcError(nullptr, kInvalidRequest, "invalid request");
    bool isRequest = msg.contains("id") && !msg["id"].is_null();
    if (!msg.contains("method") || !msg["method"].is_string()) {
        // A response from the client (we send no requests), or garbage.
        if (isRequest && !msg.contains("result") && !msg.contains("error"))
            return rpcError(msg["id"], kInvalidRequest, "invalid request");
        return std::nullopt;
    }
    const std::string method = msg["method"].get<std::string>();
    const Json params = msg.contains("params") ? msg["params"] : Json::object();
    if (!isRequest) return std::nullopt; // notifications need no answer
    const Json& id = msg["id"];

    if (method == "initialize") {
        Json requested = params.is_object() && params.contains("protocolVersion") ? params["protocolVersion"] : Json();
        Json result = {{"protocolVersion", negotiateProtocolVersion(requested)},
                       {"capabilities", Json{{"tools", Json{{"listChanged", false}}}}},
                       {"serverInfo", Json{{"name", name_}, {"version", version_}}}};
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
        if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
            return rpcError(id, kInvalidParams, "tools/call needs a tool name");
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

} // namespace

Result<void> Endpoint::serve(int inFd, int outFd) {
    std::mutex outMu;
    bool outBroken = false;
    auto send = [&](const Json& msg) {
        std::string line = dumpJson(msg);
        line.push_back('\n');
        std::lock_guard lock(outMu);
        if (outBroken) return;
        if (!writeAll(outFd, line)) {
            outBroken = true;
            logf("mcp", "write: %s", std::strerror(errno));
        }
    };

    std::mutex runMu;
    std::map<std::string, std::shared_ptr<Running>> running; // by the request id's JSON text
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> workers;

    auto dispatch = [&](const Json& msg) {
        if (!msg.is_object()) {
            send(rpcError(nullptr, kInvalidRequest, "invalid request"));
            return;
        }
        std::string method;
        getField(msg, "method", method);
        if (method == "notifications/cancelled") {
            Json requestId;
            if (msg.contains("params") && msg["params"].is_object() && msg["params"].contains("requestId"))
                requestId = msg["params"]["requestId"];
            std::lock_guard lock(runMu);
            if (auto it = running.find(dumpJson(requestId)); it != running.end()) {
                it->second->cancelled = true;
                it->second->stop.request_stop();
            }
            return;
        }
        bool isCall = method == "tools/call" && msg.contains("id") && !msg["id"].is_null();
        if (!isCall) {
            if (auto answer = handle(msg)) send(*answer);
            return;
        }
        // Tool calls run off the reader so that pings, lists and cancellations keep flowing.
        auto run = std::make_shared<Running>();
        std::string key = dumpJson(msg["id"]);
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(runMu);
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done->load()) it = workers.erase(it); // joins a finished thread at once
            else ++it;
        }
        running[key] = run;
        workers.push_back(Worker{std::jthread([this, msg, key, run, done, &send, &runMu, &running] {
                                     auto answer = handle(msg, run->stop.get_token());
                                     bool cancelled;
                                     {
                                         std::lock_guard l(runMu);
                                         cancelled = run->cancelled;
                                         if (auto it = running.find(key); it != running.end() && it->second == run)
                                             running.erase(it);
                                     }
                                     // A cancelled call gets no answer.
                                     if (answer && !cancelled) send(*answer);
                                     done->store(true);
                                 }),
                                 done});
    };

    std::string buf;
    char chunk[65536];
    Result<void> result;
    for (;;) {
        ssize_t n = ::read(inFd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = fail(format("read: %s", std::strerror(errno)));
            break;
        }
        if (n == 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(buf.data() + start, nl - start);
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
            dispatch(*msg);
        }
        buf.erase(0, start);
    }

    // The client is gone: stop what still runs (killing its children) and wait for it.
    {
        std::lock_guard lock(runMu);
        for (auto& [_, run] : running) run->stop.request_stop();
    }
    std::list<Worker> rest;
    {
        std::lock_guard lock(runMu);
        rest.swap(workers);
    }
    rest.clear();
    return result;
}

} // namespace vesk::mcp
