// Messages to Chat Completions and back: each case is a request or reply and the JSON it must
// become.
#include <gtest/gtest.h>

#include "ai/bridge_openai.h"
#include "ai/providers.h"
#include "base/json_record.h"

using namespace vesk;

namespace {

// Parses a JSON literal. A parse failure is recorded as a test failure showing the text, and a
// default Json is returned so the loop goes on.
Json j(std::string_view text) {
    auto v = parseJson(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Json();
}

// An OpenAI-style provider. effort sets chatReasoningEffort, which decides whether
// reasoning_effort is sent.
Provider provider(bool effort = false) {
    Provider p;
    p.id = "openrouter";
    p.name = "OpenRouter";
    p.style = kStyleOpenAI;
    p.chatReasoningEffort = effort;
    return p;
}

struct RequestCase {
    const char* name;
    const char* request;
    const char* want; // the whole Chat Completions request, or the error text
    // effortProvider selects provider(true); fails means want holds the expected error message
    // instead of JSON.
    bool effortProvider = false;
    bool fails = false;
};

// Every expected request names model "m", the name toOpenAIRequest is given, so the request's own
// model is replaced. System blocks join with a blank line and empty ones drop; a max_tokens of 0
// gives no max_completion_tokens. Texts in one message merge into one part joined by newlines,
// ahead of its images, and a base64 image without media_type is dropped. Each tool_result becomes
// its own tool message, after any text from the same message. is_error is not carried, list
// content joins by newlines with images replaced by a note, and non-string content is sent as its
// JSON text.
const RequestCase kRequests[] = {
    {"system blocks join by blank lines; empty ones drop",
     R"({"model":"x","max_tokens":0,"system":[{"type":"text","text":"one"},{"type":"text","text":""},{"type":"text","text":"two"}],"messages":[]})",
     R"({"model":"m","messages":[{"role":"system","content":"one\n\ntwo"}]})"},
    {"a system that is a number gives no system message",
     R"({"model":"x","system":7,"messages":[{"role":"user","content":"hi"}]})",
     R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
    {"text, image, text make one list message",
     R"({"model":"x","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}},{"type":"text","text":"b"}]}]})",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a\nb"},{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]}]})"},
    {"an image by address; an image without data drops",
     R"({"model":"x","messages":[{"role":"user","content":[{"type":"image","source":{"type":"url","url":"https://e.x/a.png"}},{"type":"image","source":{"type":"base64","data":"QQ=="}}]}]})",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://e.x/a.png"}}]}]})"},
    {"two tool results become two tool messages",
     R"({"model":"x","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"one","is_error":true},{"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"a"},{"type":"image","source":{}},{"type":"other"},{"type":"text","text":"b"}]}]}]})",
     R"({"model":"m","messages":[{"role":"tool","content":"one","tool_call_id":"t1"},{"role":"tool","content":"a\n[image omitted: this provider takes images only in the conversation, not in tool results]\nb","tool_call_id":"t2"}]})"},
    {"text then a tool result: the text comes first",
     R"({"model":"x","messages":[{"role":"user","content":[{"type":"text","text":"see"},{"type":"tool_result","tool_use_id":"t1","content":{"odd":1}}]}]})",
     R"({"model":"m","messages":[{"role":"user","content":"see"},{"role":"tool","content":"{\"odd\":1}","tool_call_id":"t1"}]})"},
    {"assistant thinking, text and a call; empty input is {}",
     R"({"model":"x","messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"s"},{"type":"text","text":"ok"},{"type":"tool_use","id":"c1","name":"Bash","input":{"command":"ls"}},{"type":"tool_use","id":"c2","name":"Read"}]}]})",
     R"({"model":"m","messages":[{"role":"assistant","content":"ok","tool_calls":[{"id":"c1","type":"function","function":{"name":"Bash","arguments":"{\"command\":\"ls\"}"}},{"id":"c2","type":"function","function":{"name":"Read","arguments":"{}"}}]}]})"},
    {"a user's tool use is dropped",
     R"({"model":"x","messages":[{"role":"user","content":[{"type":"tool_use","id":"c1","name":"Bash","input":{}}]}]})",
     R"({"model":"m","messages":[]})"},
    {"every member that carries over",
     R"({"model":"x","max_tokens":512,"temperature":0.5,"top_p":1,"stop_sequences":["END"],"stream":true,"tools":[{"name":"Bash","description":"run","input_schema":{"type":"object"}},{"name":"Bare"}],"tool_choice":{"type":"any"},"messages":[{"role":"user","content":"go"}],"metadata":{"user_id":"u"}})",
     R"({"model":"m","messages":[{"role":"user","content":"go"}],"max_completion_tokens":512,"tools":[{"type":"function","function":{"name":"Bash","description":"run","parameters":{"type":"object"}}},{"type":"function","function":{"name":"Bare"}}],"tool_choice":"required","temperature":0.5,"top_p":1,"stop":["END"],"stream":true,"stream_options":{"include_usage":true}})"},
    {"tool choice of one tool",
     R"({"model":"x","tool_choice":{"type":"tool","name":"Bash"},"messages":[]})",
     R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"Bash"}}})"},
    {"tool choice as a string is left out",
     R"({"model":"x","tool_choice":"auto","messages":[]})", R"({"model":"m","messages":[]})"},
    {"auto and none pass", R"({"model":"x","tool_choice":{"type":"none"},"messages":[]})",
     R"({"model":"m","messages":[],"tool_choice":"none"})"},
    {"effort without the provider flag is left out",
     R"({"model":"x","output_config":{"effort":"high"},"messages":[]})", R"({"model":"m","messages":[]})"},
    {"effort with the flag", R"({"model":"x","output_config":{"effort":"xhigh"},"messages":[]})",
     R"({"model":"m","messages":[],"reasoning_effort":"xhigh"})", true},
    {"an effort outside the set is left out",
     R"({"model":"x","output_config":{"effort":"extreme"},"messages":[]})", R"({"model":"m","messages":[]})", true},
    {"content that is a number is refused", R"({"model":"x","messages":[{"role":"user","content":5}]})",
     "content: want a string or a list of blocks", false, true},
    {"a block member of the wrong type is refused",
     R"({"model":"x","messages":[{"role":"user","content":[{"type":"text","text":5}]}]})",
     "content[0].text: want a string", false, true},
};

} // namespace

