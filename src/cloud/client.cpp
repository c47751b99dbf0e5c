/*
 * Sends the cloud API's requests and sorts their failures. sendWithToken builds one request
 * carrying the stored bearer token, the API base, a time-out and a reply cap. settle then turns a
 * transport failure into a cloudUnreachable, an oversized reply into a plain error and a status of
 * 400 or more into an API error after the session check. cloudClient's methods differ in body
 * type, time-out and cap, and in whether the reply is decoded, returned or streamed. A
 * process-wide hook, guarded by its own mutex, is told when the server rejects a token that was
 * sent.
 */
#include "cloud/client.h"

#include <mutex>

#include "base/appid.h"
#include "base/json_record.h"
#include "base/text.h"
#include "platform/services.h"
#include "store/keyring.h"

namespace vesk {

const Error errServerNotAnswering = Error::make("the server is not answering");

namespace {

// Replaces the server's message when a sent token is rejected, so the user is told what to do.
constexpr const char* kSignedOutSentence =
    "Vesk Cloud signed this computer out: its sign-in expired or was revoked on another device. Sign in again in "
    "Settings, Cloud. Nothing on this computer is lost, and it syncs again as soon as you are back.";

std::mutex& hookMu() {
    static std::mutex mu;
    return mu;
}
// A function-local static is built on first use, so the hook can be set during start-up without
// depending on the order in which statics are initialised.
std::function<void(const std::string&)>& hookSlot() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// The status behind "the server is not answering (503)".
struct failedStatus {
    // Carried by the error that httpFailure builds for 502, 503 and 504 replies without an error
    // object.
    int status = 0;
};

// The error's text is the API message alone; the whole record is kept as its typed payload.
Error apiError(cloudAPIError e) {
    std::string text = e.message;
    return Error::typed(std::move(text), std::move(e));
}

// Keeps the token actually sent, so the session check reports that token even if the stored one
// changes meanwhile, and keeps the cap for the too-large message.
struct Sent {
    std::string token;
    Result<http::Response> reply;
    uint64_t cap = 0;
};

// Sends one request with the stored bearer token.
Sent sendWithToken(std::string_view method, std::string_view path, std::optional<std::string> body,
                   const char* contentType, std::chrono::milliseconds timeout, uint64_t cap,
                   const http::Headers& extra, const std::function<void(http::Request&)>& adjust = {}) {
    // Starts as a failure, so an early return for a refused URL still carries an error.
    Sent out{storedSessionToken(), fail("unsent"), cap};
    http::Request r;
    r.method = std::string(method);
    r.url = cloudAPIBase() + std::string(path);
    if (auto ok = checkServiceURL(r.url); !ok) {
        out.reply = fail(ok.error());
        return out;
    }
    if (body) {
        r.headers.emplace_back("Content-Type", contentType);
        r.body = std::move(body);
    }
    // With no stored token the request goes without Authorization, and checkSession then leaves
    // its errors unchanged.
    if (!out.token.empty()) r.headers.emplace_back("Authorization", "Bearer " + out.token);
    r.headers.insert(r.headers.end(), extra.begin(), extra.end());
    r.timeout = timeout;
    // The connect time-out is the whole time-out capped at 30 seconds, and 30 seconds when the
    // whole time-out is 0: a 10 s time-out connects within 10 s, a 600 s one within 30 s.
    r.connectTimeout = std::min<std::chrono::milliseconds>(timeout.count() ? timeout : std::chrono::seconds(30),
                                                           std::chrono::seconds(30));
    r.maxBody = cap;
    // adjust runs last, so it can add headers or a streamed body on top of what was set above.
    if (adjust) adjust(r);
    out.reply = http::send(r);
    return out;
}

// A transport failure, or a failed status run through the session check.
Result<const http::Response*> settle(const Sent& s) {
    // A redirect is a reply, so the cloud is reached: its status is the error.
    if (!s.reply && http::failureOf(s.reply.error()) == http::Failure::redirected) return fail(s.reply.error());
    // The cloud answered, with more than one reply may hold here: that is not being offline.
    if (!s.reply && http::failureOf(s.reply.error()) == http::Failure::tooLarge)
        return fail(format("the cloud's reply is larger than %llu MiB, more than this computer reads in one reply",
                           static_cast<unsigned long long>(s.cap >> 20)));
    // Any other transport failure means no reply came, so it becomes a cloudUnreachable.
    if (!s.reply) return fail(makeCloudUnreachable(s.reply.error()));
    if (s.reply->status >= 400) return fail(checkSession(s.token, httpFailure(s.reply->status, s.reply->body)));
    return &*s.reply;
}

Result<void> decodeInto(const std::string& body, Json* result) {
    auto j = parseJson(body);
    if (!j) return fail(wrap(j.error(), "reading the cloud's reply"));
    *result = std::move(*j);
    return {};
}

} // namespace

std::string cloudAPIBase() { return serviceValue(Service::cloudAPIBase); }

std::string storedSessionToken() {
    auto t = securityRead(kAppIdentifier, kCloudSessionItem);
    return t ? *t : std::string();
}

Result<void> cloudClient::doWith(std::string_view method, std::string_view path, const Json* body, Json* result,
                                 const http::Headers& extra) const {
    std::optional<std::string> text;
    if (body) text = dumpJson(*body);
    Sent s = sendWithToken(method, path, std::move(text), "application/json", timeout, kCloudJSONCap, extra);
    const http::Response* res = TRY(settle(s));
    if (result) return decodeInto(res->body, result);
    return {};
}

Result<void> cloudClient::doRaw(std::string_view method, std::string_view path, const std::string* bytes,
                                Json* result) const {
    std::optional<std::string> body;
    if (bytes) body = *bytes;
    Sent s = sendWithToken(method, path, std::move(body), "application/octet-stream", blobTimeout, kCloudJSONCap, {});
    const http::Response* res = TRY(settle(s));
    // Unlike doWith, an empty reply body is not an error here, and result is left as it was.
    if (result && !res->body.empty()) return decodeInto(res->body, result);
    return {};
}

Result<std::string> cloudClient::getRaw(std::string_view path) const {
    // Raw downloads use the 1 GiB cap; uploads and doRaw keep the 64 MiB JSON cap for their reply.
    Sent s = sendWithToken("GET", path, std::nullopt, "", blobTimeout, kCloudRawCap, {});
    TRY(settle(s));
    return std::move(s.reply->body);
}

Result<void> cloudClient::putRawFrom(std::string_view path, int64_t size,
                                     const std::function<long(char* buf, size_t len)>& source) const {
    // The streamed body is set inside adjust, so sendWithToken receives no body and adds no
    // Content-Type; the header is added here instead.
    Sent s = sendWithToken("PUT", path, std::nullopt, "", blobTimeout, kCloudJSONCap, {}, [&](http::Request& r) {
        r.headers.emplace_back("Content-Type", "application/octet-stream");
        r.bodySource = source;
        r.bodySourceSize = size;
    });
    TRY(settle(s));
    return {};
}

Result<void> cloudClient::getRawTo(std::string_view path, const std::function<bool(std::string_view)>& sink) const {
    bool ok = false;
    std::string failure; // a failed reply's body, for its error
    Sent s = sendWithToken("GET", path, std::nullopt, "", blobTimeout, kCloudRawCap, {}, [&](http::Request& r) {
        // Once the status line arrives, this decides whether body chunks go to the sink (status
        // below 300) or are kept as error text.
        r.onHead = [&](const http::Response& head) {
            ok = head.status < 300;
            return true;
        };
        r.onBody = [&](std::string_view chunk) {
            if (ok) return sink(chunk);
            // Keeps roughly the first 64 KiB of a failed body and reads and drops the rest; each
            // chunk is appended whole, so the total can pass 65536.
            if (failure.size() < 65536) failure.append(chunk);
            return true;
        };
    });
    // Puts the kept error text where settle reads it, so a failed status is decoded from its own
    // body.
    if (s.reply && !ok) s.reply->body = std::move(failure);
    TRY(settle(s));
    return {};
}

// Only an object under "error" with a non-empty message becomes an API error:
// {"error":{"code":"NOT_FOUND"}} with status 404 gives "server returned 404".
Error cloudErrorFrom(int status, std::string_view body) {
    auto j = parseJson(body);
    if (j && j->is_object()) {
        auto it = j->find("error");
        if (it != j->end() && it->is_object()) {
            cloudAPIError e;
            getField(*it, "code", e.code);
            getField(*it, "message", e.message);
            // details keeps the raw JSON text whatever its type; an absent or null field leaves it
            // empty.
            if (auto d = it->find("details"); d != it->end() && !d->is_null()) e.details = dumpJson(*d);
            if (!e.message.empty()) return apiError(std::move(e));
        }
    }
    return Error::make(format("server returned %d", status));
}

Error httpFailure(int status, std::string_view body) {
    Error err = cloudErrorFrom(status, body);
    // A gateway status that carries a real API error keeps that error; without one it counts as
    // the server not answering and is wrapped as unreachable.
    if ((status == 502 || status == 503 || status == 504) && !err.find<cloudAPIError>())
        return makeCloudUnreachable(
            Error::typed(format("the server is not answering (%d)", status), failedStatus{status}, &errServerNotAnswering));
    return err;
}

Error checkSession(std::string_view tokenSent, const Error& err) {
    const cloudAPIError* api = err.find<cloudAPIError>();
    // Only INVALID_SESSION on a request that carried a token calls the hook; every other error
    // passes through unchanged.
    if (tokenSent.empty() || !api || api->code != "INVALID_SESSION") return err;
    // The hook is copied under the lock and called after it is released, so the hook can set the
    // hook again or send requests without blocking on hookMu.
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(hookMu());
        hook = hookSlot();
    }
    if (hook) hook(std::string(tokenSent));
    // Code and details are kept, so hasCloudCode(err, "INVALID_SESSION") still matches after the
    // message is replaced.
    return apiError(cloudAPIError{api->code, kSignedOutSentence, api->details});
}

