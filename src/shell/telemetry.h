// Opt-in usage events and feedback. The consent and a random device id live in telemetry.json
// in the data folder; usage events go to the maker's analytics service only while consent is
// granted; feedback goes to its feedback service whatever the consent.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vesk {

class App;

struct TelemetryState {
    bool decided = false;
    bool granted = false;
    bool dontAskAgain = false;
    std::string version;
    std::string deviceId;
};

struct TelemetryStatus {
    bool decided = false;
    bool granted = false;
    bool dontAskAgain = false;
    std::string version;
    std::string appVersion;
};
void to_json(Json& j, const TelemetryStatus& v);
void from_json(const Json& j, TelemetryStatus& v);

struct FeedbackUsage {
    int64_t used = 0;
    int64_t remaining = 0;
    int64_t cap = 0;
    std::string resets_at;
};
void to_json(Json& j, const FeedbackUsage& v);
void from_json(const Json& j, FeedbackUsage& v);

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
