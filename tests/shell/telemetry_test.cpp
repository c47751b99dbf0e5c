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
#include "support/test_env.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

constexpr const char* kKey = "11111111-2222-3333-4444-555555555555";

// The analytics stand-in (tests/standins/analytics) for the whole program.
class TelemetryTest : public test::TempHomeTest {
protected:
    static void SetUpTestSuite() {
        server = new test::ServerProcess();
        auto line = parseJson(server->start({"node", std::string(VESK_SOURCE_DIR) + "/tests/standins/analytics/server.mjs"}));
        ASSERT_TRUE(line);
        base = "http://127.0.0.1:" + std::to_string((*line)["port"].get<int>());
    }
    static void TearDownTestSuite() { delete server; }
    void SetUp() override {
        TempHomeTest::SetUp();
        ::setenv("VESK_ANALYTICS_URL", base.c_str(), 1);
        ::setenv("VESK_ANALYTICS_KEY", kKey, 1);
        ASSERT_TRUE(admin("/_reset"));
    }
    void TearDown() override {
        app.waitTasks();
        ::unsetenv("VESK_ANALYTICS_URL");
        ::unsetenv("VESK_ANALYTICS_KEY");
        TempHomeTest::TearDown();
    }
    static Result<http::Response> admin(const std::string& path, const Json& body = Json::object()) {
        return http::postJSON(base + path, dumpJson(body), 5s);
    }
    // The requests the service saw on a path.
    std::vector<Json> seen(const std::string& path) {
        app.waitTasks();
        std::vector<Json> out;
        auto res = http::send({.url = base + "/_requests"});
        if (!res) return out;
        auto all = parseJson(res->body);
        if (!all) return out;
        for (auto& r : *all)
            if (r["path"] == path) out.push_back(r);
        return out;
    }
    void script(const std::string& path, int status, const std::string& body) {
        ASSERT_TRUE(admin("/_script", Json{{"path", path}, {"status", status}, {"body", body}}));
    }
    static inline test::ServerProcess* server = nullptr;
    static inline std::string base;
    App app;
};

const std::string kTrack = "/api/v1/analytics/track";

} // namespace

TEST_F(TelemetryTest, NothingIsSentWithoutConsentButTheDeviceIdIsMade) {
    EXPECT_FALSE(fileExists(telemetryPath()));
    TrackEvent(app, "page_viewed", R"({"page": "settings"})");
    trackLaunch(app);
    EXPECT_TRUE(seen(kTrack).empty());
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
    SetTelemetryConsent(app, true, true); // granted again: no second grant event
    std::string device = loadTelemetry().deviceId;
    auto grants = seen(kTrack);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0]["body"]["event_name"], "consent_granted");
    EXPECT_EQ(grants[0]["body"]["anonymous_id"], device);
    EXPECT_EQ(grants[0]["body"]["properties"], Json({{"device_id", device}}));
    EXPECT_EQ(grants[0]["headers"]["x-api-key"], kKey);
    EXPECT_EQ(grants[0]["headers"]["content-type"], "application/json");

    auto status = GetTelemetryStatus(app);
    EXPECT_TRUE(status.decided && status.granted && status.dontAskAgain);
    EXPECT_EQ(status.version, kAppVersion);

    ASSERT_TRUE(admin("/_reset"));
    TrackEvent(app, "broken", "{not json");
    TrackEvent(app, "list", "[1]");
    TrackEvent(app, "page_viewed", R"({"page": "privacy", "device_id": "forged"})");
    trackLaunch(app);
    auto events = seen(kTrack);
    ASSERT_EQ(events.size(), 4u);
    std::map<std::string, Json> byName;
    for (auto& e : events) byName[e["body"]["event_name"].get<std::string>()] = e["body"]["properties"];
    EXPECT_EQ(byName["broken"], Json({{"device_id", device}}));
    EXPECT_EQ(byName["list"], Json({{"device_id", device}}));
    EXPECT_EQ(byName["page_viewed"]["page"], "privacy");
    EXPECT_EQ(byName["page_viewed"]["device_id"], device);
    EXPECT_EQ(byName["app_launched"]["app_version"], kAppVersion);
    EXPECT_EQ(byName["app_launched"]["arch"], "amd64");
    EXPECT_TRUE(byName["app_launched"]["os_version"].get<std::string>().starts_with("Linux "));

    // Withdrawn: nothing more is sent, and the device id stays.
    ASSERT_TRUE(admin("/_reset"));
    SetTelemetryConsent(app, false, false);
    TrackEvent(app, "after", "");
    EXPECT_TRUE(seen(kTrack).empty());
    EXPECT_EQ(loadTelemetry().deviceId, device);
}