// Thinking blocks and a user's tool_use are dropped, and a message left empty is omitted entirely.
// Assistant tool_use becomes tool_calls with the input serialized as the arguments string, "{}"
// when input is absent. stop_sequences becomes stop, tool_choice any becomes required and tool
// becomes a function choice. A string tool_choice and metadata are left out, and streaming adds
// include_usage.
TEST(BridgeOpenAI, Requests) {
    for (const auto& c : kRequests) {
        SCOPED_TRACE(c.name);
        Json req = j(c.request);
        // Every case must pass checkAnthReq first, the refused ones included, so those two
        // refusals come from the conversion and not from the shape check.
        ASSERT_TRUE(checkAnthReq(req).has_value());
        // reasoning_effort is sent only with a provider flagged for it and an effort in the
        // accepted set: xhigh passes, extreme is left out.
        auto got = toOpenAIRequest("m", req, provider(c.effortProvider));
        if (c.fails) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message(), c.want);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            // Both sides go through dumpJson, so spacing in the literal does not matter.
            EXPECT_EQ(dumpJson(*got), dumpJson(j(c.want)));
        }
    }
}

// checkAnthReq names the wrong member by its path, as in messages[0].role or stop_sequences[1]; a
// top level that is not an object fails as a whole.
TEST(BridgeOpenAI, RequestsThatDoNotDecode) {
    const std::pair<const char*, const char*> cases[] = {
        {R"([1])", "want a JSON object"},
        {R"({"model":5})", "model: want a string"},
        {R"({"max_tokens":1.5})", "max_tokens: want an integer"},
        {R"({"messages":{}})", "messages: want a list"},
        {R"({"messages":[7]})", "messages[0]: want an object"},
        {R"({"messages":[{"role":1}]})", "messages[0].role: want a string"},
        {R"({"tools":[{"name":"a","description":2}]})", "tools[0].description: want a string"},
        {R"({"stream":"yes"})", "stream: want true or false"},
        {R"({"stop_sequences":["a",3]})", "stop_sequences[1]: want a string"},
        {R"({"output_config":{"effort":1}})", "output_config.effort: want a string"},
    };
    for (const auto& [req, want] : cases) {
        SCOPED_TRACE(req);
        auto r = checkAnthReq(j(req));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), want);
    }
    // Members that are null read as absent; unknown members are not read.
    EXPECT_TRUE(checkAnthReq(j(R"({"model":null,"messages":null,"stream":null,"other":[1]})")).has_value());
}

