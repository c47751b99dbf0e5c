// The stream translator over Chat Completions chunks and Responses events. Each case is the
// upstream's data lines and the events that must come out, written one per line as
//   start <id> in=<n>        message_start
//   text <i> / tool <i> <id> <name>      content_block_start
//   +<i> <piece>             content_block_delta (text or arguments)
//   stop <i>                 content_block_stop
//   delta <reason> [in=<n>] out=<n>      message_delta
//   end                      message_stop
//   error <message>          error
// and every stream also passes the strict event-order checker.
#include <gtest/gtest.h>

#include "ai/bridge_stream.h"
#include "base/json_record.h"
#include "support/event_order.h"

using namespace vesk;

namespace {

// Turns each event into one line of the notation in the header by reading its JSON fields
// directly. Events of any other name still add a newline, so they show up as blank lines instead
// of vanishing. For a tool block the id and name are joined with single spaces, so a call with
// empty id and name traces as "tool 0" followed by two spaces.
std::string trace(const sseEvents& events) {
    std::string out;
    for (const auto& e : events) {
        const Json& d = e.data;
        if (e.name == "message_start") {
            out += "start " + d["message"]["id"].get<std::string>() + " in=" + std::to_string(d["message"]["usage"]["input_tokens"].get<int>());
        } else if (e.name == "content_block_start") {
            const Json& b = d["content_block"];
            // Any content_block type other than "text" is traced as a tool block, so id and name
            // must be present on every non-text block start.
            out += b["type"] == "text" ? "text " + std::to_string(d["index"].get<int>())
                                       : "tool " + std::to_string(d["index"].get<int>()) + " " + b["id"].get<std::string>() + " " +
                                             b["name"].get<std::string>();
        } else if (e.name == "content_block_delta") {
            const Json& dd = d["delta"];
            // Text deltas print their text and every other delta prints partial_json, so argument
            // pieces and text pieces look alike apart from the block index.
            out += "+" + std::to_string(d["index"].get<int>()) + " " +
                   (dd["type"] == "text_delta" ? dd["text"].get<std::string>() : dd["partial_json"].get<std::string>());
        } else if (e.name == "content_block_stop") {
            out += "stop " + std::to_string(d["index"].get<int>());
        } else if (e.name == "message_delta") {
            out += "delta " + d["delta"]["stop_reason"].get<std::string>();
            // input_tokens is printed only when the usage object carries it. A stream with usage
            // gives "delta end_turn in=12 out=3", and one without gives "delta end_turn out=0".
            if (d["usage"].contains("input_tokens")) out += " in=" + std::to_string(d["usage"]["input_tokens"].get<int>());
            out += " out=" + std::to_string(d["usage"]["output_tokens"].get<int>());
        } else if (e.name == "message_stop") {
            out += "end";
        } else if (e.name == "error") {
            out += "error " + d["error"]["message"].get<std::string>();
        }
        // Every event closes its line, so an expected trace ends with a newline and an empty event
        // list traces as "".
        out += "\n";
    }
    return out;
}

// Chooses which translator entry point feed uses: Chunk for Chat Completions, ResponsesEvent for
// Responses.
enum class Way { chat, responses };

// One upstream line; "[DONE]" is the end marker and "!broke" a stream that broke off.
void feed(streamXlate& x, Way way, const std::string& l, sseEvents& out) {
    // The end marker reaches the translator not at all. The cases with and without "[DONE]"
    // therefore expect identical output, which shows the translator closes the message only
    // through Finish.
    if (l == "[DONE]") return;
    // The text passed here is copied verbatim into the error event. Errors reported by the
    // upstream itself instead come out prefixed with "Up reported an error: ", Up being the name
    // given to the translator.
    if (l == "!broke") return x.brokeOff("the reply from Up broke off");
    // Each fed line must parse as JSON because the result is unwrapped unchecked. The
    // "undecodable" chat cases therefore use valid JSON of the wrong shape, such as [1,2].
    Json payload = parseJson(l).value();
    if (way == Way::chat) x.Chunk(payload, out);
    else x.ResponsesEvent(payload, out);
}

// Runs one whole stream through a fresh translator. The first constructor argument is what
// EventsInFull finds as the model in message_start, and the second is the name used in error
// sentences.
sseEvents run(Way way, const std::vector<std::string>& lines) {
    streamXlate x("p/m", "Up");
    sseEvents out;
    for (const auto& l : lines) feed(x, way, l, out);
    x.Finish(out);
    size_t n = out.size();
    // Finish must be idempotent: after a message_stop or error has been written, another call may
    // add no event.
    x.Finish(out); // a second Finish adds nothing
    EXPECT_EQ(out.size(), n);
    return out;
}

// Checks the trace and then the serialized SSE text against the strict order checker. On failure
// it prints the checker's problem together with the full SSE text.
void expectStream(Way way, const std::vector<std::string>& lines, const std::string& want) {
    sseEvents events = run(way, lines);
    EXPECT_EQ(trace(events), want);
    std::string sse;
    appendSSE(sse, events);
    auto check = test::checkEventOrder(sse);
    EXPECT_TRUE(check.ok()) << check.problem << "\n" << sse;
}

// Wraps one choice in a chunk with a fixed id. Cases that send at least one chunk expect the
// message id msg_1, while a stream with no chunk at all expects msg_vesk_bridge.
std::string chunk(std::string_view choice) { return R"({"id":"chatcmpl-1","choices":[)" + std::string(choice) + "]}"; }
// Builds a tool_calls delta the way upstreams send continuation pieces. An empty id leaves out
// both id and type, and an empty name leaves out the name, so later pieces carry only the index
// and more arguments.
std::string call(int index, std::string_view id, std::string_view name, std::string_view args) {
    std::string c = R"({"index":)" + std::to_string(index);
    if (!id.empty()) c += R"(,"id":")" + std::string(id) + R"(","type":"function")";
    c += R"(,"function":{)";
    if (!name.empty()) c += R"("name":")" + std::string(name) + R"(",)";
    // The arguments are JSON-encoded as a string, so a piece like {"a": travels as an escaped
    // string. The trace shows it unescaped again.
    c += R"("arguments":)" + dumpJson(Json(args)) + "}}";
    return chunk(R"({"delta":{"tool_calls":[)" + c + "]}}");
}
std::string text(std::string_view t) { return chunk(R"({"delta":{"content":)" + dumpJson(Json(t)) + "}}"); }
// A finish chunk carries an empty delta, so it adds no text and opens no block; only the reason is
// recorded.
std::string finish(std::string_view reason) { return chunk(R"({"delta":{},"finish_reason":")" + std::string(reason) + R"("})"); }

// One case: a name for SCOPED_TRACE, the upstream lines fed in order, and the expected trace.
struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* want;
};

} // namespace

