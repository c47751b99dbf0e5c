// The gateway's stream translation: upstream data lines in, Messages events out (events/s),
// for Chat Completions chunks and Responses events, from the split lines to the SSE text.
#include <benchmark/benchmark.h>

#include "ai/bridge_stream.h"
#include "base/json_record.h"

using namespace vesk;

namespace gateway_bench {

// A reply of text pieces, then one tool call in pieces, as an upstream would stream it.
std::string chatBody(int pieces) {
    std::string body;
    auto line = [&](const Json& j) { body += "data: " + dumpJson(j) + "\n\n"; };
    for (int i = 0; i < pieces; i++)
        line({{"id", "chatcmpl-1"}, {"choices", Json::array({{{"delta", {{"content", "some words " + std::to_string(i)}}}}})}});
    line({{"id", "chatcmpl-1"},
          {"choices", Json::array({{{"delta", {{"tool_calls", Json::array({{{"index", 0}, {"id", "c1"}, {"function", {{"name", "Bash"}, {"arguments", ""}}}}})}}}}})}});
    for (int i = 0; i < pieces / 4; i++)
        line({{"id", "chatcmpl-1"},
              {"choices", Json::array({{{"delta", {{"tool_calls", Json::array({{{"index", 0}, {"function", {{"arguments", "\"x\":1,"}}}}})}}}}})}});
    line({{"id", "chatcmpl-1"}, {"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", "stop"}}})}});
    body += "data: [DONE]\n\n";
    return body;
}

std::string responsesBody(int pieces) {
    std::string body;
    auto ev = [&](const Json& j) { body += "event: " + j["type"].get<std::string>() + "\ndata: " + dumpJson(j) + "\n\n"; };
    ev({{"type", "response.created"}, {"response", {{"id", "r"}, {"status", "in_progress"}}}});
    for (int i = 0; i < pieces; i++)
        ev({{"type", "response.output_text.delta"}, {"output_index", 0}, {"delta", "some words " + std::to_string(i)}});
    Json usage = {{"input_tokens", 5}, {"output_tokens", 9}};
    ev({{"type", "response.completed"}, {"response", {{"id", "r"}, {"status", "completed"}, {"usage", usage}}}});
    return body;
}

// Feeds the body in 1 KiB reads, like a socket would, and writes the events as SSE text.
void translate(benchmark::State& state, const std::string& body, bool responses) {
    int64_t events = 0;
    std::string out;
    for (auto _ : state) {
        streamXlate x("p/m", "Up");
        lineSplitter lines;
        sseEvents batch;
        // As the gateway reads a stream: text alone the short way, the rest parsed.
        auto onLine = [&](std::string_view l) {
            auto payload = dataPayload(l);
            if (!payload) return true;
            if (*payload == "[DONE]") return true;
            if (!responses) {
                appendSSE(out, batch);
                events += static_cast<int64_t>(batch.size());
                batch.clear();
                size_t before = out.size();
                if (x.PlainTextChunk(*payload, out)) {
                    events += out.size() > before;
                    return true;
                }
            }
            if (auto j = parseJson(*payload)) {
                if (responses) x.ResponsesEvent(*j, batch);
                else x.Chunk(*j, batch);
            }
            return true;
        };
        for (size_t at = 0; at < body.size(); at += 1024) {
            out.clear();
            lines.feed(std::string_view(body).substr(at, 1024), onLine);
            appendSSE(out, batch);
            events += static_cast<int64_t>(batch.size());
            batch.clear();
        }
        x.Finish(batch);
        events += static_cast<int64_t>(batch.size());
        benchmark::DoNotOptimize(out);
    }
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void BM_ChatCompletionsStream(benchmark::State& state) { translate(state, chatBody(1000), false); }
void BM_ResponsesStream(benchmark::State& state) { translate(state, responsesBody(1000), true); }

BENCHMARK(BM_ChatCompletionsStream);
BENCHMARK(BM_ResponsesStream);

} // namespace gateway_bench