TEST_F(TelemetryTest, ADamagedConsentFileStartsOver) {
    test::writeFile(telemetryPath(), "{\"granted\": tru");
    TelemetryState st = loadTelemetry();
    EXPECT_FALSE(st.granted);
    EXPECT_EQ(st.deviceId.size(), 32u);
}

// Threads reading the state for the first time at once agree on one device id.
TEST_F(TelemetryTest, FirstReadsAtOnceMakeOneDeviceId) {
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
    auto sent = seen("/api/v1/feedback");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["body"]["message"], fiveThousand); // trimmed
    EXPECT_EQ(sent[0]["body"]["machine_id"], "unknown");
    EXPECT_EQ(sent[0]["body"]["product"], "Vesk");
    EXPECT_EQ(sent[0]["body"]["app_version"], kAppVersion);
}

TEST_F(TelemetryTest, FeedbackRepliesBecomeUsageOrTheServicesWords) {
    auto usage = GetFeedbackUsage(app);
    ASSERT_TRUE(usage) << usage.error().message();
    EXPECT_EQ(usage->cap, 5);
    EXPECT_EQ(usage->remaining, 5);
    EXPECT_EQ(usage->resets_at, "2030-01-02T00:00:00Z");
    auto asked = seen("/api/v1/feedback/usage");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["body"]["product"], "Vesk");
    EXPECT_FALSE(asked[0]["body"]["machine_id"].get<std::string>().empty());

    auto sent = SubmitFeedback(app, "Great tool");
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->used, 1);
    EXPECT_EQ(sent->remaining, 4);

    const std::string path = "/api/v1/feedback";
    struct Case {
        int status;
        std::string body;
        std::string want;
    } cases[] = {
        {429, R"({"error": "Daily limit reached. Try again tomorrow."})", "Daily limit reached. Try again tomorrow."},
        {500, "", "server returned 500"},
        {502, "<html>bad gateway</html>", "server returned 502"},
        {400, R"({"error": ""})", "server returned 400"},
    };
    for (const auto& c : cases) {
        script(path, c.status, c.body);
        auto res = SubmitFeedback(app, "hello");
        ASSERT_FALSE(res) << c.status;
        EXPECT_EQ(res.error().message(), c.want);
    }
    // A good status with a body that is not usage gives zero values.
    script(path, 200, "not json");
    auto zero = SubmitFeedback(app, "hello");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->cap, 0);

    script("/api/v1/feedback/usage", 200, "<html>");
    EXPECT_FALSE(GetFeedbackUsage(app));
}

TEST_F(TelemetryTest, AnUnreachableServiceIsReportedAsSuch) {
    ::setenv("VESK_ANALYTICS_URL", "http://127.0.0.1:1", 1);
    auto res = SubmitFeedback(app, "hello");
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().message().starts_with("could not reach the server: POST http://127.0.0.1:1/api/v1/feedback"))
        << res.error().message();
    EXPECT_FALSE(GetFeedbackUsage(app));
    // Only https, or http to 127.0.0.1 in a test build.
    ::setenv("VESK_ANALYTICS_URL", "http://example.com", 1);
    auto plain = GetFeedbackUsage(app);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), "refusing an address that is not https: http://example.com/api/v1/feedback/usage");
}
