/*
 * Translates Messages requests into OpenAI Responses requests, and turns Responses replies, whole
 * or streamed, back into Messages shape. As on the Chat Completions side, a Check pass first
 * accepts the JSON by its types: checkRespResp for whole replies and isRespEvent for each stream
 * event. The translators then read members leniently. Stream events drive streamXlate, whose
 * start, textDelta and tool calls write Messages stream events into out, and final events update
 * its stop reason and token counts. responsesCollector and collectResponsesStream instead pull the
 * final response object out of a stream body, so it can be converted like a whole reply.
 */
#include "ai/bridge_responses.h"

#include "ai/bridge_json.h"
#include "ai/bridge_openai.h"
#include "ai/bridge_stream.h"
#include "ai/providers.h"
#include "base/text.h"

namespace vesk {

using bridge::Check;
using bridge::Kind;
using bridge::member;
using bridge::text;

namespace {

// Checks the members any output item may carry, whatever its type. The loop breaks at the first
// content part that is neither an object nor null.
void checkOutputItem(Check& c, const Json& item, const std::string& w) {
    for (const char* k : {"type", "call_id", "name", "arguments"}) c.want(item, w, k, Kind::text);
    if (const Json* parts = c.want(item, w, "content", Kind::list)) {
        for (size_t i = 0; i < parts->size() && c.ok(); ++i) {
            std::string pw = w + ".content[" + std::to_string(i) + "]";
            if (!c.object((*parts)[i], pw)) break;
            c.want((*parts)[i], pw, "type", Kind::text);
            c.want((*parts)[i], pw, "text", Kind::text);
        }
    }
}

// Shared by whole replies, with an empty w, and by the response member of stream events, with w
// "response".
void checkResponse(Check& c, const Json& r, const std::string& w) {
    c.want(r, w, "id", Kind::text);
    c.want(r, w, "status", Kind::text);
    if (const Json* d = c.want(r, w, "incomplete_details", Kind::object)) c.want(*d, w + ".incomplete_details", "reason", Kind::text);
    if (const Json* out = c.want(r, w, "output", Kind::list)) {
        for (size_t i = 0; i < out->size() && c.ok(); ++i) {
            std::string iw = w + ".output[" + std::to_string(i) + "]";
            if (c.object((*out)[i], iw)) checkOutputItem(c, (*out)[i], iw);
        }
    }
    if (const Json* u = c.want(r, w, "usage", Kind::object)) {
        c.want(*u, w + ".usage", "input_tokens", Kind::integer);
        c.want(*u, w + ".usage", "output_tokens", Kind::integer);
    }
}

// Checks types only; an event that fails is skipped entirely by both ResponsesEvent and the
// collector.
bool isRespEvent(const Json& e) {
    if (!e.is_object()) return false;
    Check c;
    c.want(e, "", "type", Kind::text);
    c.want(e, "", "delta", Kind::text);
    c.want(e, "", "output_index", Kind::integer);
    if (const Json* item = c.want(e, "", "item", Kind::object)) checkOutputItem(c, *item, "item");
    if (const Json* r = c.want(e, "", "response", Kind::object)) checkResponse(c, *r, "response");
    return c.ok();
}

// Gives "" when the error is missing or not an object.
std::string_view errorMessage(const Json* err) { return err && err->is_object() ? text(*err, "message") : ""; }

} // namespace

// Unlike the Chat Completions path, each tool_use becomes its own function_call item in place, so
// text before and after a call stays ordered around it. Assistant text is sent as output_text and
// other roles' text as input_text, and empty texts are dropped.
Result<Json> toResponsesInput(std::string_view role, const Json* content) {
    Json blocks = TRY(decodeContent(content));
    const char* textType = role == "assistant" ? "output_text" : "input_text";
    Json items = Json::array();
    Json parts = Json::array();
    auto flush = [&] {
        if (parts.empty()) return;
        items.push_back({{"role", role}, {"content", std::move(parts)}});
        parts = Json::array();
    };
    for (const auto& b : blocks) {
        std::string_view type = text(b, "type");
        if (type == "text") {
            if (std::string_view t = text(b, "text"); !t.empty()) parts.push_back({{"type", textType}, {"text", t}});
        } else if (type == "image") {
            std::string address = imageAddress(b);
            if (!address.empty()) parts.push_back({{"type", "input_image"}, {"image_url", address}});
        } else if (type == "tool_use") {
            flush();
            std::string args = toolArguments(member(b, "input"));
            // Makes sure the arguments text is never blank by falling back to "{}".
            if (trimSpace(args).empty()) args = "{}";
            items.push_back({{"type", "function_call"},
                             {"call_id", text(b, "id")},
                             {"name", text(b, "name")},
                             {"arguments", std::move(args)}});
        } else if (type == "tool_result") {
            flush();
            items.push_back({{"type", "function_call_output"},
                             {"call_id", text(b, "tool_use_id")},
                             {"output", flattenToolResult(member(b, "content"))}});
        }
    }
    // Sends any text that follows the last tool item.
    flush();
    return items;
}

// Responses names the function at the top level, so a "tool" choice becomes
// {"type":"function","name":…} instead of the nested Chat Completions form. The strings
// "required", "auto" and "none", and null, pass through unchanged.
Json toResponsesToolChoice(const Json* raw) {
    Json choice = toOpenAIToolChoice(raw);
    if (choice.is_object()) return {{"type", "function"}, {"name", text(*raw, "name")}};
    return choice;
}

// The system text goes into instructions, and top_p and stop sequences are not sent. Unlike the
// Chat Completions path, the reasoning effort is sent for every provider.
Result<Json> toResponsesRequest(std::string_view model, const Json& req, const Provider& provider) {
    Json out = Json::object();
    out["model"] = model;
    if (std::string system = flattenSystem(member(req, "system")); !system.empty()) out["instructions"] = std::move(system);
    Json input = Json::array();
    if (const Json* list = member(req, "messages")) {
        for (const auto& m : *list) {
            Json items = TRY(toResponsesInput(text(m, "role"), member(m, "content")));
            for (auto& one : items) input.push_back(std::move(one));
        }
    }
    out["input"] = std::move(input);
    if (const Json* tools = member(req, "tools"); tools && !tools->empty()) {
        Json list = Json::array();
        for (const auto& t : *tools) {
            Json tool = {{"type", "function"}, {"name", text(t, "name")}};
            if (std::string_view d = text(t, "description"); !d.empty()) tool["description"] = d;
            if (const Json* schema = member(t, "input_schema")) tool["parameters"] = *schema;
            list.push_back(std::move(tool));
        }
        out["tools"] = std::move(list);
    }
    if (Json choice = toResponsesToolChoice(member(req, "tool_choice")); !choice.is_null()) out["tool_choice"] = std::move(choice);
    // Provider flags can drop max_output_tokens and temperature even when the request sets them.
    if (int64_t max = bridge::integer(req, "max_tokens"); max != 0 && !provider.omitMaxTokens) out["max_output_tokens"] = max;
    if (const Json* t = member(req, "temperature"); t && !provider.omitTemperature) out["temperature"] = *t;
    // A streamOnly provider is always asked to stream, whatever the request says.
    if (bridge::flag(req, "stream") || provider.streamOnly) out["stream"] = true;
    if (const Json* oc = member(req, "output_config"); oc && isEffort(text(*oc, "effort")))
        out["reasoning"] = {{"effort", text(*oc, "effort")}};
    // store false asks the API not to keep the response.
    out["store"] = false;
    return out;
}

Result<void> checkRespResp(const Json& resp) {
    if (!resp.is_object()) return fail("want an object");
    Check c;
    checkResponse(c, resp, "");
    if (!c.ok()) return fail(c.error);
    return {};
}

// An incomplete reply with reason max_output_tokens gives "max_tokens". Otherwise any
// function_call item gives "tool_use", and anything else, including an incomplete reply for
// another reason, gives "end_turn".
std::string responsesStopReason(const Json& resp) {
    if (text(resp, "status") == "incomplete") {
        if (const Json* d = member(resp, "incomplete_details"); d && text(*d, "reason") == "max_output_tokens")
            return "max_tokens";
    }
    if (const Json* out = member(resp, "output")) {
        for (const auto& item : *out)
            if (text(item, "type") == "function_call") return "tool_use";
    }
    return "end_turn";
}

// Only output_text parts of message items become text blocks, function_call items become tool_use
// blocks, and other item types are dropped. Non-object arguments fail the whole reply.
Result<Json> toAnthropicFromResponses(std::string_view requestedModel, const Json& resp) {
    const Json* usage = member(resp, "usage");
    Json content = Json::array();
    if (const Json* items = member(resp, "output")) {
        for (const auto& item : *items) {
            std::string_view type = text(item, "type");
            if (type == "message") {
                if (const Json* parts = member(item, "content")) {
                    for (const auto& p : *parts) {
                        if (text(p, "type") != "output_text") continue;
                        if (std::string_view t = text(p, "text"); !t.empty()) content.push_back({{"type", "text"}, {"text", t}});
                    }
                }
            } else if (type == "function_call") {
                Json input = TRY(toolInput(text(item, "arguments")));
                content.push_back({{"type", "tool_use"},
                                   {"id", text(item, "call_id")},
                                   {"name", text(item, "name")},
                                   {"input", std::move(input)}});
            }
        }
    }
    return Json{{"id", replyID(text(resp, "id"))},
                {"type", "message"},
                {"role", "assistant"},
                {"model", requestedModel},
                {"content", std::move(content)},
                {"stop_reason", responsesStopReason(resp)},
                {"stop_sequence", nullptr},
                {"usage",
                 {{"input_tokens", usage ? bridge::integer(*usage, "input_tokens") : 0},
                  {"output_tokens", usage ? bridge::integer(*usage, "output_tokens") : 0}}}};
}

// start is called before each kind of output, not only on response.created, so output that arrives
// first still follows a start call.
void streamXlate::ResponsesEvent(const Json& event, sseEvents& out) {
    if (!isRespEvent(event)) return;
    std::string_view type = text(event, "type");
    // output_index ties a tool's start, its argument pieces and its end to the same position; when
    // it is absent the position is 0.
    int64_t position = bridge::integer(event, "output_index");
    const Json* item = member(event, "item");
    bool call = item && text(*item, "type") == "function_call";
    if (type == "response.created") {
        start("", nullptr, out);
    } else if (type == "response.output_item.added") {
        start("", nullptr, out);
        if (call) {
            toolStart(position, text(*item, "call_id"), text(*item, "name"), out);
            // The stop reason becomes tool_use as soon as a function_call item appears.
            stopReason_ = "tool_use";
        }
    } else if (type == "response.output_item.done") {
        if (call) toolEnd(position, out);
    } else if (type == "response.output_text.delta") {
        start("", nullptr, out);
        textDelta(text(event, "delta"), out);
    } else if (type == "response.function_call_arguments.delta") {
        toolArguments(position, text(event, "delta"), out);
    } else if (type == "response.completed" || type == "response.incomplete") {
        const Json* r = member(event, "response");
        if (!r) return;
        if (const Json* u = member(*r, "usage")) {
            // Only positive counts replace the stored ones, so a final event with zeros or no
            // usage keeps the earlier counts.
            if (int64_t n = bridge::integer(*u, "input_tokens"); n > 0) inputTokens_ = n;
            if (int64_t n = bridge::integer(*u, "output_tokens"); n > 0) outputTokens_ = n;
        }
        std::string reason = responsesStopReason(*r);
        // A final "end_turn" does not override a reason already set. With stopReason_ "tool_use"
        // and a final reason of "end_turn", it stays "tool_use", while a final "max_tokens" always
        // replaces it.
        if (reason != "end_turn" || stopReason_ == "end_turn") stopReason_ = reason;
    } else if (type == "response.failed") {
        const Json* r = member(event, "response");
        // The message is "" when the response or its error carries none.
        noteFailure(r ? errorMessage(member(*r, "error")) : "");
    } else if (type == "error") {
        noteFailure(text(event, "message"));
    }
}

// Returns false to stop the feed once a final response is held. Non-data lines, "[DONE]",
// unparsable or refused events, and non-final events are all skipped by returning true.
bool responsesCollector::line(std::string_view line) {
    if (response_) return false;
    auto payload = dataPayload(line);
    if (!payload || *payload == "[DONE]") return true;
    auto event = parseJson(*payload);
    if (!event || !isRespEvent(*event)) return true;
    std::string_view type = text(*event, "type");
    if (type != "response.completed" && type != "response.incomplete") return true;
    const Json* r = member(*event, "response");
    if (!r) return true;
    response_ = *r;
    return false;
}

std::optional<Json> collectResponsesStream(std::string_view body) {
    responsesCollector c;
    lineSplitter lines;
    auto fn = [&](std::string_view l) { return c.line(l); };
    // finish is called only when feed did not stop early. The result is empty unless a completed
    // or incomplete event carried a response.
    if (lines.feed(body, fn)) lines.finish(fn);
    return c.response();
}

} // namespace vesk
