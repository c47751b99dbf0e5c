// The gateway when an upstream misbehaves between two requests or inside one: a plain reply cut
// in the middle, and a Codex sign-in whose token is renewed while the gateway runs.
#include <gtest/gtest.h>

#include "ai/gateway.h"
#include "base/files.h"
#include "base/json_record.h"
#include "platform/http.h"
#include "support/event_order.h"
#include "support/test_env.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

// Builds a custom provider that has a key and offers the models "m1" and "fault-cutplain", both in
// the menu, so every style under test can be asked for either the cut reply or an ordinary one.
Provider upstreamProvider(std::string id, std::string name, std::string style, std::string base) {
    Provider p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.style = std::move(style);
    p.baseUrl = std::move(base);
    p.custom = true;
    p.hasKey = true;
    for (const char* m : {"m1", "fault-cutplain"}) {
        ProviderModel pm;
        pm.id = m;
        pm.name = m;
        pm.inMenu = true;
        p.models.push_back(pm);
    }
    return p;
}

class GatewayUpstreamTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // The token file is written before the gateway starts, so it holds "tok-old" at launch;
        // the server's key list accepts the shared "test-key" and both Codex tokens, so a request
        // with the renewed token is not refused.
        writeCodexToken("tok-old");
        // The first line the server.js process prints is JSON that carries the port it listens on.
        std::string line = standin.start({"node", std::string(VESK_SOURCE_DIR) + "/tests/standins/provider/server.js",
                                          "--key", "test-key,tok-old,tok-new"});
        auto j = parseJson(line);
        // A fatal failure in SetUp stops gtest from running the test body, so no test runs without
        // a port.
        ASSERT_TRUE(j && j->contains("port")) << "stand-in: " << line;
        up = "http://127.0.0.1:" + std::to_string((*j)["port"].get<int>());
        // All four providers point at the same upstream; each takes a different base path and
        // request style, and Codex uses the Responses style under /backend-api/codex.
        std::vector<Provider> list = {upstreamProvider("anth", "Anthropic", kStyleAnthropic, up + "/"),
                                      upstreamProvider("chat", "Chatty", kStyleOpenAI, up + "/v1"),
                                      upstreamProvider("resp", "Respond", kStyleOpenAIResponses, up + "/v1"),
                                      upstreamProvider("codex", "OpenAI Codex", kStyleOpenAIResponses, up + "/backend-api/codex")};
        // keyFrom on the Codex provider goes with the renewal test, where only this provider's key
        // follows later rewrites of auth.json while the others keep the keys given below.
        list.back().keyFrom = "codex";
        list.back().omitMaxTokens = list.back().omitTemperature = list.back().streamOnly = true;
        // The Codex key as the launch read it.
        auto g = startGateway(list, {{"anth", "test-key"}, {"chat", "test-key"}, {"resp", "test-key"}, {"codex", "tok-old"}});
        ASSERT_TRUE(g.has_value()) << g.error().message();
        gw = std::move(*g);
    }
    // The gateway is closed, and must report success, before the upstream it forwards to is
    // stopped; both go before the base class removes the temporary home.
    void TearDown() override {
        if (gw) {
            EXPECT_TRUE(gw->Close().has_value());
        }
        gw.reset();
        standin.stop();
        TempHomeTest::TearDown();
    }
    // What `codex login` (and its renewal) leaves in ~/.codex/auth.json.
    void writeCodexToken(const std::string& token) {
        // Only tokens.access_token varies between calls; the renewal test rewrites the file with a
        // new value.
        Json auth = {{"auth_mode", "chatgpt"}, {"tokens", {{"access_token", token}, {"refresh_token", "r"}}}};
        // The directory is made 0700 and the file 0600, and a failure here is fatal for the test.
        ASSERT_TRUE(ensureDir(home() + "/.codex", 0700));
        ASSERT_TRUE(writeFileAtomic(home() + "/.codex/auth.json", dumpJson(auth), 0600));
    }
    // Sends an Anthropic Messages request to the gateway, authenticated with the gateway's own
    // token from endpoint(). A streamed request differs only by "stream": true.
    Result<http::Response> post(const std::string& model, bool stream) {
        Json body = {{"model", model},
                     {"max_tokens", 64},
                     {"messages", Json::array({{{"role", "user"}, {"content", "hello"}}})}};
        if (stream) body["stream"] = true;
        auto [base, token] = gw->endpoint();
        return http::send(http::Request{.method = "POST", .url = base + "/v1/messages",
                                        .headers = {{"x-api-key", token}, {"Content-Type", "application/json"}},
                                        .body = dumpJson(body), .timeout = 30s});
    }
    // Returns the most recent request the upstream logged, or a null Json when the log can't be
    // fetched or is empty.
    Json lastRecord() {
        auto res = http::send(http::Request{.url = up + "/_standin/requests"});
        if (!res) return Json();
        // A body that doesn't parse counts as an empty log.
        auto all = parseJson(res->body).value_or(Json::array());
        return all.empty() ? Json() : all.back();
    }

    test::ServerProcess standin;
    std::string up;
    std::unique_ptr<gateway> gw;
};

} // namespace

