// A small client of the Anthropic Messages API for the chat's own key: the model list (to check
// a key) and one streamed message creation. The key goes in the X-Api-Key header; the address is
// a service setting (Service::anthropicAPIBase). No retries.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vesk {

// A reply of the API with an error status, or an `error` event in a stream (its status then comes
// from the error's type: overloaded_error 529, rate_limit_error 429, …).
struct anthropicAPIError {
    int status = 0;
    std::string type;    // "authentication_error", …; may be empty
    std::string message; // the API's own text; may be empty
};
// The API error behind err, if any.
const anthropicAPIError* anthropicAPIErrorOf(const Error& err);

// A stream that ended before its message_stop event.
extern const Error errStreamIncomplete;

// GET /v1/models?limit=<limit> with the key.
Result<void> anthropicListModels(std::string_view key, int limit, std::chrono::milliseconds timeout);

struct anthropicStreamResult {
    std::string stopReason; // of the last message_delta
};

// POST /v1/messages with `request` (stream is set) and the key; onText gets every non-empty
// text delta as it arrives. A stop request ends the transfer at once (http::errCancelled).
// A stream without message_stop fails with errStreamIncomplete.
Result<anthropicStreamResult> anthropicStreamMessage(Json request, std::string_view key, std::stop_token stop,
                                                     const std::function<void(std::string_view text)>& onText);

} // namespace vesk