// Block indices are the translator's own, numbered in the order blocks open. An upstream call at
// index 0 after text becomes block 1, and a lone call at index 3 becomes block 0. Opening a block
// closes the one before it.
TEST(StreamXlate, ChatCompletionsCases) {
    // Rules the cases pin down. Empty text opens no block. Zero prompt tokens add no in=. Finish
    // reasons map as shown (tool_calls to tool_use, length to max_tokens), and the last one seen
    // wins. An error chunk or break ends the stream with an error: the open block gets no stop, no
    // message_delta follows, and later lines add nothing.
    const Case cases[] = {
        {"no chunk but the end marker", {"[DONE]"}, "start msg_vesk_bridge in=0\ndelta end_turn out=0\nend\n"},
        {"no chunk and no end marker", {}, "start msg_vesk_bridge in=0\ndelta end_turn out=0\nend\n"},
        {"a stream that broke off before any chunk", {"!broke"}, "error the reply from Up broke off\n"},
        {"text, a call, text: blocks 0, 1, 2",
         {text("Hi"), call(0, "c1", "Bash", ""), call(0, "", "", R"({"a":)"), call(0, "", "", "1}"), text("done"),
          finish("tool_calls"), "[DONE]"},
         "start msg_1 in=0\ntext 0\n+0 Hi\nstop 0\ntool 1 c1 Bash\n+1 {\"a\":\n+1 1}\nstop 1\ntext 2\n+2 done\nstop 2\n"
         "delta tool_use out=0\nend\n"},
        {"pieces of two calls interleave 0, 1, 0: the second's pieces follow the first, in order",
         {call(0, "a", "Read", R"({"p":)"), call(1, "b", "Bash", R"({"c":)"), call(0, "", "", R"("x"})"),
          call(1, "", "", R"("ls"})"), finish("tool_calls")},
         "start msg_1 in=0\ntool 0 a Read\n+0 {\"p\":\n+0 \"x\"}\nstop 0\ntool 1 b Bash\n+1 {\"c\":\n+1 \"ls\"}\nstop 1\n"
         "delta tool_use out=0\nend\n"},
        {"empty text opens no block", {text(""), finish("stop")}, "start msg_1 in=0\ndelta end_turn out=0\nend\n"},
        {"zero prompt tokens leave the count; completion tokens replace it",
         {R"({"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":0,"completion_tokens":7}})", finish("stop")},
         "start msg_1 in=0\ndelta end_turn out=7\nend\n"},
        {"usage in the last chunk reaches message_delta",
         {text("a"), finish("stop"), R"({"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})",
          "[DONE]"},
         "start msg_1 in=0\ntext 0\n+0 a\nstop 0\ndelta end_turn in=12 out=3\nend\n"},
        {"the last finish reason wins", {finish("tool_calls"), finish("stop")}, "start msg_1 in=0\ndelta end_turn out=0\nend\n"},
        {"length and content filter", {finish("length")}, "start msg_1 in=0\ndelta max_tokens out=0\nend\n"},
        {"a call without id or name still opens its block", {call(3, "", "", "{}"), finish("stop")},
         "start msg_1 in=0\ntool 0  \n+0 {}\nstop 0\ndelta end_turn out=0\nend\n"},
        {"an error chunk ends the stream with an error",
         {text("a"), R"({"error":{"message":"overloaded","type":"server_error"}})", finish("stop")},
         "start msg_1 in=0\ntext 0\n+0 a\nerror Up reported an error: overloaded\n"},
        {"an end without finish reason or end marker", {text("partial")},
         "start msg_1 in=0\ntext 0\n+0 partial\nstop 0\ndelta end_turn out=0\nend\n"},
        {"a cut after some text", {text("partial"), "!broke"}, "start msg_1 in=0\ntext 0\n+0 partial\nerror the reply from Up broke off\n"},
        {"a call cut before its arguments are whole", {call(0, "c1", "Bash", R"({"a":)"), "!broke"},
         "start msg_1 in=0\ntool 0 c1 Bash\n+0 {\"a\":\nerror the reply from Up broke off\n"},
        {"chunks that do not decode are skipped",
         {R"({"choices":[{"delta":{"content":[1]}}]})", R"([1,2])", text("ok"), finish("stop")},
         "start msg_1 in=0\ntext 0\n+0 ok\nstop 0\ndelta end_turn out=0\nend\n"},
    };
    // SCOPED_TRACE labels each failure with the case name, since all cases share one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectStream(Way::chat, c.lines, c.want);
    }
}

