// Messages to the Responses API and back, as cases of golden JSON.
#include <gtest/gtest.h>

#include "ai/bridge_responses.h"
#include "ai/providers.h"
#include "base/json_record.h"

using namespace vesk;

namespace {

// A parse failure is recorded as a test failure and yields a default Json.
Json jsonOf(std::string_view text) {
    auto v = parseJson(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Json();
}

// Returns the first built-in provider with that id, or a default Provider when none matches.
Provider byID(const char* id) {
    for (auto& p : builtinProviders())
        if (p.id == id) return p;
    return {};
}

} // namespace

TEST(BridgeResponses, Requests) {
    struct Case {
        const char* name;
        const char* provider;
        const char* request;
        const char* want;
    };
    // Every expected request has model "m" and store false, and system becomes instructions. codex
    // drops max_output_tokens and temperature and sends stream true even when the request does not
    // ask for it. openai keeps those two but drops top_p and stop_sequences, and turns an accepted
    // effort into reasoning.effort.
    const Case cases[] = {
        {"codex drops the limit and temperature and always streams", "codex",
         R"({"model":"x","max_tokens":4096,"temperature":0.5,"system":"be brief","messages":[{"role":"user","content":"hi"}]})",
         R"({"model":"m","instructions":"be brief","input":[{"role":"user","content":[{"type":"input_text","text":"hi"}]}],"stream":true,"store":false})"},
        {"openai keeps them; effort becomes reasoning", "openai",
         R"({"model":"x","max_tokens":4096,"temperature":0.5,"top_p":0.9,"stop_sequences":["x"],"stream":true,"output_config":{"effort":"high"},"messages":[]})",
         R"({"model":"m","input":[],"max_output_tokens":4096,"temperature":0.5,"stream":true,"reasoning":{"effort":"high"},"store":false})"},
        {"an effort outside the set is dropped", "openai",
         R"({"model":"x","output_config":{"effort":"huge"},"messages":[]})", R"({"model":"m","input":[],"store":false})"},
        {"assistant text, a call and more text", "openai",
         R"({"model":"x","messages":[{"role":"assistant","content":[{"type":"text","text":"one"},{"type":"tool_use","id":"c1","name":"Bash","input":{"c":"ls"}},{"type":"thinking","thinking":"t"},{"type":"text","text":""},{"type":"text","text":"two"}]}]})",
         R"({"model":"m","input":[{"role":"assistant","content":[{"type":"output_text","text":"one"}]},{"type":"function_call","call_id":"c1","name":"Bash","arguments":"{\"c\":\"ls\"}"},{"role":"assistant","content":[{"type":"output_text","text":"two"}]}],"store":false})"},
        {"two tool results and no message; a call without input", "openai",
         R"({"model":"x","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"Read"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"a"},{"type":"tool_result","tool_use_id":"c2","content":[{"type":"text","text":"b"}]}]}]})",
         R"({"model":"m","input":[{"type":"function_call","call_id":"c1","name":"Read","arguments":"{}"},{"type":"function_call_output","call_id":"c1","output":"a"},{"type":"function_call_output","call_id":"c2","output":"b"}],"store":false})"},
        {"images in user and assistant messages", "openai",
         R"({"model":"x","messages":[{"role":"user","content":[{"type":"image","source":{"type":"url","url":"https://e.x/i.png"}}]},{"role":"assistant","content":[{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"Zg=="}}]}]})",
         R"({"model":"m","input":[{"role":"user","content":[{"type":"input_image","image_url":"https://e.x/i.png"}]},{"role":"assistant","content":[{"type":"input_image","image_url":"data:image/jpeg;base64,Zg=="}]}],"store":false})"},
        {"tools and a named tool choice", "openai",
         R"({"model":"x","tools":[{"name":"Bash","description":"run","input_schema":{"type":"object"}}],"tool_choice":{"type":"tool","name":"Bash"},"messages":[]})",
         R"({"model":"m","input":[],"tools":[{"type":"function","name":"Bash","description":"run","parameters":{"type":"object"}}],"tool_choice":{"type":"function","name":"Bash"},"store":false})"},
        {"tool choice any", "openai", R"({"model":"x","tool_choice":{"type":"any"},"messages":[]})",
         R"({"model":"m","input":[],"tool_choice":"required","store":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assistant content splits at each tool_use: text before and after becomes separate
        // assistant messages of output_text around a function_call item, while thinking and empty
        // text drop. Tool results become function_call_output items, and a user message holding
        // only them adds no message. Images become input_image with a URL or a data URL, in
        // assistant messages too.
        auto got = toResponsesRequest("m", jsonOf(c.request), byID(c.provider));
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(dumpJson(*got), dumpJson(jsonOf(c.want)));
    }
    // No shape check runs here. Content that is an object is refused with the same message as the
    // Chat Completions bridge.
    auto bad = toResponsesRequest("m", jsonOf(R"({"messages":[{"role":"user","content":{"a":1}}]})"), byID("openai"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "content: want a string or a list of blocks");
}

TEST(BridgeResponses, Replies) {
    struct Case {
        const char* name;
        const char* reply;
        const char* want; // the Messages reply, or the error
        bool fails = false;
    };
    // The Messages id is msg_ plus the response id, and reasoning items, refusal parts and empty
    // output_text are left out. A function_call becomes tool_use with its arguments parsed, empty
    // ones as {}, and sets stop_reason tool_use. An incomplete status at max_output_tokens gives
    // max_tokens instead, while another incomplete reason leaves tool_use.
    const Case cases[] = {
        {"text parts and a call, reasoning left out",
         R"({"id":"resp_1","status":"completed","output":[{"type":"reasoning"},{"type":"message","content":[{"type":"output_text","text":"a"},{"type":"refusal","text":"no"},{"type":"output_text","text":""}]},{"type":"function_call","call_id":"c1","name":"Bash","arguments":"{\"c\":1}"}],"usage":{"input_tokens":7,"output_tokens":8}})",
         R"({"id":"msg_resp_1","type":"message","role":"assistant","model":"p/m","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"c1","name":"Bash","input":{"c":1}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":7,"output_tokens":8}})"},
        {"incomplete at the token limit beats a call",
         R"({"id":"r","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[{"type":"function_call","call_id":"c","name":"n","arguments":""}]})",
         R"({"id":"msg_r","type":"message","role":"assistant","model":"p/m","content":[{"type":"tool_use","id":"c","name":"n","input":{}}],"stop_reason":"max_tokens","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
        {"incomplete for another reason with a call",
         R"({"id":"r","status":"incomplete","incomplete_details":{"reason":"content_filter"},"output":[{"type":"function_call","call_id":"c","name":"n","arguments":"{}"}]})",
         R"({"id":"msg_r","type":"message","role":"assistant","model":"p/m","content":[{"type":"tool_use","id":"c","name":"n","input":{}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
        {"arguments that do not parse",
         R"({"output":[{"type":"function_call","call_id":"c","name":"n","arguments":"{oops"}]})",
         "tool arguments are not a JSON object", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json reply = jsonOf(c.reply);
        ASSERT_TRUE(checkRespResp(reply).has_value());
        // The model in the reply is the one passed in, "p/m".
        auto got = toAnthropicFromResponses("p/m", reply);
        if (c.fails) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message(), c.want);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(dumpJson(*got), dumpJson(jsonOf(c.want)));
        }
    }
    // checkRespResp refuses message content given as a string and token counts given as strings.
    EXPECT_FALSE(checkRespResp(jsonOf(R"({"output":[{"type":"message","content":"text"}]})")).has_value());
    EXPECT_FALSE(checkRespResp(jsonOf(R"({"usage":{"input_tokens":"1"}})")).has_value());
}

