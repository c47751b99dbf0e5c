/*
 * Tests StreamHub, which joins a page's stream, opened under a name, to a handler run by the task
 * runner given to the hub. open returns a descriptor the page reads and starts the handler with a
 * StreamConn. deliver queues page messages for receive, and hangUp ends them. Each send writes a
 * 4-byte big-endian length followed by the bytes. Tasks run on jthreads kept in a vector, so
 * clearing the vector waits for every handler to return.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <unistd.h>

#include "platform/pipestream.h"

using namespace vesk;

namespace {
// Reads one length-prefixed message from the page's end.
std::optional<std::string> readMessage(int fd) {
    // read may return fewer bytes than asked for, so this loops. It gives false on end of file or
    // an error before n bytes arrive.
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
    // The four length bytes are big-endian; for example 00 00 01 02 gives a body of 258 bytes.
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
    // A second open under the same name fails while the first stream is still open.
    EXPECT_FALSE(hub.open("c1", [](StreamConn&) {}));
    hub.deliver("c1", "a");
    // The message holds a NUL and is three bytes long; the echo must keep all of them.
    hub.deliver("c1", std::string("b\0c", 3));
    EXPECT_EQ(readMessage(*fd), "echo a");
    EXPECT_EQ(readMessage(*fd), std::string("echo b\0c", 8));
    // After hangUp, receive returns nothing, the handler's loop ends, and the page's read sees end
    // of file.
    hub.hangUp("c1");
    EXPECT_EQ(readMessage(*fd), std::nullopt); // the handler returned and the body ended
    ::close(*fd);
    tasks.clear();
    // This name's handler has already returned, so the late message is ignored.
    hub.deliver("c1", "late"); // gone: ignored
}

TEST(PipeStream, AWriterToAPageThatStoppedReadingFailsInsteadOfHanging) {
    // With SIGPIPE ignored, writing to a pipe whose reader has closed fails with an error instead
    // of killing the test process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::jthread> tasks;
    StreamHub hub([&](std::function<void()> fn) { tasks.emplace_back(std::move(fn)); });
    std::atomic<bool> failed{false}, ended{false};
    auto fd = hub.open("c2", [&](StreamConn& conn) {
        // A 1 MiB message is larger than a pipe's buffer, so send blocks until the page either
        // reads or closes.
        std::string big(1 << 20, 'x');
        while (conn.send(big)) {
        }
        failed = true;
        // After the failed send, receive must still end on its own, even though hangUp is never
        // called.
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

// Messages larger than the pipe, read in small pieces as the web view does, arrive whole, each
// after its own length, whatever the write size the pipe takes each time.
TEST(PipeStream, MessagesLargerThanThePipeArriveWholeThroughSmallReads) {
    std::vector<std::jthread> tasks;
    StreamHub hub([&](std::function<void()> fn) { tasks.emplace_back(std::move(fn)); });
    std::vector<std::string> sent;
    // The sizes mix ones larger than the pipe (3 and 5 MiB) with 65537, 1 and 0. A zero-length
    // message is just its 4-byte length.
    for (size_t size : {size_t(3) << 20, size_t(1), size_t(0), size_t(65537), size_t(5) << 20}) {
        std::string m(size, '\0');
        // The letter pattern depends on the size as well as the position, so a message shifted
        // into its neighbour would not compare equal.
        for (size_t i = 0; i < size; i++) m[i] = static_cast<char>('a' + (i * 7 + size) % 26);
        sent.push_back(std::move(m));
    }
    auto fd = hub.open("c3", [&](StreamConn& conn) {
        for (const auto& m : sent) ASSERT_TRUE(conn.send(m));
    });
    ASSERT_TRUE(fd);
    std::string all;
    char piece[8192];
    // The loop reads 8 KiB at a time until end of file, which comes once the handler has sent
    // everything and returned.
    for (ssize_t n; (n = ::read(*fd, piece, sizeof piece)) > 0;) all.append(piece, size_t(n));
    ::close(*fd);
    tasks.clear();
    size_t at = 0;
    for (const auto& m : sent) {
        // Checked first so that the length and compare below never read past the end of what
        // arrived.
        ASSERT_GE(all.size(), at + 4 + m.size());
        auto b = [&](size_t i) { return size_t(static_cast<unsigned char>(all[at + i])); };
        EXPECT_EQ(b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3), m.size());
        EXPECT_TRUE(all.compare(at + 4, m.size(), m) == 0) << m.size();
        at += 4 + m.size();
    }
    // Nothing may follow the last message.
    EXPECT_EQ(at, all.size());
}