// Responses streams always start with msg_vesk_bridge, not the response id. Output indices are
// mapped to the translator's own block numbers, so output_index 1 becomes block 0. Usage comes
// from response.completed.
TEST(StreamXlate, ResponsesCases) {
    const std::string created = R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress"}})";
    // The added item opens the tool block with the item's call_id and name. Its empty arguments
    // produce no delta.
    const std::string fcAdded =
        R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","call_id":"call_1","name":"Bash","arguments":""}})";
    // The done item repeats the whole arguments. The expected traces show them only once, from the
    // deltas, so the done item's copy must not be emitted again.
    const std::string fcDone =
        R"({"type":"response.output_item.done","output_index":1,"item":{"type":"function_call","call_id":"call_1","name":"Bash","arguments":"{}"}})";
    auto textDelta = [](std::string_view t) {
        return R"({"type":"response.output_text.delta","output_index":0,"delta":)" + dumpJson(Json(t)) + "}";
    };
    auto argsDelta = [](int index, std::string_view t) {
        return R"({"type":"response.function_call_arguments.delta","output_index":)" + std::to_string(index) +
               R"(,"delta":)" + dumpJson(Json(t)) + "}";
    };
    // The completed response lists output text "x" that appears in no expected trace. Only
    // streamed deltas become text, and this event contributes just the usage (in=20 out=5) and the
    // end.
    const std::string completed =
        R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"x"}]}],"usage":{"input_tokens":20,"output_tokens":5}}})";
    // When text arrives while a call's arguments are still open, it is held and released as block
    // 1 after the call's block stops. An incomplete response for max_output_tokens ends with
    // max_tokens. Unknown event types are ignored, including the reasoning summary delta.
    const Case cases[] = {
        {"a call announced by an added item keeps tool_use",
         {created, fcAdded, argsDelta(1, R"({"c":"ls"})"), fcDone, completed},
         "start msg_vesk_bridge in=0\ntool 0 call_1 Bash\n+0 {\"c\":\"ls\"}\nstop 0\ndelta tool_use in=20 out=5\nend\n"},
        {"text deltas alone still start the message", {textDelta("he"), textDelta("llo"), completed},
         "start msg_vesk_bridge in=0\ntext 0\n+0 he\n+0 llo\nstop 0\ndelta end_turn in=20 out=5\nend\n"},
        {"text after a finished call flows at once",
         {created, fcAdded, argsDelta(1, "{}"), fcDone, textDelta("after"), completed},
         "start msg_vesk_bridge in=0\ntool 0 call_1 Bash\n+0 {}\nstop 0\ntext 1\n+1 after\nstop 1\ndelta tool_use in=20 out=5\nend\n"},
        {"text while a call is open waits for its end",
         {created, fcAdded, argsDelta(1, "{"), textDelta("mid"), argsDelta(1, "}"), fcDone, completed},
         "start msg_vesk_bridge in=0\ntool 0 call_1 Bash\n+0 {\n+0 }\nstop 0\ntext 1\n+1 mid\nstop 1\ndelta tool_use in=20 out=5\nend\n"},
        {"incomplete for the token limit",
         {textDelta("a"),
          R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})"},
         "start msg_vesk_bridge in=0\ntext 0\n+0 a\nstop 0\ndelta max_tokens out=0\nend\n"},
        {"response.failed ends with an error",
         {created, textDelta("a"),
          R"({"type":"response.failed","response":{"status":"failed","error":{"code":"server_error","message":"boom"}}})"},
         "start msg_vesk_bridge in=0\ntext 0\n+0 a\nerror Up reported an error: boom\n"},
        {"an error event ends with an error", {created, R"({"type":"error","code":"x","message":"rate limited"})"},
         "start msg_vesk_bridge in=0\nerror Up reported an error: rate limited\n"},
        {"a stream that ends without response.completed", {created, textDelta("a")},
         "start msg_vesk_bridge in=0\ntext 0\n+0 a\nstop 0\ndelta end_turn out=0\nend\n"},
        {"a stream cut before response.completed", {created, textDelta("a"), "!broke"},
         "start msg_vesk_bridge in=0\ntext 0\n+0 a\nerror the reply from Up broke off\n"},
        {"other event types change nothing",
         {created, R"({"type":"response.reasoning_summary_text.delta","delta":"think"})", completed},
         "start msg_vesk_bridge in=0\ndelta end_turn in=20 out=5\nend\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectStream(Way::responses, c.lines, c.want);
    }
}

