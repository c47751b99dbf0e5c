/*
 * Talks to the Messages API over HTTP: a model-list request used as a key check, and a streamed
 * message creation. endpoint builds the URL from the service setting and headersFor adds the key
 * and version headers. apiError turns an error body or a stream error event into a typed Error
 * that carries anthropicAPIError. anthropicStreamMessage reads the event stream line by line,
 * forwards text deltas, keeps the stop reason, and then picks one outcome through a fixed order of
 * checks.
 */
#include "ai/chat/anthropic_client.h"

#include "ai/bridge_stream.h"
#include "ai/chat/line_reply.h"
#include "base/json_record.h"
#include "platform/http.h"
#include "platform/services.h"

namespace vesk {

const Error errStreamIncomplete = Error::make("the connection to Anthropic dropped before the reply was complete");

namespace {

constexpr const char* kAPIVersion = "2023-06-01";
// kMaxLine bounds one stream line at 1 MiB; kMaxErrorBody bounds how much of an error body is
// read.
constexpr size_t kMaxLine = size_t(1) << 20;
constexpr uint64_t kMaxErrorBody = 1ull << 20;

Result<std::string> endpoint(std::string_view path) {
    std::string base = serviceValue(Service::anthropicAPIBase);
    TRY(checkServiceURL(base));
    return base + std::string(path);
}

http::Headers headersFor(std::string_view key) {
    return {{"X-Api-Key", std::string(key)}, {"anthropic-version", kAPIVersion}};
}

// An unknown or empty type gives 0.
int statusOfType(std::string_view type) {
    static const std::pair<const char*, int> table[] = {
        {"invalid_request_error", 400}, {"authentication_error", 401}, {"permission_error", 403},
        {"not_found_error", 404},       {"request_too_large", 413},    {"rate_limit_error", 429},
        {"api_error", 500},             {"overloaded_error", 529},
    };
    for (const auto& [name, status] : table)
        if (type == name) return status;
    return 0;
}

// Accepts either a wrapper {"error": {...}} or the error object itself. A status of 0 (a stream
// event) is taken from the type: "overloaded_error" with message "busy" gives "anthropic api error
// 529: busy". An unknown type keeps 0 and the text has no number.
Error apiError(int status, const Json* body) {
    anthropicAPIError e{status, "", ""};
    if (body && body->is_object()) {
        const Json& err = body->contains("error") ? (*body)["error"] : *body;
        if (err.is_object()) {
            if (err.contains("type") && err["type"].is_string()) e.type = err["type"].get<std::string>();
            if (err.contains("message") && err["message"].is_string()) e.message = err["message"].get<std::string>();
        }
    }
    if (e.status == 0) e.status = statusOfType(e.type);
    std::string text = e.status ? format("anthropic api error %d", e.status) : std::string("anthropic api error");
    if (!e.message.empty()) text += ": " + e.message;
    return Error::typed(std::move(text), std::move(e));
}

Error errorReply(const http::Response& r) {
    // A body that is not JSON still yields an error carrying the HTTP status.
    auto body = parseJson(r.body);
    return apiError(r.status, body ? &*body : nullptr);
}

} // namespace

const anthropicAPIError* anthropicAPIErrorOf(const Error& err) { return err.find<anthropicAPIError>(); }

Result<void> anthropicListModels(std::string_view key, int limit, std::chrono::milliseconds timeout) {
    http::Request req;
    req.url = TRY(endpoint("/v1/models")) + "?limit=" + std::to_string(limit);
    req.headers = headersFor(key);
    req.timeout = timeout;
    // Only an error body is read, so the same cap applies; a 200 body is not used.
    req.maxBody = kMaxErrorBody;
    auto r = TRY(http::send(req));
    if (r.status != 200) return std::unexpected(errorReply(r));
    return {};
}

Result<anthropicStreamResult> anthropicStreamMessage(Json request, std::string_view key, std::stop_token stop,
                                                     const std::function<void(std::string_view text)>& onText) {
    request["stream"] = true;
    http::Request req;
    req.method = "POST";
    req.url = TRY(endpoint("/v1/messages"));
    req.headers = headersFor(key);
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Accept", "text/event-stream");
    req.body = dumpJson(request);
    req.connectTimeout = std::chrono::seconds(30);
    req.stop = stop;

    anthropicStreamResult result;
    bool finished = false;
    std::optional<Error> streamError;
    // Lines that are not data, not a JSON object, or have no string type are skipped, not treated
    // as errors.
    auto onLine = [&](std::string_view line) -> bool {
        auto payload = dataPayload(line);
        if (!payload) return true;
        auto ev = parseJson(*payload);
        if (!ev || !ev->is_object() || !ev->contains("type") || !(*ev)["type"].is_string()) return true;
        const std::string type = (*ev)["type"].get<std::string>();
        if (type == "content_block_delta") {
            const Json& d = ev->value("delta", Json::object());
            // Only text_delta is forwarded; other delta kinds are ignored.
            if (d.is_object() && d.value("type", "") == "text_delta" && d.contains("text") && d["text"].is_string()) {
                const auto& text = d["text"].get_ref<const std::string&>();
                if (!text.empty()) onText(text);
            }
        } else if (type == "message_delta") {
            const Json& d = ev->value("delta", Json::object());
            // Each message_delta overwrites the stop reason, so the last one wins.
            if (d.is_object() && d.contains("stop_reason") && d["stop_reason"].is_string())
                result.stopReason = d["stop_reason"].get<std::string>();
        } else if (type == "message_stop") {
            finished = true;
        } else if (type == "error") {
            // Returning false stops the transfer after an error event.
            streamError = apiError(0, &*ev);
            return false;
        }
        return true;
    };
    lineReply r = sendForLines(std::move(req), kMaxLine, kMaxErrorBody, onLine);
    // A non-200 status wins over every other outcome, and its failure body gives the details.
    if (r.status != 0 && r.status != 200) {
        auto body = parseJson(r.failureBody);
        return std::unexpected(apiError(r.status, body ? &*body : nullptr));
    }
    if (streamError) return std::unexpected(*streamError);
    if (r.lineTooLong) return fail(errStreamIncomplete);
    if (!r.sent) {
        // Once the stream has begun, a broken transfer is a reply that ended early.
        if (r.status == 200 && http::failureOf(r.sent.error()) != http::Failure::cancelled) return fail(errStreamIncomplete);
        return std::unexpected(r.sent.error());
    }
    // A stream that ended cleanly without message_stop still counts as incomplete.
    if (!finished) return fail(errStreamIncomplete);
    return result;
}

} // namespace vesk
