// The cloud client against the stand-in: each kind of request under each fault ends as one of
// the three error kinds, and a refused session reaches the hook once with the token sent.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "cloud/client.h"
#include "cloud/records.h"
#include "base/text.h"
#include "cloud_fixture.h"
#include "platform/http.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kUnreachable = "Vesk Cloud can't be reached right now (%s). Syncing picks up again by itself once it can.";

std::string unreachableText(const char* reason) { return format(kUnreachable, reason); }

class CloudClientTest : public CloudTest {};

// Each request kind, sent at a path the faults below are set on.
struct Op {
    const char* name;
    std::function<Result<void>(const cloudClient&)> run;
};

const std::vector<Op>& ops() {
    static const std::vector<Op> list = {
        {"doWith", [](const cloudClient& c) { Json out; return c.doWith("GET", "/v1/me", nullptr, &out); }},
        {"doRaw", [](const cloudClient& c) {
             std::string bytes = "raw";
             Json out;
             return c.doRaw("PUT", "/v1/projects/p1/blobs/b1", &bytes, &out);
         }},
        {"getRaw", [](const cloudClient& c) -> Result<void> { TRY(c.getRaw("/v1/me")); return {}; }},
    };
    return list;
}

TEST_F(CloudClientTest, EveryRequestKindUnderEveryFault) {
    std::string token = signInAs("ann@example.com");
    struct Case {
        const char* name;
        json fault;         // set on every path for one request; null: none
        std::string text;   // the error's text
        bool unreachable;
        std::string code;   // the cloudAPIError code, when one
    };
    const std::vector<Case> cases = {
        {"502 empty", {{"status", 502}, {"body", "empty"}}, unreachableText("the server is not answering"), true, ""},
        {"503 empty", {{"status", 503}, {"body", "empty"}}, unreachableText("the server is not answering"), true, ""},
        {"504 html", {{"status", 504}, {"body", "html"}}, unreachableText("the server is not answering"), true, ""},
        {"503 with an error object", {{"status", 503}, {"code", "MAINTENANCE"}, {"message", "down for a minute"}},
         "down for a minute", false, "MAINTENANCE"},
        {"500 html", {{"status", 500}, {"body", "html"}}, "server returned 500", false, ""},
        {"409 empty message", {{"status", 409}, {"body", "empty_message"}, {"code", "CONFLICT"}}, "server returned 409",
         false, ""},
        {"delay past the time-out", {{"delay_ms", 1500}}, unreachableText("it did not answer in time"), true, ""},
        {"drop mid-body", {{"drop", "mid"}}, unreachableText("the connection failed"), true, ""},
    };
    int hookCalls = 0;
    setSessionRejectedHook([&](const std::string&) { hookCalls++; });
    cloudClient c{.timeout = 500ms, .blobTimeout = 500ms};
    for (const auto& op : ops()) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(op.name) + " / " + k.name);
            json f = k.fault;
            f["path"] = "/v1/**";
            f["times"] = 1;
            cloud->admin("POST", "/faults", f);
            auto r = op.run(c);
            cloud->admin("DELETE", "/faults");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), k.text);
            EXPECT_EQ(isCloudUnreachable(r.error()), k.unreachable);
            const cloudAPIError* api = cloudAPIErrorOf(r.error());
            EXPECT_EQ(api ? api->code : "", k.code);
        }
    }
    EXPECT_EQ(hookCalls, 0);
    // Nothing of the session was touched by any of it.
    EXPECT_EQ(item(kCloudSessionItem), token);
}

// A redirect is a reply, not a way to the answer: whatever its body, every request kind fails
// naming the status, and the cloud does not count as unreachable.
TEST_F(CloudClientTest, RedirectsAreErrorsNamingTheirStatus) {
    signInAs("ann@example.com");
    struct Case {
        int status;
        const char* body;
        std::string line;
    } cases[] = {{302, "json", "302 Found"}, {307, "empty", "307 Temporary Redirect"}, {301, "html", "301 Moved Permanently"}};
    cloudClient c{.timeout = 2s, .blobTimeout = 2s};
    for (const auto& op : ops()) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(op.name) + " / " + k.line);
            cloud->admin("POST", "/faults", json{{"path", "/v1/**"}, {"times", 1}, {"status", k.status}, {"body", k.body}});
            auto r = op.run(c);
            cloud->admin("DELETE", "/faults");
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().message().ends_with(": the server answered " + k.line + ", a redirect, which is not followed"))
                << r.error().message();
            EXPECT_FALSE(isCloudUnreachable(r.error()));
            EXPECT_EQ(cloudAPIErrorOf(r.error()), nullptr);
        }
    }
}

// A reply past what one reply may hold is the cloud answering, not the cloud being away: the
// error says what was too large.
TEST_F(CloudClientTest, ReplyPastTheCapSaysSo) {
    std::string token = signInAs("ann@example.com");
    auto made = cloud->request("POST", "/v1/projects",
                               json{{"name", "Big"}, {"description", ""}, {"name_ct", ""}, {"wrapped_pk", "AAAA"},
                                    {"shareable", false}}.dump(),
                               token);
    ASSERT_EQ(made.status, 201) << made.body;
    std::string id = made.json()["id"];
    std::string ciphertext = base64Encode(std::string(1 << 20, 'x')); // about 1.3 MiB of text each
    for (int post = 0; post < 5; ++post) {
        json items = {{"items", json::array()}};
        for (int i = 0; i < 10; ++i)
            items["items"].push_back({{"client_id", format("big-%d-%d", post, i)}, {"kind", "secret"},
                                      {"ciphertext", ciphertext}});
        auto sent = cloud->request("POST", "/v1/projects/" + id + "/items", items.dump(), token);
        ASSERT_EQ(sent.status, 200) << sent.body.substr(0, 300);
    }
    cloudClient c{.timeout = 60s};
    auto r = listItems(c, id);
    ASSERT_FALSE(r);
    EXPECT_FALSE(isCloudUnreachable(r.error())) << r.error().message();
    EXPECT_NE(r.error().message().find("the cloud's reply is larger than 64 MiB"), std::string::npos)
        << r.error().message();
}

