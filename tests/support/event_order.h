// The strict checker of a Messages event stream, run on every stream the gateway sends:
//  - one message_start, first; at most one open block, numbered 0, 1, 2, … in order;
//  - deltas only to the open block and of its type; one message_delta, with usage, once no
//    block is open;
//  - message_stop last, or an `error` event ending the stream;
//  - each tool block's argument pieces, joined in order, parse to an object.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"

namespace vesk::test {

struct StreamEvent {
    std::string name;
    std::string data; // JSON text
};

struct StreamCheck {
    std::string problem;          // empty when the stream keeps every rule
    bool endedWithError = false;  // the stream ended with an `error` event
    std::string errorType, errorMessage;
    std::string stopReason;
    std::string text;             // all text deltas joined
    std::vector<Json> toolInputs; // each tool block's joined arguments, parsed
    std::vector<std::string> toolNames;
    Json usage;                   // message_delta's usage
    bool ok() const { return problem.empty(); }
};

// Splits server-sent events text into events (event name from "event:", data from "data:").
std::vector<StreamEvent> parseSSE(std::string_view text);
StreamCheck checkEventOrder(const std::vector<StreamEvent>& events);
inline StreamCheck checkEventOrder(std::string_view sseText) { return checkEventOrder(parseSSE(sseText)); }

} // namespace vesk::test
