// Messages requests and replies translated to and from the OpenAI Responses API.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h" // the collector holds a response by value

namespace vesk {

struct Provider;

Result<Json> toResponsesRequest(std::string_view model, const Json& req, const Provider& provider);
// The input items that stand for one Messages message.
Result<Json> toResponsesInput(std::string_view role, const Json* content);
// The Responses tool choice; null when there is none.
Json toResponsesToolChoice(const Json* raw);
// The reply decodes as a Responses reply.
Result<void> checkRespResp(const Json& resp);
// "max_tokens", "tool_use" or "end_turn" for a Responses reply.
std::string responsesStopReason(const Json& resp);
// The Messages reply for a Responses reply; an error when a call's arguments are not a JSON
// object.
Result<Json> toAnthropicFromResponses(std::string_view requestedModel, const Json& resp);

// Reads a streamed Responses reply to its final response, line by line.
class responsesCollector {
public:
    // One line of the body; false once the final response was found.
    bool line(std::string_view line);
    // The response of the first "response.completed" or "response.incomplete" event.
    const std::optional<Json>& response() const { return response_; }

private:
    std::optional<Json> response_;
};
// The final response of a whole streamed body (lines of at most 8 MiB).
std::optional<Json> collectResponsesStream(std::string_view body);

} // namespace vesk
