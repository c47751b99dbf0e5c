/*
 * Makes a pseudo terminal, starts a shell on it as the leader of a new session, and later finds
 * and ends every process that shell started; it also answers /proc questions about running
 * processes. newConPTY opens a master/slave pair plus an eventfd that Close signals, so Read and
 * Write, which poll the non-blocking master together with that eventfd, always have a way to
 * return. startInConPTY forks a child that waits on a "go" pipe until the parent has moved it into
 * a systemd scope; the child then takes the terminal and execs, and a failed exec comes back over
 * an error pipe. end walks a /proc snapshot, the marker entry and the scope's cgroup, and signals
 * what it finds through pidfds.
 */
#include "platform/pty.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <map>
#include <pwd.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/procscope.h"

namespace vesk {

const Error errPtyClosed = Error::make("the terminal is closed");

namespace {

Error sysError(const char* what, int err) { return Error::make(format("%s: %s", what, std::strerror(err))); }

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

} // namespace

// ---- conPTY ----

Result<std::unique_ptr<conPTY>> newConPTY(int cols, int rows) {
    std::unique_ptr<conPTY> p(new conPTY());
    struct winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    // The master is made non-blocking so that Read and Write can wait in poll alongside the wake
    // descriptor instead of in read or write; both ends get close-on-exec, and the child's copies
    // on 0..2 come from dup2, which does not carry that flag.
    if (::openpty(&p->master_, &p->slave_, nullptr, nullptr, &ws) != 0)
        return fail(wrap(sysError("openpty", errno), "making the pseudo console"));
    ::fcntl(p->master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(p->slave_, F_SETFD, FD_CLOEXEC);
    ::fcntl(p->master_, F_SETFL, ::fcntl(p->master_, F_GETFL) | O_NONBLOCK);
    // Close adds to this counter and nothing ever reads it, so once signalled it stays readable
    // and every later waitFor returns false at once.
    p->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p->wake_ < 0) return fail(wrap(sysError("eventfd", errno), "making the pseudo console"));
    return p;
}

conPTY::~conPTY() {
    closeFd(master_);
    closeFd(slave_);
    closeFd(wake_);
}

void conPTY::dropSlave() { closeFd(slave_); }

bool conPTY::waitFor(short events) {
    for (;;) {
        if (closed_.load(std::memory_order_acquire)) return false;
        struct pollfd fds[2] = {{master_, events, 0}, {wake_, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A poll failure other than EINTR counts as ready unless Close has run, so the caller
            // retries its read or write and gets the real error from that call.
            return !closed_.load();
        }
        // Close takes priority: if both the master and the wake descriptor are ready, the wait
        // still reports closed.
        if (fds[1].revents) return false;
        return true;
    }
}

Result<size_t> conPTY::Read(char* buf, size_t cap) {
    for (;;) {
        if (closed_.load(std::memory_order_acquire)) return fail(errPtyClosed);
        ssize_t n = ::read(master_, buf, cap);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return fail(errPtyClosed);
        int err = errno;
        if (err == EINTR) continue;
        // EIO: every descriptor of the far side is closed, which is the end of the stream.
        if (err == EIO) return fail(errPtyClosed);
        if (err != EAGAIN) return fail(sysError("read", err));
        // EAGAIN means no output yet: wait for the master to become readable or for Close, then
        // try the read again.
        if (!waitFor(POLLIN)) return fail(errPtyClosed);
    }
}

Result<size_t> conPTY::ReadAvailable(char* buf, size_t cap) {
    for (;;) {
        if (closed_.load(std::memory_order_acquire)) return fail(errPtyClosed);
        ssize_t n = ::read(master_, buf, cap);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return fail(errPtyClosed);
        int err = errno;
        if (err == EINTR) continue;
        // Unlike Read, an empty non-blocking read answers 0 instead of waiting.
        if (err == EAGAIN) return size_t{0};
        if (err == EIO) return fail(errPtyClosed);
        return fail(sysError("read", err));
    }
}

Result<size_t> conPTY::Write(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        if (closed_.load(std::memory_order_acquire)) return fail(errPtyClosed);
        ssize_t n = ::write(master_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        int err = errno;
        // Partial writes advance done and loop; EAGAIN (input buffer full) falls through to wait
        // for POLLOUT and then resumes at the first unwritten byte.
        if (n < 0 && err == EINTR) continue;
        if (n < 0 && err == EIO) return fail(errPtyClosed);
        if (n < 0 && err != EAGAIN) return fail(sysError("write", err));
        if (!waitFor(POLLOUT)) return fail(errPtyClosed);
    }
    return done;
}

Result<void> conPTY::Resize(int cols, int rows) {
    if (closed_.load()) return fail(errPtyClosed);
    struct winsize ws{};
    // Values above 65535 wrap when narrowed to the winsize fields.
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return fail(sysError("resizing the terminal", errno));
    return {};
}

Result<void> conPTY::Close() {
    // call_once keeps a second Close from signalling again.
    std::call_once(once_, [&] {
        closed_.store(true, std::memory_order_release);
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    });
    return {};
}

// ---- environment and shell ----

std::vector<std::string> envBlock(const std::vector<std::string>& env) {
    std::vector<std::string> out;
    std::vector<std::string> names;
    for (auto& e : env) {
        size_t eq = e.find('=');
        // A name is the text before the first '='; an entry with no '=' uses the whole string.
        // Lower-casing makes "Path" and "PATH" the same name.
        std::string name = toLowerAscii(eq == std::string::npos ? std::string_view(e) : std::string_view(e).substr(0, eq));
        bool replaced = false;
        for (size_t i = 0; i < names.size(); i++)
            if (names[i] == name) {
                // Example: {"Path=a", "HOME=h", "PATH=b"} yields {"PATH=b", "HOME=h"}; the later
                // entry takes the earlier one's slot, so order of first appearance is kept.
                out[i] = e;
                replaced = true;
                break;
            }
        if (!replaced) {
            names.push_back(std::move(name));
            out.push_back(e);
        }
    }
    return out;
}

std::string userShell() {
    // $SHELL is used only when it names a non-empty path that this process may execute.
    if (const char* s = std::getenv("SHELL"); s && *s && ::access(s, X_OK) == 0) return s;
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_shell && *res->pw_shell &&
        ::access(res->pw_shell, X_OK) == 0)
        return res->pw_shell;
    return "/bin/bash";
}

// ---- starting the shell ----

namespace {

// Runs in the forked child: async-signal-safe calls only, everything prepared before the fork.
[[noreturn]] void childSteps(int slave, int errPipe, int goRead, int goWrite, const char* path, char* const* argv,
                             char* const* envp, const char* dir, const ChildSignals& sigs) {
    // Sends errno to the parent over the close-on-exec error pipe and exits 127; the parent reads
    // it as the reason the start failed.
    auto failWith = [errPipe](int err) {
        [[maybe_unused]] auto n = ::write(errPipe, &err, sizeof err);
        ::_exit(127);
    };
    // The parent first puts this process where its programs are tracked; it says when.
    ::close(goWrite);
    char go;
    // Blocks until the parent writes its byte or closes its end. Closing this process's own copy
    // of the write end first means a parent that dies gives EOF here instead of a read that never
    // returns.
    while (::read(goRead, &go, 1) < 0 && errno == EINTR) {}
    // Orphans of the shell's programs (setsid, double forks) stay below the shell.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) failWith(errno);
    // setsid makes the child leader of a new session with no controlling terminal, which TIOCSCTTY
    // needs before it can adopt the slave.
    if (::setsid() < 0) failWith(errno);
    if (::ioctl(slave, TIOCSCTTY, 0) < 0) failWith(errno);
    for (int fd = 0; fd < 3; fd++)
        if (::dup2(slave, fd) < 0) failWith(errno);
    // Every other descriptor goes; the error pipe closes itself on exec.
    if (errPipe > 3) ::close_range(3, static_cast<unsigned>(errPipe - 1), 0);
    ::close_range(static_cast<unsigned>(errPipe + 1), ~0U, 0);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    // Signals listed in sigs.defaults get their default action back, and the mask is replaced by
    // sigs.mask, so the shell does not inherit this process's handling.
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&sigs.defaults, sig) == 1) ::sigaction(sig, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &sigs.mask, nullptr);
    if (::chdir(dir) < 0) failWith(errno);
    ::execve(path, argv, envp);
    failWith(errno);
    ::_exit(127);
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

} // namespace