// What each upstream line releases at once: after a call whose arguments are whole, nothing
// waits for the end of the stream.
TEST(StreamXlate, ReleasesEachPieceAsSoonAsTheOrderAllows) {
    // A step pairs one upstream line with the exact events that line alone must produce, checked
    // before the next line is fed.
    struct Step {
        std::string line;
        const char* now; // the events this line gives
    };
    struct Flow {
        const char* name;
        Way way;
        std::vector<Step> steps;
    };
    const std::string created = R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress"}})";
    auto fcAdded = [](int i, std::string_view id) {
        return R"({"type":"response.output_item.added","output_index":)" + std::to_string(i) +
               R"(,"item":{"type":"function_call","call_id":")" + std::string(id) + R"(","name":"Bash","arguments":""}})";
    };
    auto argsDelta = [](int i, std::string_view t) {
        return R"({"type":"response.function_call_arguments.delta","output_index":)" + std::to_string(i) +
               R"(,"delta":)" + dumpJson(Json(t)) + "}";
    };
    auto textDelta = [](std::string_view t) {
        return R"({"type":"response.output_text.delta","output_index":0,"delta":)" + dumpJson(Json(t)) + "}";
    };
    // The call arguments in these flows put braces inside JSON strings: {"a":"}" and "x\"}". Those
    // braces do not close the block, and only the brace that ends the object does. So the
    // translator closes a call block as soon as its arguments form a whole JSON value, tracking
    // strings and escapes.
    const Flow flows[] = {
        {"text after a call whose arguments are whole",
         Way::chat,
         {{text("Hi"), "start msg_1 in=0\ntext 0\n+0 Hi\n"},
          {call(0, "c1", "Bash", ""), "stop 0\ntool 1 c1 Bash\n"},
          {call(0, "", "", R"({"a":"}")"), "+1 {\"a\":\"}\"\n"},
          {call(0, "", "", "}"), "+1 }\nstop 1\n"},
          {text("more"), "text 2\n+2 more\n"},
          {text(" words"), "+2  words\n"}}},
        {"three calls one after another each stream at once",
         Way::chat,
         {{call(0, "a", "Read", R"({"p":1})"), "start msg_1 in=0\ntool 0 a Read\n+0 {\"p\":1}\nstop 0\n"},
          {call(1, "b", "Bash", R"({"c":)"), "tool 1 b Bash\n+1 {\"c\":\n"},
          {call(1, "", "", R"("x\"}"})"), "+1 \"x\\\"}\"}\nstop 1\n"},
          {call(2, "c", "Grep", "{}"), "tool 2 c Grep\n+2 {}\nstop 2\n"},
          {finish("tool_calls"), ""}}},
        {"a call that starts while another is open waits only until that one is whole",
         Way::chat,
         {{call(0, "a", "Read", R"({"p":)"), "start msg_1 in=0\ntool 0 a Read\n+0 {\"p\":\n"},
          {call(1, "b", "Bash", R"({"c":)"), ""},
          {call(1, "", "", R"("ls")"), ""},
          {call(0, "", "", "2}"), "+0 2}\nstop 0\ntool 1 b Bash\n+1 {\"c\":\"ls\"\n"},
          {call(1, "", "", "}"), "+1 }\nstop 1\n"},
          {text("done"), "text 2\n+2 done\n"}}},
        {"Responses: text after a call flows before the call's item is done",
         Way::responses,
         {{created, "start msg_vesk_bridge in=0\n"},
          {fcAdded(0, "call_1"), "tool 0 call_1 Bash\n"},
          {argsDelta(0, "{}"), "+0 {}\nstop 0\n"},
          {textDelta("after"), "text 1\n+1 after\n"}}},
    };
    // Each step's events are collected into one list. Finish then closes the message, and the
    // whole stream must pass the order checker, just like the table cases.
    for (const auto& f : flows) {
        SCOPED_TRACE(f.name);
        streamXlate x("p/m", "Up");
        sseEvents all;
        for (const auto& s : f.steps) {
            SCOPED_TRACE(s.line);
            sseEvents now;
            // A fresh event list per step, so trace(now) covers only what this line released.
            feed(x, f.way, s.line, now);
            EXPECT_EQ(trace(now), s.now);
            all.insert(all.end(), now.begin(), now.end());
        }
        x.Finish(all);
        std::string sse;
        appendSSE(sse, all);
        auto check = test::checkEventOrder(sse);
        EXPECT_TRUE(check.ok()) << check.problem << "\n" << sse;
    }
}

