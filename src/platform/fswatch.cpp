/*
 * Watches directories with inotify and hands out one changed path at a time. add registers a
 * directory and records its watch descriptor in dirs. wait, behind both next overloads, polls the
 * inotify descriptor and an eventfd together, turns each raw event into the directory path or
 * directory/name, and queues these in pending to return them in order. close sets the shared
 * closed flag and writes the eventfd so that a blocked wait returns nullopt; the destructor calls
 * close before closing both descriptors.
 */
#include "platform/fswatch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "base/files.h"

namespace vesk {

struct FsNotifier::State {
    int ifd = -1;
    int wakeFd = -1;
    std::atomic<bool> closed{false};
    std::mutex mu; // guards dirs
    // Maps watch descriptors to the directory path given to add; add and the reader both touch it
    // under mu.
    std::map<int, std::string> dirs;
    std::deque<FsEvent> pending; // touched only by the reader
};

FsNotifier::FsNotifier(int inotifyFd, int wakeFd) : st_(std::make_unique<State>()) {
    st_->ifd = inotifyFd;
    st_->wakeFd = wakeFd;
}

FsNotifier::~FsNotifier() {
    close();
    ::close(st_->ifd);
    ::close(st_->wakeFd);
}

Result<std::unique_ptr<FsNotifier>> FsNotifier::create() {
    int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd < 0) return fail(format("inotify: %s", std::strerror(errno)));
    int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wfd < 0) {
        ::close(ifd);
        return fail(format("eventfd: %s", std::strerror(errno)));
    }
    return std::unique_ptr<FsNotifier>(new FsNotifier(ifd, wfd));
}

Result<void> FsNotifier::add(const std::string& dir) {
    if (st_->closed) return fail("notifier closed");
    // IN_ONLYDIR makes the call fail for anything but a directory; adding the same directory again
    // returns the same descriptor, which only overwrites its entry.
    int wd = ::inotify_add_watch(st_->ifd, dir.c_str(),
                                 IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                     IN_ATTRIB | IN_ONLYDIR);
    if (wd < 0) return fail(format("watch %s: %s", dir.c_str(), std::strerror(errno)));
    std::lock_guard lock(st_->mu);
    st_->dirs[wd] = dir;
    return {};
}

std::optional<FsEvent> FsNotifier::next() { return wait(std::nullopt); }

std::optional<FsEvent> FsNotifier::next(std::chrono::milliseconds timeout) {
    return wait(std::chrono::steady_clock::now() + timeout);
}

bool FsNotifier::closed() const { return st_->closed; }

std::optional<FsEvent> FsNotifier::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    alignas(inotify_event) char buf[16384];
    while (!st_->closed) {
        if (!st_->pending.empty()) {
            FsEvent ev = std::move(st_->pending.front());
            st_->pending.pop_front();
            return ev;
        }
        int waitMs = -1;
        if (deadline) {
            // Rounds the time left up, so 2.3 ms left waits 3 ms and a sub-millisecond rest does
            // not become a 0 ms poll; the clamp keeps it within int.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            waitMs = int(std::min<int64_t>(left.count(), 1 << 30));
        }
        pollfd pfds[2] = {{st_->ifd, POLLIN, 0}, {st_->wakeFd, POLLIN, 0}};
        if (::poll(pfds, 2, waitMs) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // The eventfd is never drained, so after close it stays readable and each later poll
        // returns at once; the loop condition then ends the wait.
        if (pfds[1].revents & POLLIN) continue; // woken by close
        // The descriptor is non-blocking, so when nothing is left the read returns -1 and the loop
        // polls again.
        ssize_t n = ::read(st_->ifd, buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard lock(st_->mu);
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            // Records vary in length: each is the fixed header plus len bytes of NUL-padded name,
            // so p steps over both.
            p += sizeof(inotify_event) + ev->len;
            // IN_IGNORED arrives when a watch is gone, e.g. after its directory is deleted; its
            // entry is dropped, and events for descriptors not in dirs are skipped.
            if (ev->mask & IN_IGNORED) {
                st_->dirs.erase(ev->wd);
                continue;
            }
            auto it = st_->dirs.find(ev->wd);
            if (it == st_->dirs.end()) continue;
            std::string name = ev->len ? std::string(ev->name) : std::string();
            st_->pending.push_back({name.empty() ? it->second : joinPath(it->second, name)});
        }
    }
    return std::nullopt;
}

void FsNotifier::close() {
    // exchange makes close act once: a second call sees true and returns without writing again.
    if (st_->closed.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(st_->wakeFd, &one, sizeof one);
}

} // namespace vesk
