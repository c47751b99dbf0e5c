// The stream translator: turns the events of a Chat Completions or Responses stream into the
// Messages stream events, in their required order. One per streamed reply, one thread.
//
// Blocks are numbered in the order they open and only one is open at a time. A call ends when
// the upstream says so or when its arguments form a whole JSON value; until then a new call or
// new text is held (a call's pieces may interleave with another's) and released the moment it
// ends, so the stream keeps flowing and no delta ever goes to a block that was stopped.
//
// A stream that ends, with or without its end marker, gets the closing events. One whose
// upstream reports a failure, or that broke off (brokeOff), ends with an `error` event instead
// of message_stop, so a broken reply never looks finished.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h" // events hold their data by value

namespace vesk {

struct sseEvent {
    std::string name;
    Json data;
};
using sseEvents = std::vector<sseEvent>;

// Splits a byte stream into lines. A line ends at "\n" and a "\r" just before it is dropped; the
// buffer starts at 64 KiB and grows up to the limit, and a longer line stops the reading.
class lineSplitter {
public:
    explicit lineSplitter(size_t maxLine = size_t(8) << 20);
    // Calls fn with each complete line; false once reading stopped (a line over the limit, or
    // fn returned false).
    bool feed(std::string_view data, const std::function<bool(std::string_view)>& fn);
    // At the end of the body: the last line when it had no "\n".
    void finish(const std::function<bool(std::string_view)>& fn);
    bool stopped() const { return stopped_; }

private:
    std::string buf_;
    size_t max_;
    bool stopped_ = false;
};

// The payload of a server-sent "data:" line, trimmed; none for other lines and empty payloads.
std::optional<std::string_view> dataPayload(std::string_view line);

// "event: <name>\ndata: <json>\n\n" for each event, appended to out.
void appendSSE(std::string& out, const sseEvents& events);
// The data of an SSE `error` event.
Json sseErrorData(std::string_view type, std::string_view message);

// Follows a JSON text piece by piece and tells when its outermost object or list is whole.
struct jsonEnd {
    int depth = 0;
    bool inString = false, escape = false, done = false;
    void feed(std::string_view piece);
};

class streamXlate {
public:
    // model: as the client asked for it; provider: the name used in error messages.
    explicit streamXlate(std::string model, std::string provider = "");

    // The message start, once. usage: a Chat Completions usage object, or nullptr.
    void start(std::string_view id, const Json* usage, sseEvents& out);
    void textDelta(std::string_view piece, sseEvents& out);
    void toolStart(int64_t position, std::string_view id, std::string_view name, sseEvents& out);
    void toolArguments(int64_t position, std::string_view piece, sseEvents& out);
    // The upstream says the call at this position is complete.
    void toolEnd(int64_t position, sseEvents& out);

    // One Chat Completions chunk (ignored when it does not decode as one).
    void Chunk(const Json& chunk, sseEvents& out);
    // The common chunk in the middle of a reply, text for the open text block and nothing
    // else, read without building its tree: its event's SSE text is appended to `out`, exactly
    // as Chunk and appendSSE would write it. False (nothing done) for any other chunk or state;
    // the caller then parses it and calls Chunk.
    bool PlainTextChunk(std::string_view payload, std::string& out);
    // One Responses stream event (ignored when it does not decode as one).
    void ResponsesEvent(const Json& event, sseEvents& out);
    // The upstream stream broke off (a transport failure, silence, a line too long): the
    // closing events become an error with this message.
    void brokeOff(std::string_view message);
    // The closing events, once.
    void Finish(sseEvents& out);

    const std::string& stopReason() const { return stopReason_; }
    bool finished() const { return finished_; }

private:
    struct Held {
        bool tool = false;
        int64_t position = 0;
        std::string id, name;
        std::string buffer; // text, or the call's arguments so far
        jsonEnd args;
        bool complete = false;
    };
    void openBlock(const Held& h, sseEvents& out);
    void closeOpen(sseEvents& out);
    void release(sseEvents& out);
    Held* held(int64_t position);
    // The upstream reported a failure, with its own message when it gave one.
    void noteFailure(std::string_view message);

    std::string model_;
    std::string provider_;
    std::string msgID_;
    bool started_ = false;
    int64_t openIndex_ = -1;
    std::string openType_; // "text", "tool_use" or empty
    int64_t openPosition_ = -1;
    jsonEnd openArgs_; // the open call's arguments
    int64_t nextIndex_ = 0;
    std::map<int64_t, int64_t> toolBlocks_; // upstream position -> block index, for sent calls
    std::deque<Held> held_;
    std::string stopReason_ = "end_turn";
    int64_t inputTokens_ = 0;
    int64_t outputTokens_ = 0;
    std::string failure_;  // the upstream reported a failure
    bool finished_ = false;
};

} // namespace vesk
