// The model gateway against the provider stand-in (tests/standins/provider): routes, the token,
// each API style plain and streamed, the scripted faults, and hang-ups. Every stream the gateway
// sends passes the strict event-order checker.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "ai/gateway.h"
#include "base/json_record.h"
#include "platform/http.h"
#include "support/event_order.h"
#include "support/test_env.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

// Context defaults to 0 and the name to "Model " plus the id, so servedModel("big") is listed as
// "Anthropic · Model big". Setting inMenu true is what lets the model be served, as
// NoProviderReady shows by clearing it.
ProviderModel servedModel(std::string id, int64_t context = 0, std::string name = "") {
    ProviderModel m;
    m.id = id;
    m.name = name.empty() ? "Model " + id : name;
    m.context = context;
    m.inMenu = true;
    return m;
}

// The fault models every provider offers; the stand-in picks its behaviour from the model id.
const char* const kFaults[] = {"fault-split",      "fault-interleave", "fault-cut",       "fault-failed",
                               "fault-nofinish",   "fault-bigerror",   "fault-hugeline",  "fault-silence",
                               "fault-status-429", "fault-badargs",    "fault-failedplain", "fault-mute",
                               "fault-stall",      "fault-nochoices",  "fault-error200",  "fault-bigplain"};

// Every provider gets m1 and every fault id, so any provider/fault-... route in the tests
// resolves. hasKey alone does not decide whether a provider is served: the keys passed to
// startGateway count too, as the blank "nokey" key shows.
Provider provider(std::string id, std::string name, std::string style, std::string base) {
    Provider p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.style = std::move(style);
    p.baseUrl = std::move(base);
    p.custom = true;
    p.hasKey = true;
    p.models.push_back(servedModel("m1"));
    for (const char* f : kFaults) p.models.push_back(servedModel(f));
    return p;
}

// Counts every name readdir returns, "." and ".." included, so results run two over the real
// count. The tests only compare counts with each other, where the two cancel. A directory that
// cannot be opened counts as 0.
int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (::readdir(d)) n++;
        ::closedir(d);
    }
    return n;
}

// A failed send yields this default with status 0, so the caller's status check fails rather than
// reading a reply that is not there.
struct Reply {
    int status = 0;
    std::string contentType;
    std::string body;
    std::string retryAfter;
};

// A raw connection to the gateway, for what an HTTP client would not do.
struct RawConn {
    int fd = -1;
    // With connectNow false, the socket is made now and connected later, so a test can hold a
    // socket before it lowers the file limit.
    explicit RawConn(const std::string& base, bool connectNow = true) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A guard against a test that would hang; no result depends on it.
        timeval guard{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        // The port is the text after the last colon, so base must end in the port with no path
        // after it, as endpoint().first does.
        port = std::stoi(base.substr(base.rfind(':') + 1));
        if (connectNow) {
            EXPECT_TRUE(connect());
        }
    }
    ~RawConn() {
        if (fd >= 0) ::close(fd);
    }
    // Always dials the loopback address; only the port comes from base.
    bool connect() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of SIGPIPE. A short
    // write also counts as failure.
    bool send(std::string_view data) { return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size()); }
    // Reads until the gateway closes the connection (true) or the guard passes (false).
    bool readToClose(std::string* got = nullptr) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0) return true;
            // A reset counts as the gateway closing. Any other error, including the 20 s receive
            // guard running out, means it did not close.
            if (n < 0) return errno == ECONNRESET;
            if (got) got->append(buf, size_t(n));
        }
    }
    // Reads one reply whose body has a Content-Length.
    std::string readReply() {
        // Returns once the head's blank line and Content-Length body bytes are in. For example, a
        // head ending at offset 100 with Content-Length 20 needs 124 bytes. With no Content-Length
        // the body is taken as empty, and on close or error it returns what it has.
        std::string got;
        char buf[4096];
        for (;;) {
            size_t head = got.find("\r\n\r\n");
            if (head != std::string::npos) {
                size_t cl = got.find("Content-Length: ");
                // 16 is the length of "Content-Length: "; stoul stops at the \r after the digits.
                // The search is case-sensitive.
                size_t len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
                if (got.size() >= head + 4 + len) return got;
            }
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return got;
            got.append(buf, size_t(n));
        }
    }
    int port = 0;
};

// The descriptor number the next open would get: with the soft limit set to it, none can open.
int lowestFree() {
    // dup hands out the lowest free descriptor, and closing it frees that number again. With 0 to
    // 11 in use it returns 12, and a soft limit of 12 leaves no room for one more.
    int fd = ::dup(0);
    ::close(fd);
    return fd;
}

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // User plus system time of the whole process, every thread included, with the microseconds
    // scaled to seconds.
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Lowers the soft limit of open files for a scope; the old one comes back at its end.
struct FileLimit {
    rlimit old{};
    // Only the soft limit changes and the hard limit stays, so restoring it needs no privilege. A
    // soft value above the hard limit makes setrlimit fail, and the EXPECT reports it.
    explicit FileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &old);
        rlimit now = old;
        now.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &now), 0);
    }
    ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &old); }
};