std::string unreachableReason(const Error& err) {
    // The gateway error built in httpFailure is checked first; every other error is classed by its
    // transport failure, and any kind not listed gets the general reason.
    if (err.is(errServerNotAnswering)) return "the server is not answering";
    switch (http::failureOf(err)) {
    case http::Failure::timeout: return "it did not answer in time";
    case http::Failure::dns: return "no internet connection";
    case http::Failure::refused: return "no connection to the server";
    case http::Failure::tls: return "the secure connection failed";
    case http::Failure::descriptors: return "Vesk has too many files open";
    default: return "the connection failed";
    }
}

Error makeCloudUnreachable(const Error& cause) {
    std::string reason = unreachableReason(cause);
    std::string text = "Vesk Cloud can't be reached right now (" + reason +
                       "). Syncing picks up again by itself once it can.";
    // The cause is kept as the wrapped error, so its transport failure stays reachable through the
    // new error.
    return Error::typed(std::move(text), cloudUnreachable{reason}, &cause);
}

const cloudAPIError* cloudAPIErrorOf(const Error& err) { return err.find<cloudAPIError>(); }
bool isCloudUnreachable(const Error& err) { return err.find<cloudUnreachable>() != nullptr; }
bool hasCloudCode(const Error& err, std::string_view code) {
    const cloudAPIError* api = err.find<cloudAPIError>();
    return api && api->code == code;
}

void setSessionRejectedHook(std::function<void(const std::string& token)> hook) {
    std::lock_guard lock(hookMu());
    hookSlot() = std::move(hook);
}

std::string escapePathSegment(std::string_view s) {
    // Query escaping writes a blank as "+" (and a "+" as "%2B"); in a path a blank is "%20".
    std::string out;
    // For example, "a b+c" query-escapes to "a+b%2Bc" and comes out as "a%20b%2Bc"; each '+' left
    // after query escaping stands for a blank, because a literal '+' is already "%2B".
    for (char c : queryEscape(s)) out += c == '+' ? std::string("%20") : std::string(1, c);
    return out;
}

std::string escapeQuery(std::string_view s) { return queryEscape(s); }

} // namespace vesk
