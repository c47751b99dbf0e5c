/*
 * Runs the http client against a local Node server that is started once for the whole suite. The
 * tests cover plain requests, status codes, failure classes, the onHead and onBody streaming
 * callbacks, stop tokens, redirects, reported lengths and the connection cache shared between
 * threads. A last test checks that only commands which send requests load the network library.
 * Failures come back as errors in a Result, and failureOf gives their class.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/socket.h>
#include <netinet/in.h>
#include <thread>

#include "base/json.h"
#include "base/json_record.h"
#include "base/process.h"
#include "support/test_env.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

// One local server (tests/platform/http_server.mjs) for the whole program.
class HttpTest : public ::testing::Test {
protected:
    // The certificate is made fresh for each run, for 127.0.0.1. The client does not trust it,
    // which is what the "self-signed" case relies on.
    static void SetUpTestSuite() {
        dir = new test::TempDir();
        ProcessSpec cert;
        cert.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                     "-days", "2", "-keyout", *dir / "key.pem", "-out", *dir / "cert.pem"};
        cert.combineOutput = true;
        auto r = runProcess(cert);
        // combineOutput puts openssl's messages in r->out, so a failed key generation shows why.
        ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->out : r.error().message());
        server = new test::ServerProcess();
        // start gives back the first line the server prints. It is JSON holding the "http" and
        // "https" port numbers.
        std::string line = server->start({"node", std::string(VESK_SOURCE_DIR) + "/tests/platform/http_server.mjs",
                                          *dir / "cert.pem", *dir / "key.pem"});
        auto ports = parseJson(line);
        ASSERT_TRUE(ports) << line;
        base = "http://127.0.0.1:" + std::to_string((*ports)["http"].get<int>());
        secure = "https://127.0.0.1:" + std::to_string((*ports)["https"].get<int>());
    }
    // The server is deleted before the folder that holds its certificate and key.
    static void TearDownTestSuite() {
        delete server;
        delete dir;
    }
    // These static pointers are shared by every test in the suite. They stay null until
    // SetUpTestSuite has run.
    static inline test::TempDir* dir = nullptr;
    static inline test::ServerProcess* server = nullptr;
    static inline std::string base, secure;
};

// A port on which nothing listens.
int closedPort() {
    // Binding with sin_port left at zero lets the kernel pick a free port, and getsockname reads
    // it back. Closing the socket frees the port, so a connection to it should be refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace

TEST_F(HttpTest, PostsHeadersAndBodyAndReadsTheReply) {
    // The /echo route replies with JSON describing the method, body and headers it received, so
    // the checks below look at what was actually sent.
    auto res = http::postJSON(base + "/echo", R"({"a":1})", 5s, {{"x-api-key", "k-1"}});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->header("x-echo"), "yes"); // names compare without case
    EXPECT_EQ(res->header("content-type"), "application/json");
    auto echo = parseJson(res->body);
    ASSERT_TRUE(echo);
    EXPECT_EQ((*echo)["method"], "POST");
    EXPECT_EQ((*echo)["body"], R"({"a":1})");
    EXPECT_EQ((*echo)["headers"]["x-api-key"], "k-1");
    EXPECT_EQ((*echo)["headers"]["content-type"], "application/json");
    EXPECT_FALSE((*echo)["headers"].contains("expect"));
}

TEST_F(HttpTest, AnyStatusIsAResponse) {
    struct Case {
        int status;
        std::string line;
    } cases[] = {{404, "404 Not Found"}, {429, "429 Too Many Requests"}, {500, "500 Internal Server Error"}, {204, "204 No Content"}};
    for (const auto& c : cases) {
        // Only the url is set, so every other field of the request keeps its default.
        auto res = http::send({.url = base + "/status/" + std::to_string(c.status)});
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->statusLine(), c.line);
    }
}

TEST_F(HttpTest, FailuresCarryTheirClass) {
    // A stop is requested before the request is made, which the "stopped before" case expects to
    // see as cancelled.
    std::stop_source stopped;
    stopped.request_stop();
    // In these cases a connection reset by the server counts as refused. Too few bytes per second
    // over lowSpeedTime counts as a timeout. An announced length and a chunked stream that go past
    // maxBody are both tooLarge.
    struct Case {
        const char* name;
        http::Request req;
        http::Failure want;
    } cases[] = {
        {"refused", {.url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/"}, http::Failure::refused},
        {"reset", {.url = base + "/reset"}, http::Failure::refused},
        {"dns", {.url = "http://no-such-host.invalid/", .timeout = 10s}, http::Failure::dns},
        {"no reply in time", {.url = base + "/hang", .timeout = 300ms}, http::Failure::timeout},
        {"too slow", {.url = base + "/stall", .lowSpeedBytes = 1000, .lowSpeedTime = 1s}, http::Failure::timeout},
        {"self-signed", {.url = secure + "/echo", .timeout = 5s}, http::Failure::tls},
        {"announced too large", {.url = base + "/big/5000", .maxBody = 1000}, http::Failure::tooLarge},
        {"streamed too large", {.url = base + "/chunked/50000", .maxBody = 1000}, http::Failure::tooLarge},
        {"other scheme", {.url = "ftp://127.0.0.1/x"}, http::Failure::badURL},
        {"not an address", {.url = "http://[::1"}, http::Failure::badURL},
        {"stopped before", {.url = base + "/echo", .stop = stopped.get_token()}, http::Failure::cancelled},
    };
    for (const auto& c : cases) {
        auto res = http::send(c.req);
        ASSERT_FALSE(res) << c.name;
        EXPECT_EQ(http::failureOf(res.error()), c.want) << c.name << ": " << res.error().message();
    }
}

TEST_F(HttpTest, FailureTextNamesTheRequestWithoutItsQuery) {
    // The query carries a token, and the error text must name the method and path but drop the
    // query.
    auto res = http::send({.method = "POST", .url = base + "/hang?token=secret", .timeout = 200ms});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "POST " + base + "/hang: timed out");
}

TEST_F(HttpTest, StreamsUntilTheCallerStops) {
    int events = 0;
    std::string seen;
    int headStatus = 0;
    http::Request r{.url = base + "/sse"};
    r.onHead = [&](const http::Response& head) {
        headStatus = head.status;
        EXPECT_EQ(head.header("content-type"), "text/event-stream");
        return true;
    };
    // The server sends events like "data: 0" followed by a blank line, so ten newlines make five
    // events. Returning false stops the transfer, and send then reports it as cancelled rather
    // than as success.
    r.onBody = [&](std::string_view chunk) {
        seen += chunk;
        for (char c : chunk) events += c == '\n' ? 1 : 0;
        return events < 10; // five events of two newlines each
    };
    auto res = http::send(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(http::failureOf(res.error()), http::Failure::cancelled);
    EXPECT_EQ(headStatus, 200);
    EXPECT_TRUE(seen.starts_with("data: 0\n\ndata: 1\n\n")) << seen;
}

TEST_F(HttpTest, AStopRequestEndsARequestAtOnce) {
    // A stream in the middle of its data, and a reply that never comes: the stop wakes the
    // transfer rather than waiting for libcurl's next poll round (a second).
    for (std::string path : {"/sse", "/hang"}) {
        std::stop_source stop;
        std::atomic<int> chunks{0};
        std::atomic<std::chrono::steady_clock::rep> stoppedAt{0};
        http::Request r{.url = base + path, .stop = stop.get_token()};
        r.onBody = [&](std::string_view) {
            chunks++;
            return true;
        };
        // For /sse the stop comes after two chunks. For /hang the condition stays true, so the
        // thread sleeps in 300 ms steps until the five-second limit has passed.
        std::jthread stopper([&] {
            auto give = std::chrono::steady_clock::now() + 5s;
            while ((path == "/sse" ? chunks < 2 : true) && std::chrono::steady_clock::now() < give)
                std::this_thread::sleep_for(path == "/sse" ? 5ms : 300ms);
            // Timed once the stop was asked for: a pause of this thread before it does not count.
            stop.request_stop();
            stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        });
        auto res = http::send(r);
        auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
        stopper.join();
        ASSERT_FALSE(res) << path;
        EXPECT_EQ(http::failureOf(res.error()), http::Failure::cancelled) << path;
        // Less than 800 ms between the stop and the return shows that the stop woke the transfer,
        // rather than waiting about a second for the next poll round.
        EXPECT_LT(std::chrono::steady_clock::duration(returned - stoppedAt), 800ms) << path;
        // Only /sse sends body data; /hang never answers.
        EXPECT_EQ(chunks > 0, path == "/sse") << path;
    }
}

TEST_F(HttpTest, AHeadCallbackMayRefuseTheReply) {
    bool bodySeen = false;
    http::Request r{.url = base + "/status/503"};
    // onHead refuses the 503, so the body callback must never run and the result is a
    // cancellation.
    r.onHead = [](const http::Response& head) { return head.status == 200; };
    r.onBody = [&](std::string_view) { return bodySeen = true; };
    auto res = http::send(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(http::failureOf(res.error()), http::Failure::cancelled);
    EXPECT_FALSE(bodySeen);
}

TEST_F(HttpTest, RedirectsAreFollowedOnlyWhenAsked) {
    std::string streamed;
    // /redirect leads to a reply that carries x-echo and a JSON body. The streamed data must start
    // with "{", which shows that the redirect's own body was left out.
    http::Request r{.url = base + "/redirect", .followRedirects = true};
    r.onBody = [&](std::string_view c) {
        streamed += c;
        return true;
    };
    auto followed = http::send(r);
    ASSERT_TRUE(followed) << followed.error().message();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->header("x-echo"), "yes"); // the final reply's head, not the redirect's
    EXPECT_TRUE(streamed.starts_with("{")) << streamed; // the redirect's own body is not passed on
}

// A 3xx that is not followed (or has nowhere to go) is a failure naming its status: its body is
// not the reply that was asked for, and no callback sees it.
TEST_F(HttpTest, ARedirectLeftIsAFailureNamingItsStatus) {
    // Each case runs twice: once buffered and once with callbacks, which must not be called for an
    // unfollowed redirect.
    struct Case {
        std::string path;
        bool follow;
        int status;
        std::string line;
    } cases[] = {
        {"/redirect", false, 302, "302 Found"},
        {"/status/301", false, 301, "301 Moved Permanently"},
        {"/status/303", false, 303, "303 See Other"},
        {"/status/307", false, 307, "307 Temporary Redirect"},
        {"/status/308", false, 308, "308 Permanent Redirect"},
        {"/status/304", false, 304, "304 Not Modified"},
        {"/status/302", true, 302, "302 Found"}, // no Location to follow
        {"/status/300", true, 300, "300 Multiple Choices"},
    };
    for (const auto& c : cases) {
        for (bool streaming : {false, true}) {
            SCOPED_TRACE(c.path + (c.follow ? " followed" : "") + (streaming ? " streamed" : ""));
            bool called = false;
            http::Request r{.url = base + c.path, .followRedirects = c.follow};
            if (streaming) {
                r.onHead = [&](const http::Response&) { return called = true; };
                r.onBody = [&](std::string_view) { return called = true; };
            }
            auto res = http::send(r);
            // If the request wrongly succeeds, the status that came back is printed.
            ASSERT_FALSE(res) << res->status;
            EXPECT_EQ(http::failureOf(res.error()), http::Failure::redirected);
            EXPECT_EQ(res.error().message(),
                      "GET " + base + c.path + ": the server answered " + c.line + ", a redirect, which is not followed");
            // Besides the message, the error carries a Redirected detail, found by its type, that
            // holds the numeric status.
            const http::Redirected* detail = res.error().find<http::Redirected>();
            ASSERT_NE(detail, nullptr);
            EXPECT_EQ(detail->status, c.status);
            EXPECT_FALSE(called);
        }
    }
}

TEST_F(HttpTest, ALengthIsReportedOnlyWhenAnnounced) {
    auto sized = http::send({.url = base + "/big/3000"});
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->contentLength, 3000);
    EXPECT_EQ(sized->body.size(), 3000u);
    auto chunked = http::send({.url = base + "/chunked/9000"});
    ASSERT_TRUE(chunked);
    // A chunked reply announces no length, so contentLength is -1 even though the whole 9000-byte
    // body arrives.
    EXPECT_EQ(chunked->contentLength, -1);
    EXPECT_EQ(chunked->body.size(), 9000u);
}

// Threads share one connection cache: a request after another, from another thread, rides the
// same connection, and many at once all complete.
TEST_F(HttpTest, ThreadsShareOneConnectionCache) {
    // The echo reply includes the client's port as the server saw it. Two requests over the same
    // connection therefore report the same port, and any failure gives -1.
    auto peerPort = [&] {
        auto res = http::send({.url = base + "/echo"});
        auto j = res ? parseJson(res->body) : Result<Json>(fail("no reply"));
        return j ? (*j)["peer"].get<int>() : -1;
    };
    int first = peerPort();
    int second = -2;
    std::thread([&] { second = peerPort(); }).join();
    EXPECT_EQ(first, second); // the same client port: one connection

    std::atomic<int> ok{0};
    std::vector<std::jthread> threads;
    // Eight threads each make 25 requests, so all 200 must succeed.
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; i++)
                if (auto r = http::send({.url = base + "/big/2000"}); r && r->body.size() == 2000) ok++;
        });
    // Clearing the vector joins every jthread before ok is read.
    threads.clear();
    EXPECT_EQ(ok, 200);
}

// The fast modes never map the network module or libcurl; the control shows that a request
// does map them and that LD_DEBUG tells.
class NetModuleLoading : public test::TempHomeTest {};

TEST_F(NetModuleLoading, OnlyWhatSendsRequestsMapsIt) {
    // With LD_DEBUG=files, the dynamic loader writes each library it loads to stderr, and this
    // looks for the two names there.
    auto mapped = [](const std::string& err) {
        return err.find("libvesk-net.so") != std::string::npos || err.find("libcurl") != std::string::npos;
    };
    // "version" and "claude-hook" with the input "{}" must both finish without loading either
    // library.
    auto version = test::runVesk({"version"}, "", std::nullopt, {{"LD_DEBUG", "files"}});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_FALSE(mapped(version.err));
    auto hook = test::runVesk({"claude-hook"}, home(), std::string("{}"), {{"LD_DEBUG", "files"}});
    EXPECT_EQ(hook.exitCode, 0);
    EXPECT_FALSE(mapped(hook.err));

    ProcessSpec control;
    // The control runs this test binary again on one HTTP test. Finding both names in its stderr
    // shows that the check above really can detect a load.
    control.argv = {"/proc/self/exe", "--gtest_filter=HttpTest.AnyStatusIsAResponse"};
    control.env = environWith({{"LD_DEBUG", "files"}});
    control.timeout = 60s;
    auto r = runProcess(control);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 0) << r->out;
    EXPECT_NE(r->err.find("libvesk-net.so"), std::string::npos);
    EXPECT_NE(r->err.find("libcurl"), std::string::npos);
}