TEST(BridgeResponses, CollectingAStream) {
    // A completed event for response r1, reused by several cases.
    const std::string completed = R"(data: {"type":"response.completed","response":{"id":"r1","status":"completed"}})";
    struct Case {
        const char* name;
        std::string body;
        const char* wantID; // nullptr: nothing found
    };
    // The first response.completed or response.incomplete event that carries a response is
    // returned, so the later r2 is not. Undecodable data and [DONE] are skipped, and a stream with
    // only response.failed yields nothing. 9 << 20 is 9437184 bytes, so that line passes 8 MiB and
    // reading stops before the completed event after it.
    const Case cases[] = {
        {"the first final response", "event: response.created\ndata: {\"type\":\"response.created\"}\n\n" + completed +
                                         "\n\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"r2\"}}\n",
         "r1"},
        {"incomplete counts too", "data: {\"type\":\"response.incomplete\",\"response\":{\"id\":\"r3\",\"status\":\"incomplete\"}}", "r3"},
        {"a final event without a response is passed over", "data: {\"type\":\"response.completed\"}\n" + completed + "\n", "r1"},
        {"undecodable and [DONE] lines are skipped", "data: {oops\ndata: [DONE]\n" + completed + "\n", "r1"},
        {"a failed stream holds none",
         "data: {\"type\":\"response.failed\",\"response\":{\"status\":\"failed\"}}\n", nullptr},
        {"a line over 8 MiB ends the reading", "data: " + std::string(9 << 20, 'x') + "\n" + completed + "\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = collectResponsesStream(c.body);
        // A result is present exactly when an id is expected.
        ASSERT_EQ(r.has_value(), c.wantID != nullptr);
        if (r) {
            EXPECT_EQ((*r)["id"], c.wantID);
        }
    }
}
