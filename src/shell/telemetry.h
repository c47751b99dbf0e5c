// Opt-in usage events and feedback. The consent and a random device id live in telemetry.json
// in the data folder; usage events go to the maker's analytics service only while consent is
// granted; feedback goes to its feedback service whatever the consent.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace vesk {

class App;

struct TelemetryState {
    bool decided = false;
    bool granted = false;
    bool dontAskAgain = false;
    std::string version;
    std::string deviceId;
};
inline auto recordFields(const TelemetryState*) {
    using R = TelemetryState;
    return rec::fields(rec::req("decided", &R::decided), rec::req("granted", &R::granted),
                       rec::req("dontAskAgain", &R::dontAskAgain), rec::req("version", &R::version),
                       rec::req("deviceId", &R::deviceId));
}

struct TelemetryStatus {
    bool decided = false;
    bool granted = false;
    bool dontAskAgain = false;
    std::string version;
    std::string appVersion;
};
inline auto recordFields(const TelemetryStatus*) {
    using R = TelemetryStatus;
    return rec::fields(rec::req("decided", &R::decided), rec::req("granted", &R::granted),
                       rec::req("dontAskAgain", &R::dontAskAgain), rec::req("version", &R::version),
                       rec::req("appVersion", &R::appVersion));
}

struct FeedbackUsage {
    int64_t used = 0;
    int64_t remaining = 0;
    int64_t cap = 0;
    std::string resets_at;
};
inline auto recordFields(const FeedbackUsage*) {
    using R = FeedbackUsage;
    return rec::fields(rec::req("used", &R::used), rec::req("remaining", &R::remaining), rec::req("cap", &R::cap),
                       rec::req("resets_at", &R::resets_at));
}

std::string telemetryPath();
// The state, making and saving the device id when the file has none. One lock covers the read
// and the first save, so threads starting at once share one device id.
TelemetryState loadTelemetry();
// Failures are ignored.
void saveTelemetry(const TelemetryState& state);
// Sends one usage event on a task of App when consent is granted; properties must be an object
// or null.
void track(App& app, const std::string& event, Json properties);
void trackLaunch(App& app);

TelemetryStatus GetTelemetryStatus(App& app);
void SetTelemetryConsent(App& app, bool granted, bool dontAskAgain);
void TrackEvent(App& app, const std::string& name, const std::string& properties);
Result<FeedbackUsage> GetFeedbackUsage(App& app);
Result<FeedbackUsage> SubmitFeedback(App& app, const std::string& text);

// The feedback requests for a given machine id ("unknown" when it cannot be read).
Result<FeedbackUsage> feedbackUsage(const std::string& machineID);
Result<FeedbackUsage> submitFeedback(const std::string& text, const std::string& machineID);

} // namespace vesk
