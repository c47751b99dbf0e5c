// The strict event-order checker that the gateway's streaming tests rely on: each broken stream
// is refused with its reason, and sound streams pass with what they carried.
#include <gtest/gtest.h>

#include "support/event_order.h"

using namespace vesk;

namespace {

// SSE text of events given as {name, data}.
std::string sse(const std::vector<std::pair<std::string, std::string>>& events) {
    std::string out;
    // Each event becomes an event line, one data line and a blank line, so {"ping", "{}"} gives
    // "event: ping\ndata: {}\n\n". No data here holds a newline, which would need more data lines.
    // An empty list gives an empty string, which the "nothing at all" case feeds the checker.
    for (const auto& [name, data] : events) out += "event: " + name + "\ndata: " + data + "\n\n";
    return out;
}

// Usage is present because the checker refuses a message_start without it. The sound-stream test
// reads output_tokens as 2, taken from kDelta, so the later usage is the one reported.
const std::pair<std::string, std::string> kStart = {
    "message_start", R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":3,"output_tokens":1}}})"};
// A text block opens empty at index i. In a sound stream, indexes open as 0, 1, 2 in order, one at
// a time, and each is closed by stop(i) before the next opens.
std::pair<std::string, std::string> textBlock(int i) {
    return {"content_block_start",
            R"({"type":"content_block_start","index":)" + std::to_string(i) + R"(,"content_block":{"type":"text","text":""}})"};
}
// The checker collects the block's name, Bash, into toolNames once per tool block.
std::pair<std::string, std::string> toolBlock(int i) {
    return {"content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(i) +
                                       R"(,"content_block":{"type":"tool_use","id":"t","name":"Bash","input":{}}})"};
}
// t is pasted into the JSON string unescaped, so it must hold no quote, backslash or control
// character, or the event's data stops parsing.
std::pair<std::string, std::string> text(int i, const std::string& t) {
    return {"content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(i) +
                                       R"(,"delta":{"type":"text_delta","text":")" + t + R"("}})"};
}
// json is spliced in raw as the partial_json value, so callers pass an encoded JSON string such as
// R"("{}")". The checker decodes one block's pieces, joins them and parses the whole at the
// block's stop. The unparsable case's reason shows the decoded text {"command": "ls.
std::pair<std::string, std::string> args(int i, const std::string& json) {
    return {"content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(i) +
                                       R"(,"delta":{"type":"input_json_delta","partial_json":)" + json + "}}"};
}
std::pair<std::string, std::string> stop(int i) {
    return {"content_block_stop", R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}"};
}
// message_delta must carry usage, just as message_start must. end_turn is what the sound-stream
// test reads back as stopReason.
const std::pair<std::string, std::string> kDelta = {
    "message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})"};
const std::pair<std::string, std::string> kStop = {"message_stop", R"({"type":"message_stop"})"};
// Pings carry nothing and may come between any two events of a sound stream, even inside an open
// block.
const std::pair<std::string, std::string> kPing = {"ping", R"({"type":"ping"})"};
// The error object's type and message come back as errorType and errorMessage. An error must be
// the last event, and once it is, no message_delta or message_stop is needed.
const std::pair<std::string, std::string> kError = {
    "error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"};

} // namespace

