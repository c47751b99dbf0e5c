/*
 * Translates Messages requests into OpenAI Chat Completions requests, and Chat Completions replies
 * back into Messages replies, along with the type checks both directions rely on. Checks such as
 * checkAnthReq, checkOaiResp and isOaiChunk walk the JSON with a Check that keeps only the first
 * mismatch. The translators then read members through member, text, integer and flag, which turn
 * absent, null or mistyped members into empty values. toOpenAIRequest flattens the system text,
 * converts each message through toOpenAIMessages and copies the settings across;
 * toAnthropicResponse reads only the first choice. The shared helpers here are also used by the
 * Responses translation.
 */
#include "ai/bridge_openai.h"

#include "ai/bridge_json.h"
#include "ai/providers.h"
#include "base/text.h"

namespace vesk {

using bridge::Check;
using bridge::Kind;
using bridge::member;
using bridge::text;

namespace bridge {

// Supplies the words after "want " in a Check error; for example, Kind::list gives "want a list".
static const char* kindName(Kind k) {
    switch (k) {
    case Kind::text: return "a string";
    case Kind::integer: return "an integer";
    case Kind::number: return "a number";
    case Kind::flag: return "true or false";
    case Kind::object: return "an object";
    case Kind::list: return "a list";
    }
    return "";
}

// Kind::number accepts both integers and floats, so a temperature of 1 and one of 0.7 both pass,
// while Kind::integer refuses 1.5.
static bool isKind(const Json& v, Kind k) {
    switch (k) {
    case Kind::text: return v.is_string();
    case Kind::integer: return v.is_number_integer();
    case Kind::number: return v.is_number();
    case Kind::flag: return v.is_boolean();
    case Kind::object: return v.is_object();
    case Kind::list: return v.is_array();
    }
    return false;
}

// Once an error is recorded, every later want returns nullptr without looking, so the first
// mismatch is the one reported and callers can chain wants without testing ok(). An absent or null
// member returns nullptr and records no error. With where "choices[0]", key "finish_reason" and
// the value 3, the error is "choices[0].finish_reason: want a string"; with an empty where it is
// just "finish_reason: want a string".
const Json* Check::want(const Json& o, std::string_view where, std::string_view key, Kind kind) {
    if (!ok()) return nullptr;
    const Json* v = member(o, key);
    if (!v) return nullptr;
    if (isKind(*v, kind)) return v;
    error = std::string(where) + (where.empty() ? "" : ".") + std::string(key) + ": want " + kindName(kind);
    return nullptr;
}

// Checks a value itself rather than a member, for list items. Null counts as acceptable here, and
// the error has no key part, e.g. "content[1]: want an object".
bool Check::object(const Json& v, std::string_view where) {
    if (!ok()) return false;
    if (v.is_null() || v.is_object()) return true;
    error = std::string(where) + ": want an object";
    return false;
}

} // namespace bridge

namespace {

// Put in place of an image block inside a tool result, because flattenToolResult turns tool
// results into plain text.
constexpr const char* kImageInToolResult =
    "[image omitted: this provider takes images only in the conversation, not in tool results]";

// For example, at("content", 2) gives "content[2]".
std::string at(std::string_view where, size_t i) { return std::string(where) + "[" + std::to_string(i) + "]"; }

// A list member whose items must each be objects (or null), checked by fn.
template <class Fn>
void eachObject(Check& c, const Json& o, std::string_view where, std::string_view key, Fn fn) {
    // When the list is absent or null, fn is never called; when it is not a list, want records the
    // error.
    const Json* list = c.want(o, where, key, Kind::list);
    if (!list) return;
    // With an empty where and the key "choices", the items are labelled "choices[0]", "choices[1]"
    // and so on.
    std::string here = std::string(where) + (where.empty() ? "" : ".") + std::string(key);
    for (size_t i = 0; i < list->size() && c.ok(); ++i) {
        std::string w = at(here, i);
        // A null item passes c.object and still reaches fn, but member() finds nothing in null, so
        // every want inside fn does nothing.
        if (c.object((*list)[i], w)) fn((*list)[i], w);
    }
}

// Checks the type of every member any kind of block may carry, whatever the block's own type. A
// block of an unlisted type passes as long as these members have the right types.
void checkBlock(Check& c, const Json& b, const std::string& w) {
    c.want(b, w, "type", Kind::text);
    c.want(b, w, "text", Kind::text);
    if (const Json* s = c.want(b, w, "source", Kind::object)) {
        std::string sw = w + ".source";
        for (const char* k : {"type", "media_type", "data", "url"}) c.want(*s, sw, k, Kind::text);
    }
    for (const char* k : {"id", "name", "tool_use_id", "thinking"}) c.want(b, w, k, Kind::text);
    c.want(b, w, "is_error", Kind::flag);
}

// Every member is optional; only the types of those present are checked.
void checkToolCall(Check& c, const Json& call, const std::string& w) {
    c.want(call, w, "index", Kind::integer);
    c.want(call, w, "id", Kind::text);
    c.want(call, w, "type", Kind::text);
    if (const Json* f = c.want(call, w, "function", Kind::object)) {
        c.want(*f, w + ".function", "name", Kind::text);
        c.want(*f, w + ".function", "arguments", Kind::text);
    }
}

// The inner where is fixed to "usage", so errors read "usage.prompt_tokens: want an integer"; the
// callers here pass an empty w.
void checkUsage(Check& c, const Json& o, std::string_view w) {
    if (const Json* u = c.want(o, w, "usage", Kind::object)) {
        c.want(*u, "usage", "prompt_tokens", Kind::integer);
        c.want(*u, "usage", "completion_tokens", Kind::integer);
    }
}

// Checks a reply (message) or a chunk (delta).
Result<void> checkOai(const Json& v, const char* part) {
    // part is "message" for a whole reply and "delta" for a stream chunk, which is the only
    // difference between the two shapes checked.
    Check c;
    if (!v.is_object()) return fail("want an object");
    c.want(v, "", "id", Kind::text);
    c.want(v, "", "model", Kind::text);
    eachObject(c, v, "", "choices", [&](const Json& choice, const std::string& w) {
        if (const Json* m = c.want(choice, w, part, Kind::object)) {
            std::string mw = w + "." + part;
            c.want(*m, mw, "content", Kind::text);
            eachObject(c, *m, mw, "tool_calls", [&](const Json& call, const std::string& cw) { checkToolCall(c, call, cw); });
        }
        c.want(choice, w, "finish_reason", Kind::text);
    });
    checkUsage(c, v, "");
    if (!c.ok()) return fail(c.error);
    return {};
}

} // namespace

// Any other word, including an empty one, keeps the effort out of the translated request.
bool isEffort(std::string_view word) {
    return word == "low" || word == "medium" || word == "high" || word == "xhigh" || word == "max";
}

// "chatcmpl-abc" becomes "msg_abc" and "resp_1" becomes "msg_resp_1"; the 9 is the length of
// "chatcmpl-".
std::string replyID(std::string_view upstreamID) {
    if (upstreamID.empty()) return "msg_vesk_bridge";
    if (upstreamID.starts_with("chatcmpl-")) upstreamID.remove_prefix(9);
    return "msg_" + std::string(upstreamID);
}

// Finish reasons not listed, including "stop" and an empty reason, map to "end_turn".
std::string stopReasonFor(std::string_view finishReason) {
    if (finishReason == "length") return "max_tokens";
    if (finishReason == "tool_calls" || finishReason == "function_call") return "tool_use";
    if (finishReason == "content_filter") return "refusal";
    return "end_turn";
}

// Checks types only, so required members may be absent and still pass.
Result<void> checkAnthReq(const Json& req) {
    if (!req.is_object()) return fail("want a JSON object");
    Check c;
    c.want(req, "", "model", Kind::text);
    c.want(req, "", "max_tokens", Kind::integer);
    eachObject(c, req, "", "messages", [&](const Json& m, const std::string& w) { c.want(m, w, "role", Kind::text); });
    eachObject(c, req, "", "tools", [&](const Json& t, const std::string& w) {
        c.want(t, w, "name", Kind::text);
        c.want(t, w, "description", Kind::text);
    });
    c.want(req, "", "temperature", Kind::number);
    c.want(req, "", "top_p", Kind::number);
    // Items of stop_sequences are checked by hand because want checks members, not list items.
    // Null items pass here and are later sent as "".
    if (const Json* stops = c.want(req, "", "stop_sequences", Kind::list)) {
        for (size_t i = 0; i < stops->size() && c.ok(); ++i)
            if (!(*stops)[i].is_null() && !(*stops)[i].is_string()) c.error = at("stop_sequences", i) + ": want a string";
    }
    c.want(req, "", "stream", Kind::flag);
    if (const Json* oc = c.want(req, "", "output_config", Kind::object)) c.want(*oc, "output_config", "effort", Kind::text);
    if (!c.ok()) return fail(c.error);
    return {};
}

// A string system value is returned as it is. A list keeps only text blocks with non-empty text,
// joined by a blank line, so [text "A", image, text "B"] gives "A\n\nB". Any other type gives "".
std::string flattenSystem(const Json* raw) {
    if (!raw) return "";
    if (raw->is_string()) return raw->get<std::string>();
    if (!raw->is_array()) return "";
    std::string out;
    for (const auto& b : *raw) {
        if (!b.is_object() || text(b, "type") != "text") continue;
        std::string_view t = text(b, "text");
        if (t.empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += t;
    }
    return out;
}

// Absent content gives no blocks, and a string becomes one text block. A list is checked but
// returned unchanged, so null items and unknown block types stay in it, and callers skip them
// because text() reads "" from them.
Result<Json> decodeContent(const Json* raw) {
    if (!raw) return Json::array();
    if (raw->is_string()) return Json::array({Json{{"type", "text"}, {"text", *raw}}});
    if (!raw->is_array()) return fail("content: want a string or a list of blocks");
    Check c;
    for (size_t i = 0; i < raw->size() && c.ok(); ++i) {
        std::string w = at("content", i);
        if (c.object((*raw)[i], w)) checkBlock(c, (*raw)[i], w);
    }
    if (!c.ok()) return fail(c.error);
    return *raw;
}

// A string is kept as it is, and a non-list value such as an object is dumped as JSON text. In a
// list, text blocks and image notices are joined with single newlines, and other block types are
// dropped.
std::string flattenToolResult(const Json* raw) {
    if (!raw) return "";
    if (raw->is_string()) return raw->get<std::string>();
    if (!raw->is_array()) return dumpJson(*raw);
    std::string out;
    for (const auto& b : *raw) {
        std::string_view type = text(b, "type");
        std::string_view piece;
        if (type == "text") piece = text(b, "text");
        else if (type == "image") piece = kImageInToolResult;
        else continue;
        if (!out.empty()) out += "\n";
        out += piece;
    }
    return out;
}

// A url source with a url wins. Otherwise data and media_type build a data URL: media "image/png"
// with data "AAA" gives "data:image/png;base64,AAA". If either is missing the result is "", and
// callers then leave the image out.
std::string imageAddress(const Json& block) {
    const Json* s = member(block, "source");
    if (!s) return "";
    if (text(*s, "type") == "url" && !text(*s, "url").empty()) return std::string(text(*s, "url"));
    std::string_view data = text(*s, "data"), media = text(*s, "media_type");
    if (!data.empty() && !media.empty()) return "data:" + std::string(media) + ";base64," + std::string(data);
    return "";
}

// Empty or whitespace-only arguments become {}; invalid JSON, and valid JSON that is not an object
// such as an array, are both refused.
Result<Json> toolInput(std::string_view arguments) {
    if (trimSpace(arguments).empty()) return Json::object();
    auto j = parseJson(arguments);
    if (!j || !j->is_object()) return fail("tool arguments are not a JSON object");
    return std::move(*j);
}

std::string toolArguments(const Json* input) { return input ? dumpJson(*input) : "{}"; }

// One Messages message can become several Chat Completions messages, because each tool result must
// be its own "tool" message. Text and images gather in pending and images until a tool_result or
// the end flushes them, which keeps their order relative to tool results. Tool_use blocks are
// gathered across the whole message and attached only at the end.
Result<Json> toOpenAIMessages(std::string_view role, const Json* content) {
    Json blocks = TRY(decodeContent(content));
    Json out = Json::array();
    std::string pending;
    Json images = Json::array();
    Json calls = Json::array();
    // Text alone becomes string content. With images, the content becomes a list of parts with the
    // text first and then the images, so text that followed an image moves ahead of it.
    auto flush = [&] {
        if (pending.empty() && images.empty()) return;
        Json m = {{"role", role}};
        if (images.empty()) {
            m["content"] = pending;
        } else {
            Json parts = Json::array();
            if (!pending.empty()) parts.push_back({{"type", "text"}, {"text", pending}});
            for (auto& img : images) parts.push_back(std::move(img));
            m["content"] = std::move(parts);
        }
        out.push_back(std::move(m));
        pending.clear();
        images = Json::array();
    };
    for (const auto& b : blocks) {
        std::string_view type = text(b, "type");
        if (type == "text") {
            // Consecutive text blocks join with one newline.
            if (!pending.empty()) pending += "\n";
            pending += text(b, "text");
        } else if (type == "image") {
            std::string address = imageAddress(b);
            if (!address.empty()) images.push_back({{"type", "image_url"}, {"image_url", {{"url", address}}}});
        } else if (type == "tool_use") {
            calls.push_back({{"id", text(b, "id")},
                             {"type", "function"},
                             {"function", {{"name", text(b, "name")}, {"arguments", toolArguments(member(b, "input"))}}}});
        } else if (type == "tool_result") {
            // Flushes first, so text that came before the result is sent before the tool message.
            flush();
            out.push_back({{"role", "tool"},
                           {"content", flattenToolResult(member(b, "content"))},
                           {"tool_call_id", text(b, "tool_use_id")}});
        }
    }
    // For an assistant with text or calls, the remaining text and every tool call go into one last
    // message, and content is left out when there is no text.
    if (role == "assistant" && (!calls.empty() || !pending.empty())) {
        Json m = {{"role", role}};
        if (!pending.empty()) m["content"] = pending;
        if (!calls.empty()) m["tool_calls"] = std::move(calls);
        out.push_back(std::move(m));
    } else {
        flush();
    }
    return out;
}

// "any" becomes "required", "auto" and "none" pass through, and "tool" becomes a function choice
// naming the tool. Any other or missing type gives null, which the caller leaves out.
Json toOpenAIToolChoice(const Json* raw) {
    if (!raw || !raw->is_object()) return nullptr;
    const Json* type = member(*raw, "type");
    if (!type || !type->is_string()) return nullptr;
    const auto& t = type->get_ref<const std::string&>();
    if (t == "any") return "required";
    if (t == "auto" || t == "none") return t;
    if (t == "tool") return {{"type", "function"}, {"function", {{"name", text(*raw, "name")}}}};
    return nullptr;
}

Result<Json> toOpenAIRequest(std::string_view model, const Json& req, const Provider& provider) {
    Json out = Json::object();
    out["model"] = model;
    Json messages = Json::array();
    // The system text becomes a leading system message only when it is non-empty.
    if (std::string system = flattenSystem(member(req, "system")); !system.empty())
        messages.push_back({{"role", "system"}, {"content", std::move(system)}});
    if (const Json* list = member(req, "messages")) {
        for (const auto& m : *list) {
            // TRY stops on the first message whose content fails, and the whole request fails with
            // it.
            Json part = TRY(toOpenAIMessages(text(m, "role"), member(m, "content")));
            for (auto& one : part) messages.push_back(std::move(one));
        }
    }
    out["messages"] = std::move(messages);
    // A max_tokens that is absent, null or 0 is left out; any other value is sent as
    // max_completion_tokens.
    if (int64_t max = bridge::integer(req, "max_tokens"); max != 0) out["max_completion_tokens"] = max;
    if (const Json* tools = member(req, "tools"); tools && !tools->empty()) {
        Json list = Json::array();
        for (const auto& t : *tools) {
            Json fn = {{"name", text(t, "name")}};
            if (std::string_view d = text(t, "description"); !d.empty()) fn["description"] = d;
            if (const Json* schema = member(t, "input_schema")) fn["parameters"] = *schema;
            list.push_back({{"type", "function"}, {"function", std::move(fn)}});
        }
        out["tools"] = std::move(list);
    }
    if (Json choice = toOpenAIToolChoice(member(req, "tool_choice")); !choice.is_null()) out["tool_choice"] = std::move(choice);
    if (const Json* t = member(req, "temperature")) out["temperature"] = *t;
    if (const Json* t = member(req, "top_p")) out["top_p"] = *t;
    if (const Json* stops = member(req, "stop_sequences"); stops && !stops->empty()) {
        Json list = Json::array();
        // Non-string items, which the check only lets through as null, are sent as empty strings
        // so the list keeps its length.
        for (const auto& s : *stops) list.push_back(s.is_string() ? s : Json(""));
        out["stop"] = std::move(list);
    }
    if (bridge::flag(req, "stream")) {
        out["stream"] = true;
        // With include_usage, the stream also reports token counts.
        out["stream_options"] = {{"include_usage", true}};
    }
    // reasoning_effort is sent only for providers that set chatReasoningEffort, and only with a
    // recognised effort word.
    if (provider.chatReasoningEffort) {
        if (const Json* oc = member(req, "output_config"); oc && isEffort(text(*oc, "effort")))
            out["reasoning_effort"] = text(*oc, "effort");
    }
    return out;
}

Result<void> checkOaiResp(const Json& resp) { return checkOai(resp, "message"); }

bool isOaiChunk(const Json& chunk) { return checkOai(chunk, "delta").has_value(); }

// The reply names the model the caller asked for, not the upstream one, and usage counts default
// to 0. Only the first choice is read; with no choices the reply has empty content and "end_turn".
Result<Json> toAnthropicResponse(const Json& resp, std::string_view requestedModel) {
    const Json* usage = member(resp, "usage");
    Json out = {{"id", replyID(text(resp, "id"))},
                {"type", "message"},
                {"role", "assistant"},
                {"model", requestedModel},
                {"content", Json::array()},
                {"stop_reason", "end_turn"},
                {"stop_sequence", nullptr},
                {"usage",
                 {{"input_tokens", usage ? bridge::integer(*usage, "prompt_tokens") : 0},
                  {"output_tokens", usage ? bridge::integer(*usage, "completion_tokens") : 0}}}};
    const Json* choices = member(resp, "choices");
    if (!choices || choices->empty()) return out;
    const Json& choice = (*choices)[0];
    out["stop_reason"] = stopReasonFor(text(choice, "finish_reason"));
    const Json* message = member(choice, "message");
    if (!message) return out;
    Json& content = out["content"];
    // Empty text makes no block, and text always comes before the tool_use blocks.
    if (std::string_view t = text(*message, "content"); !t.empty()) content.push_back({{"type", "text"}, {"text", t}});
    if (const Json* calls = member(*message, "tool_calls")) {
        for (const auto& call : *calls) {
            const Json* fn = member(call, "function");
            // One call with non-object arguments fails the whole reply.
            Json input = TRY(toolInput(fn ? text(*fn, "arguments") : std::string_view()));
            content.push_back({{"type", "tool_use"},
                               {"id", text(call, "id")},
                               {"name", fn ? text(*fn, "name") : std::string_view()},
                               {"input", std::move(input)}});
        }
    }
    return out;
}

} // namespace vesk
