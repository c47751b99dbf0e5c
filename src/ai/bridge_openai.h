// Messages requests and replies, and their translation to and from OpenAI Chat Completions.
// Pure functions over JSON values; the records are the APIs' own JSON.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vesk {

struct Provider;

// ---- shared by the Chat Completions and Responses ways ----

// "low", "medium", "high", "xhigh", "max".
bool isEffort(std::string_view word);
// "msg_vesk_bridge" for an empty upstream id, else "msg_" + the id without "chatcmpl-".
std::string replyID(std::string_view upstreamID);
// The Messages stop reason of a Chat Completions finish reason.
std::string stopReasonFor(std::string_view finishReason);
// The request decodes as a Messages request (members of the wrong type are refused).
Result<void> checkAnthReq(const Json& req);
// The system text of a raw `system` value (nullptr: absent).
std::string flattenSystem(const Json* raw);
// The blocks of a raw `content` value: a string is one text block. "content: …" when it is
// neither a string nor a list of blocks.
Result<Json> decodeContent(const Json* raw);
// The text of a tool result's raw `content`.
std::string flattenToolResult(const Json* raw);
// The address of an image block's source ("" when it has none).
std::string imageAddress(const Json& block);
// The `input` of a tool-use block made from an arguments text: {} when blank; an error when it
// is not a JSON object.
Result<Json> toolInput(std::string_view arguments);
// The arguments text of a tool-use block's raw `input`: "{}" when absent.
std::string toolArguments(const Json* input);

// ---- Chat Completions ----

Result<Json> toOpenAIRequest(std::string_view model, const Json& req, const Provider& provider);
// The Chat Completions messages that stand for one Messages message.
Result<Json> toOpenAIMessages(std::string_view role, const Json* content);
// The Chat Completions tool choice; null when there is none.
Json toOpenAIToolChoice(const Json* raw);
// The reply decodes as a Chat Completions reply.
Result<void> checkOaiResp(const Json& resp);
// The chunk decodes as a Chat Completions stream chunk.
bool isOaiChunk(const Json& chunk);
// The Messages reply for a Chat Completions reply; an error when a tool call's arguments
// are not a JSON object.
Result<Json> toAnthropicResponse(const Json& resp, std::string_view requestedModel);

} // namespace vesk
