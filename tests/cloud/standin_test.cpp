// The stand-in helper itself: it starts, answers a sign-in by mail, and stops with the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/cloud_standin.h"

namespace vesk::test {
namespace {

TEST(CloudStandin, SignsInByMailedLinkAndStops) {
    int port = 0;
    {
        CloudStandin cloud;
        port = cloud.port();
        ASSERT_NE(port, 0);
        auto sent = cloud.request("POST", "/v1/auth/magic-link/request", R"({"email":"ann@example.com"})");
        ASSERT_EQ(sent.status, 200) << sent.body;
        auto mail = cloud.admin("GET", "/mail?to=ann@example.com");
        ASSERT_EQ(mail["mail"].size(), 1u);
        std::string link = mail["mail"][0]["link"];
        EXPECT_EQ(link.rfind("vesk://auth/verify?token=", 0), 0u);
        // Exchanges the mailed token for a session token, which authorizes the /v1/me call below.
        auto verified = cloud.request("POST", "/v1/auth/magic-link/verify",
                                      nlohmann::json{{"client", "desktop"}, {"token", mail["mail"][0]["token"]}, {"label", "t"}}.dump());
        std::string token = verified.json()["session_token"];
        auto me = cloud.request("GET", "/v1/me", "", token);
        EXPECT_EQ(me.json()["email"], "ann@example.com");

        // Injects exactly one 503 with an empty body on /v1/me, which the next call must receive
        // verbatim.
        cloud.admin("POST", "/faults", {{"path", "/v1/me"}, {"status", 503}, {"body", "empty"}, {"times", 1}});
        auto down = cloud.request("GET", "/v1/me", "", token);
        EXPECT_EQ(down.status, 503);
        EXPECT_EQ(down.body, "");
    }
    // Stopped with the object: nothing listens on its port any more.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

} // namespace
} // namespace vesk::test
