#include "shell/telemetry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/version.h"
#include "platform/http.h"
#include "shell/app.h"
#include "support/cloud_standin.h"
#include "support/test_env.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

constexpr const char* kKey = "11111111-2222-3333-4444-555555555555";

// The cloud stand-in's analytics and feedback service, one per test.
class TelemetryTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ::setenv("VESK_ANALYTICS_URL", cloud.base().c_str(), 1);
        ::setenv("VESK_ANALYTICS_KEY", kKey, 1);
        cloud.admin("POST", "/config", {{"analyticsKey", kKey}});
    }
    void TearDown() override {
        app.waitTasks();
        ::unsetenv("VESK_ANALYTICS_URL");
        ::unsetenv("VESK_ANALYTICS_KEY");
        TempHomeTest::TearDown();
    }
    // The usage events the service accepted (a wrong key is refused and not recorded).
    std::vector<nlohmann::json> events() {
        app.waitTasks();
        auto a = cloud.admin("GET", "/analytics");
        return a["events"].get<std::vector<nlohmann::json>>();
    }
    void clearEvents() {
        app.waitTasks();
        cloud.admin("POST", "/config", {{"analyticsKey", kKey}});
        // Re-posts the accepted key, undoing any change a test made, and remembers the current
        // event count for newEvents.
        seenBefore = events().size();
    }
    std::vector<nlohmann::json> newEvents() {
        auto all = events();
        // The count is cast to long to offset the iterator; it stays within range because the
        // service's list only grows between clearEvents and this call.
        return std::vector<nlohmann::json>(all.begin() + static_cast<long>(seenBefore), all.end());
    }
    // The feedback messages the service keeps for a machine.
    std::vector<nlohmann::json> messages(const std::string& machine) {
        auto f = cloud.admin("GET", "/analytics")["feedback"];
        if (!f.contains(machine)) return {};
        return f[machine]["messages"].get<std::vector<nlohmann::json>>();
    }
    void fault(const std::string& path, int status, const std::string& body, const std::string& message = "") {
        nlohmann::json f = {{"method", "POST"}, {"path", path}, {"status", status}, {"body", body}, {"times", 1}};
        if (!message.empty()) f["message"] = message;
        cloud.admin("POST", "/faults", f);
    }
    test::CloudStandin cloud;
    App app;
    size_t seenBefore = 0;
};

} // namespace

