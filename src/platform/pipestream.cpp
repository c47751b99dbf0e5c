/*
 * Carries one page connection over a pipe. The page's messages are queued by deliver() and counted
 * on the msgFd_ eventfd, which receive() polls. send() writes frames (a 4-byte big-endian length,
 * then the bytes) into the pipe's nonblocking write end. hangUp() marks the connection closed and
 * makes closeFd_ readable, which wakes any receive or send that is waiting. close() closes the
 * write end, so the page reaches the end of the body. StreamHub maps connection ids to
 * connections, runs each handler through the runner, and drops the entry once the handler returns.
 */
#include "platform/pipestream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vesk {

namespace {
// The pipe capacity asked for, 1 MiB; the constructor ignores a refusal and keeps the default
// size.
constexpr int kPipeBytes = 1 << 20;
}

PipeStreamConn::PipeStreamConn(int writeFd)
    : fd_(writeFd), msgFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), closeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    ::fcntl(writeFd, F_SETFL, ::fcntl(writeFd, F_GETFL) | O_NONBLOCK);
    // Room for a burst of output: the writer sleeps less often while the page catches up.
    (void)::fcntl(writeFd, F_SETPIPE_SZ, kPipeBytes);
}

PipeStreamConn::~PipeStreamConn() {
    close();
    ::close(msgFd_);
    ::close(closeFd_);
}

// Nothing ever reads closeFd_, so its counter stays nonzero and poll keeps reporting it readable;
// repeated calls only add to the count.
void PipeStreamConn::signalClosed() {
    uint64_t one = 1;
    (void)!::write(closeFd_, &one, sizeof one);
}

// Messages that arrive after the close are dropped. One eventfd read can clear the count for
// several messages; receive() still finds them all because it checks the inbox on every round.
void PipeStreamConn::deliver(std::string message) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    inbox_.push_back(std::move(message));
    uint64_t one = 1;
    (void)!::write(msgFd_, &one, sizeof one);
}

// Does not touch the pipe; it only flags the close and wakes the waiters. receive() also calls it
// when the page drops the read end, and send() calls it on EPIPE.
void PipeStreamConn::hangUp() {
    std::lock_guard lock(mu_);
    closed_ = true;
    signalClosed();
}

Result<std::string> PipeStreamConn::receive() {
    while (true) {
        {
            std::lock_guard lock(mu_);
            if (!inbox_.empty()) {
                std::string m = std::move(inbox_.front());
                inbox_.pop_front();
                return m;
            }
            // The inbox is checked before closed_, so messages queued before a hang-up are still
            // handed out, in order, before the failure.
            if (closed_) return fail("the stream connection is closed");
        }
        // events 0 on the pipe still reports POLLERR once the page closed its end.
        pollfd fds[3] = {{msgFd_, POLLIN, 0}, {closeFd_, POLLIN, 0}, {fd_.load(), 0, 0}};
        // EINTR just starts another round. After close() the pipe entry is -1, which poll skips.
        if (::poll(fds, 3, -1) < 0 && errno != EINTR) return fail(format("stream: %s", std::strerror(errno)));
        if (fds[0].revents & POLLIN) {
            uint64_t n;
            (void)!::read(msgFd_, &n, sizeof n);
        }
        if (fds[2].revents & (POLLERR | POLLHUP)) hangUp();
    }
}

Result<void> PipeStreamConn::send(std::string_view message) {
    std::lock_guard wlock(writeMu_);
    int fd = fd_.load(); // only close() changes it, under the write lock
    if (fd < 0) return fail("the stream connection is closed");
    // Example: a 300-byte message gives the head bytes 00 00 01 2C.
    uint32_t n = static_cast<uint32_t>(message.size());
    const char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
    // The length and the message go out together, without copying the message.
    const size_t total = sizeof head + message.size();
    // off counts bytes of the whole frame already written, so a short write resumes in the middle
    // of the head or the message. Example: if 2 bytes go out first, the next writev sends
    // head[2..4) and then the whole message.
    size_t off = 0;
    while (off < total) {
        {
            // Checked on every round, so a hangUp from another thread stops a writer between
            // partial writes.
            std::lock_guard lock(mu_);
            if (closed_) return fail("the stream connection is closed");
        }
        iovec parts[2];
        int count = 0;
        if (off < sizeof head) parts[count++] = {const_cast<char*>(head) + off, sizeof head - off};
        size_t from = off < sizeof head ? 0 : off - sizeof head;
        if (from < message.size()) parts[count++] = {const_cast<char*>(message.data()) + from, message.size() - from};
        ssize_t w = ::writev(fd, parts, count);
        if (w > 0) {
            off += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            // Wait for room in the pipe or for a hang-up; either way the loop checks closed_
            // again.
            pollfd fds[2] = {{fd, POLLOUT, 0}, {closeFd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return fail(format("stream: %s", std::strerror(errno)));
            continue;
        }
        hangUp(); // EPIPE: the page stopped reading
        return fail("the page stopped reading the stream");
    }
    return {};
}

void PipeStreamConn::close() {
    // hangUp comes first because a send blocked in poll holds writeMu_; without the wake-up,
    // taking the lock here would wait forever.
    hangUp(); // wakes a writer waiting for room, so the write lock comes free
    std::lock_guard wlock(writeMu_);
    // exchange makes a second close() do nothing.
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd); // the page sees the end of the body
}

Result<int> StreamHub::open(const std::string& connId, Handler handler) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(format("stream pipe: %s", std::strerror(errno)));
    // The connection now owns fds[1]. On a duplicate id its destructor closes that end, while
    // fds[0] is closed here.
    auto conn = std::make_shared<PipeStreamConn>(fds[1]);
    {
        std::lock_guard lock(mu_);
        if (conns_.contains(connId)) {
            ::close(fds[0]);
            return fail("stream connection " + connId + " is already open");
        }
        conns_[connId] = conn;
    }
    // The task holds its own shared_ptr, so the connection outlives its map entry. The id stays
    // taken until the handler has returned and the connection is closed.
    runner_([this, conn, connId, handler = std::move(handler)] {
        handler(*conn);
        conn->close();
        std::lock_guard lock(mu_);
        conns_.erase(connId);
    });
    return fds[0];
}

void StreamHub::deliver(const std::string& connId, std::string message) {
    // Unknown ids are ignored. The connection is taken out under the hub lock and used after that
    // lock is released.
    std::shared_ptr<PipeStreamConn> conn;
    {
        std::lock_guard lock(mu_);
        auto it = conns_.find(connId);
        if (it == conns_.end()) return;
        conn = it->second;
    }
    conn->deliver(std::move(message));
}

void StreamHub::hangUp(const std::string& connId) {
    std::shared_ptr<PipeStreamConn> conn;
    {
        std::lock_guard lock(mu_);
        auto it = conns_.find(connId);
        if (it == conns_.end()) return;
        conn = it->second;
    }
    conn->hangUp();
}

} // namespace vesk
