/*
 * Tests the MCP endpoint at three levels: record field lists that drive JSON schemas, encoding and
 * argument checks; single JSON-RPC messages passed to handle(); and the serve loop, which reads
 * newline-framed requests from one file descriptor and writes answers to another. makeEndpoint
 * registers an "echo" tool and a "wait" tool that runs until stopped, and echoCalls counts entries
 * into echo so a test can tell refused arguments from accepted ones. The serve tests join two
 * pipes to the endpoint, write request lines into one and read answers from the other; closing the
 * input end is what makes serve return. The last test checks that writeToolAnswer, which hands an
 * answer out in pieces, produces the same text as the whole response built with toolResult.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "agent/mcp_protocol.h"
#include "base/json_record.h"

namespace vesk::mcp {

// Input record for both tools; its keys, types and schema come from the recordFields overload
// below.
struct echoIn {
    std::string text;
    std::string note;
    // Optional so that an absent percent can be told apart from 0; the handler turns absence into
    // -1.
    std::optional<int> percent;
    // Declared as a whole number, so decoding accepts 3.0 but refuses 1.5.
    long count = 0;
    bool loud = false;
};
// The unnamed pointer parameter only selects this overload by its type. req marks a key required
// and opt optional, and a third argument becomes the key's schema description, in the order listed
// here.
inline auto recordFields(const echoIn*) {
    return rec::fields(rec::req("text", &echoIn::text, "What to echo."), rec::opt("note", &echoIn::note),
                       rec::opt("percent", &echoIn::percent, "0-100."), rec::opt("count", &echoIn::count),
                       rec::opt("loud", &echoIn::loud));
}

struct itemOut {
    std::string name;
    std::string description;
};
inline auto recordFields(const itemOut*) {
    return rec::fields(rec::req("name", &itemOut::name), rec::opt("description", &itemOut::description));
}

// Embedded in echoOut, so its keys appear at the top level of echoOut's encoding, ahead of
// echoOut's own keys.
struct baseOut {
    std::string id;
    bool hasIcon = false;
};
inline auto recordFields(const baseOut*) {
    return rec::fields(rec::req("id", &baseOut::id), rec::req("hasIcon", &baseOut::hasIcon));
}

struct echoOut {
    baseOut base;
    std::string text;
    // -1 stands for "no percent given", as set by the echo handler.
    int percent = -1;
    std::vector<itemOut> items;
    std::vector<itemOut> extra;
};
// embed flattens base into the parent. nullWhenEmpty makes an empty items encode as null and
// widens its schema type to array-or-null; extra is optional, so it is left out entirely when
// empty.
inline auto recordFields(const echoOut*) {
    return rec::fields(rec::embed(&echoOut::base), rec::req("text", &echoOut::text), rec::req("percent", &echoOut::percent),
                       rec::req("items", &echoOut::items).nullWhenEmpty(), rec::opt("extra", &echoOut::extra));
}

namespace {

// Calls that reached the echo handler.
std::atomic<int> echoCalls = 0;

// The name and version come back as serverInfo from initialize and "hello" as its instructions.
// Tools are listed in the order they are added here.
Endpoint makeEndpoint() {
    Endpoint ep("vesk", "0.2.0", "hello");
    // "boom" fails before any output is built, so that failure answer carries no record.
    ep.addTool<echoIn, echoOut>("echo", "Echo it.", [](CallContext&, const echoIn& in) -> Result<echoOut> {
        echoCalls++;
        if (in.text == "boom") return fail("it went boom");
        echoOut out;
        out.base.id = "p1";
        out.text = in.loud ? in.text + "!" : in.text;
        out.percent = in.percent.value_or(-1);
        // Example: count 3 gives items n0, n1 with description "odd", and n2; the even ones have
        // an empty description, which encoding then leaves out.
        for (long i = 0; i < in.count; i++) out.items.push_back({"n" + std::to_string(i), i % 2 ? "odd" : ""});
        return out;
    });
    // Polls the call's stop token every 5 ms and returns an empty record only once a stop is
    // requested; the serve tests use it as a call that stays running.
    ep.addTool<echoIn, echoOut>("wait", "Waits until cancelled.", [](CallContext& ctx, const echoIn&) -> Result<echoOut> {
        while (!ctx.stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return echoOut{};
    });
    return ep;
}

// Builds a JSON-RPC 2.0 request with a numeric id; params defaults to an empty object.
Json request(int id, const std::string& method, Json params = Json::object()) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Sends a tools/call for "echo" and returns only the result member, or a null Json if handle gave
// no answer.
Json call(Endpoint& ep, Json args) {
    auto answer = ep.handle(request(1, "tools/call", Json{{"name", "echo"}, {"arguments", std::move(args)}}));
    return answer ? (*answer)["result"] : Json();
}

} // namespace

// In the input schema, only req fields appear under required, and properties keep the declaration
// order.
TEST(McpRecord, SchemasFollowTheFieldLists) {
    Json in = rec::schema<echoIn>(false);
    EXPECT_EQ(dumpJson(in),
              R"({"type":"object","properties":{"text":{"type":"string","description":"What to echo."},)"
              R"("note":{"type":"string"},"percent":{"type":"integer","description":"0-100."},)"
              R"("count":{"type":"integer"},"loud":{"type":"boolean"}},"required":["text"]})");
    Json out = rec::schema<echoOut>(true);
    // The embedded record's required keys come first, followed by echoOut's own keys in order;
    // extra is optional and so is absent.
    EXPECT_EQ(dumpJson(out["required"]), R"(["id","hasIcon","text","percent","items"])");
    // The result of nullWhenEmpty on items.
    EXPECT_EQ(dumpJson(out["properties"]["items"]["type"]), R"(["array","null"])");
    EXPECT_EQ(out["properties"]["extra"]["type"], "array");
    // A vector of records carries the element record's own schema, in which only name is required.
    EXPECT_EQ(out["properties"]["items"]["items"]["required"], Json::array({"name"}));
}

// Required fields are always written, even when empty or at their defaults; empty optional ones
// are left out.
TEST(McpRecord, EncodingLeavesOutEmptyOptionalKeys) {
    echoOut out;
    out.base.id = "x";
    EXPECT_EQ(dumpJson(rec::encode(out)), R"({"id":"x","hasIcon":false,"text":"","percent":-1,"items":null})");
    // Item "a" has an empty description, so only its name is encoded.
    out.items = {{"a", ""}, {"b", "d"}};
    out.extra = {{"c", ""}};
    EXPECT_EQ(dumpJson(rec::encode(out)),
              R"({"id":"x","hasIcon":false,"text":"","percent":-1,"items":[{"name":"a"},{"name":"b","description":"d"}],)"
              R"("extra":[{"name":"c"}]})");
}

// Each row is run through a real tools/call, so a refusal has to come back as a tool error and
// never reach the handler.
TEST(McpRecord, DecodingChecksTypesAndRequiredKeys) {
    struct Case {
        const char* args;
        const char* error; // nullptr: accepted
    };
    // A whole float is taken as an integer, null on an optional key counts as absent, and an
    // unknown key is refused even next to valid ones.
    const Case cases[] = {
        {R"({"text":"a"})", nullptr},
        {R"({"text":"a","percent":0,"count":3.0,"loud":true})", nullptr},
        {R"({"text":"a","loud":true,"colour":"red"})", "invalid arguments: unknown property \"colour\""},
        {R"({"bogus":1})", "invalid arguments: unknown property \"bogus\""},
        {R"({"text":"a","percent":null})", nullptr},
        {R"({})", "invalid arguments: missing required property \"text\""},
        {R"({"text":1})", "invalid arguments: property \"text\": want string"},
        {R"({"text":"a","percent":"5"})", "invalid arguments: property \"percent\": want integer"},
        {R"({"text":"a","count":1.5})", "invalid arguments: property \"count\": want integer"},
        {R"({"text":"a","loud":"yes"})", "invalid arguments: property \"loud\": want boolean"},
        {R"([1])", "invalid arguments: arguments must be an object"},
    };
    Endpoint ep = makeEndpoint();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Snapshot of the counter, so each row checks only its own handler entries.
        int before = echoCalls;
        Json result = call(ep, *parseJson(c.args));
        EXPECT_EQ(echoCalls - before, c.error ? 0 : 1); // refused arguments never reach the handler
        if (c.error) {
            EXPECT_EQ(result["isError"], true);
            EXPECT_EQ(result["content"][0]["text"], c.error);
            // A refused call carries only the error text, with no record.
            EXPECT_FALSE(result.contains("structuredContent"));
        } else {
            EXPECT_FALSE(result.contains("isError"));
        }
    }
}

// With no percent the handler writes -1, while an explicit 0 stays 0.
TEST(McpRecord, OptionalIntegerTellsAbsentFromZero) {
    Endpoint ep = makeEndpoint();
    EXPECT_EQ(call(ep, Json{{"text", "a"}})["structuredContent"]["percent"], -1);
    EXPECT_EQ(call(ep, Json{{"text", "a"}, {"percent", 0}})["structuredContent"]["percent"], 0);
}

// On success, content holds one text item whose text is exactly the dumped structuredContent. A
// handler failure gives only the message text plus isError.
TEST(McpProtocol, ResultsCarryTheRecordAndItsText) {
    Endpoint ep = makeEndpoint();
    Json ok = call(ep, Json{{"text", "hi"}, {"loud", true}, {"count", 1}});
    EXPECT_EQ(ok["structuredContent"]["text"], "hi!");
    EXPECT_EQ(ok["content"].size(), 1u);
    EXPECT_EQ(ok["content"][0]["type"], "text");
    EXPECT_EQ(ok["content"][0]["text"], dumpJson(ok["structuredContent"]));

    Json bad = call(ep, Json{{"text", "boom"}});
    EXPECT_EQ(dumpJson(bad), R"({"content":[{"type":"text","text":"it went boom"}],"isError":true})");
}

// The three listed versions are echoed back, while an unknown version or a null one is answered
// with 2025-11-25.
TEST(McpProtocol, InitializeNegotiatesTheVersion) {
    Endpoint ep = makeEndpoint();
    struct Case {
        Json asked;
        const char* answered;
    };
    const Case cases[] = {{"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"}, {"2025-11-25", "2025-11-25"},
                          {"1999-01-01", "2025-11-25"}, {nullptr, "2025-11-25"}};
    for (const auto& c : cases) {
        auto answer = ep.handle(request(7, "initialize", Json{{"protocolVersion", c.asked}, {"capabilities", Json::object()}}));
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["id"], 7);
        EXPECT_EQ((*answer)["result"]["protocolVersion"], c.answered);
        EXPECT_EQ((*answer)["result"]["serverInfo"], (Json{{"name", "vesk"}, {"version", "0.2.0"}}));
        EXPECT_EQ((*answer)["result"]["instructions"], "hello");
    }
}

// ping answers an empty result. An unknown method with an id gets -32601, the JSON-RPC "method not
// found" code. A message without an id is a notification and gets no answer, even for an unknown
// method. An unknown tool name is a tool result with isError, not a protocol error.
TEST(McpProtocol, MethodsAndNotifications) {
    Endpoint ep = makeEndpoint();
    EXPECT_EQ(dumpJson(*ep.handle(request(1, "ping"))), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    auto discover = ep.handle(request(2, "server/discover"));
    EXPECT_EQ((*discover)["error"]["code"], -32601);
    EXPECT_FALSE(ep.handle(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
    EXPECT_FALSE(ep.handle(Json{{"jsonrpc", "2.0"}, {"method", "whatever"}}));
    auto list = ep.handle(request(3, "tools/list"));
    ASSERT_EQ((*list)["result"]["tools"].size(), 2u);
    EXPECT_EQ((*list)["result"]["tools"][0]["name"], "echo");
    EXPECT_EQ((*list)["result"]["tools"][1]["name"], "wait");
    EXPECT_EQ((*list)["result"]["tools"][0]["inputSchema"]["required"], Json::array({"text"}));
    // tools/list adds additionalProperties false, which the bare schema in the first test does not
    // show.
    EXPECT_EQ((*list)["result"]["tools"][0]["inputSchema"]["additionalProperties"], false);
    auto unknown = ep.handle(request(4, "tools/call", Json{{"name", "nope"}}));
    EXPECT_EQ((*unknown)["result"]["isError"], true);
    EXPECT_EQ((*unknown)["result"]["content"][0]["text"], "unknown tool \"nope\"");
}

// Serves over pipes: answers one line per request, keeps answering while a call runs, and
// sends nothing for a cancelled call.
TEST(McpProtocol, ServeRunsCallsOffTheReaderAndCancels) {
    Endpoint ep = makeEndpoint();
    // Requests go into in[1] and the server reads in[0]; the server writes out[1] and the test
    // reads out[0].
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::thread server([&] {
        auto res = ep.serve(in[0], out[1]);
        EXPECT_TRUE(res);
        // Closing the write end after serve returns lets the test's reads reach end of file.
        close(out[1]);
    });
    auto send = [&](const std::string& line) { ASSERT_EQ(write(in[1], line.data(), line.size()), (ssize_t)line.size()); };
    std::string buf;
    // Reads one byte at a time up to a newline, so it never takes bytes that belong to the next
    // answer; at end of file it returns a null Json.
    auto readLine = [&]() -> Json {
        char c;
        std::string line;
        while (read(out[0], &c, 1) == 1) {
            if (c == '\n') return *parseJson(line);
            line.push_back(c);
        }
        return Json();
    };
    // This "w" call keeps running; the answers that arrive while it runs show that the reader is
    // not blocked behind it.
    send(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait","arguments":{"text":"x"}}})" "\n");
    send("not json\n");
    // -32700 is the JSON-RPC parse error.
    EXPECT_EQ(readLine()["error"]["code"], -32700);
    // A line ending in CRLF is still accepted.
    send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})" "\r\n");
    EXPECT_EQ(readLine()["id"], 5);
    // Cancels "w": serve stops the call and writes no answer for it.
    send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})" "\n");
    send(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo","arguments":{"text":"after"}}})" "\n");
    // The next line read belongs to id 6, so nothing for "w" came first.
    Json answer = readLine();
    EXPECT_EQ(answer["id"], 6);
    EXPECT_EQ(answer["result"]["structuredContent"]["text"], "after");
    // A call still running when the input ends is stopped and the server returns.
    send(R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"wait","arguments":{"text":"x"}}})" "\n");
    // End of input while id 8 is still running: serve stops it and waits for it before returning.
    close(in[1]);
    server.join();
    std::string rest;
    char c;
    while (read(out[0], &c, 1) == 1) rest.push_back(c);
    // The interrupted call answers (it was not cancelled by the client); "w" never does.
    EXPECT_EQ(rest.find("\"id\":\"w\""), std::string::npos);
    ASSERT_FALSE(rest.empty());
    ASSERT_EQ(rest.back(), '\n');
    // Parses the last line without its trailing newline.
    auto last = parseJson(std::string_view(rest).substr(0, rest.size() - 1));
    ASSERT_TRUE(last) << rest;
    EXPECT_EQ((*last)["id"], 8);
    // wait returns a normal record once stopped, so this answer is a success.
    EXPECT_TRUE((*last)["result"].contains("structuredContent")) << rest;
    close(in[0]);
    close(out[0]);
}

// A call that ignores its stop request (stuck in a system call, say) never keeps the server
// past the end of its input: after a grace the server returns without it, tells how many it
// left, and writes nothing for it afterwards.
TEST(McpProtocol, ServeReturnsWithoutACallThatNeverStops) {
    // The stuck handler sets entered, then blocks until open is set, ignoring its stop token.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool entered = false, open = false;
    };
    // Shared ownership, because the abandoned handler thread still uses the gate after serve has
    // returned.
    auto gate = std::make_shared<Gate>();
    // The endpoint outlives the abandoned call, which still runs inside it: it is kept (and
    // reachable) for the life of the process.
    static Endpoint* ep = nullptr;
    ep = new Endpoint(makeEndpoint());
    // Once input ends, serve waits this long for running calls before leaving them behind.
    ep->setStopGrace(std::chrono::milliseconds(50));
    ep->addTool<echoIn, echoOut>("stuck", "Never stops.", [gate](CallContext&, const echoIn&) -> Result<echoOut> {
        std::unique_lock lock(gate->mu);
        gate->entered = true;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->open; });
        return echoOut{};
    });
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"stuck","arguments":{"text":"x"}}})"
                       "\n";
    // The only request is written and input is closed before serve starts, so serve, which runs on
    // this thread, meets end of input right after reading it.
    ASSERT_EQ(write(in[1], line.data(), line.size()), (ssize_t)line.size());
    close(in[1]);
    EXPECT_TRUE(ep->serve(in[0], out[1]));
    // The stuck call is counted as left behind.
    EXPECT_EQ(ep->abandonedCalls(), 1u);
    // Closes the last write end so the read loop below ends.
    close(out[1]);
    std::string rest;
    char c;
    while (read(out[0], &c, 1) == 1) rest.push_back(c);
    // Nothing was written for the abandoned call, before or after serve returned.
    EXPECT_EQ(rest, "");
    {
        // Sets open under the lock so the waiting handler sees it; the notify after the lock
        // releases the handler thread.
        std::lock_guard lock(gate->mu);
        gate->open = true;
    }
    gate->cv.notify_all();
    close(in[0]);
    close(out[0]);
}

// What is not one request object gets an error answer, and the server reads on: a value that is
// not an object, a batch, a line nested past the parser's limit (200 KB of brackets).
TEST(McpProtocol, ServeAnswersMessagesItCannotTake) {
    Endpoint ep = makeEndpoint();
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    // Five lines: two JSON values that are not objects, a batch, 200,000 opening brackets, and a
    // valid ping.
    std::string input = "42\n\"text\"\n"
                        R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])" "\n" +
                        std::string(200000, '[') + "\n"
                        R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n";
    // The input is larger than a pipe buffer usually holds, so it is written from its own thread;
    // writing it here before reading could block.
    std::thread writer([&] {
        (void)!write(in[1], input.data(), input.size());
        close(in[1]);
    });
    std::thread server([&] {
        EXPECT_TRUE(ep.serve(in[0], out[1]));
        close(out[1]);
    });
    std::string all;
    char buf[4096];
    // Reads until end of file, which comes when the server thread closes out[1].
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    writer.join();
    server.join();
    close(in[0]);
    close(out[0]);
    std::vector<std::string> lines;
    // Splits on newlines; any trailing text without a newline is ignored.
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(all.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 5u) << all;
    // A value that is not an object has no readable id, so the answer carries id null.
    const std::string invalid = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})";
    EXPECT_EQ(lines[0], invalid);
    EXPECT_EQ(lines[1], invalid);
    EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batches are not supported"}})");
    // The 257th bracket is the first to go past the 256-level limit.
    EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: parse error at byte 257: nested deeper than 256 levels"}})");
    // After the refused lines, serve is still reading and answers the ping.
    EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

// Lines of megabytes arriving in small pieces, back to back with short ones, are read whole and
// in order; the memory behind a long line read is given back without harm to what follows.
TEST(McpProtocol, ServeReadsLongLinesInPieces) {
    Endpoint ep = makeEndpoint();
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    auto echo = [](int id, const std::string& text) {
        return dumpJson(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                             {"params", Json{{"name", "echo"}, {"arguments", Json{{"text", text}}}}}}) + "\n";
    };
    // 3 << 20 is 3 MiB of 'a'. The second text is 5 MiB of 'b' plus é, which is two bytes in
    // UTF-8, so a multi-byte character ends the longest line.
    std::string first(3 << 20, 'a'), second = std::string(5 << 20, 'b') + "\u00e9";
    std::string input = echo(1, first) + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n" + echo(3, second) +
                        echo(4, "short");
    std::thread writer([&] {
        // 7001-byte writes split lines, and that character, at positions that do not match any
        // line boundary.
        for (size_t at = 0; at < input.size(); at += 7001) {
            size_t n = std::min<size_t>(7001, input.size() - at);
            // A failing ASSERT here returns from the lambda only, not from the test.
            ASSERT_EQ(write(in[1], input.data() + at, n), ssize_t(n));
        }
        close(in[1]);
    });
    std::thread server([&] {
        EXPECT_TRUE(ep.serve(in[0], out[1]));
        close(out[1]);
    });
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    writer.join();
    server.join();
    close(in[0]);
    close(out[0]);
    std::map<int, Json> byId; // tool calls run on their own threads, so answers may cross
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
        auto line = parseJson(std::string_view(all).substr(at, nl - at));
        ASSERT_TRUE(line);
        // The ping answer is included: every answer line must carry a numeric id.
        ASSERT_TRUE((*line)["id"].is_number()) << all.substr(at, std::min<size_t>(nl - at, 300));
        int id = (*line)["id"].get<int>(); // before the move: the right side is evaluated first
        byId[id] = std::move(*line);
    }
    // One answer per request, with no id repeated or lost.
    ASSERT_EQ(byId.size(), 4u);
    EXPECT_EQ(byId[1]["result"]["structuredContent"]["text"], first);
    EXPECT_EQ(byId[2]["result"], Json::object());
    EXPECT_EQ(byId[3]["result"]["structuredContent"]["text"], second);
    EXPECT_EQ(byId[4]["result"]["structuredContent"]["text"], "short");
}

// The answer written in pieces is the answer built whole: the record, and its JSON text as the
// text content, whatever bytes the record's strings hold.
TEST(McpProtocol, StreamedToolAnswerEqualsTheBuiltOne) {
    // Holds quote, backslash, control characters, a NUL, multi-byte characters, and the bytes 0xff
    // 0xfe, which are not valid UTF-8.
    std::string awkward = std::string("quote \" backslash \\ newline \n tab \t nul ") + '\0' + "\x01\x1f \u00e9\u20ac\U0001F600 " +
                          "bad \xff\xfe utf-8";
    struct Case {
        Json id;
        Json structured;
    } cases[] = {
        {1, Json{{"message", "ok"}}},
        {"call-7", Json{{"output", awkward}, {"exitCode", 3}}},
        {nullptr, Json{{"list", Json::array({awkward, Json::object(), nullptr, 1.5, -2})}}},
        {9, Json{{"output", std::string(300000, '\0') + std::string(300000, 'x')}, {"exitCode", 0}}},
    };
    for (const auto& c : cases) {
        std::string line;
        int pieces = 0;
        // The sink gets each piece as it is produced; pieces counts how many calls were made.
        writeToolAnswer(c.id, Endpoint::Outcome{c.structured, std::nullopt}, [&](std::string_view d) {
            line.append(d);
            ++pieces;
        });
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        // The only newline is the final one, so newlines inside strings must have been escaped.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
        Json built = Json{{"jsonrpc", "2.0"}, {"id", c.id}, {"result", toolResult(c.structured)}};
        // Byte-for-byte equal to dumping the whole response built in one go.
        EXPECT_EQ(line.substr(0, line.size() - 1), dumpJson(built));
        if (line.size() > 1000000) {
            EXPECT_GT(pieces, 10) << "a large answer goes out in pieces";
        }
    }
    std::string line;
    // An Outcome with a null record and a message becomes an isError tool result.
    writeToolAnswer(4, Endpoint::Outcome{nullptr, "it went boom"}, [&](std::string_view d) { line.append(d); });
    EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"it went boom"}],"isError":true}})" "\n");
}

} // namespace vesk::mcp
