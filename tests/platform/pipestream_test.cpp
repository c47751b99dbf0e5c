#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <unistd.h>

#include "platform/pipestream.h"

using namespace vesk;

namespace {
// Reads one length-prefixed message from the page's end.
std::optional<std::string> readMessage(int fd) {
    auto readAll = [fd](char* p, size_t n) {
        while (n) {
            ssize_t r = ::read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    };
    unsigned char len[4];
    if (!readAll(reinterpret_cast<char*>(len), 4)) return std::nullopt;
    std::string body(size_t(len[0]) << 24 | size_t(len[1]) << 16 | size_t(len[2]) << 8 | len[3], '\0');
    if (!readAll(body.data(), body.size())) return std::nullopt;
    return body;
}
} // namespace

TEST(PipeStream, EchoesMessagesInOrderAndEndsWhenThePageHangsUp) {
    std::vector<std::jthread> tasks;
    StreamHub hub([&](std::function<void()> fn) { tasks.emplace_back(std::move(fn)); });
    auto fd = hub.open("c1", [](StreamConn& conn) {
        while (auto m = conn.receive()) (void)conn.send("echo " + *m);
    });
    ASSERT_TRUE(fd);
    EXPECT_FALSE(hub.open("c1", [](StreamConn&) {}));
    hub.deliver("c1", "a");
    hub.deliver("c1", std::string("b\0c", 3));
    EXPECT_EQ(readMessage(*fd), "echo a");
    EXPECT_EQ(readMessage(*fd), std::string("echo b\0c", 8));
    hub.hangUp("c1");
    EXPECT_EQ(readMessage(*fd), std::nullopt); // the handler returned and the body ended
    ::close(*fd);
    tasks.clear();
    hub.deliver("c1", "late"); // gone: ignored
}

TEST(PipeStream, AWriterToAPageThatStoppedReadingFailsInsteadOfHanging) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::jthread> tasks;
    StreamHub hub([&](std::function<void()> fn) { tasks.emplace_back(std::move(fn)); });
    std::atomic<bool> failed{false}, ended{false};
    auto fd = hub.open("c2", [&](StreamConn& conn) {
        std::string big(1 << 20, 'x');
        while (conn.send(big)) {
        }
        failed = true;
        while (conn.receive()) {
        }
        ended = true;
    });
    ASSERT_TRUE(fd);
    (void)readMessage(*fd);
    ::close(*fd); // the page cancelled its fetch
    tasks.clear();
    EXPECT_TRUE(failed);
    EXPECT_TRUE(ended);
}
