// The WebSocket module against a real server (Node's ws), plain and over TLS with a certificate
// made for the test: the header arrives, an untrusted certificate is refused before anything is
// sent, refusals carry their status, close codes, abort, message limits and a silent peer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/process.h"
#include "platform/websocket.h"
#include "support/test_env.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

const std::string kServer = std::string(VESK_SOURCE_DIR) + "/tests/platform/ws_server.mjs";

// A self-signed certificate for 127.0.0.1 in dir (cert.pem, key.pem).
void makeCert(const std::string& dir, const std::string& name) {
    auto r = runProcess({.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-nodes", "-days", "2", "-subj", "/CN=" + name, "-addext",
                                  "subjectAltName=IP:127.0.0.1", "-keyout", dir + "/" + name + ".key", "-out",
                                  dir + "/" + name + ".pem"},
                         .timeout = 30s});
    ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().message());
}

class WebSocketTest : public TempHomeTest {
protected:
    // Starts the server (TLS with the named certificate when given) and returns its port.
    int start(const std::string& cert = "") {
        std::vector<std::string> argv = {"node", kServer};
        if (!cert.empty()) {
            argv.push_back(home() + "/" + cert + ".pem");
            argv.push_back(home() + "/" + cert + ".key");
        }
        auto line = nlohmann::json::parse(server.start(argv), nullptr, false);
        if (!line.is_object() || !line.contains("port")) {
            ADD_FAILURE() << "the WebSocket server did not start";
            return 0;
        }
        return line["port"].get<int>();
    }
    ServerProcess server;
};

TEST_F(WebSocketTest, PlainEchoHeaderCloseCodeAndRefusal) {
    int port = start();
    std::string base = "ws://127.0.0.1:" + std::to_string(port);
    auto c = ws::Conn::dial({.url = base + "/relay?x=1", .headers = {{"Authorization", "Bearer tok"}}});
    ASSERT_TRUE(c) << c.error().message();
    auto hello = nlohmann::json::parse(*(*c)->read());
    EXPECT_EQ(hello["authorization"], "Bearer tok");
    EXPECT_EQ(hello["url"], "/relay?x=1");
    ASSERT_TRUE((*c)->write("ping me", 10s));
    EXPECT_EQ(*(*c)->read(), "ping me");

    // The peer's close code reaches the reader.
    ASSERT_TRUE((*c)->write("close:4001", 10s));
    auto end = (*c)->read();
    ASSERT_FALSE(end);
    ASSERT_NE(end.error().find<ws::Closed>(), nullptr) << end.error().message();
    EXPECT_EQ(end.error().find<ws::Closed>()->code, 4001);

    auto refused = ws::Conn::dial({.url = base + "/refuse"});
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().find<ws::HandshakeReply>(), nullptr) << refused.error().message();
    EXPECT_EQ(refused.error().find<ws::HandshakeReply>()->status, 401);
    EXPECT_EQ(refused.error().message(), "relay: 401");

    for (const char* bad : {"http://127.0.0.1/", "ws://", "ws://host:12ab/"}) {
        auto r = ws::Conn::dial({.url = bad});
        EXPECT_FALSE(r) << bad;
    }
}