// Before any decision nothing is sent, yet loading the state writes a file holding a 32-character
// lowercase hex deviceId and decided false. The file's mode is 0600, so only the owner can read or
// write it.
TEST_F(TelemetryTest, NothingIsSentWithoutConsentButTheDeviceIdIsMade) {
    EXPECT_FALSE(fileExists(telemetryPath()));
    TrackEvent(app, "page_viewed", R"({"page": "settings"})");
    trackLaunch(app);
    EXPECT_TRUE(events().empty());
    auto file = parseJson(test::readFile(telemetryPath()));
    ASSERT_TRUE(file);
    EXPECT_TRUE(isLowerHex((*file)["deviceId"].get<std::string>(), 32));
    EXPECT_EQ((*file)["decided"], false);
    struct stat st;
    ASSERT_EQ(::stat(telemetryPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto status = GetTelemetryStatus(app);
    EXPECT_FALSE(status.decided);
    EXPECT_EQ(status.appVersion, kAppVersion);
}

TEST_F(TelemetryTest, ConsentSendsOneGrantEventThenEventsCarryTheDeviceId) {
    SetTelemetryConsent(app, true, false);
    // The second call also sets dontAskAgain; the status reflects it, but only one consent_granted
    // event goes out.
    SetTelemetryConsent(app, true, true); // granted again: no second grant event
    std::string device = loadTelemetry().deviceId;
    auto grants = events();
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0]["event_name"], "consent_granted");
    EXPECT_EQ(grants[0]["anonymous_id"], device);
    EXPECT_EQ(grants[0]["properties"], nlohmann::json({{"device_id", device}}));
    EXPECT_EQ(grants[0]["api_key"], kKey);

    auto status = GetTelemetryStatus(app);
    EXPECT_TRUE(status.decided && status.granted && status.dontAskAgain);
    EXPECT_EQ(status.version, kAppVersion);

    clearEvents();
    TrackEvent(app, "broken", "{not json");
    TrackEvent(app, "list", "[1]");
    // Properties that are not JSON, or JSON that is not an object, are replaced by just device_id.
    // An object keeps its keys, but its device_id is overwritten with the real one ("forged"
    // becomes the device id).
    TrackEvent(app, "page_viewed", R"({"page": "privacy", "device_id": "forged"})");
    // trackLaunch adds app_version, arch and an os_version beginning "Linux " to app_launched.
    trackLaunch(app);
    auto sent = newEvents();
    ASSERT_EQ(sent.size(), 4u);
    std::map<std::string, nlohmann::json> byName;
    for (auto& e : sent) byName[e["event_name"].get<std::string>()] = e["properties"];
    EXPECT_EQ(byName["broken"], nlohmann::json({{"device_id", device}}));
    EXPECT_EQ(byName["list"], nlohmann::json({{"device_id", device}}));
    EXPECT_EQ(byName["page_viewed"]["page"], "privacy");
    EXPECT_EQ(byName["page_viewed"]["device_id"], device);
    EXPECT_EQ(byName["app_launched"]["app_version"], kAppVersion);
    EXPECT_EQ(byName["app_launched"]["arch"], "amd64");
    EXPECT_TRUE(byName["app_launched"]["os_version"].get<std::string>().starts_with("Linux "));

    // Withdrawn: nothing more is sent, and the device id stays.
    clearEvents();
    // Withdrawing consent stops all sending, but the device id is kept for a later grant.
    SetTelemetryConsent(app, false, false);
    TrackEvent(app, "after", "");
    EXPECT_TRUE(newEvents().empty());
    EXPECT_EQ(loadTelemetry().deviceId, device);
}

TEST_F(TelemetryTest, EventsCarryTheServiceKey) {
    SetTelemetryConsent(app, true, false);
    EXPECT_EQ(events().size(), 1u);
    // The service now expects a different key. DELETE /log empties the request log, so the single
    // entry read below is this event's POST.
    cloud.admin("POST", "/config", {{"analyticsKey", "99999999-2222-3333-4444-555555555555"}});
    cloud.admin("DELETE", "/log");
    TrackEvent(app, "refused", "");
    // The refusal is not reported back; the log below shows the POST was made and answered 401.
    EXPECT_EQ(events().size(), 1u); // the service refused the other key; the event is lost quietly
    // It was sent, and refused.
    auto log = cloud.admin("GET", "/log?path=/api/v1/analytics/track")["entries"];
    ASSERT_EQ(log.size(), 1u) << log.dump();
    EXPECT_EQ(log[0]["status"], 401);
    auto sent = parseJson(log[0].value("body", ""));
    ASSERT_TRUE(sent) << log.dump();
    EXPECT_EQ((*sent)["event_name"], "refused");
}

TEST_F(TelemetryTest, ADamagedConsentFileStartsOver) {
    // A truncated file: loadTelemetry falls back to not granted and makes a new 32-character
    // device id.
    test::writeFile(telemetryPath(), "{\"granted\": tru");
    TelemetryState st = loadTelemetry();
    EXPECT_FALSE(st.granted);
    EXPECT_EQ(st.deviceId.size(), 32u);
}

// Threads reading the state for the first time at once agree on one device id.
TEST_F(TelemetryTest, FirstReadsAtOnceMakeOneDeviceId) {
    // Twenty rounds, each starting with no file, give the race between the eight first readers
    // many chances to show up. The inner scope joins the jthreads before the ids are compared.
    for (int round = 0; round < 20; round++) {
        ::unlink(telemetryPath().c_str());
        std::vector<std::string> ids(8);
        {
            std::vector<std::jthread> threads;
            for (size_t i = 0; i < ids.size(); i++) threads.emplace_back([&ids, i] { ids[i] = loadTelemetry().deviceId; });
        }
        for (auto& id : ids) ASSERT_EQ(id, ids[0]) << "round " << round;
    }
}