TEST_F(CloudClientTest, UnreachableCarriesItsCause) {
    // A closed port: no connection; the cause stays reachable behind the sentence.
    ::setenv("VESK_CLOUD_API_BASE", "http://127.0.0.1:9", 1);
    for (const auto& op : ops()) {
        SCOPED_TRACE(op.name);
        auto r = op.run(cloudClient{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), unreachableText("no connection to the server"));
        ASSERT_TRUE(r.error().hasCause());
        EXPECT_TRUE(r.error().cause().is(http::errRefused));
    }
    // The name-lookup and time-out reasons, through the transport's error class.
    EXPECT_EQ(unreachableReason(wrap(http::errDNS, "GET https://x.invalid/v1/me")), "no internet connection");
    EXPECT_EQ(unreachableReason(wrap(http::errTimedOut, "GET x")), "it did not answer in time");
    EXPECT_EQ(unreachableReason(Error::make("boom")), "the connection failed");
    Error e503 = httpFailure(503, "");
    EXPECT_TRUE(e503.is(errServerNotAnswering));
    EXPECT_EQ(e503.cause().message(), "the server is not answering (503)");
}

TEST_F(CloudClientTest, RefusedSessionCallsTheHookOnceWithTheTokenSent) {
    std::string token = signInAs("ann@example.com");
    std::vector<std::string> seen;
    setSessionRejectedHook([&](const std::string& t) { seen.push_back(t); });
    cloud->admin("DELETE", "/sessions/" + token);
    for (const auto& op : ops()) {
        SCOPED_TRACE(op.name);
        auto r = op.run(cloudClient{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "Vesk Cloud signed this computer out: its sign-in expired or was revoked on another device. Sign in "
                  "again in Settings, Cloud. Nothing on this computer is lost, and it syncs again as soon as you are back.");
        EXPECT_TRUE(hasCloudCode(r.error(), "INVALID_SESSION"));
    }
    EXPECT_EQ(seen, std::vector<std::string>(3, token));

    // Without a stored token: no Authorization header, and the same reply passes unchanged.
    seen.clear();
    keychainDelete(kCloudSessionItem);
    cloud->admin("DELETE", "/log");
    Json out;
    auto r = cloudClient{}.doWith("GET", "/v1/me", nullptr, &out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(hasCloudCode(r.error(), "INVALID_SESSION"));
    EXPECT_NE(r.error().message().find("Vesk Cloud signed"), 0u);
    EXPECT_TRUE(seen.empty());
    auto log = cloud->admin("GET", "/log?path=/v1/me");
    ASSERT_FALSE(log["entries"].empty()) << log.dump();
    EXPECT_FALSE(log["entries"].back()["headers"].contains("authorization"));
}

TEST_F(CloudClientTest, EmptyReplies) {
    signInAs("ann@example.com");
    cloudClient c;
    Json sessions;
    ASSERT_TRUE(c.doWith("GET", "/v1/sessions", nullptr, &sessions));
    std::string other;
    // A 204 without a body: a decoding error when a result was asked for.
    cloud->user("ann@example.com"); // a second session to revoke
    ASSERT_TRUE(c.doWith("GET", "/v1/sessions", nullptr, &sessions));
    std::vector<std::string> ids;
    for (const auto& s : sessions["sessions"])
        if (!s["current"].get<bool>()) ids.push_back(s["id"]);
    ASSERT_FALSE(ids.empty());
    Json out;
    auto deleted = c.doWith("DELETE", "/v1/sessions/" + ids[0], nullptr, &out);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), "reading the cloud's reply: parse error at line 1, column 1: syntax error while "
                                         "parsing value - unexpected end of input; expected '[', '{', or a literal");
    // doRaw with a result on an empty reply succeeds.
    cloud->user("ann@example.com");
    ASSERT_TRUE(c.doWith("GET", "/v1/sessions", nullptr, &sessions));
    for (const auto& s : sessions["sessions"])
        if (!s["current"].get<bool>() && s["id"] != ids[0]) other = s["id"];
    ASSERT_FALSE(other.empty());
    EXPECT_TRUE(c.doRaw("DELETE", "/v1/sessions/" + other, nullptr, &out));
}

TEST_F(CloudClientTest, SequentialRequestsShareOneConnection) {
    signInAs("ann@example.com");
    cloud->admin("DELETE", "/log");
    cloudClient c;
    for (int i = 0; i < 20; i++) {
        Json out;
        ASSERT_TRUE(c.doWith("GET", "/v1/me", nullptr, &out));
    }
    auto log = cloud->admin("GET", "/log?path=/v1/me");
    ASSERT_EQ(log["entries"].size(), 20u);
    std::set<int> conns;
    for (const auto& e : log["entries"]) conns.insert(e["conn"].get<int>());
    EXPECT_EQ(conns.size(), 1u) << log.dump();
}

} // namespace
} // namespace vesk::test