TEST_F(WebSocketTest, OurCloseAbortLimitAndSilentPeer) {
    int port = start();
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    {
        // Our closing handshake ends a read in progress on another thread with code 1000.
        auto c = *ws::Conn::dial({.url = url});
        ASSERT_TRUE(c->read());
        std::optional<Result<std::string>> got;
        std::jthread reader([&] { got = c->read(); });
        ASSERT_TRUE(c->close(1000, "", 5s));
        reader.join();
        ASSERT_TRUE(got && !*got);
        ASSERT_NE(got->error().find<ws::Closed>(), nullptr) << got->error().message();
        EXPECT_EQ(got->error().find<ws::Closed>()->code, 1000);
    }
    {
        // Abort from another thread ends a read that would wait forever; later calls fail.
        auto c = *ws::Conn::dial({.url = url});
        ASSERT_TRUE(c->read());
        std::optional<Result<std::string>> got;
        std::jthread reader([&] { got = c->read(); });
        c->abort();
        reader.join();
        ASSERT_TRUE(got && !*got);
        EXPECT_FALSE(c->write("x", 1s));
    }
    {
        // A message over the limit ends the read with an error.
        auto c = *ws::Conn::dial({.url = url, .maxMessage = 1000});
        ASSERT_TRUE(c->read());
        ASSERT_TRUE(c->write("big:999", 5s));
        EXPECT_EQ(c->read()->size(), 999u);
        ASSERT_TRUE(c->write("big:1001", 5s));
        EXPECT_FALSE(c->read());
    }
    {
        // A peer that stops answering (pings included) is given up within the idle limit.
        auto c = *ws::Conn::dial({.url = url, .idleTimeout = 1s});
        ASSERT_TRUE(c->read());
        ASSERT_TRUE(c->write("pause", 5s));
        auto start = std::chrono::steady_clock::now();
        auto r = c->read();
        EXPECT_FALSE(r);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    }
    {
        // A stop request ends a dial to a listener that never answers the upgrade.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(fd, 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // Without an answer the dial says the relay did not answer, not a status it never sent.
        auto silent = ws::Conn::dial({.url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/",
                                      .handshakeTimeout = 300ms});
        ASSERT_FALSE(silent);
        EXPECT_EQ(silent.error().message(), "the relay did not answer in time");
        std::stop_source stop;
        std::jthread stopper([&] { stop.request_stop(); });
        auto r = ws::Conn::dial({.url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/",
                                 .handshakeTimeout = 0ms},
                                stop.get_token());
        EXPECT_FALSE(r);
        ::close(fd);
    }
}

TEST_F(WebSocketTest, SecureOnlyWithATrustedCertificate) {
    makeCert(home(), "trusted");
    makeCert(home(), "other");
    int port = start("trusted");
    std::string url = "wss://127.0.0.1:" + std::to_string(port) + "/relay";

    // Trusting another certificate: the handshake fails and the token never reaches the server.
    ::setenv("SSL_CERT_FILE", (home() + "/other.pem").c_str(), 1);
    auto refused = ws::Conn::dial({.url = url, .headers = {{"Authorization", "Bearer secret-token"}}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("tls: ")) << refused.error().message();

    ::setenv("SSL_CERT_FILE", (home() + "/trusted.pem").c_str(), 1);
    auto c = ws::Conn::dial({.url = url, .headers = {{"Authorization", "Bearer secret-token"}}});
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(c) << c.error().message();
    auto hello = nlohmann::json::parse(*(*c)->read());
    EXPECT_EQ(hello["authorization"], "Bearer secret-token");
    ASSERT_TRUE((*c)->write("over tls", 10s));
    EXPECT_EQ(*(*c)->read(), "over tls");
    EXPECT_TRUE((*c)->close(1000, "", 5s));
}

// The fast modes never map the WebSocket module (nor libssl); the control shows that a dial maps it
// and that LD_DEBUG tells.
TEST_F(WebSocketTest, OnlyWhatDialsMapsTheModule) {
    auto mapped = [](const std::string& err) {
        return err.find("libvesk-ws.so") != std::string::npos || err.find("libssl") != std::string::npos;
    };
    auto version = runVesk({"version"}, "", std::nullopt, {{"LD_DEBUG", "files"}});
    EXPECT_EQ(version.exitCode, 0);
    ASSERT_NE(version.err.find("libc.so"), std::string::npos) << "LD_DEBUG reported nothing";
    EXPECT_FALSE(mapped(version.err));
    auto hook = runVesk({"claude-hook"}, home(), std::string("{}"), {{"LD_DEBUG", "files"}});
    EXPECT_EQ(hook.exitCode, 0);
    EXPECT_FALSE(mapped(hook.err));

    ProcessSpec control;
    control.argv = {"/proc/self/exe", "--gtest_filter=WebSocketTest.PlainEchoHeaderCloseCodeAndRefusal"};
    control.env = environWith({{"LD_DEBUG", "files"}});
    control.timeout = std::chrono::seconds(60);
    auto r = runProcess(control);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 0) << r->out;
    EXPECT_NE(r->err.find("libvesk-ws.so"), std::string::npos);
    EXPECT_NE(r->err.find("libssl"), std::string::npos);
}

} // namespace
} // namespace vesk::test
