// The cloud API client: JSON requests for nearly everything, raw byte requests for blobs and
// archives, and the three error kinds every caller tells apart (an API error with a code, an
// unreachable cloud, a plain failure).
//
//   cloudClient c{.timeout = 30s};
//   Json reply;
//   if (auto r = c.doWith("GET", "/v1/me", nullptr, &reply); !r) {
//       if (auto* api = cloudAPIErrorOf(r.error()); api && api->code == "NOT_FOUND") …
//       if (isCloudUnreachable(r.error())) …
//   }
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/http.h"

namespace vesk {

// An error reply of the API. Its error text is `message` alone.
struct cloudAPIError {
    std::string code;    // "INVALID_SESSION", "NOT_FOUND", …
    std::string message; // meant for people
    std::string details; // the raw JSON text of `details`; empty when there was none
};

// No reply came from the cloud. Its error text is the sentence of cloudUnreachableText; cause()
// gives the transport error.
struct cloudUnreachable {
    std::string reason;
};

extern const Error errServerNotAnswering; // "the server is not answering"

// The cloud API's base address (build setting; test builds read VESK_CLOUD_API_BASE), without
// a trailing "/".
std::string cloudAPIBase();

// The credential-store items of the cloud account.
inline constexpr const char* kCloudSessionItem = "cloud-session";
inline constexpr const char* kCloudMasterKeyItem = "cloud-master-key";
inline constexpr const char* kCloudPrivateKeyItem = "cloud-private-key";
inline constexpr const char* kCloudMasterKeyKeptItem = "cloud-master-key-kept";
inline constexpr const char* kCloudPrivateKeyKeptItem = "cloud-private-key-kept";

// The stored session token through the cached read; empty when missing or unreadable.
std::string storedSessionToken();

// Reply caps: JSON replies and raw downloads.
inline constexpr uint64_t kCloudJSONCap = 64ull << 20;
inline constexpr uint64_t kCloudRawCap = 1ull << 30;

// The blob client's time-out.
inline constexpr std::chrono::seconds kBlobTimeout{600};

struct cloudClient {
    std::chrono::milliseconds timeout{std::chrono::seconds(30)}; // whole request; 0: none
    std::chrono::milliseconds blobTimeout{kBlobTimeout};         // raw requests

    // One JSON request. body: sent as JSON when given. result: the reply decoded into it when
    // given (an empty body is then an error).
    Result<void> doWith(std::string_view method, std::string_view path, const Json* body, Json* result,
                        const http::Headers& extra = {}) const;
    // One request with an application/octet-stream body (none when bytes is null), through the
    // blob client (10 minutes); the reply is decoded only when result is given and it is not empty.
    Result<void> doRaw(std::string_view method, std::string_view path, const std::string* bytes, Json* result) const;
    // One GET through the blob client returning the body's bytes.
    Result<std::string> getRaw(std::string_view path) const;
    // A PUT of `size` bytes read from source as they are sent (see http::Request::bodySource),
    // and a GET whose body goes to sink piece by piece (false from sink stops it): blobs of any
    // size in a fixed amount of memory.
    Result<void> putRawFrom(std::string_view path, int64_t size,
                            const std::function<long(char* buf, size_t len)>& source) const;
    Result<void> getRawTo(std::string_view path, const std::function<bool(std::string_view)>& sink) const;
};

// The error of a failed reply: a cloudAPIError when the body holds an error object with a
// message, else "server returned <status>".
Error cloudErrorFrom(int status, std::string_view body);
// cloudErrorFrom, and a cloudUnreachable for 502, 503 and 504 without an error object.
Error httpFailure(int status, std::string_view body);
// The rejected-session check: an INVALID_SESSION reply to a request that carried a token calls
// the hook and becomes the signed-out sentence; everything else is returned unchanged.
Error checkSession(std::string_view tokenSent, const Error& err);
// The reason shown inside a cloudUnreachable.
std::string unreachableReason(const Error& err);
// A cloudUnreachable wrapping the cause.
Error makeCloudUnreachable(const Error& cause);

const cloudAPIError* cloudAPIErrorOf(const Error& err);
bool isCloudUnreachable(const Error& err);
// True when err is (or wraps) a cloudAPIError with exactly this code.
bool hasCloudCode(const Error& err, std::string_view code);

// The one process-wide handler of a rejected session token; empty in processes without a
// desktop. Set once at start-up (tests may set and clear it).
void setSessionRejectedHook(std::function<void(const std::string& token)> hook);

// Escapes a path segment and a query component.
std::string escapePathSegment(std::string_view s);
std::string escapeQuery(std::string_view s);

} // namespace vesk
