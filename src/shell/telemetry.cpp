/*
 * Keeps the consent choice and a random device id in telemetry.json, read and written under one
 * process-wide mutex. Usage events and feedback go to the analytics service by HTTP POST. track
 * reloads the state for every event, drops the event unless consent is granted, and posts it on an
 * App task. Feedback posts directly and returns the service's usage counts or its error. The
 * functions bound at the end are what the page calls.
 */
#include "shell/telemetry.h"

#include <mutex>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/version.h"
#include "platform/desktop_services.h"
#include "platform/http.h"
#include "platform/services.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/datadir.h"

namespace vesk {

namespace {

using namespace std::chrono_literals;

constexpr const char* kTrackPath = "/api/v1/analytics/track";
constexpr const char* kUsagePath = "/api/v1/feedback/usage";
constexpr const char* kFeedbackPath = "/api/v1/feedback";
constexpr size_t kMaxFeedbackChars = 5000;
// Replies are capped at 1 << 20 = 1,048,576 bytes.
constexpr uint64_t kMaxReply = 1 << 20;

std::mutex& stateMu() {
    static std::mutex mu;
    return mu;
}

// A failed read, unparsable text or a non-object yields the default, undecided state.
TelemetryState readState() {
    TelemetryState st;
    if (auto text = readFileCapped(telemetryPath(), 64 * 1024))
        if (auto j = parseJson(*text); j && j->is_object()) st = j->get<TelemetryState>();
    return st;
}

// Callers hold stateMu. A failed directory creation or write is ignored.
void writeState(const TelemetryState& st) {
    if (!ensureDir(dirName(telemetryPath()), kSharedDir)) return;
    (void)writeFileAtomic(telemetryPath(), dumpJson(Json(st)), kPrivateFile);
}

// The URL is the configured base plus the path, and it is checked before any request is made.
Result<std::string> serviceURL(const char* path) {
    std::string url = serviceValue(Service::analyticsURL) + path;
    TRY(checkServiceURL(url));
    return url;
}

Result<http::Response> post(const char* path, const Json& body, std::chrono::milliseconds timeout,
                            http::Headers extra = {}) {
    std::string url = TRY(serviceURL(path));
    http::Request r{.method = "POST", .url = url, .body = dumpJson(body), .timeout = timeout, .maxBody = kMaxReply};
    r.headers = {{"Content-Type", "application/json"}};
    // Extra headers follow Content-Type.
    r.headers.insert(r.headers.end(), extra.begin(), extra.end());
    return http::send(r);
}

size_t charCount(std::string_view s) {
    size_t n = 0;
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so each code point counts once: "é" is 0xC3
    // 0xA9 and counts 1.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string machineID() {
    auto id = hardwareUUID();
    return id ? *id : "unknown";
}

} // namespace

std::string telemetryPath() { return joinPath(dataDir(), "telemetry.json"); }

TelemetryState loadTelemetry() {
    std::lock_guard lock(stateMu());
    TelemetryState st = readState();
    if (st.deviceId.empty()) {
        st.deviceId = randomHex(16);
        writeState(st);
    }
    return st;
}

void saveTelemetry(const TelemetryState& state) {
    std::lock_guard lock(stateMu());
    writeState(state);
}

void track(App& app, const std::string& event, Json properties) {
    TelemetryState st = loadTelemetry();
    // The state is reloaded per event, so a consent change applies to the very next one.
    if (!st.granted) return;
    // A non-object such as null becomes {} so that device_id can be added.
    if (!properties.is_object()) properties = Json::object();
    properties["device_id"] = st.deviceId;
    Json body = {{"event_name", event}, {"properties", std::move(properties)}, {"anonymous_id", st.deviceId}};
    // The body is moved into the task, so the caller never waits for the network.
    app.spawn([body = std::move(body)] {
        // Usage events never report failure: a missing network simply loses them.
        (void)post(kTrackPath, body, 10s, {{"x-api-key", serviceValue(Service::analyticsKey)}});
    });
}

void trackLaunch(App& app) {
    // arch is sent as "amd64" whatever the machine.
    track(app, "app_launched", Json{{"app_version", kAppVersion}, {"os_version", osVersion()}, {"arch", "amd64"}});
}

TelemetryStatus GetTelemetryStatus(App&) {
    TelemetryState st = loadTelemetry();
    return TelemetryStatus{st.decided, st.granted, st.dontAskAgain, st.version, kAppVersion};
}

void SetTelemetryConsent(App& app, bool granted, bool dontAskAgain) {
    bool wasGranted = false;
    {
        // Read, change and write happen under one lock, so two consent calls cannot interleave.
        std::lock_guard lock(stateMu());
        TelemetryState st = readState();
        wasGranted = st.granted;
        if (st.deviceId.empty()) st.deviceId = randomHex(16);
        st.decided = true;
        st.granted = granted;
        st.dontAskAgain = dontAskAgain;
        st.version = kAppVersion;
        writeState(st);
    }
    // This runs outside the lock, since track takes stateMu through loadTelemetry. Only a change
    // from not granted to granted sends the event.
    if (granted && !wasGranted) track(app, "consent_granted", Json::object());
}

void TrackEvent(App& app, const std::string& name, const std::string& properties) {
    Json props = Json::object();
    // Empty, invalid or non-object properties from the page become {}.
    if (!properties.empty())
        if (auto j = parseJson(properties); j && j->is_object()) props = std::move(*j);
    track(app, name, std::move(props));
}

Result<FeedbackUsage> feedbackUsage(const std::string& machine) {
    auto res = TRY(post(kUsagePath, Json{{"product", "Vesk"}, {"machine_id", machine}}, 10s));
    auto j = parseJson(res.body);
    if (!j) return fail(j.error());
    FeedbackUsage usage;
    // Exceptions from decoding are caught and returned as an error.
    try {
        usage = j->get<FeedbackUsage>();
    } catch (const std::exception& e) {
        return fail(std::string("decoding the reply: ") + e.what());
    }
    return usage;
}

Result<FeedbackUsage> submitFeedback(const std::string& text, const std::string& machine) {
    std::string message(trimSpace(text));
    // The text is trimmed first, so whitespace alone counts as empty. The limit is in code points,
    // so 5000 passes and 5001 fails.
    if (message.empty()) return fail("feedback is empty");
    if (charCount(message) > kMaxFeedbackChars) return fail("feedback is too long (max 5000 characters)");
    Json body = {{"app_version", kAppVersion}, {"product", "Vesk"}, {"message", message}, {"machine_id", machine}};
    auto res = post(kFeedbackPath, body, 15s);
    if (!res) return fail(wrap(res.error(), "could not reach the server"));
    auto j = parseJson(res->body);
    // Any status below 400 is success; a body that is not an object yields zero counts.
    if (res->status < 400) {
        FeedbackUsage usage;
        if (j && j->is_object()) usage = j->get<FeedbackUsage>();
        return usage;
    }
    std::string error;
    // The server's "error" field is preferred. Otherwise the status is reported, as in "server
    // returned 429".
    if (j && j->is_object()) getField(*j, "error", error);
    if (!error.empty()) return fail(error);
    return fail(format("server returned %d", res->status));
}

Result<FeedbackUsage> GetFeedbackUsage(App&) { return feedbackUsage(machineID()); }
Result<FeedbackUsage> SubmitFeedback(App&, const std::string& text) { return submitFeedback(text, machineID()); }

// Each name is what the page calls, and each entry forwards App to the function above.
void bindTelemetry(BoundTable& t) {
    t.add("GetTelemetryStatus", [](App& app) { return GetTelemetryStatus(app); });
    t.add("SetTelemetryConsent", [](App& app, bool granted, bool dontAskAgain) { SetTelemetryConsent(app, granted, dontAskAgain); });
    t.add("TrackEvent", [](App& app, std::string name, std::string properties) { TrackEvent(app, name, properties); });
    t.add("GetFeedbackUsage", [](App& app) { return GetFeedbackUsage(app); });
    t.add("SubmitFeedback", [](App& app, std::string text) { return SubmitFeedback(app, text); });
}

} // namespace vesk