// Pins the exact serialized form. The tool_use block starts with an empty input object, and its
// arguments go as an input_json_delta string. message_start carries null stop fields and zero
// usage. message_delta's usage here has only output_tokens.
TEST(StreamXlate, EventsInFull) {
    sseEvents events = run(Way::chat, {call(0, "c1", "Bash", R"({"a":1})"), finish("tool_calls")});
    std::string sse;
    appendSSE(sse, events);
    EXPECT_EQ(sse,
              "event: message_start\ndata: "
              R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"p/m","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})"
              "\n\nevent: content_block_start\ndata: "
              R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"c1","name":"Bash","input":{}}})"
              "\n\nevent: content_block_delta\ndata: "
              R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":1}"}})"
              "\n\nevent: content_block_stop\ndata: "
              R"({"type":"content_block_stop","index":0})"
              "\n\nevent: message_delta\ndata: "
              R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":0}})"
              "\n\nevent: message_stop\ndata: "
              R"({"type":"message_stop"})"
              "\n\n");
}

// The short way for text-only chunks writes exactly what the full way writes, and declines
// every chunk it does not fully understand (which then goes the full way, as before).
TEST(StreamXlate, PlainTextChunksWriteWhatTheFullWayWrites) {
    // A chunk carrying members that providers commonly send alongside the text. Every case built
    // from it must still take the short way.
    const std::string full =
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m","system_fingerprint":null,)"
        R"("choices":[{"index":0,"delta":{"role":null,"content":"PIECE"},"finish_reason":null,"logprobs":null}]})";
    // Splices the piece in raw without escaping, so each piece must already be valid JSON string
    // content. The "escapes" case passes escape sequences as they appear on the wire.
    auto with = [&](std::string_view piece) {
        std::string s = full;
        return s.replace(s.find("PIECE"), 5, piece);
    };
    // shortWay says whether PlainTextChunk must accept the payload. When it declines, the payload
    // goes through the ordinary parse and Chunk path.
    struct Case {
        const char* name;
        std::string payload;
        bool shortWay;
    };
    // The short way accepts only one choice object whose delta holds string text. A role may be
    // null. Anything more declines it: a finish reason, usage (even null), tool calls, repeated
    // keys, unknown or wrongly typed top-level members, an error, extra text, or deep nesting.
    // Empty text is accepted and writes nothing.
    const Case cases[] = {
        {"every member a provider sends", with("some words"), true},
        {"only the text", text("more"), true},
        {"escapes", with(R"(a \"quote\", a \\ back\/slash\n\ttab \u0001 \u00e9 \ud83d\ude00 </b>)"), true},
        {"raw UTF-8", with("caf\xc3\xa9 \xe2\x9c\x93"), true},
        {"empty text writes nothing", with(""), true},
        {"a finish reason", chunk(R"({"delta":{"content":"x"},"finish_reason":"stop"})"), false},
        {"usage", R"({"id":"c","choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":3}})", false},
        {"usage null", R"({"id":"c","choices":[{"delta":{"content":"x"}}],"usage":null})", false},
        {"a tool call", call(0, "c1", "Bash", "{}"), false},
        {"text and a tool call", chunk(R"({"delta":{"content":"x","tool_calls":[]}})"), false},
        {"two choices", chunk(R"({"delta":{"content":"x"}},{"delta":{"content":"y"}})"), false},
        {"no choice", chunk(""), false},
        {"a choice that is no object", chunk("1"), false},
        {"text null", chunk(R"({"delta":{"content":null}})"), false},
        {"text a number", chunk(R"({"delta":{"content":5}})"), false},
        {"role alone", chunk(R"({"delta":{"role":"assistant"}})"), false},
        {"a repeated key", chunk(R"({"delta":{"content":"x","content":"y"}})"), false},
        {"a repeated choices", R"({"choices":[{"delta":{"content":"x"}}],"choices":[]})", false},
        {"an error", R"({"error":{"message":"overloaded"},"choices":[{"delta":{"content":"x"}}]})", false},
        {"an unknown member", R"({"id":"c","extra":{},"choices":[{"delta":{"content":"x"}}]})", false},
        {"an id that is no text", R"({"id":7,"choices":[{"delta":{"content":"x"}}]})", false},
        {"deep nesting", chunk(R"({"delta":{"content":"x","x":)" + std::string(300, '[') + std::string(300, ']') + "}}"), false},
        {"not JSON", R"({"choices":[{"delta":{"content":"x"}})", false},
        {"trailing text", text("x") + " x", false},
        {"a list", "[1]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two translators in the same state, with a text block open.
        streamXlate fast("p/m", "Up"), slow("p/m", "Up");
        sseEvents opened;
        fast.Chunk(parseJson(text("Hi")).value(), opened);
        slow.Chunk(parseJson(text("Hi")).value(), opened);
        std::string got;
        // PlainTextChunk appends serialized SSE text to got and reports whether it handled the
        // chunk.
        EXPECT_EQ(fast.PlainTextChunk(c.payload, got), c.shortWay);
        sseEvents events;
        // The slow translator sees the payload only if it parses. For unparsable payloads want
        // stays empty, and only the declined branch is checked.
        if (auto j = parseJson(c.payload)) slow.Chunk(*j, events);
        std::string want;
        appendSSE(want, events);
        // When the chunk is declined, nothing may have been written, so the full path can handle
        // it without duplicates.
        if (c.shortWay) EXPECT_EQ(got, want);
        else EXPECT_EQ(got, "");
    }

    // Only while a text block is open: not before the message starts, nor inside a tool call.
    streamXlate fresh("p/m", "Up"), inTool("p/m", "Up");
    sseEvents events;
    // The unfinished arguments "{" keep the tool block open when PlainTextChunk is tried.
    inTool.Chunk(parseJson(call(0, "c1", "Bash", "{")).value(), events);
    std::string got;
    // A translator that has seen nothing has no message started and no text block open, so it must
    // decline.
    EXPECT_FALSE(fresh.PlainTextChunk(text("x"), got));
    EXPECT_FALSE(inTool.PlainTextChunk(text("x"), got));
    EXPECT_EQ(got, "");
}

// The limit is a maximum line length in bytes; by default 8 << 20 = 8388608.
TEST(StreamXlate, LineSplitter) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> want;
        size_t max = 8 << 20;
        bool stops = false;
    };
    // CR LF pairs split across pieces still end exactly one line, and a bare "\r\n" yields an
    // empty line. Bytes of a UTF-8 sequence are joined before the line is given out. A final line
    // without LF comes from finish. With max 5, "12345" passes, but "123456" stops the reading,
    // and the later "ok" line is never delivered.
    const Case cases[] = {
        {"split mid-line and between CR and LF", {"data: a", "bc\r", "\n", "\r\n", "x\r\n"}, {"data: abc", "", "x"}},
        {"a UTF-8 sequence split across pieces", {"data: \xC3", "\xA9\n"}, {"data: \xC3\xA9"}},
        {"a last line without LF", {"a\nb"}, {"a", "b"}},
        {"a line over the limit stops the reading", {"12345", "6\nok\n"}, {}, 5, true},
        {"a line at the limit passes", {"12345\n"}, {"12345"}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lineSplitter s(c.max);
        std::vector<std::string> got;
        // The callback records each line and returns true.
        auto fn = [&](std::string_view l) {
            got.emplace_back(l);
            return true;
        };
        // Once feed returns false, later pieces are not fed, but finish is still called. The
        // over-limit case thus checks that finish delivers nothing after a stop.
        bool go = true;
        for (const auto& p : c.pieces)
            if (go) go = s.feed(p, fn);
        s.finish(fn);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(s.stopped(), c.stops);
    }
    // dataPayload drops surrounding spaces, the "data:" prefix and trailing whitespace including
    // CR. A non-data line gives no value, and so does a data line with nothing but spaces.
    EXPECT_EQ(dataPayload("  data:  {\"a\":1} \r"), std::optional<std::string_view>("{\"a\":1}"));
    EXPECT_FALSE(dataPayload("event: x").has_value());
    EXPECT_FALSE(dataPayload("data:   ").has_value());
}