// The upstream's head promises the whole body and half of it arrives: the client gets an error,
// never a reply that looks whole.
TEST_F(GatewayUpstreamTest, APlainReplyCutInTheMiddle) {
    struct Case {
        std::string model;
        int status;          // of the gateway's reply; 0: the reply itself breaks off
        std::string message; // the error the client reads
    };
    // Only the Anthropic style ends with the client's own call failing mid-transfer; for the other
    // three styles the gateway notices the cut and answers with a 502 whose message names the
    // provider.
    const Case cases[] = {
        {"anth/fault-cutplain", 0,
         "POST " + gw->endpoint().first + "/v1/messages (transfer closed with outstanding read data remaining): network failure"},
        {"chat/fault-cutplain", 502, "unreadable reply from Chatty"},
        {"resp/fault-cutplain", 502, "unreadable reply from Respond"},
        {"codex/fault-cutplain", 502, "no complete reply from OpenAI Codex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        auto res = post(c.model, false);
        // The upstream got the bare model id, without the provider prefix, so each request did
        // reach it before the reply was cut.
        EXPECT_EQ(lastRecord()["json"]["model"], "fault-cutplain");
        if (c.status == 0) {
            ASSERT_FALSE(res) << res->status << " " << res->body;
            EXPECT_EQ(res.error().message(), c.message);
            // A broken-off reply has no body to check.
            continue;
        }
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->status, c.status) << res->body;
        auto e = parseJson(res->body);
        ASSERT_TRUE(e) << res->body;
        EXPECT_EQ((*e)["error"]["type"], "api_error");
        EXPECT_EQ((*e)["error"]["message"], c.message);
    }
    // The gateway still answers.
    auto res = post("chat/m1", false);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200) << res->body;
}

// Codex renews its token in ~/.codex/auth.json while Claude Code runs: the next request carries
// the new one, plain or streamed.
TEST_F(GatewayUpstreamTest, ACodexTokenRenewedDuringARun) {
    auto res = post("codex/m1", false);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200) << res->body;
    // The first request carries the token that was on disk when the gateway started.
    EXPECT_EQ(lastRecord()["headers"]["authorization"], "Bearer tok-old");

    // The file is rewritten while the gateway runs, and nothing tells the gateway about it.
    writeCodexToken("tok-new");
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "plain");
        res = post("codex/m1", stream);
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->status, 200) << res->body;
        std::string text;
        // checkEventOrder checks the order of the streamed events and returns the text they carry.
        if (stream) text = test::checkEventOrder(res->body).text;
        else text = parseJson(res->body).value()["content"][0]["text"].get<std::string>();
        // The upstream echoes the user message with an "echo: " prefix, so "echo: hello" shows
        // that the whole reply came through.
        EXPECT_EQ(text, "echo: hello") << res->body;
        EXPECT_EQ(lastRecord()["headers"]["authorization"], "Bearer tok-new");
    }
    // Other providers keep the keys they started with.
    res = post("chat/m1", false);
    ASSERT_TRUE(res) << res.error().message();
    // The OpenAI-style provider still sends the key it was started with, as a Bearer header.
    EXPECT_EQ(lastRecord()["headers"]["authorization"], "Bearer test-key");
}