Result<std::unique_ptr<shellProcess>> startInConPTY(conPTY& pty, const std::vector<std::string>& argv,
                                                     const std::string& dir, const std::vector<std::string>& env,
                                                     const shellTracking& tracking) {
    if (argv.empty()) return fail("no shell to start");
    const std::string& path = argv[0];
    // c_str would cut a path at an embedded NUL and run a different file or folder, so such input
    // is refused.
    for (auto* s : {&path, &dir})
        if (s->find('\0') != std::string::npos) return fail(format("starting %s: embedded NUL", path.c_str()));
    // argv and the environment are turned into C arrays before the fork, because the child may not
    // allocate.
    auto cargv = cStrings(argv);
    auto block = envBlock(env);
    auto cenv = cStrings(block);
    ChildSignals sigs = childSignals();
    int p[2], go[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
    if (::pipe2(go, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(p[0]);
        ::close(p[1]);
        return fail(sysError("pipe", err));
    }
    auto closeAll = [&] {
        for (int fd : {p[0], p[1], go[0], go[1]}) ::close(fd);
    };
    int slave = pty.slaveFd();
    if (slave < 0) {
        closeAll();
        return fail(format("starting %s: the terminal was already used", path.c_str()));
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        closeAll();
        return fail(wrap(sysError("fork", err), format("starting %s", path.c_str())));
    }
    // The child never returns from childSteps; everything below runs only in the parent.
    if (pid == 0) childSteps(slave, p[1], go[0], go[1], path.c_str(), cargv.data(), cenv.data(), dir.c_str(), sigs);
    ::close(p[1]);
    ::close(go[0]);
    // The parent's copy of the slave is dropped so that, once the shell and its programs close
    // theirs, Read sees EIO and reports the end of the stream.
    pty.dropSlave();
    auto sp = std::unique_ptr<shellProcess>(new shellProcess());
    sp->pid_ = pid;
    // Opened while the child is still blocked on the go pipe and so cannot have exited; pidfd_ is
    // -1 if the call fails.
    sp->pidfd_ = pidfdOpen(pid);
    sp->marker_ = tracking.marker;
    // Into the scope before the shell runs, so that nothing it starts is left outside.
    if (!tracking.scope.empty())
        if (auto scope = moveIntoScope(pid, tracking.scope)) sp->scopeDir_ = *scope;
    // Releases the child; closing go[1] afterwards gives it EOF if the byte was not delivered.
    [[maybe_unused]] auto n = ::write(go[1], "g", 1);
    ::close(go[1]);
    int childErr = 0;
    // p[1] was closed above, so this read ends with EOF when exec succeeds and the error pipe
    // closes, or with the child's errno when it fails.
    do n = ::read(p[0], &childErr, sizeof childErr);
    while (n < 0 && errno == EINTR);
    ::close(p[0]);
    if (n > 0) {
        int st;
        // A failed child has already exited; it is reaped here and reaped_ is set so that Wait
        // does not reap it again.
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        sp->reaped_ = true;
        return fail(wrap(Error::make(std::strerror(childErr)), format("starting %s", path.c_str())));
    }
    return sp;
}

shellProcess::~shellProcess() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

Result<void> shellProcess::Wait() {
    // The mutex keeps two threads from both calling waitpid on the same pid.
    std::lock_guard lock(waitMu_);
    if (reaped_) return {};
    int st;
    for (;;) {
        if (::waitpid(pid_, &st, 0) >= 0) break;
        if (errno == EINTR) continue;
        int err = errno;
        // reaped_ is set on error too, so a later Wait returns success without calling waitpid
        // again.
        reaped_ = true;
        return fail(sysError("waiting for the shell", err));
    }
    reaped_ = true;
    return {};
}


namespace {

bool carries(pid_t pid, std::string_view entry);

// The processes a shell started, by one look at /proc: its session, its descendants (only while
// the shell itself lives: its id may name another process once it is gone), the carriers of its
// marker and the members of its scope.
std::vector<pid_t> startedBy(pid_t shell, bool alive, const std::string& marker, const std::string& scope) {
    std::set<pid_t> out;
    std::multimap<pid_t, pid_t> children;
    for (auto& e : processSnapshot()) {
        // Session membership is checked for every process, whether or not the shell is still
        // alive.
        if (e.sid == shell) out.insert(e.pid);
        children.emplace(e.ppid, e.pid);
        if (!marker.empty() && carries(e.pid, marker)) out.insert(e.pid);
    }
    // Descendants are followed only through the children map built from this one snapshot, depth
    // first from the shell.
    if (alive) {
        std::vector<pid_t> todo{shell};
        while (!todo.empty()) {
            pid_t p = todo.back();
            todo.pop_back();
            for (auto [it, end] = children.equal_range(p); it != end; ++it) {
                out.insert(it->second);
                todo.push_back(it->second);
            }
        }
    }
    // An empty scope yields no members.
    for (pid_t p : cgroupMembers(scope)) out.insert(p);
    // The calling process is dropped so it never signals itself, for example when it carries the
    // marker too.
    out.erase(::getpid());
    return {out.begin(), out.end()};
}

// Whether the process's environment holds exactly this entry.
bool carries(pid_t pid, std::string_view entry) {
    int fd = ::open(format("/proc/%d/environ", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string env;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Reading stops once more than 1 MiB has been collected.
        if (n <= 0 || env.size() > (1u << 20)) break;
        env.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        // Whole entries are compared, so the marker "X=1" does not match an entry "X=10".
        if (std::string_view(env).substr(at, end - at) == entry) return true;
        at = end + 1;
    }
    return false;
}

} // namespace

std::vector<int> shellProcess::openTracked() {
    struct pollfd pf{pidfd_, POLLIN, 0};
    // A pidfd turns readable when its process exits, so a zero-timeout poll that finds nothing
    // means the shell is still running.
    bool alive = pidfd_ >= 0 && ::poll(&pf, 1, 0) == 0;
    std::vector<int> fds;
    // pidfds, so signals reach exactly the processes seen, even if an id is reused meanwhile.
    for (pid_t pid : startedBy(pid_, alive, marker_, scopeDir_)) {
        int fd = pidfdOpen(pid);
        if (fd >= 0) fds.push_back(fd);
    }
    return fds;
}

void shellProcess::end() {
    std::call_once(once_, [&] {
        // pid_ is -1 only on a shellProcess that was never started.
        if (pid_ <= 0) return;
        constexpr auto grace = std::chrono::milliseconds(500);
        auto fds = openTracked();
        // The shell itself may be a zombie already; it counts as gone.
        for (int fd : fds) pidfdSignal(fd, SIGHUP);
        // SIGCONT follows SIGHUP so that a stopped process runs again and handles the hang-up.
        for (int fd : fds) pidfdSignal(fd, SIGCONT); // stopped jobs see the hang-up too
        auto deadline = std::chrono::steady_clock::now() + grace;
        std::vector<int> left = fds;
        while (!left.empty()) {
            std::vector<struct pollfd> pfds;
            for (int fd : left) pfds.push_back({fd, POLLIN, 0});
            auto now = std::chrono::steady_clock::now();
            // Each pass rebuilds the poll set from the pidfds that have not yet turned readable,
            // until the 500 ms grace runs out.
            if (now >= deadline) break;
            // The extra millisecond covers truncation: with 499.7 ms left, poll waits 500 ms and
            // does not wake just before the deadline.
            int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
            int n = ::poll(pfds.data(), pfds.size(), ms);
            if (n < 0 && errno != EINTR) break;
            std::vector<int> still;
            for (auto& pf : pfds)
                if (!(pf.revents & POLLIN)) still.push_back(pf.fd);
            left = std::move(still);
        }
        // Whatever has not exited within the grace period is killed.
        for (int fd : left) pidfdSignal(fd, SIGKILL);
        for (int fd : fds) ::close(fd);
        // Late joiners (started while we were waiting) go the hard way.
        for (int fd : openTracked()) {
            pidfdSignal(fd, SIGKILL);
            ::close(fd);
        }
        // The cgroup is cleared last, for members that no snapshot saw.
        killCgroup(scopeDir_);
    });
}

// ---- /proc ----

namespace {

bool parseStat(std::string_view text, ProcessEntry& e) {
    // The command name may itself contain ')' or spaces, so the last ')' ends it and the fields
    // are counted from there.
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    e.name = std::string(text.substr(open + 1, close - open - 1));
    // Fields after the name: state(3) ppid(4) pgrp(5) session(6) ... starttime(22).
    std::string_view rest = text.substr(close + 1);
    std::vector<std::string_view> fields;
    size_t i = 0;
    // Counting the state as field 3, ppid is field 4 (index 1), session is field 6 (index 3) and
    // starttime is field 22 (index 19), so 20 fields are needed.
    while (i < rest.size() && fields.size() < 20) {
        while (i < rest.size() && rest[i] == ' ') i++;
        size_t j = i;
        while (j < rest.size() && rest[j] != ' ') j++;
        if (j > i) fields.push_back(rest.substr(i, j - i));
        i = j;
    }
    if (fields.size() < 20) return false;
    e.ppid = static_cast<pid_t>(std::strtol(std::string(fields[1]).c_str(), nullptr, 10));
    e.sid = static_cast<pid_t>(std::strtol(std::string(fields[3]).c_str(), nullptr, 10));
    e.startTicks = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
    return true;
}

bool readSmall(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    out.clear();
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        // Reading stops once more than 64 KiB is held. The answer is true even when the file turns
        // out empty.
        if (out.size() > 65536) break;
    }
    ::close(fd);
    return true;
}

bool readEntry(pid_t pid, ProcessEntry& e) {
    std::string text;
    if (!readSmall(format("/proc/%d/stat", pid), text)) return false;
    e.pid = pid;
    return parseStat(text, e);
}

} // namespace

std::vector<ProcessEntry> processSnapshot() {
    std::vector<ProcessEntry> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (auto* ent = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(ent->d_name, &end, 10);
        // Only names that are entirely digits are taken, which skips entries such as "self". A
        // process that ends before its stat file is read is left out.
        if (pid <= 0 || !end || *end) continue;
        ProcessEntry e;
        if (readEntry(static_cast<pid_t>(pid), e)) out.push_back(std::move(e));
    }
    ::closedir(d);
    return out;
}

std::vector<ProcessEntry> shellChildren(pid_t pid) {
    std::vector<ProcessEntry> out;
    for (auto& e : processSnapshot())
        if (e.ppid == pid) out.push_back(std::move(e));
    return out;
}

std::vector<pid_t> sessionMembers(pid_t sid) {
    std::vector<pid_t> out;
    // Processes with session id 0 (kernel threads, for example) are never matched.
    if (sid <= 0) return out;
    for (auto& e : processSnapshot())
        if (e.sid == sid) out.push_back(e.pid);
    return out;
}

namespace {

int64_t bootTimeNs() {
    static const int64_t boot = [] {
        std::string text;
        if (!readSmall("/proc/stat", text)) return int64_t{0};
        size_t at = text.find("\nbtime ");
        if (at == std::string::npos) return int64_t{0};
        // btime is in seconds since the epoch; a missing line or an unreadable file gives 0, and
        // startedNs then answers 0.
        return static_cast<int64_t>(std::strtoll(text.c_str() + at + 7, nullptr, 10)) * 1'000'000'000;
    }();
    return boot;
}

int64_t startedNs(uint64_t ticks) {
    static const long hz = ::sysconf(_SC_CLK_TCK);
    int64_t boot = bootTimeNs();
    if (boot == 0 || hz <= 0) return 0;
    // With hz = 100 each tick is 10,000,000 ns, so 250 ticks means 2.5 s after boot.
    return boot + static_cast<int64_t>(ticks) * (1'000'000'000 / hz);
}

// The program's name: the base of its first argument when it has one, else the command name.
std::string programName(const ProcessEntry& e) {
    std::string cmdline;
    std::string name;
    if (readSmall(format("/proc/%d/cmdline", e.pid), cmdline) && !cmdline.empty()) {
        // Only the first NUL-separated argument is kept: "-bash" gives "bash", and a rewritten
        // title such as "/usr/bin/prog worker" gives "prog".
        std::string first = cmdline.substr(0, cmdline.find('\0'));
        size_t sp = first.find(' ');
        if (sp != std::string::npos) first.resize(sp); // programs that rewrite their title
        name = baseName(first);
        if (!name.empty() && name[0] == '-') name.erase(0, 1); // login shells
    }
    if (name.empty()) name = e.name;
    name = toLowerAscii(name);
    // "cmd.exe" becomes "cmd"; a name that is exactly ".exe" is left alone.
    if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
    return name;
}

} // namespace

int64_t processStarted(pid_t pid) {
    ProcessEntry e;
    if (!readEntry(pid, e)) return 0;
    return startedNs(e.startTicks);
}

std::string newestChildName(pid_t pid) {
    const ProcessEntry* best = nullptr;
    int64_t bestTime = -1;
    auto kids = shellChildren(pid);
    for (auto& k : kids) {
        int64_t t = startedNs(k.startTicks);
        // The comparison is strict, so a tie keeps the earlier child. When boot time cannot be
        // read every t is 0, and the first child in /proc order wins.
        if (t > bestTime) {
            bestTime = t;
            best = &k;
        }
    }
    return best ? programName(*best) : std::string();
}

} // namespace vesk