// One provider process and one gateway serve the whole suite. Both are started once in
// SetUpTestSuite, shared through static members and closed in TearDownTestSuite. Tests that need
// other limits start a second gateway over the same providers through limited, and own it.
class GatewayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        standin = new test::ServerProcess;
        // start returns the line the provider process prints, which must be JSON holding its port.
        std::string line = standin->start({"node", std::string(VESK_SOURCE_DIR) + "/tests/standins/provider/server.js"});
        auto j = parseJson(line);
        ASSERT_TRUE(j && j->contains("port")) << "stand-in: " << line;
        // Each provider's base URL adds a path to this address, and the gateway appends its own.
        // The recorded requests show "/" ending at /v1/messages and "/v1" at /v1/chat/completions.
        up = "http://127.0.0.1:" + std::to_string((*j)["port"].get<int>());

        std::vector<Provider> list;
        list.push_back(provider("anth", "Anthropic", kStyleAnthropic, up + "/"));
        list.back().brand = "Claude";
        list.back().models.push_back(servedModel("claude-test", 200000, "Claude Test"));
        list.back().models.push_back(servedModel("big", 1000000));
        // Contexts on each side of a million: big at 1000000 is listed as big[1m], edge at 999999
        // keeps its bare id, and own[1m] already carries the suffix.
        list.back().models.push_back(servedModel("edge", 999999));
        list.back().models.push_back(servedModel("own[1m]", 2000000, "Haiku"));
        list.push_back(provider("chat", "Chatty", kStyleOpenAI, up + "/v1"));
        list.back().models.push_back(servedModel("claude-test")); // a bare id served twice: anth first
        list.push_back(provider("resp", "Respond", kStyleOpenAIResponses, up + "/v1"));
        list.push_back(provider("codexish", "Codexish", kStyleOpenAIResponses, up + "/backend-api/codex"));
        // codexish is sent neither a token limit nor a temperature and is always called streaming,
        // as WhatReachesTheProvider checks in the recorded request.
        list.back().omitMaxTokens = list.back().omitTemperature = list.back().streamOnly = true;
        // Its key is two spaces; the gateway treats a blank key as none and leaves this provider
        // out.
        Provider nokey = provider("nokey", "No Key", kStyleOpenAI, up);
        list.push_back(nokey);
        std::map<std::string, std::string> keys = {
            {"anth", "test-key"}, {"chat", "test-key"}, {"resp", "test-key"}, {"codexish", "test-key"}, {"nokey", "  "}};
        auto g = startGateway(list, keys);
        ASSERT_TRUE(g.has_value()) << g.error().message();
        // release hands the gateway to the suite's raw pointer, which TearDownTestSuite deletes.
        gw = g->release();
        // endpoint gives the gateway's base URL and the token its clients must send.
        std::tie(base, token) = gw->endpoint();
    }
    static void TearDownTestSuite() {
        if (gw) {
            // Close runs before delete so that its result can be checked.
            EXPECT_TRUE(gw->Close().has_value());
            delete gw;
            gw = nullptr;
        }
        delete standin;
        standin = nullptr;
    }

    // Sends to the suite's gateway with a 60 s timeout. A transport failure is reported and yields
    // a default Reply.
    static Reply call(std::string method, std::string path, std::optional<std::string> body, http::Headers headers) {
        http::Request r;
        r.method = std::move(method);
        r.url = base + path;
        r.body = std::move(body);
        r.headers = std::move(headers);
        r.timeout = 60s;
        auto res = http::send(r);
        EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message());
        if (!res) return {};
        return {res->status, res->header("Content-Type"), res->body, res->header("Retry-After")};
    }
    // A gateway of its own over the same providers, with small limits.
    static std::unique_ptr<gateway> limited(gatewayLimits limits) {
        // Copies the providers the suite's gateway serves, which already leaves out nokey, along
        // with their keys; the new gateway gets its own port and token. On failure the caller gets
        // null and should assert on it.
        std::vector<Provider> list = gw->providers();
        auto g = startGateway(list, {{"anth", "test-key"}, {"chat", "test-key"}, {"resp", "test-key"}, {"codexish", "test-key"}},
                              limits);
        EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
        return g ? std::move(*g) : nullptr;
    }
    static Reply postTo(const gateway& g, const Json& body, std::string path = "/v1/messages", http::Headers extra = {}) {
        http::Request r;
        r.method = "POST";
        r.url = g.endpoint().first + path;
        r.body = dumpJson(body);
        r.headers = {{"x-api-key", g.endpoint().second}, {"Content-Type", "application/json"}};
        // Extra headers go after the token and content type.
        r.headers.insert(r.headers.end(), extra.begin(), extra.end());
        r.timeout = 60s;
        auto res = http::send(r);
        EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message());
        if (!res) return {};
        return {res->status, res->header("Content-Type"), res->body, res->header("Retry-After")};
    }
    static std::string modelsRequest(const gateway& g) {
        // A raw GET carrying the given gateway's token and no Connection header, so under HTTP/1.1
        // the connection stays open after the reply until the gateway closes it.
        return "GET /v1/models HTTP/1.1\r\nHost: x\r\nx-api-key: " + g.endpoint().second + "\r\n\r\n";
    }
    static http::Headers authed() { return {{"x-api-key", token}, {"Content-Type", "application/json"}}; }
    static Reply post(const Json& body, std::string path = "/v1/messages") {
        return call("POST", std::move(path), dumpJson(body), authed());
    }
    // Builds a Messages-style body with max_tokens 1024 and temperature 0.5;
    // WhatReachesTheProvider shows each style renaming or dropping these. tools adds one Bash tool
    // whose only input is a string command.
    static Json request(const std::string& modelID, bool stream, std::string_view say = "hello", bool tools = false) {
        Json r = {{"model", modelID},
                  {"max_tokens", 1024},
                  {"temperature", 0.5},
                  {"messages", Json::array({{{"role", "user"}, {"content", say}}})}};
        if (tools)
            r["tools"] = Json::array({{{"name", "Bash"},
                                       {"description", "Run a command"},
                                       {"input_schema", {{"type", "object"}, {"properties", {{"command", {{"type", "string"}}}}}}}}});
        if (stream) r["stream"] = true;
        return r;
    }
    // Every request the provider process has seen, with the latest last, as lastRecord takes it.
    // The list is empty when the process cannot be reached or its body does not parse.
    static Json records() {
        auto res = http::send(http::Request{.url = up + "/_standin/requests"});
        if (!res) return Json::array();
        return parseJson(res->body).value_or(Json::array());
    }
    static Json lastRecord() {
        Json all = records();
        // A null Json when nothing has been recorded.
        return all.empty() ? Json() : all.back();
    }
    static Json errorOf(const Reply& r) {
        auto j = parseJson(r.body);
        // The parsed body when it is a JSON object, otherwise null.
        return j && j->is_object() ? *j : Json();
    }

    static test::ServerProcess* standin;
    static gateway* gw;
    static std::string up, base, token;
};

test::ServerProcess* GatewayTest::standin = nullptr;
gateway* GatewayTest::gw = nullptr;
std::string GatewayTest::up, GatewayTest::base, GatewayTest::token;

} // namespace

