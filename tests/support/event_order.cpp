/*
 * Splits a server-sent events text into named events, then walks them once, in order, against the
 * Messages stream rules. Along the way it collects the text, tool names, tool inputs, usage, stop
 * reason and any error into a StreamCheck. The walk tracks the open block index, the index the
 * next block must carry, and whether message_start, message_delta and message_stop were seen. Only
 * the first broken rule is kept, and the walk ends once one is recorded. Tool arguments are parsed
 * after the walk, block by block.
 */
#include "support/event_order.h"

#include "base/json_record.h"
#include "base/text.h"

namespace vesk::test {

// A line ends at '\n', and a trailing '\r' is dropped; a blank line ends the event. Lines other
// than event: and data: (such as ':' comments, id: or retry:) are ignored. Example: "event:
// ping\ndata: {}\n\n" gives one event named ping with data "{}".
std::vector<StreamEvent> parseSSE(std::string_view text) {
    std::vector<StreamEvent> out;
    StreamEvent cur;
    // any marks that the current event got a field, so a run of blank lines yields no empty
    // events.
    bool any = false;
    auto flush = [&] {
        if (any) out.push_back(std::move(cur));
        cur = {};
        any = false;
    };
    size_t pos = 0;
    // The <= lets a text that ends without a newline still yield its last line; the loop then
    // leaves through the npos break.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) {
            flush();
        } else if (line.starts_with("event:")) {
            cur.name = std::string(trimSpace(line.substr(6)));
            any = true;
        } else if (line.starts_with("data:")) {
            std::string_view d = line.substr(5);
            // Only one leading space is dropped. Several data lines join with '\n', so data lines
            // "a" then "b" give "a\nb".
            if (d.starts_with(' ')) d.remove_prefix(1);
            if (!cur.data.empty()) cur.data += "\n";
            cur.data += d;
            any = true;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // An event that no blank line follows is still kept.
    flush();
    return out;
}

StreamCheck checkEventOrder(const std::vector<StreamEvent>& events) {
    StreamCheck r;
    bool started = false, delta = false, stopped = false;
    // open is the index of the block now open, or -1 when none is; next is the index the next
    // content_block_start must carry.
    int64_t open = -1, next = 0;
    std::string openType;
    std::vector<std::string> args;
    std::vector<bool> argsClosed;
    // Keeps only the first problem, prefixed with its event number. The r.ok() in the loop
    // condition then stops the walk after the event that set it.
    auto bad = [&](size_t i, const std::string& why) {
        if (r.problem.empty()) r.problem = "event " + std::to_string(i) + ": " + why;
    };
    for (size_t i = 0; i < events.size() && r.ok(); ++i) {
        const auto& e = events[i];
        auto parsed = parseJson(e.data);
        if (!parsed || !parsed->is_object()) {
            bad(i, "data is not a JSON object: " + e.data);
            break;
        }
        const Json& d = *parsed;
        std::string type = d.value("type", "");
        if (type != e.name) bad(i, "type " + type + " under event " + e.name);
        // A ping is checked only for its type matching the event name, so it may come anywhere,
        // even before message_start.
        if (e.name == "ping") continue;
        if (stopped) bad(i, e.name + " after message_stop");
        // An error skips the message_start check, so a stream of one error event alone passes.
        // endedWithError then takes the place of message_stop in the final check.
        if (e.name == "error") {
            if (i + 1 != events.size()) bad(i, "error is not the last event");
            if (!d.contains("error") || !d["error"].is_object()) bad(i, "error without an error object");
            else {
                r.errorType = d["error"].value("type", "");
                r.errorMessage = d["error"].value("message", "");
            }
            r.endedWithError = true;
            continue;
        }
        if (!started && e.name != "message_start") bad(i, e.name + " before message_start");
        if (e.name == "message_start") {
            if (started) bad(i, "a second message_start");
            started = true;
            if (!d.contains("message") || !d["message"].contains("usage")) bad(i, "message_start without usage");
        } else if (e.name == "content_block_start") {
            if (delta) bad(i, "block after message_delta");
            if (open >= 0) bad(i, "block " + std::to_string(d.value("index", -1)) + " opened while " + std::to_string(open) + " is open");
            if (d.value("index", -1) != next) bad(i, "block index " + std::to_string(d.value("index", -1)) + ", want " + std::to_string(next));
            // The index advances even when a check above failed; by then the problem is already
            // recorded.
            open = next++;
            openType = d["content_block"].value("type", "");
            if (openType != "text" && openType != "tool_use") bad(i, "block of type " + openType);
            // args and argsClosed grow together, one entry per tool block, so while a tool block
            // is open, back() is that block's entry.
            if (openType == "tool_use") {
                args.emplace_back();
                argsClosed.push_back(false);
                r.toolNames.push_back(d["content_block"].value("name", ""));
            }
        } else if (e.name == "content_block_delta") {
            if (d.value("index", -1) != open) bad(i, "delta to block " + std::to_string(d.value("index", -1)) + " while " + std::to_string(open) + " is open");
            const Json& dd = d["delta"];
            std::string dt = dd.value("type", "");
            // A delta must fit the open block: text_delta only to text, input_json_delta only to
            // tool_use. With no block open, openType is empty, so every delta is a problem.
            if (openType == "text" && dt == "text_delta") r.text += dd.value("text", "");
            else if (openType == "tool_use" && dt == "input_json_delta") args.back() += dd.value("partial_json", "");
            else bad(i, dt + " to a " + openType + " block");
        } else if (e.name == "content_block_stop") {
            if (d.value("index", -1) != open) bad(i, "stop of block " + std::to_string(d.value("index", -1)) + " while " + std::to_string(open) + " is open");
            if (openType == "tool_use") argsClosed.back() = true;
            open = -1;
            openType.clear();
        } else if (e.name == "message_delta") {
            if (open >= 0) bad(i, "message_delta while block " + std::to_string(open) + " is open");
            if (delta) bad(i, "a second message_delta");
            delta = true;
            if (!d.contains("usage") || !d["usage"].contains("output_tokens")) bad(i, "message_delta without usage");
            else r.usage = d["usage"];
            if (d.contains("delta") && d["delta"].contains("stop_reason") && d["delta"]["stop_reason"].is_string())
                r.stopReason = d["delta"]["stop_reason"];
        } else if (e.name == "message_stop") {
            if (!delta) bad(i, "message_stop without message_delta");
            stopped = true;
        } else {
            bad(i, "unknown event " + e.name);
        }
    }
    if (r.ok() && !stopped && !r.endedWithError) r.problem = "the stream ends without message_stop or error";
    // Arguments count once their block stopped (a stream cut by an error may leave one open).
    for (size_t k = 0; k < args.size() && r.ok() && argsClosed[k]; ++k) {
        // A tool block that got no argument pieces counts as the empty object {}.
        auto input = parseJson(args[k].empty() ? "{}" : args[k]);
        if (!input || !input->is_object()) r.problem = "tool block " + std::to_string(k) + " arguments do not parse: " + args[k];
        else r.toolInputs.push_back(*input);
    }
    return r;
}

} // namespace vesk::test