// Each case is a stream the checker must refuse, together with its exact reason. Positions count
// events from 0 in the order given. In "two message_delta", kStart, textBlock(0), text, stop(0)
// and the first kDelta take positions 0 to 4, so the second kDelta is event 5. Problems seen only
// when the input runs out, such as a missing message_stop, carry no position.
TEST(EventOrder, RefusesBrokenStreams) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> events;
        std::string problem; // the reason given
    };
    // In the reasons, -1 stands for no open block: after stop(0) in "a delta to a closed block",
    // the late delta finds none open. Where a stream breaks several rules, the earliest event's
    // problem is the one given.
    const Case cases[] = {
        {"a delta before message_start", {text(0, "a"), kStart, textBlock(0), stop(0), kDelta, kStop},
         "event 0: content_block_delta before message_start"},
        {"a block before message_start", {textBlock(0), kStart}, "event 0: content_block_start before message_start"},
        {"two message_start", {kStart, kStart, kDelta, kStop}, "event 1: a second message_start"},
        {"message_start without usage", {{"message_start", R"({"type":"message_start","message":{"id":"m"}})"}, kDelta, kStop},
         "event 0: message_start without usage"},
        {"two message_delta", {kStart, textBlock(0), text(0, "a"), stop(0), kDelta, kDelta, kStop},
         "event 5: a second message_delta"},
        {"message_delta without usage",
         {kStart, {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"}, kStop},
         "event 1: message_delta without usage"},
        {"message_delta while a block is open", {kStart, textBlock(0), text(0, "a"), kDelta, stop(0), kStop},
         "event 3: message_delta while block 0 is open"},
        {"no message_stop", {kStart, textBlock(0), text(0, "a"), stop(0), kDelta},
         "the stream ends without message_stop or error"},
        {"nothing at all", {}, "the stream ends without message_stop or error"},
        {"message_stop without message_delta", {kStart, textBlock(0), stop(0), kStop},
         "event 3: message_stop without message_delta"},
        {"an event after message_stop", {kStart, kDelta, kStop, textBlock(0)}, "event 3: content_block_start after message_stop"},
        {"a delta to a closed block", {kStart, textBlock(0), text(0, "a"), stop(0), text(0, "b"), kDelta, kStop},
         "event 4: delta to block 0 while -1 is open"},
        {"a delta to another block than the open one",
         {kStart, textBlock(0), stop(0), textBlock(1), text(0, "a"), stop(1), kDelta, kStop},
         "event 4: delta to block 0 while 1 is open"},
        {"a block opened while one is open", {kStart, textBlock(0), textBlock(1), stop(1), kDelta, kStop},
         "event 2: block 1 opened while 0 is open"},
        {"blocks out of order", {kStart, textBlock(1), stop(1), kDelta, kStop}, "event 1: block index 1, want 0"},
        {"a block after message_delta", {kStart, kDelta, textBlock(0), stop(0), kStop}, "event 2: block after message_delta"},
        {"the stop of a block that is not open", {kStart, textBlock(0), stop(1), kDelta, kStop},
         "event 2: stop of block 1 while 0 is open"},
        {"text to a tool block", {kStart, toolBlock(0), text(0, "a"), stop(0), kDelta, kStop},
         "event 2: text_delta to a tool_use block"},
        {"arguments to a text block", {kStart, textBlock(0), args(0, R"("{}")"), stop(0), kDelta, kStop},
         "event 2: input_json_delta to a text block"},
        {"a block of another type",
         {kStart, {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"image"}})"}, stop(0),
          kDelta, kStop},
         "event 1: block of type image"},
        {"arguments that do not parse", {kStart, toolBlock(0), args(0, R"("{\"command\": \"ls")"), stop(0), kDelta, kStop},
         R"(tool block 0 arguments do not parse: {"command": "ls)"},
        {"a type that differs from the event name", {kStart, {"message_delta", R"({"type":"message_stop"})"}, kStop},
         "event 1: type message_stop under event message_delta"},
        {"data that is no JSON object", {kStart, {"content_block_start", "[1]"}}, "event 1: data is not a JSON object: [1]"},
        {"an unknown event", {kStart, {"message_pause", R"({"type":"message_pause"})"}, kDelta, kStop},
         "event 1: unknown event message_pause"},
        {"an error that is not last", {kStart, kError, kDelta, kStop}, "event 1: error is not the last event"},
        {"an error without its object", {kStart, {"error", R"({"type":"error","message":"x"})"}},
         "event 1: error without an error object"},
    };
    for (const auto& c : cases) {
        // The case name goes into every failure from this iteration. Reasons alone can repeat: two
        // cases share the missing-message_stop reason.
        SCOPED_TRACE(c.name);
        auto check = test::checkEventOrder(sse(c.events));
        EXPECT_FALSE(check.ok());
        // The reason must match to the character, not merely contain the expected words.
        EXPECT_EQ(check.problem, c.problem);
    }
}

// Each stream here must pass, and the fields the checker fills are read back: joined text, stop
// reason, usage, tool names, parsed inputs and error details.
TEST(EventOrder, AcceptsSoundStreams) {
    // Text in pieces, with pings anywhere.
    auto r = test::checkEventOrder(sse({kStart, kPing, textBlock(0), text(0, "he"), kPing, text(0, "llo"), stop(0), kDelta, kStop}));
    ASSERT_TRUE(r.ok()) << r.problem;
    // Text pieces of one block are joined in order across the pings between them, so "he" then
    // "llo" make "hello".
    EXPECT_EQ(r.text, "hello");
    EXPECT_EQ(r.stopReason, "end_turn");
    EXPECT_EQ(r.usage["output_tokens"], 2);
    EXPECT_FALSE(r.endedWithError);

    // Text, then two tool calls whose arguments arrive in pieces.
    r = test::checkEventOrder(sse({kStart, textBlock(0), text(0, "ok"), stop(0), toolBlock(1), args(1, R"("{\"comm")"),
                                   args(1, R"("and\": \"ls\"}")"), stop(1), toolBlock(2), stop(2), kDelta, kStop}));
    // Block 1's pieces "{\"comm" and "and\": \"ls\"}" decode and join to {"command": "ls"}, which
    // parses only as a whole.
    ASSERT_TRUE(r.ok()) << r.problem;
    // toolNames gets one entry per tool block, in index order; the text block 0 adds none.
    EXPECT_EQ(r.toolNames, (std::vector<std::string>{"Bash", "Bash"}));
    ASSERT_EQ(r.toolInputs.size(), 2u);
    EXPECT_EQ(r.toolInputs[0]["command"], "ls");
    EXPECT_TRUE(r.toolInputs[1].empty()); // no pieces: an empty object

    // Cut by an error inside an open tool block: the error ends it, the open block's arguments
    // do not count.
    r = test::checkEventOrder(sse({kStart, toolBlock(0), args(0, R"("{\"a\":")"), kError}));
    // No message_delta or message_stop arrives, yet the stream passes, because a final error is a
    // sound end.
    ASSERT_TRUE(r.ok()) << r.problem;
    EXPECT_TRUE(r.endedWithError);
    EXPECT_EQ(r.errorType, "overloaded_error");
    EXPECT_EQ(r.errorMessage, "Overloaded");
    EXPECT_TRUE(r.toolInputs.empty());

    // CRLF line ends and a data field over two lines.
    std::string crlf = "event: message_start\r\ndata: {\"type\":\"message_start\",\r\ndata: "
                       "\"message\":{\"usage\":{\"input_tokens\":1}}}\r\n\r\n" +
                       sse({kDelta, kStop});
    // The first event's two data lines must be put back together into one value for its JSON to
    // parse. Its usage holds input_tokens only, which still counts as usage. The LF-only events
    // from sse follow in the same text.
    r = test::checkEventOrder(crlf);
    EXPECT_TRUE(r.ok()) << r.problem;
}
