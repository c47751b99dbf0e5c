/*
 * Implements the streamed-reply translation. lineSplitter cuts the upstream body into lines,
 * dataPayload picks out SSE data payloads, and streamXlate turns each decoded chunk or event into
 * Messages events, which appendSSE writes as text. streamXlate keeps at most one block open. Text
 * or calls that arrive while a tool call is open wait in the held_ queue, and release drains that
 * queue once the call closes. PlainTextChunk is a shortcut that writes SSE text for the common
 * text-only chunk without building a JSON tree. Finish comes last: it flushes held blocks and
 * emits message_delta and message_stop, or a single error event when a failure was noted.
 */
#include "ai/bridge_stream.h"

#include "ai/bridge_json.h"
#include "ai/bridge_openai.h"
#include "base/text.h"

namespace vesk {

using bridge::member;
using bridge::text;

// The reserve is only the starting capacity; max_ bounds the length of one line, and buf_ may grow
// up to it.
lineSplitter::lineSplitter(size_t maxLine) : max_(maxLine) { buf_.reserve(size_t(64) << 10); }

// A line that lies wholly inside data is handed to fn as a view into data with no copy; only a
// line split across calls is gathered in buf_.
bool lineSplitter::feed(std::string_view data, const std::function<bool(std::string_view)>& fn) {
    if (stopped_) return false;
    while (!data.empty()) {
        size_t nl = data.find('\n');
        std::string_view piece = nl == std::string_view::npos ? data : data.substr(0, nl);
        // The limit counts the buffered part plus this piece, so with max_=10 a line of exactly 10
        // bytes passes and 6 buffered + 5 new bytes stops. After that every feed returns false at
        // once.
        if (buf_.size() + piece.size() > max_) {
            stopped_ = true;
            buf_.clear();
            return false;
        }
        // No newline yet: the partial line waits in buf_ for the next feed or for finish.
        if (nl == std::string_view::npos) {
            buf_ += piece;
            return true;
        }
        data.remove_prefix(nl + 1);
        std::string_view line = piece;
        // Part of this line came in an earlier feed, so the whole line is buf_ followed by piece.
        if (!buf_.empty()) {
            buf_ += piece;
            line = buf_;
        }
        // A CR before the newline is dropped, so "a\r\n" yields "a".
        if (line.ends_with('\r')) line.remove_suffix(1);
        bool go = fn(line);
        // buf_ is cleared only after fn returns, because line may be a view into it.
        buf_.clear();
        if (!go) {
            stopped_ = true;
            return false;
        }
    }
    return true;
}

// After a stop nothing more is delivered, not even the tail. fn's result is ignored because no
// line follows.
void lineSplitter::finish(const std::function<bool(std::string_view)>& fn) {
    if (stopped_ || buf_.empty()) return;
    std::string_view line = buf_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    buf_.clear();
}

// Leading whitespace is trimmed first. "data: {}" gives "{}", while "data:" alone and "event: x"
// give none.
std::optional<std::string_view> dataPayload(std::string_view line) {
    line = trimSpace(line);
    if (!line.starts_with("data:")) return std::nullopt;
    std::string_view payload = trimSpace(line.substr(5));
    if (payload.empty()) return std::nullopt;
    return payload;
}

void appendSSE(std::string& out, const sseEvents& events) {
    for (const auto& e : events) {
        out += "event: ";
        out += e.name;
        out += "\ndata: ";
        out += dumpJson(e.data);
        out += "\n\n";
    }
}

Json sseErrorData(std::string_view type, std::string_view message) {
    return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

// Brackets inside strings don't count, and a backslash hides the next character. In {"a":"}"} the
// quoted brace is skipped, and depth goes 1→0 only at the last brace. Input after done is ignored,
// and a bare scalar never sets done.
void jsonEnd::feed(std::string_view piece) {
    for (char c : piece) {
        if (done) return;
        if (inString) {
            if (escape) escape = false;
            else if (c == '\\') escape = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') depth++;
        else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) done = true;
    }
}

streamXlate::streamXlate(std::string model, std::string provider)
    : model_(std::move(model)), provider_(std::move(provider)) {}

// Only the first call counts, so the id and prompt token count come from the first chunk that
// reaches here.
void streamXlate::start(std::string_view id, const Json* usage, sseEvents& out) {
    if (started_) return;
    started_ = true;
    msgID_ = replyID(id);
    if (usage) inputTokens_ = bridge::integer(*usage, "prompt_tokens");
    out.push_back({"message_start",
                   {{"type", "message_start"},
                    {"message",
                     {{"id", msgID_},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", model_},
                      {"content", Json::array()},
                      {"stop_reason", nullptr},
                      {"stop_sequence", nullptr},
                      {"usage", {{"input_tokens", inputTokens_}, {"output_tokens", outputTokens_}}}}}}});
}

// The stop event is sent only if a block is open, but the state always resets, so two calls in a
// row emit one stop.
void streamXlate::closeOpen(sseEvents& out) {
    if (openIndex_ >= 0) out.push_back({"content_block_stop", {{"type", "content_block_stop"}, {"index", openIndex_}}});
    openIndex_ = -1;
    openType_.clear();
    openPosition_ = -1;
}

// Each block takes the next index. For a call, the position→index entry in toolBlocks_ makes later
// toolStart calls for that position no-ops. Copying h.args lets end detection continue from the
// pieces already held. Anything buffered goes out as one delta right after the start event.
void streamXlate::openBlock(const Held& h, sseEvents& out) {
    openIndex_ = nextIndex_++;
    Json block;
    if (h.tool) {
        toolBlocks_[h.position] = openIndex_;
        openType_ = "tool_use";
        openPosition_ = h.position;
        openArgs_ = h.args;
        block = {{"type", "tool_use"}, {"id", h.id}, {"name", h.name}, {"input", Json::object()}};
    } else {
        openType_ = "text";
        block = {{"type", "text"}, {"text", ""}};
    }
    out.push_back({"content_block_start",
                   {{"type", "content_block_start"}, {"index", openIndex_}, {"content_block", std::move(block)}}});
    if (h.buffer.empty()) return;
    Json delta = h.tool ? Json{{"type", "input_json_delta"}, {"partial_json", h.buffer}}
                        : Json{{"type", "text_delta"}, {"text", h.buffer}};
    out.push_back({"content_block_delta",
                   {{"type", "content_block_delta"}, {"index", openIndex_}, {"delta", std::move(delta)}}});
}

// Only held calls have a position; held text entries are never matched.
streamXlate::Held* streamXlate::held(int64_t position) {
    for (auto& h : held_)
        if (h.tool && h.position == position) return &h;
    return nullptr;
}

// Each entry is opened in queue order. A complete call is opened and closed at once, so the loop
// goes on; the loop stops at an unfinished call, which stays open. Example: held [call 2 complete,
// text, call 3 unfinished] gives call 2 start/delta/stop, then text start/delta/stop, then call 3
// left open.
void streamXlate::release(sseEvents& out) {
    while (!held_.empty() && openType_ != "tool_use") {
        Held h = std::move(held_.front());
        held_.pop_front();
        closeOpen(out);
        openBlock(h, out);
        if (h.tool && h.complete) closeOpen(out);
    }
}

// While a call is open, text joins the last held entry if that is text, or starts a new one.
// Consecutive pieces then become one block when released.
void streamXlate::textDelta(std::string_view piece, sseEvents& out) {
    if (piece.empty()) return;
    if (openType_ == "tool_use") {
        if (held_.empty() || held_.back().tool) held_.push_back(Held{});
        held_.back().buffer += piece;
        return;
    }
    // openType_ is empty here, so closeOpen emits nothing and a fresh text block opens.
    if (openType_ != "text") {
        closeOpen(out);
        openBlock(Held{}, out);
    }
    out.push_back({"content_block_delta",
                   {{"type", "content_block_delta"},
                    {"index", openIndex_},
                    {"delta", {{"type", "text_delta"}, {"text", piece}}}}});
}

// Upstream chunks often repeat a call's index. A position that was already sent or held is
// ignored, so one call never opens two blocks.
void streamXlate::toolStart(int64_t position, std::string_view id, std::string_view name, sseEvents& out) {
    if (toolBlocks_.contains(position) || held(position)) return;
    Held h{true, position, std::string(id), std::string(name), "", {}, false};
    if (openType_ == "tool_use") {
        held_.push_back(std::move(h));
        return;
    }
    closeOpen(out);
    openBlock(h, out);
}

void streamXlate::toolArguments(int64_t position, std::string_view piece, sseEvents& out) {
    if (piece.empty()) return;
    // Pieces of the open call go out at once, and the block closes as soon as the arguments form a
    // whole JSON value.
    if (openType_ == "tool_use" && openPosition_ == position) {
        out.push_back({"content_block_delta",
                       {{"type", "content_block_delta"},
                        {"index", openIndex_},
                        {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}}});
        openArgs_.feed(piece);
        if (openArgs_.done) toolEnd(position, out);
    } else if (Held* h = held(position)) {
        h->buffer += piece;
        h->args.feed(piece);
        if (h->args.done) h->complete = true;
    }
    // Pieces of a call whose block was stopped, or of a call never announced, are dropped.
}

void streamXlate::toolEnd(int64_t position, sseEvents& out) {
    // Closing the open call lets release emit whatever was held behind it.
    if (openType_ == "tool_use" && openPosition_ == position) {
        closeOpen(out);
        release(out);
    } else if (Held* h = held(position)) {
        h->complete = true;
    }
}

// The first failure wins, and brokeOff keeps its message as given.
void streamXlate::brokeOff(std::string_view message) {
    if (failure_.empty()) failure_ = message;
}

// The provider name is prefixed: provider_ "up" with message "busy" gives "up reported an error:
// busy"; an empty message gives only "up reported an error".
void streamXlate::noteFailure(std::string_view message) {
    if (!failure_.empty()) return;
    failure_ = provider_ + " reported an error";
    if (!message.empty()) failure_ += ": " + std::string(message);
}

void streamXlate::Chunk(const Json& chunk, sseEvents& out) {
    // An error member only records the failure; the chunk's other members are not read.
    if (const Json* err = member(chunk, "error")) {
        std::string_view msg = err->is_object() ? text(*err, "message") : std::string_view();
        noteFailure(msg);
        return;
    }
    if (!isOaiChunk(chunk)) return;
    const Json* usage = member(chunk, "usage");
    start(text(chunk, "id"), usage, out);
    if (usage) {
        // Counts only rise when positive, so a later chunk with zero or no usage keeps earlier
        // numbers.
        if (int64_t n = bridge::integer(*usage, "prompt_tokens"); n > 0) inputTokens_ = n;
        if (int64_t n = bridge::integer(*usage, "completion_tokens"); n > 0) outputTokens_ = n;
    }
    const Json* choices = member(chunk, "choices");
    if (!choices || choices->empty()) return;
    // Only the first choice is read.
    const Json& choice = (*choices)[0];
    if (const Json* delta = member(choice, "delta")) {
        // Within one chunk, text is handled before tool calls, and each call's start comes before
        // its arguments.
        textDelta(text(*delta, "content"), out);
        if (const Json* calls = member(*delta, "tool_calls")) {
            for (const auto& call : *calls) {
                int64_t k = bridge::integer(call, "index");
                const Json* fn = member(call, "function");
                toolStart(k, text(call, "id"), fn ? text(*fn, "name") : std::string_view(), out);
                if (fn) toolArguments(k, text(*fn, "arguments"), out);
            }
        }
    }
    if (std::string_view reason = text(choice, "finish_reason"); !reason.empty()) {
        stopReason_ = stopReasonFor(reason);
    }
}

namespace {

// Reads a Chat Completions chunk of this shape, and nothing else:
//   {"id": "…", "object": "…", "created": n, "model": "…", "system_fingerprint": "…" | null,
//    "choices": [{"index": n, "delta": {"role": "…" | null, "content": "…"},
//                 "finish_reason": null, "logprobs": null}]}
// Any other member, type or nesting, a repeated key, or text that is not JSON makes it stop;
// such a chunk goes the full way.
class plainTextReader : public nlohmann::json_sax<Json> {
public:
    std::string text;
    bool hasText = false;

    bool null() override { return scalar(kNull); }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t) override { return scalar(kNumber); }
    bool number_unsigned(number_unsigned_t) override { return scalar(kNumber); }
    bool number_float(number_float_t, const string_t&) override { return scalar(kNumber); }
    bool string(string_t& v) override {
        // Text is captured only for "content" inside the delta (depth 4); a "content" key
        // elsewhere has no table entry and fails in scalar.
        if (depth_ == 4 && key_ == "content") {
            text = std::move(v);
            hasText = true;
        }
        return scalar(kText);
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        // The chunk, its one choice (inside the list) and the choice's delta.
        if (depth_ == 0 && !inList_) return enter();
        if (depth_ == 1 && inList_ && !sawChoice_) {
            sawChoice_ = true;
            return enter();
        }
        if (depth_ == 3 && key_ == "delta") return once(kDelta) && enter();
        return false;
    }
    bool end_object() override {
        // Leaving the choice (depth 3) returns to the chunk (depth 1), undoing enter's two-level
        // step.
        depth_ = depth_ == 3 ? 1 : depth_ - 1;
        return true;
    }
    bool start_array(std::size_t) override {
        // The one list allowed is the chunk's "choices", once.
        if (depth_ != 1 || inList_ || key_ != "choices" || !once(kChoices)) return false;
        inList_ = true;
        return true;
    }
    bool end_array() override {
        inList_ = false;
        // An empty choices list fails the parse.
        return sawChoice_;
    }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    // Returning false makes sax_parse report failure, so text that is not JSON falls back to
    // Chunk.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum kind { kNull = 1, kNumber = 2, kText = 4 };
    // The members each level takes, with the kinds of value they may hold.
    struct allowed {
        int depth;
        const char* key;
        int kinds;
        unsigned bit;
    };
    // Each entry has its own bit, so once rejects a repeated key.
    static constexpr allowed kAllowed[] = {
        {1, "id", kText, 1u << 0},           {1, "object", kText, 1u << 1},  {1, "created", kNumber, 1u << 2},
        {1, "model", kText, 1u << 3},        {1, "system_fingerprint", kText | kNull, 1u << 4},
        {3, "index", kNumber, 1u << 5},      {3, "finish_reason", kNull, 1u << 6}, {3, "logprobs", kNull, 1u << 7},
        {4, "role", kText | kNull, 1u << 8}, {4, "content", kText, 1u << 9},
    };
    // These two bits sit above the table's ten bits.
    static constexpr unsigned kChoices = 1u << 10, kDelta = 1u << 11;

    bool enter() {
        depth_ += depth_ == 1 ? 2 : 1; // the choice sits inside the list, two levels below the chunk
        return depth_ <= 4;
    }
    bool once(unsigned bit) {
        if (seen_ & bit) return false;
        seen_ |= bit;
        return true;
    }
    // key_ is the last key read, and a key missing from the table fails. For example, a string
    // finish_reason only allows kNull, so a finishing chunk falls back to Chunk.
    bool scalar(int k) {
        if (inList_ && depth_ == 1) return false; // a list member that is no object
        for (const auto& a : kAllowed)
            if (a.depth == depth_ && key_ == a.key) return (a.kinds & k) && once(a.bit);
        return false;
    }

    int depth_ = 0; // 1: the chunk, 3: the choice, 4: the delta
    bool inList_ = false;
    bool sawChoice_ = false;
    unsigned seen_ = 0;
    std::string key_;
};

} // namespace

bool streamXlate::PlainTextChunk(std::string_view payload, std::string& out) {
    // Only text for an open text block makes no more than one delta event.
    if (!started_ || openType_ != "text") return false;
    plainTextReader r;
    // A delta without "content", such as a role-only one, leaves hasText false and goes back to
    // Chunk.
    if (!Json::sax_parse(payload.begin(), payload.end(), &r) || !r.hasText) return false;
    // Empty content is accepted but emits nothing, as textDelta does.
    if (r.text.empty()) return true;
    out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":";
    out += std::to_string(openIndex_);
    out += ",\"delta\":{\"type\":\"text_delta\",\"text\":";
    // dumpJson escapes the text as a JSON string.
    out += dumpJson(Json(std::move(r.text)));
    out += "}}\n\n";
    return true;
}

void streamXlate::Finish(sseEvents& out) {
    if (finished_) return;
    finished_ = true;
    // A failed stream gets only the error event; no block stop or message_stop follows.
    if (!failure_.empty()) {
        out.push_back({"error", sseErrorData("api_error", failure_)});
        return;
    }
    // A stream with no chunks still gets message_start before the closing events.
    start("", nullptr, out);
    closeOpen(out);
    // Marking every held call complete makes release open and close each held entry in turn. The
    // closeOpen after it stops the last block.
    for (auto& h : held_) h.complete = true;
    release(out);
    closeOpen(out);
    Json usage = Json::object();
    // input_tokens is left out when unknown (zero); output_tokens is always sent.
    if (inputTokens_ > 0) usage["input_tokens"] = inputTokens_;
    usage["output_tokens"] = outputTokens_;
    out.push_back({"message_delta",
                   {{"type", "message_delta"},
                    {"delta", {{"stop_reason", stopReason_}, {"stop_sequence", nullptr}}},
                    {"usage", std::move(usage)}}});
    out.push_back({"message_stop", {{"type", "message_stop"}}});
}

} // namespace vesk