TEST(BridgeOpenAI, Replies) {
    struct Case {
        const char* name;
        const char* reply;
        const char* want; // the Messages reply, or the error
        bool fails = false;
    };
    // The reply carries the model given to toAnthropicResponse, "p/m", not the upstream one. A
    // chatcmpl- id becomes msg_ plus the rest, a missing id gives msg_vesk_bridge, and absent
    // usage reads as 0. finish_reason maps stop to end_turn, content_filter to refusal, tool_calls
    // to tool_use and length to max_tokens; with no choices the reason is end_turn.
    const Case cases[] = {
        {"chatcmpl ids lose their prefix; usage carries over",
         R"({"id":"chatcmpl-abc","model":"up","choices":[{"message":{"content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
         R"({"id":"msg_abc","type":"message","role":"assistant","model":"p/m","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":4}})"},
        {"no choices, no id",
         R"({"choices":[]})",
         R"({"id":"msg_vesk_bridge","type":"message","role":"assistant","model":"p/m","content":[],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
        {"content filter is a refusal; null content reads as empty",
         R"({"id":"x","choices":[{"message":{"content":null},"finish_reason":"content_filter"}]})",
         R"({"id":"msg_x","type":"message","role":"assistant","model":"p/m","content":[],"stop_reason":"refusal","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
        {"text and two calls, in order; blank arguments are {}",
         R"({"id":"x","choices":[{"message":{"content":"t","tool_calls":[{"id":"a","type":"function","function":{"name":"Bash","arguments":"{\"c\":1}"}},{"id":"b","function":{"name":"Read","arguments":"  "}}]},"finish_reason":"tool_calls"},{"message":{"content":"ignored"}}]})",
         R"({"id":"msg_x","type":"message","role":"assistant","model":"p/m","content":[{"type":"text","text":"t"},{"type":"tool_use","id":"a","name":"Bash","input":{"c":1}},{"type":"tool_use","id":"b","name":"Read","input":{}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
        {"length is max_tokens",
         R"({"id":"x","choices":[{"message":{"content":"t"},"finish_reason":"length"}]})",
         R"({"id":"msg_x","type":"message","role":"assistant","model":"p/m","content":[{"type":"text","text":"t"}],"stop_reason":"max_tokens","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
        {"arguments that do not parse make the reply unreadable",
         R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"Bash","arguments":"{\"c\":"}}]}}]})",
         "tool arguments are not a JSON object", true},
        {"arguments that are not an object too",
         R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"Bash","arguments":"[1]"}}]}}]})",
         "tool arguments are not a JSON object", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json reply = j(c.reply);
        // checkOaiResp accepts every reply here, so broken argument text is caught by the
        // conversion, not by the shape check.
        ASSERT_TRUE(checkOaiResp(reply).has_value());
        // Only the first choice is read, so the second choice's text does not appear. Arguments
        // that are blank after whitespace become {}, while arguments that fail to parse or parse
        // to a non-object make the whole conversion fail rather than drop the call.
        auto got = toAnthropicResponse(reply, "p/m");
        if (c.fails) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message(), c.want);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(dumpJson(*got), dumpJson(j(c.want)));
        }
    }
}

// checkOaiResp refuses content given as a block list, arguments given as an object instead of a
// string, a prompt_tokens string, choices as an object, and a top level that is not an object.
TEST(BridgeOpenAI, RepliesThatDoNotDecode) {
    for (const char* reply : {R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})",
                              R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":{}}}]}}]})",
                              R"({"usage":{"prompt_tokens":"3"}})", R"({"choices":{}})", R"("text")"}) {
        SCOPED_TRACE(reply);
        EXPECT_FALSE(checkOaiResp(j(reply)).has_value());
    }
}