TEST_F(TelemetryTest, FeedbackTextIsCheckedBeforeSending) {
    std::string fiveThousand;
    // "é" is two bytes in UTF-8, so the string is 10000 bytes but 5000 characters; the limit
    // counts characters.
    for (int i = 0; i < 5000; i++) fiveThousand += "é"; // 10000 bytes
    struct Case {
        std::string text;
        std::string want; // "" when accepted
    } cases[] = {
        {" \t\n ", "feedback is empty"},
        {fiveThousand, ""},
        {"  " + fiveThousand + "\n", ""},
        {fiveThousand + "x", "feedback is too long (max 5000 characters)"},
    };
    for (const auto& c : cases) {
        auto res = submitFeedback(c.text, "unknown");
        if (c.want.empty()) {
            EXPECT_TRUE(res) << res.error().message();
        } else {
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error().message(), c.want);
        }
    }
    // Only the two accepted texts reach the service, and the stored message is the trimmed text.
    auto sent = messages("unknown"); // the machine id when it cannot be read
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["message"], fiveThousand); // trimmed
    EXPECT_EQ(sent[0]["product"], "Vesk");
    EXPECT_EQ(sent[0]["app_version"], kAppVersion);
}

// Usage starts at cap 20 with all 20 remaining; one submission leaves used 1 and remaining 19.
TEST_F(TelemetryTest, FeedbackRepliesBecomeUsageOrTheServicesWords) {
    auto usage = GetFeedbackUsage(app);
    ASSERT_TRUE(usage) << usage.error().message();
    EXPECT_EQ(usage->cap, 20);
    EXPECT_EQ(usage->remaining, 20);
    EXPECT_FALSE(usage->resets_at.empty());

    auto sent = SubmitFeedback(app, "Great tool");
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->used, 1);
    EXPECT_EQ(sent->remaining, 19);

    const std::string path = "/api/v1/feedback";
    struct Case {
        int status;
        std::string body; // the stand-in's fault bodies
        std::string message;
        std::string want;
    } cases[] = {
        {429, "json", "Daily limit reached. Try again tomorrow.", "Daily limit reached. Try again tomorrow."},
        {500, "empty", "", "server returned 500"},
        {502, "html", "", "server returned 502"},
        {400, "empty_message", "", "server returned 400"},
    };
    for (const auto& c : cases) {
        fault(path, c.status, c.body, c.message);
        auto res = SubmitFeedback(app, "hello");
        ASSERT_FALSE(res) << c.status;
        EXPECT_EQ(res.error().message(), c.want);
    }
    // The quota as the service counts it: past the cap it answers 429 with its own words.
    cloud.admin("POST", "/config", {{"feedbackCap", 1}});
    auto over = SubmitFeedback(app, "one more");
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().message().starts_with("You have sent 1 messages today.")) << over.error().message();

    // A good status with a body that is not usage gives zero values; usage must decode.
    fault(path, 200, "html");
    auto zero = SubmitFeedback(app, "hello");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->cap, 0);
    fault("/api/v1/feedback/usage", 200, "html");
    // A 200 with an HTML body still counts as a successful submission, with zero values, but a
    // usage reply must decode or GetFeedbackUsage fails.
    EXPECT_FALSE(GetFeedbackUsage(app));
}

TEST_F(TelemetryTest, AnUnreachableServiceIsReportedAsSuch) {
    ::setenv("VESK_ANALYTICS_URL", "http://127.0.0.1:9", 1);
    auto res = SubmitFeedback(app, "hello");
    ASSERT_FALSE(res);
    // The error names the method and full address it tried.
    EXPECT_TRUE(res.error().message().starts_with("could not reach the server: POST http://127.0.0.1:9/api/v1/feedback"))
        << res.error().message();
    EXPECT_FALSE(GetFeedbackUsage(app));
    // Only https, or http to 127.0.0.1 in a test build.
    ::setenv("VESK_ANALYTICS_URL", "http://example.com", 1);
    auto plain = GetFeedbackUsage(app);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), "refusing an address that is not https: http://example.com/api/v1/feedback/usage");
}
