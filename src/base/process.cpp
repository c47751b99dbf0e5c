/*
 * Starts child programs with posix_spawn. runProcess feeds input and collects output through pipes
 * in one poll loop, which runs until the child exits and its pipes drain, a timeout passes, or a
 * stop token fires. A self-pipe turns stop requests into poll wake-ups. Exit is seen through a
 * pidfd, or through a 20 ms waitpid poll when pidfd_open fails. Children start with every signal
 * at default and none blocked; children that do not inherit stdio get their own process group, so
 * one kill reaches their descendants.
 */
#include "base/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vesk {

namespace {

// A write to a child's input that ended early fails with EPIPE instead of killing this process:
// SIGPIPE is blocked on this thread for the write, and one it raised is taken off the thread.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
    // A SIGPIPE already pending before this write belongs to someone else and is left in place.
    bool wasPending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    ssize_t w = ::write(fd, data, size);
    int err = errno;
    if (w < 0 && err == EPIPE && !wasPending) {
        timespec zero{};
        // A zero timeout removes the SIGPIPE this write raised without waiting; EINTR is retried.
        while (::sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // sigtimedwait can overwrite errno, so the write's errno is restored for the caller.
    errno = err;
    return w;
}

// Owns one descriptor and closes it on reset or destruction; copying is deleted so that it is
// closed only once.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool makePipe(Fd& r, Fd& w) {
    int p[2];
    // O_CLOEXEC keeps these ends out of other programs this process starts; the dup2 file actions
    // give the child its copies without the flag.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
}

// Spawn attributes that start the child with childSignals(), plus the given flags.
void initSpawnAttr(posix_spawnattr_t& attr, short flags) {
    posix_spawnattr_init(&attr);
    ChildSignals sigs = childSignals();
    posix_spawnattr_setsigmask(&attr, &sigs.mask);
    posix_spawnattr_setsigdefault(&attr, &sigs.defaults);
    posix_spawnattr_setflags(&attr, flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// posix_spawnp looks argv[0] up on our PATH; a child with its own environment should use its own.
std::string resolveProgram(const std::string& name, const std::optional<std::vector<std::string>>& env) {
    if (name.find('/') != std::string::npos) return name;
    std::optional<std::string> path;
    if (env) {
        for (auto& e : *env)
            if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
    }
    return lookPath(name, path ? path->c_str() : nullptr).value_or(name);
}

using SteadyClock = std::chrono::steady_clock;

} // namespace

ChildSignals childSignals() {
    ChildSignals sigs;
    sigfillset(&sigs.defaults);
    // SIGKILL and SIGSTOP are removed because their handling cannot be changed.
    sigdelset(&sigs.defaults, SIGKILL);
    sigdelset(&sigs.defaults, SIGSTOP);
    sigemptyset(&sigs.mask);
    return sigs;
}

// The pointers borrow from v, so v must outlive the result; the trailing null ends the list as
// argv and envp require.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

Result<ProcessResult> runProcess(const ProcessSpec& spec) {
    if (spec.argv.empty()) return fail("no program to run");
    Fd inR, inW, outR, outW, errR, errW, stopR, stopW;
    // With inherited stdio the child reads this process's input, so spec.input is ignored.
    bool haveInput = spec.input.has_value() && !spec.inheritStdio;
    if (haveInput && !makePipe(inR, inW)) return fail(format("pipe: %s", std::strerror(errno)));
    if (!spec.inheritStdio) {
        if (!makePipe(outR, outW)) return fail(format("pipe: %s", std::strerror(errno)));
        if (!spec.combineOutput && !makePipe(errR, errW)) return fail(format("pipe: %s", std::strerror(errno)));
    }
    if (!makePipe(stopR, stopW)) return fail(format("pipe: %s", std::strerror(errno)));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!spec.inheritStdio) {
        if (haveInput) posix_spawn_file_actions_adddup2(&fa, inR.fd, 0);
        else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
        posix_spawn_file_actions_adddup2(&fa, spec.combineOutput ? outW.fd : errW.fd, 2);
    }
    // Only descriptors 0 to 2 reach the child, whatever this process has open.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());

    posix_spawnattr_t attr;
    initSpawnAttr(attr, spec.inheritStdio ? 0 : POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child lead a new group whose id is its pid, which killGroup signals as
    // -pid.
    if (!spec.inheritStdio) posix_spawnattr_setpgroup(&attr, 0);

    // The program is looked up on the child's own PATH when it has its own environment.
    std::string program = resolveProgram(spec.argv[0], spec.env);
    auto argv = cStrings(spec.argv);
    std::vector<char*> envp;
    if (spec.env) envp = cStrings(*spec.env);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), spec.env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(format("start %s: %s", spec.argv[0].c_str(), std::strerror(rc)));
    inR.reset();
    outW.reset();
    // The child's ends are closed here, so the reads below see end of file once the child and its
    // descendants close theirs.
    errW.reset();
    if (spec.onStart) spec.onStart(static_cast<int>(pid));

    // A stop request writes one byte to wake the poll below.
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (spec.stop.stop_possible()) {
        int w = stopW.fd;
        // The callback may run on another thread; it only writes one byte to the pipe.
        onStop.emplace(spec.stop, std::function<void()>([w] {
                           char c = 1;
                           [[maybe_unused]] auto n = ::write(w, &c, 1);
                       }));
    }

    // -1 when pidfd_open fails; the loop then polls with waitpid instead.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ProcessResult res;
    size_t inOff = 0;
    if (inW.fd >= 0) {
        ::fcntl(inW.fd, F_SETFL, O_NONBLOCK);
        // Empty input closes the pipe at once, so the child sees end of input.
        if (spec.input->empty()) inW.reset();
    }
    // A timeout of zero or less means no deadline.
    auto deadline = spec.timeout.count() > 0 ? SteadyClock::now() + spec.timeout : SteadyClock::time_point::max();
    std::optional<SteadyClock::time_point> exitedAt;
    bool exited = false, killed = false;
    int status = 0;
    auto deliver = [&](std::string_view data, bool isErr) {
        if (spec.onOutput) spec.onOutput(data, isErr);
        else if (isErr) res.err.append(data);
        else res.out.append(data);
    };
    auto killGroup = [&] {
        // A child that shares this process's group is signalled alone.
        if (!killed) ::kill(spec.inheritStdio ? pid : -pid, SIGKILL);
        killed = true;
    };
    char buf[65536];
    for (;;) {
        if (!exited && pidfd < 0) {
            // No pidfd: poll the child's state without blocking.
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                exited = true;
                exitedAt = SteadyClock::now();
            }
        }
        bool pipesOpen = outR.fd >= 0 || errR.fd >= 0;
        // After a kill the loop does not wait for the pipes to close.
        if (exited && (!pipesOpen || killed)) break;
        // drainAfterExit bounds the wait for pipes held open by descendants after the child itself
        // has exited.
        if (exited && exitedAt && SteadyClock::now() - *exitedAt >= spec.drainAfterExit) break;

        pollfd pfds[5];
        int n = 0;
        int iOut = -1, iErr = -1, iIn = -1, iPid = -1, iStop = -1;
        if (outR.fd >= 0) { iOut = n; pfds[n++] = {outR.fd, POLLIN, 0}; }
        if (errR.fd >= 0) { iErr = n; pfds[n++] = {errR.fd, POLLIN, 0}; }
        if (inW.fd >= 0) { iIn = n; pfds[n++] = {inW.fd, POLLOUT, 0}; }
        if (!exited && pidfd >= 0) { iPid = n; pfds[n++] = {pidfd, POLLIN, 0}; }
        if (!killed) { iStop = n; pfds[n++] = {stopR.fd, POLLIN, 0}; }

        int waitMs = -1;
        auto now = SteadyClock::now();
        if (!killed && deadline != SteadyClock::time_point::max())
            waitMs = static_cast<int>(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
        if (exitedAt) {
            int left = static_cast<int>(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*exitedAt + spec.drainAfterExit - now).count() + 1));
            waitMs = waitMs < 0 ? left : std::min(waitMs, left);
        }
        // Without a pidfd, exit is noticed within 20 ms.
        if (!exited && pidfd < 0) waitMs = waitMs < 0 ? 20 : std::min(waitMs, 20);
        int pr = ::poll(pfds, static_cast<nfds_t>(n), waitMs);
        // On a poll error other than EINTR the loop ends, and the child is killed and reaped
        // below.
        if (pr < 0 && errno != EINTR) break;
        // The deadline is checked after every wake-up, not only when poll times out.
        if (!killed && SteadyClock::now() >= deadline) {
            res.timedOut = true;
            killGroup();
        }
        if (pr <= 0) continue;
        if (iStop >= 0 && (pfds[iStop].revents & POLLIN)) {
            res.stopped = true;
            killGroup();
        }
        for (auto [idx, fdp, isErr] : {std::tuple{iOut, &outR, false}, std::tuple{iErr, &errR, true}}) {
            if (idx < 0 || !(pfds[idx].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = ::read(fdp->fd, buf, sizeof buf);
            if (r > 0) deliver(std::string_view(buf, static_cast<size_t>(r)), isErr && !spec.combineOutput);
            else if (r == 0 || (errno != EINTR && errno != EAGAIN)) fdp->reset();
        }
        if (iIn >= 0 && (pfds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = writeNoSigpipe(inW.fd, spec.input->data() + inOff, spec.input->size() - inOff);
            if (w > 0) inOff += static_cast<size_t>(w);
            // Input closes once it is all written or on a hard error such as EPIPE.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || inOff >= spec.input->size()) inW.reset();
        }
        if (iPid >= 0 && (pfds[iPid].revents & POLLIN)) {
            // A readable pidfd means the child has exited, so this blocking waitpid returns at
            // once and reaps it.
            if (::waitpid(pid, &status, 0) == pid) {
                exited = true;
                exitedAt = SteadyClock::now();
            }
        }
    }
    // Reached only if the loop ended before the exit was seen; the child is killed and reaped,
    // retrying on EINTR.
    if (!exited) {
        killGroup();
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    if (pidfd >= 0) ::close(pidfd);
    if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) {
        res.signal = WTERMSIG(status);
        // Death by a signal is reported as 128 plus the signal, so SIGKILL (9) gives 137.
        res.exitCode = 128 + res.signal;
    }
    return res;
}

std::optional<std::string> lookPath(std::string_view name, const char* pathList) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) return std::string(name);
    if (!pathList) pathList = std::getenv("PATH");
    // The fallback list is used only when PATH is unset.
    std::string path = pathList ? pathList : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // Using <= lets a trailing colon yield an empty entry: "/bin:" checks /bin, then ".".
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + std::string(name);
        struct stat st;
        // The candidate must be both executable and a regular file, so directories are skipped.
        if (::access(candidate.c_str(), X_OK) == 0 && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

Result<int> spawnDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("no program to run");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The detached child gets /dev/null for input and output and, through SETSID below, a session
    // of its own.
    for (int fd = 0; fd <= 2; fd++) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    initSpawnAttr(attr, POSIX_SPAWN_SETSID);
    std::string program = resolveProgram(argv[0], std::nullopt);
    auto cargv = cStrings(argv);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(format("start %s: %s", argv[0].c_str(), std::strerror(rc)));
    // The pid is returned but not waited for here.
    return static_cast<int>(pid);
}

// Copies this process's environment without the keys in set or remove, then appends the set pairs;
// a key in both lists is left out, so removal wins.
std::vector<std::string> environWith(const std::vector<std::pair<std::string, std::string>>& set,
                                     const std::vector<std::string>& remove) {
    std::vector<std::string> out;
    // An entry without '=' counts as all key.
    auto keyOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto key = keyOf(entry);
        bool drop = false;
        for (auto& [k, v] : set)
            if (key == k) drop = true;
        for (auto& r : remove)
            if (key == r) drop = true;
        if (!drop) out.emplace_back(entry);
    }
    for (auto& [k, v] : set) {
        bool removed = false;
        for (auto& r : remove)
            if (k == r) removed = true;
        if (!removed) out.push_back(k + "=" + v);
    }
    return out;
}

std::optional<std::string> getEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

} // namespace vesk
