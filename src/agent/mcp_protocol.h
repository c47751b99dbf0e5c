// The MCP layer: JSON-RPC 2.0 over two descriptors, one JSON message a line; initialisation,
// ping, the tool list and tool calls (each on its own thread, cancellable by the client).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"

namespace vesk::mcp {

// What a tool handler knows about its call.
struct CallContext {
    std::stop_token stop; // requested when the client cancels the call or disconnects
};

struct Tool {
    std::string name;
    std::string description;
    Json inputSchema;
    Json outputSchema;
    // Decodes the arguments, runs the handler and encodes its output record.
    std::function<Result<Json>(CallContext&, const Json& arguments)> call;
};

// Protocol versions we speak, newest first.
extern const std::vector<std::string> kProtocolVersions;
// The client's version when we speak it, else our newest.
std::string negotiateProtocolVersion(const Json& requested);

class Endpoint {
public:
    Endpoint(std::string name, std::string version, std::string instructions);

    void addTool(Tool tool);

    // A tool whose arguments and answer are typed records. `givenUp` may name a required text
    // field of the answer that has no size limit (exec's output): it moves into the answer's
    // JSON instead of being copied, so that it is held once.
    template <rec::Record In, rec::Record Out>
    void addTool(std::string name, std::string description,
                 std::function<Result<Out>(CallContext&, const In&)> handler, std::string Out::*givenUp = nullptr) {
        Tool t;
        t.name = std::move(name);
        t.description = std::move(description);
        t.inputSchema = rec::schema<In>(false);
        t.outputSchema = rec::schema<Out>(true);
        t.call = [h = std::move(handler), givenUp](CallContext& ctx, const Json& args) -> Result<Json> {
            In in{};
            if (auto ok = rec::read(args, in, rec::Mode::checked); !ok)
                return fail(wrap(ok.error(), "invalid arguments"));
            Out out = TRY(h(ctx, in));
            if (!givenUp) return rec::encode(out);
            // Encoded empty, so its key keeps its place, then filled without a copy.
            std::string text = std::exchange(out.*givenUp, std::string());
            Json j = rec::encode(out);
            rec::forEachField<Out>([&](const auto& f) {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.member)>, std::string Out::*>)
                    if (f.member == givenUp) j[f.key] = std::move(text);
            });
            return j;
        };
        addTool(std::move(t));
    }

    const std::vector<Tool>& tools() const { return tools_; }
    const std::string& instructions() const { return instructions_; }

    // The answer to one request, or nullopt for a notification or a response. Tool calls run
    // here on the calling thread; `serve` gives each its own.
    std::optional<Json> handle(const Json& message, std::stop_token stop = {});
    // The result of tools/call.
    Json callTool(const Json& params, std::stop_token stop);

    // What a tool call gave, before it is shaped into a result.
    struct Outcome {
        Json structured;                  // the output record, on success
        std::optional<std::string> error; // the message of a failed call
    };
    Outcome runTool(const Json& params, std::stop_token stop);

    // Serves until the input ends; running calls are then stopped and awaited for the stop
    // grace. A call still running after it is left behind and never writes afterwards; it keeps
    // using this endpoint, so the caller then ends the process instead of destroying it.
    Result<void> serve(int inFd, int outFd);
    void setStopGrace(std::chrono::milliseconds grace) { stopGrace_ = grace; }
    // How many calls the last serve left running.
    size_t abandonedCalls() const { return abandoned_; }

private:
    std::string name_, version_, instructions_;
    std::vector<Tool> tools_;
    std::chrono::milliseconds stopGrace_{5000};
    size_t abandoned_ = 0;
};

// Error results carry only the message text; results carry the record and its JSON text.
Json errorResult(const std::string& message);
Json toolResult(const Json& structured);
// The whole answer line (newline included) to a tools/call request, written in pieces to
// `out` as it is made: the record appears twice (structured, and escaped as its JSON text), so
// an answer is never built whole in memory.
void writeToolAnswer(const Json& id, const Endpoint::Outcome& outcome,
                     const std::function<void(std::string_view)>& out);

} // namespace vesk::mcp