TEST_F(GatewayTest, ListsReadyModelsUnderFullIDs) {
    EXPECT_EQ(token.size(), 48u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(base.starts_with("http://127.0.0.1:"));
    // The provider whose key is blank is not served.
    for (const auto& p : gw->providers()) EXPECT_NE(p.id, "nokey");

    Reply r = call("GET", "/v1/models", std::nullopt, authed());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/json");
    Json j = parseJson(r.body).value();
    EXPECT_EQ(j["has_more"], false);
    EXPECT_TRUE(j["first_id"].is_null());
    std::map<std::string, std::string> names;
    for (const auto& m : j["data"]) {
        EXPECT_EQ(m["type"], "model");
        EXPECT_EQ(m["created_at"], "1970-01-01T00:00:00Z");
        names[m["id"].get<std::string>()] = m["display_name"].get<std::string>();
    }
    // The brand word leads the name "Claude Test", and the listing swaps it for the provider's
    // name, giving "Anthropic · Test". A name without the brand word, like Haiku, is just
    // prefixed.
    EXPECT_EQ(names.at("anth/claude-test"), "Anthropic · Test");
    // The [1m] suffix appears at a context of 1000000 but not at 999999 (edge, below).
    EXPECT_EQ(names.at("anth/big[1m]"), "Anthropic · Model big");
    EXPECT_EQ(names.at("anth/own[1m]"), "Anthropic · Haiku");
    EXPECT_TRUE(names.contains("anth/edge"));
    EXPECT_TRUE(names.contains("chat/m1"));
    EXPECT_TRUE(names.contains("codexish/fault-cut"));
    EXPECT_FALSE(names.contains("nokey/m1"));
}

TEST_F(GatewayTest, TokenMethodsAndRoutes) {
    struct Case {
        const char* name;
        std::string method, path;
        http::Headers headers;
        std::optional<std::string> body;
        int status;
        std::string want; // a part of the body
    };
    std::string msg = dumpJson(request("chat/m1", false));
    // Two hundred thousand nested arrays. The expected reason shows the parser giving up at byte
    // 286, near the start, rather than descending through every level.
    std::string deep = R"({"model":"anth/m1","metadata":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    // The cases pin down these rules. The method is checked before the token, giving 405 without
    // one. A present x-api-key is judged alone, even beside a good Bearer header. The Bearer
    // prefix is case-sensitive, but extra spaces after it are trimmed. A token of another length
    // is refused. count_tokens gives 1 for an empty body and 3 for 10 bytes.
    const Case cases[] = {
        {"no token", "GET", "/v1/models", {}, std::nullopt, 401, R"("authentication_error")"},
        {"Bearer token", "GET", "/v1/models", {{"Authorization", "Bearer " + token}}, std::nullopt, 200, "chat/m1"},
        {"bearer in lower case compares the whole value", "GET", "/v1/models", {{"Authorization", "bearer " + token}},
         std::nullopt, 401, "bad gateway token"},
        {"one more space before the token is trimmed", "GET", "/v1/models", {{"Authorization", "Bearer  " + token}},
         std::nullopt, 200, "chat/m1"},
        {"a wrong x-api-key decides alone", "GET", "/v1/models",
         {{"x-api-key", token.substr(1) + "0"}, {"Authorization", "Bearer " + token}}, std::nullopt, 401, "bad gateway token"},
        {"a token of another length", "GET", "/v1/models", {{"x-api-key", token + "0"}}, std::nullopt, 401, "bad gateway token"},
        {"GET on messages is 405 before the token", "GET", "/v1/messages", {}, std::nullopt, 405, "method not allowed"},
        {"count_tokens of nothing", "POST", "/v1/messages/count_tokens", {{"x-api-key", token}}, "", 200, R"({"input_tokens":1})"},
        {"count_tokens of 10 bytes", "POST", "/v1/messages/count_tokens", {{"x-api-key", token}}, "0123456789", 200,
         R"({"input_tokens":3})"},
        {"count_tokens wants the token", "POST", "/v1/messages/count_tokens", {}, "{}", 401, "bad gateway token"},
        {"another path is a plain 404", "GET", "/v1/other", {{"x-api-key", token}}, std::nullopt, 404, "404 page not found"},
        {"a body that is no JSON", "POST", "/v1/messages", {{"x-api-key", token}}, "{not json", 400,
         "cannot read request: "},
        {"a member of the wrong type", "POST", "/v1/messages", {{"x-api-key", token}}, R"({"model":"chat/m1","stream":"yes"})",
         400, "cannot read request: stream: want true or false"},
        {"an unknown model", "POST", "/v1/messages", {{"x-api-key", token}}, R"({"model":"nokey/m1","messages":[]})", 404,
         R"(no configured provider serves \"nokey/m1\". Pick another with /model.)"},
        {"content the translation refuses", "POST", "/v1/messages", {{"x-api-key", token}},
         R"({"model":"chat/m1","messages":[{"role":"user","content":5}]})", 400, "content: want a string or a list of blocks"},
        {"nesting no encoder could take", "POST", "/v1/messages", {{"x-api-key", token}}, deep, 400,
         "cannot read request: parse error at byte 286: nested deeper than 256 levels"},
        {"a plain request", "POST", "/v1/messages", {{"x-api-key", token}}, msg, 200, "echo: hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = call(c.method, c.path, c.body, c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body;
        // Every error reply except the plain 404 is a JSON object of type "error" that ends in a
        // newline.
        if (c.status >= 400 && c.path != "/v1/other") {
            EXPECT_EQ(r.contentType, "application/json");
            EXPECT_EQ(errorOf(r)["type"], "error");
            EXPECT_TRUE(r.body.ends_with("}\n"));
        }
    }
}

TEST_F(GatewayTest, EachStyleAnswersPlainStreamedAndWithTools) {
    // Four providers, each plain and streamed, with and without tools: 16 requests in all.
    for (std::string p : {"anth", "chat", "resp", "codexish"}) {
        for (bool stream : {false, true}) {
            for (bool tools : {false, true}) {
                SCOPED_TRACE(p + (stream ? " streamed" : " plain") + (tools ? " with tools" : ""));
                // Asked "run: ls -l" with the tool on offer, the provider process calls Bash with
                // that command; otherwise it echoes the prompt, as in "echo: hello".
                Reply r = post(request(p + "/m1", stream, tools ? "run: ls -l" : "hello", tools));
                ASSERT_EQ(r.status, 200) << r.body;
                if (stream) {
                    EXPECT_EQ(r.contentType, "text/event-stream");
                    auto check = test::checkEventOrder(r.body);
                    ASSERT_TRUE(check.ok()) << check.problem << "\n" << r.body;
                    EXPECT_FALSE(check.endedWithError) << check.errorMessage;
                    if (tools) {
                        ASSERT_EQ(check.toolNames, std::vector<std::string>{"Bash"});
                        EXPECT_EQ(check.toolInputs[0]["command"], "ls -l");
                        EXPECT_EQ(check.stopReason, "tool_use");
                    } else {
                        EXPECT_EQ(check.text, "echo: hello");
                        EXPECT_EQ(check.stopReason, "end_turn");
                    }
                    EXPECT_GT(check.usage.value("output_tokens", 0), 0);
                } else {
                    // anth answers with the bare id m1 it was sent, while translated replies name
                    // the provider/m1 the client asked for.
                    Json j = parseJson(r.body).value();
                    // The pass-through copies the provider's reply as it is.
                    EXPECT_EQ(j["model"], p == "anth" ? "m1" : p + "/m1");
                    EXPECT_EQ(j["type"], "message");
                    if (tools) {
                        EXPECT_EQ(j["stop_reason"], "tool_use");
                        EXPECT_EQ(j["content"].back()["input"]["command"], "ls -l");
                    } else {
                        EXPECT_EQ(j["content"][0]["text"], "echo: hello");
                    }
                    EXPECT_GT(j["usage"]["input_tokens"].get<int>(), 0);
                }
            }
        }
    }
    // A tool result goes back to the provider and is answered.
    Json next = request("chat/m1", true, "", true);
    next["messages"] = Json::array(
        {{{"role", "user"}, {"content", "run: ls"}},
         {{"role", "assistant"}, {"content", Json::array({{{"type", "tool_use"}, {"id", "c1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}})}},
         {{"role", "user"}, {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "c1"}, {"content", "a.txt"}}})}}});
    for (std::string p : {"anth", "chat", "resp"}) {
        next["model"] = p + "/m1";
        Reply r = post(next);
        auto check = test::checkEventOrder(r.body);
        EXPECT_TRUE(check.ok()) << check.problem;
        EXPECT_EQ(check.text, "tool said: a.txt") << p;
    }
    // LastModel holds the model of the latest request, here the loop's last, resp/m1.
    EXPECT_EQ(gw->LastModel(), "resp/m1");
}

TEST_F(GatewayTest, WhatReachesTheProvider) {
    // The pass-through keeps the body but the model, adds the query and the beta headers.
    Json body = request("anth/claude-test", false);
    body["metadata"] = {{"user_id", "u1"}};
    http::Headers h = authed();
    h.emplace_back("anthropic-beta", "one");
    h.emplace_back("anthropic-beta", "two");
    h.emplace_back("x-other", "not passed");
    // The query string travels with the path, and the two anthropic-beta headers arrive joined by
    // ", ". x-other is dropped. The gateway token is replaced by the provider key, which is sent
    // both as x-api-key and as Bearer.
    Reply r = call("POST", "/v1/messages?beta=true", dumpJson(body), h);
    ASSERT_EQ(r.status, 200) << r.body;
    Json rec = lastRecord();
    EXPECT_EQ(rec["path"], "/v1/messages");
    EXPECT_EQ(rec["query"], "?beta=true");
    EXPECT_EQ(rec["headers"]["anthropic-beta"], "one, two");
    EXPECT_EQ(rec["headers"]["x-api-key"], "test-key");
    EXPECT_EQ(rec["headers"]["authorization"], "Bearer test-key");
    EXPECT_EQ(rec["headers"]["anthropic-version"], "2023-06-01");
    EXPECT_FALSE(rec["headers"].contains("x-other"));
    Json sent = body;
    // Only the model changes, losing its anth/ prefix; metadata and everything else pass through
    // as sent.
    sent["model"] = "claude-test";
    EXPECT_EQ(rec["json"], sent);
    EXPECT_EQ(gw->LastModel(), "anth/claude-test");

    // A bare id goes to the first provider that lists it, and is remembered as sent.
    ASSERT_EQ(post(request("claude-test", false)).status, 200);
    // claude-test is served by both anth and chat. anth comes first in the list, so the request
    // lands on /v1/messages, and LastModel keeps the id without a prefix.
    EXPECT_EQ(lastRecord()["path"], "/v1/messages");
    EXPECT_EQ(gw->LastModel(), "claude-test");

    // Chat Completions: usage asked for in streams; Bearer only.
    post(request("chat/m1", true));
    // Only the recorded request matters here; the reply above is ignored.
    rec = lastRecord();
    EXPECT_EQ(rec["path"], "/v1/chat/completions");
    EXPECT_EQ(rec["json"]["stream_options"], Json({{"include_usage", true}}));
    // max_tokens is renamed max_completion_tokens for this style.
    EXPECT_EQ(rec["json"]["max_completion_tokens"], 1024);
    EXPECT_FALSE(rec["headers"].contains("x-api-key"));

    // A stream-only provider gets a stream without limits and answers one plain reply.
    Reply plain = post(request("codexish/m1", false));
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(parseJson(plain.body).value()["content"][0]["text"], "echo: hello");
    rec = lastRecord();
    EXPECT_EQ(rec["path"], "/backend-api/codex/responses");
    EXPECT_EQ(rec["json"]["stream"], true);
    EXPECT_EQ(rec["json"]["store"], false);
    EXPECT_FALSE(rec["json"].contains("max_output_tokens"));
    EXPECT_FALSE(rec["json"].contains("temperature"));
    // resp has the same style without those flags and keeps the token limit, as max_output_tokens.
    // store is false for both.
    post(request("resp/m1", false));
    rec = lastRecord();
    EXPECT_EQ(rec["json"]["max_output_tokens"], 1024);
    EXPECT_EQ(rec["json"]["store"], false);
}

// Every fault ends as an error the client can tell from a finished reply.
TEST_F(GatewayTest, FaultsEndAsErrorsNeverAsFinishedReplies) {
    struct Case {
        std::string model;
        bool stream;
        int status;          // of the reply
        std::string want;    // the error message, or "" for a sound stream
        std::string text = ""; // the text a sound stream carries
        bool wantIsPrefix = false; // an error reply's message starts with want (the rest is checked below)
    };
    std::string cutAnth = "the reply from Anthropic broke off";
    // Text whose UTF-8 sequences the split fault cuts through.
    const std::string kWide = "h\u00e9llo w\u00f6rld \u00fc \u00fc \u00fc \u00fc \u00fc \u20ac \u20ac";
    // The split fault cuts kWide between bytes of its multibyte characters, and the text must
    // still arrive whole. On anth, the cut, failed, hugeline and nofinish faults end in an error
    // event after a 200 head, while nofinish on chat and resp passes as a finished reply.
    const Case cases[] = {
        {"anth/fault-split", true, 200, "", "echo: " + kWide},
        {"chat/fault-split", true, 200, "", "echo: " + kWide},
        {"resp/fault-split", true, 200, "", "echo: " + kWide},
        {"chat/fault-interleave", true, 200, ""},
        {"anth/fault-cut", true, 200, cutAnth},
        {"chat/fault-cut", true, 200, "the reply from Chatty broke off"},
        {"resp/fault-cut", true, 200, "the reply from Respond broke off"},
        {"anth/fault-failed", true, 200, "Overloaded"},
        {"chat/fault-failed", true, 200, "Chatty reported an error: The server had an error"},
        {"resp/fault-failed", true, 200, "Respond reported an error: Something went wrong"},
        {"anth/fault-nofinish", true, 200, cutAnth},
        // Some compatible providers end without a finish marker: the reply ends as it is.
        {"chat/fault-nofinish", true, 200, "", "echo: hello"},
        {"resp/fault-nofinish", true, 200, "", "echo: hello"},
        {"anth/fault-hugeline", true, 200, cutAnth},
        {"chat/fault-hugeline", true, 200, "the reply from Chatty broke off"},
        {"chat/fault-status-429", true, 429,
         R"(Chatty refused this request: {"error":{"message":"scripted status 429","type":"invalid_request_error","code":null}})"},
        {"anth/fault-status-429", false, 429,
         R"(Anthropic refused this request: {"type":"error","error":{"type":"invalid_request_error","message":"scripted status 429"}})"},
        {"resp/fault-bigerror", false, 400, "Respond refused this request: {\"error\":{\"message\":\"bad request xxx", "", true},
        {"chat/fault-badargs", false, 502, "unreadable reply from Chatty"},
        {"resp/fault-badargs", false, 502, "unreadable reply from Respond"},
        {"resp/fault-failedplain", false, 502, "Respond reported an error: Something went wrong"},
        {"codexish/fault-nofinish", false, 502, "no complete reply from Codexish"},
        {"codexish/fault-cut", false, 502, "no complete reply from Codexish"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + (c.stream ? " streamed" : " plain"));
        // Only cases that expect the wide echo send kWide; error cases and "echo: hello" cases
        // send hello.
        Reply r = post(request(c.model, c.stream, c.text.empty() || c.text == "echo: hello" ? "hello" : kWide));
        EXPECT_EQ(r.status, c.status) << r.body;
        // A refusal made before any stream shows up as a status and an api_error body.
        // wantIsPrefix covers messages too long to write out in full.
        if (c.status != 200) {
            Json e = errorOf(r);
            EXPECT_EQ(e["error"]["type"], "api_error");
            std::string message = e["error"].value("message", "");
            if (c.wantIsPrefix) {
                EXPECT_TRUE(message.starts_with(c.want)) << message;
            } else {
                EXPECT_EQ(message, c.want);
            }
            continue;
        }
        auto check = test::checkEventOrder(r.body);
        EXPECT_TRUE(check.ok()) << check.problem << "\n" << r.body.substr(0, 2000);
        if (c.want.empty()) {
            EXPECT_FALSE(check.endedWithError) << check.errorMessage;
            if (!c.text.empty()) {
                EXPECT_EQ(check.text, c.text);
            }
        } else {
            EXPECT_TRUE(check.endedWithError);
            // Only anth's failed fault keeps the provider's own error type, overloaded_error;
            // every other fault is reported as api_error.
            EXPECT_EQ(check.errorType, c.model.starts_with("anth/fault-failed") ? "overloaded_error" : "api_error");
            EXPECT_NE(check.errorMessage.find(c.want), std::string::npos) << check.errorMessage;
        }
    }
    // The interleaved calls both arrive whole, in their own blocks.
    auto check = test::checkEventOrder(post(request("chat/fault-interleave", true)).body);
    // The two calls are interleaved upstream but still come out as separate blocks, in the order
    // Read then Bash, each with its own complete input.
    ASSERT_EQ(check.toolNames, (std::vector<std::string>{"Read", "Bash"}));
    EXPECT_EQ(check.toolInputs[0]["file_path"], "/tmp/a");
    EXPECT_EQ(check.toolInputs[1]["command"], "ls -l");

    // A 20,000-byte error body is cut to its first 8192 bytes, then trimmed.
    Reply big = post(request("chat/fault-bigerror", false));
    // The expected message is the prefix followed by exactly 8192 bytes of the provider's body.
    std::string message = errorOf(big)["error"]["message"];
    std::string prefix = "Chatty refused this request: ";
    ASSERT_TRUE(message.starts_with(prefix));
    EXPECT_EQ(message.size() - prefix.size(), 8192u);

    // An unreachable provider.
    std::vector<Provider> gone = {provider("gone", "Gone", kStyleOpenAI, "http://127.0.0.1:9")};
    // The test expects loopback port 9 to refuse the connection. The message names the method and
    // the full upstream URL; the base has no /v1, so the path is /chat/completions.
    auto g = startGateway(gone, {{"gone", "k"}});
    ASSERT_TRUE(g.has_value());
    http::Request r{.method = "POST", .url = (*g)->endpoint().first + "/v1/messages",
                    .headers = {{"x-api-key", (*g)->endpoint().second}}, .body = dumpJson(request("gone/m1", true))};
    auto res = http::send(r);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 502);
    EXPECT_NE(res->body.find("reaching Gone: POST http://127.0.0.1:9/chat/completions: connection refused"), std::string::npos)
        << res->body;
}

// startGateway refuses to start with no servable provider: first when no key is set, then when
// there is a key but no model in the menu. Only the first reason is checked.
TEST_F(GatewayTest, NoProviderReady) {
    std::vector<Provider> list = {provider("a", "A", kStyleOpenAI, up)};
    list[0].hasKey = false;
    auto g = startGateway(list, {{"a", "k"}});
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message(),
              "no provider is ready. Add an API key in Settings, under AI & Agents, and pick some models.");
    list[0].hasKey = true;
    for (auto& m : list[0].models) m.inMenu = false;
    EXPECT_FALSE(startGateway(list, {{"a", "k"}}).has_value());
}

// A client that hangs up ends the upstream call, even while the upstream is silent; after many
// such streams the gateway holds no more threads or descriptors than before.
TEST_F(GatewayTest, HangUpsEndUpstreamCallsAndLeaveNothingBehind) {
    // Streams one request and hangs up at once: both callbacks return false. The send's result is
    // thrown away, because it is expected to fail.
    auto abortOne = [&](const std::string& m) {
        http::Request r{.method = "POST", .url = base + "/v1/messages", .headers = authed(),
                        .body = dumpJson(request(m, true))};
        r.onHead = [](const http::Response&) { return false; };
        r.onBody = [](std::string_view) { return false; };
        (void)http::send(r);
    };
    for (std::string m : {"anth/fault-silence", "chat/fault-silence", "resp/fault-silence"}) {
        SCOPED_TRACE(m);
        abortOne(m);
        Json rec;
        // Polls up to 100 times at 50 ms, five seconds in all, for the provider process to record
        // that the upstream connection closed.
        for (int i = 0; i < 100; i++) {
            rec = lastRecord();
            if (!rec["closedAt"].is_null()) break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_FALSE(rec["closedAt"].is_null()) << "the upstream call stayed open";
        // The upstream request carries the bare model id.
        EXPECT_EQ(rec["json"]["model"], "fault-silence");
    }

    // Waits up to five seconds for the thread count to fall to want, and returns the last count
    // seen, which may still be above it.
    auto settle = [](int want) {
        int n = 0;
        for (int i = 0; i < 100; i++) {
            n = countEntries("/proc/self/task");
            if (n <= want) break;
            std::this_thread::sleep_for(50ms);
        }
        return n;
    };
    auto allClosed = [] { // the warm-up's 20 calls, the last records
        Json all = records();
        if (all.size() < 20) return false;
        for (size_t i = all.size() - 20; i < all.size(); i++)
            if (all[i]["closedAt"].is_null()) return false;
        return true;
    };
    // /proc/self/task has one entry per thread of this process, plus the two dot entries.
    int before = countEntries("/proc/self/task");
    for (int i = 0; i < 20; i++) abortOne("chat/fault-silence"); // warm the connection caches
    // Both counts are taken once every warm-up call upstream has been closed and the threads
    // that served them have ended, and again once the gateway has had the time to close what
    // it is done with: a leak stays.
    for (int i = 0; i < 100 && !allClosed(); i++) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(allClosed()) << "a warm-up call stayed open upstream";
    // Both baselines are taken after the warm-up, so whatever the warmed caches hold is counted in
    // them rather than as a leak.
    int threads = settle(before);
    int fds = countEntries("/proc/self/fd");
    // A thousand hang-ups, alternating chat and anth, each against a silent upstream.
    for (int i = 0; i < 1000; i++) abortOne(i % 2 ? "chat/fault-silence" : "anth/fault-silence");
    EXPECT_LE(settle(threads), threads);
    int left = countEntries("/proc/self/fd");
    // Descriptors get up to ten seconds, 200 polls of 50 ms, to come back to within two of the
    // baseline.
    for (int i = 0; i < 200 && left > fds + 2; i++) {
        std::this_thread::sleep_for(50ms);
        left = countEntries("/proc/self/fd");
    }
    EXPECT_LE(left, fds + 2);
    // Posts to the provider process's reset route after more than a thousand recorded requests;
    // the result is not checked.
    http::send(http::Request{.method = "POST", .url = up + "/_standin/reset"});
}

// Before the token nothing may hold the gateway: a head that trickles in, a connection that
// waits, a flood of connections. Limits are small so nothing waits long.
TEST_F(GatewayTest, HeadsIdleConnectionsAndTheConnectionCap) {
    // Sets 300 ms deadlines for a head and for an idle connection, and allows at most 8
    // connections.
    gatewayLimits l;
    l.headTimeout = 300ms;
    l.idleTimeout = 300ms;
    l.maxConnections = 8;
    auto g = limited(l);
    ASSERT_TRUE(g);

    // A head sent one byte at a time is cut at its deadline, not kept alive by each byte.
    {
        RawConn c(g->endpoint().first);
        std::atomic<bool> closed{false};
        std::atomic<int> sent{0};
        // The head is 444 bytes and has no closing blank line, so it never completes. At one byte
        // per 20 ms it would take about 8.9 s, far past the 300 ms head deadline. trickle is
        // declared after c, so it is stopped and joined before c closes its socket.
        std::jthread trickle([&](std::stop_token st) {
            std::string head = "POST /v1/messages HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(400, 'a');
            for (char ch : head) {
                // The thread stops on a stop request, when the closed flag is set, or when a send
                // fails because the gateway has closed.
                if (st.stop_requested() || closed || !c.send(std::string_view(&ch, 1))) return;
                sent++;
                std::this_thread::sleep_for(20ms);
            }
        });
        EXPECT_TRUE(c.readToClose()) << "the trickled head was held";
        closed = true;
        // Fewer than 400 bytes sent shows the connection was cut well before the padding ran out.
        EXPECT_LT(sent.load(), 400) << "the connection lived as long as the trickle";
    }
    // A connection that never sends, and a kept-alive one after its reply, are closed.
    {
        RawConn quiet(g->endpoint().first);
        // A connection that sends nothing is closed within the short deadlines.
        EXPECT_TRUE(quiet.readToClose());
        RawConn kept(g->endpoint().first);
        ASSERT_TRUE(kept.send(modelsRequest(*g)));
        std::string got;
        // After the 200 reply the kept-alive connection sits idle, and readToClose returns only
        // once the gateway closes it.
        EXPECT_TRUE(kept.readToClose(&got));
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
    }

    // A flood of idle connections over the cap: the oldest make room, a real request is
    // served, and the gateway holds no more threads than the cap allows.
    int threads = countEntries("/proc/self/task");
    {
        gatewayLimits slow = l;
        slow.headTimeout = slow.idleTimeout = 60s; // only the cap frees them
        auto h = limited(slow);
        ASSERT_TRUE(h);
        // Counted again once h is running, so h's own threads are part of the baseline.
        threads = countEntries("/proc/self/task");
        std::vector<std::unique_ptr<RawConn>> flood;
        // 200 silent connections against a cap of 8.
        for (int i = 0; i < 200; i++) flood.push_back(std::make_unique<RawConn>(h->endpoint().first));
        Reply r = postTo(*h, request("chat/m1", false));
        EXPECT_EQ(r.status, 200) << r.body;
        // The first connection made is the oldest, and it must have been closed to make room.
        EXPECT_TRUE(flood.front()->readToClose()) << "the oldest idle connection was kept at the cap";
        // Allows at most one thread per permitted connection, plus one more, over the baseline.
        EXPECT_LE(countEntries("/proc/self/task"), threads + 8 + 1);
        // h is closed while the flood's sockets are still open.
        ASSERT_TRUE(h->Close().has_value());
    }
}

// When accepting fails for lack of descriptors the gateway pauses instead of spinning, and
// serves the waiting connection once descriptors are free again.
TEST_F(GatewayTest, AcceptBacksOffWithoutDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer reads an object's type through a pipe of its own, and this test
    // leaves no descriptor for one: it reports every thread the gateway starts as a bad object.
    GTEST_SKIP() << "needs descriptors the sanitizers' runtime cannot do without";
#endif
    // A 60 s upstream idle limit keeps the silent streams open for the whole test. acceptBackoff
    // sets the 50 ms pause after a failed accept.
    gatewayLimits l;
    l.upstreamIdle = 60s;
    l.acceptBackoff = 50ms;
    auto g = limited(l);
    ASSERT_TRUE(g);
    // Streams keep every connection busy, so none can be closed to make room.
    std::vector<std::unique_ptr<RawConn>> streams;
    // Three streamed requests to a silent model, each holding its connection and an upstream call
    // open.
    for (int i = 0; i < 3; i++) {
        auto c = std::make_unique<RawConn>(g->endpoint().first);
        std::string body = dumpJson(request("chat/fault-silence", true));
        ASSERT_TRUE(c->send("POST /v1/messages HTTP/1.1\r\nHost: x\r\nx-api-key: " + g->endpoint().second +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body));
        char first[64];
        ASSERT_GT(::recv(c->fd, first, sizeof first, 0), 0); // the stream's head: the call is running
        streams.push_back(std::move(c));
    }
    // Created unconnected, so its socket exists before the limit drops; connecting later needs no
    // new descriptor in this process.
    RawConn waiting(g->endpoint().first, false);
    std::string reply;
    {
        // The soft limit equals the lowest free descriptor, so neither the gateway's accept nor
        // anything else in the process can open one until low's scope ends.
        FileLimit low(static_cast<rlim_t>(lowestFree()));
        // Accepted by the kernel; the gateway has no descriptor for it, or one its accept already
        // held, and then it must serve the request rather than close it to make room.
        ASSERT_TRUE(waiting.connect());
        ASSERT_TRUE(waiting.send(modelsRequest(*g)));
        double cpu = cpuSeconds();
        auto wall = std::chrono::steady_clock::now();
        // Over 500 ms, a loop retrying accept without a pause would use about the whole span in
        // CPU time; the test requires less than half.
        std::this_thread::sleep_for(500ms); // the window in which a spinning loop would burn a core
        double used = cpuSeconds() - cpu;
        double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        EXPECT_LT(used, span / 2) << "the accept loop spun while out of descriptors";
    }
    // The old limit is back here, so the backed-off accept can take the waiting connection and
    // answer its request.
    reply = waiting.readReply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 200);
    // Hangs up the three streams explicitly.
    streams.clear();
}

// Bodies and translated plain replies are capped; streams are not.
TEST_F(GatewayTest, BodiesAndPlainRepliesAreCapped) {
    gatewayLimits l;
    // Caps a request body at 64 KiB and a plain reply at 1 MiB. The 100 KiB prompt below is over
    // the first cap; the 30 KiB one is under it.
    l.maxRequestBody = 64 << 10;
    l.maxReplyBody = 1 << 20;
    auto g = limited(l);
    ASSERT_TRUE(g);
    Json big = request("chat/m1", false, std::string(100 << 10, 'a'));
    struct Case {
        const char* name;
        std::string path;
        http::Headers extra;
    };
    // The cap holds whether the body length is declared up front or only known as chunks arrive,
    // and it applies to count_tokens as well as to messages.
    const Case cases[] = {
        {"a message with its length", "/v1/messages", {}},
        {"a message sent in chunks", "/v1/messages", {{"Transfer-Encoding", "chunked"}}},
        {"count_tokens", "/v1/messages/count_tokens", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = postTo(*g, big, c.path, c.extra);
        EXPECT_EQ(r.status, 413);
        Json e = errorOf(r);
        EXPECT_EQ(e["error"]["type"], "request_too_large");
        EXPECT_EQ(e["error"]["message"],
                  "the request is larger than the gateway takes (64 KiB). Shorten the conversation with /compact, or "
                  "leave out large files or images.");
    }
    EXPECT_EQ(postTo(*g, request("chat/m1", false, std::string(30 << 10, 'a'))).status, 200);

    // The bigplain fault's reply is over 1 MiB. It is refused as a plain reply with 502, but
    // streamed in full, carrying 2 MiB of text (2097152 bytes).
    Reply plain = postTo(*g, request("chat/fault-bigplain", false));
    EXPECT_EQ(plain.status, 502);
    EXPECT_EQ(errorOf(plain)["error"]["message"],
              "the reply from Chatty is larger than the gateway takes (1 MiB). Ask for a shorter answer, or use a "
              "streamed request.");
    Reply streamed = postTo(*g, request("chat/fault-bigplain", true));
    ASSERT_EQ(streamed.status, 200);
    auto check = test::checkEventOrder(streamed.body);
    EXPECT_TRUE(check.ok()) << check.problem;
    EXPECT_FALSE(check.endedWithError) << check.errorMessage;
    EXPECT_EQ(check.text.size(), size_t(2) << 20);
}

// A provider that stops sending ends the turn: 504 before its head, an error event after.
TEST_F(GatewayTest, SilentProvidersEndTheTurn) {
    gatewayLimits l;
    // 400 ms without upstream bytes ends a call, and both messages name this figure.
    l.upstreamIdle = 400ms;
    auto g = limited(l);
    ASSERT_TRUE(g);
    const std::string before = " sent nothing for 400 ms, so the request was ended. Try again.";
    const std::string after = " stopped sending for 400 ms, so the turn was ended. Try again.";
    struct Case {
        std::string model;
        bool stream;
        int status;
        std::string message;
        std::string text = ""; // what a stream carried before the silence
    };
    // If the provider goes silent before sending its head, the client gets 504 whether or not it
    // streams. A streamed request whose head has arrived gets 200 and ends in an error event
    // instead. silence asked plainly still gets 504, since no reply had gone out yet. stall sends
    // "first words" before going quiet.
    const Case cases[] = {
        {"chat/fault-mute", true, 504, "Chatty" + before},
        {"chat/fault-mute", false, 504, "Chatty" + before},
        {"anth/fault-mute", true, 504, "Anthropic" + before},
        {"resp/fault-mute", false, 504, "Respond" + before},
        {"chat/fault-silence", false, 504, "Chatty" + before},
        {"chat/fault-silence", true, 200, "Chatty" + after},
        {"chat/fault-stall", true, 200, "Chatty" + after, "first words"},
        {"resp/fault-silence", true, 200, "Respond" + after},
        {"anth/fault-silence", true, 200, "Anthropic" + after},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + (c.stream ? " streamed" : " plain"));
        Reply r = postTo(*g, request(c.model, c.stream));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) {
            EXPECT_EQ(errorOf(r)["error"]["message"], c.message);
            continue;
        }
        auto check = test::checkEventOrder(r.body);
        EXPECT_TRUE(check.ok()) << check.problem << "\n" << r.body;
        EXPECT_TRUE(check.endedWithError);
        EXPECT_EQ(check.errorMessage, c.message);
        // The text is exactly what arrived before the silence: "first words" for stall and nothing
        // for the others.
        EXPECT_EQ(check.text, c.text);
    }
}

// Failures named as what they are; the provider's Retry-After reaches the client.
TEST_F(GatewayTest, FailuresSayWhatHappened) {
    struct Case {
        std::string model;
        int status;
        std::string message;
        std::string retryAfter = "";
    };
    // The 502 cases are tried plain only. The 429 cases expect the provider's Retry-After of 7 to
    // reach the client, and bigerror, which has none, expects an empty header.
    const Case cases[] = {
        {"chat/fault-nochoices", 502, "unreadable reply from Chatty: it holds no choices"},
        {"chat/fault-error200", 502, "Chatty reported an error: Upstream overloaded"},
        {"chat/fault-status-429", 429, "Chatty refused this request: ", "7"},
        {"anth/fault-status-429", 429, "Anthropic refused this request: ", "7"},
        {"resp/fault-status-429", 429, "Respond refused this request: ", "7"},
        {"chat/fault-bigerror", 400, "Chatty refused this request: ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        for (bool stream : {false, true}) {
            if (c.status == 502 && stream) continue; // plain replies only
            Reply r = post(request(c.model, stream));
            EXPECT_EQ(r.status, c.status) << r.body;
            std::string message = errorOf(r)["error"].value("message", "");
            EXPECT_TRUE(message.starts_with(c.message)) << message;
            EXPECT_EQ(r.retryAfter, c.retryAfter);
        }
    }

    // TLS spoken to a server that does not: a secure-connection failure, not a refusal.
    std::string port = up.substr(up.rfind(':') + 1);
    // Speaks https to the provider process's plain HTTP port, so the handshake fails, and the
    // message reports a secure-connection failure rather than a refusal.
    auto tls = startGateway({provider("tls", "Secure", kStyleOpenAI, "https://127.0.0.1:" + port + "/v1")}, {{"tls", "k"}});
    ASSERT_TRUE(tls.has_value());
    Reply r = postTo(**tls, request("tls/m1", true));
    EXPECT_EQ(r.status, 502);
    std::string message = errorOf(r)["error"].value("message", "");
    EXPECT_TRUE(message.starts_with("reaching Secure: POST https://127.0.0.1:" + port + "/v1/chat/completions")) << message;
    EXPECT_NE(message.find("secure connection failed"), std::string::npos) << message;

    // Out of descriptors while calling the provider (a host name no cached connection serves).
    auto local = startGateway({provider("local", "Local", kStyleOpenAI, "http://localhost:" + port + "/v1")}, {{"local", "k"}});
    ASSERT_TRUE(local.has_value());
    RawConn c((*local)->endpoint().first);
    ASSERT_TRUE(c.send(modelsRequest(**local)));
    // A first request over the same kept-alive connection is accepted and served before the limit
    // drops, so only the upstream call needs a new descriptor.
    ASSERT_TRUE(c.readReply().starts_with("HTTP/1.1 200"));
    std::string body = dumpJson(request("local/m1", false));
    std::string out;
    {
        FileLimit low(static_cast<rlim_t>(lowestFree()));
        ASSERT_TRUE(c.send("POST /v1/messages HTTP/1.1\r\nHost: x\r\nx-api-key: " + (*local)->endpoint().second +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body));
        // The reply is read while the limit is still low, so the gateway must answer without any
        // new descriptor.
        out = c.readReply();
    }
    EXPECT_TRUE(out.starts_with("HTTP/1.1 502")) << out;
    EXPECT_NE(out.find("reaching Local: POST http://localhost:" + port +
                       "/v1/chat/completions (too many open files: the process has no file descriptor left): out of "
                       "file descriptors"),
              std::string::npos)
        << out;
}
