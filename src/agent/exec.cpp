#include "agent/exec.h"

#include <atomic>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include "agent/scrub.h"
#include "base/process.h"

namespace vesk {

namespace {

// While alive, SIGINT, SIGTERM and SIGHUP are taken off the process and turn into a stop
// request; the signal that came is kept so the exit code can say so, as a shell's would.
class SignalStop {
public:
    SignalStop() {
        sigemptyset(&set_);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, s);
        if (pthread_sigmask(SIG_BLOCK, &set_, &old_) != 0) return;
        blocked_ = true;
        sigfd_ = ::signalfd(-1, &set_, SFD_CLOEXEC);
        wakefd_ = ::eventfd(0, EFD_CLOEXEC);
        if (sigfd_ < 0 || wakefd_ < 0) return;
        thread_ = std::thread([this] {
            pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wakefd_, POLLIN, 0}};
            while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
                if (fds[1].revents) return;
                if (fds[0].revents & POLLIN) {
                    signalfd_siginfo info{};
                    if (::read(sigfd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                        signal_.store(static_cast<int>(info.ssi_signo));
                        source_.request_stop();
                    }
                }
            }
        });
    }
    ~SignalStop() {
        if (thread_.joinable()) {
            uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wakefd_, &one, sizeof one);
            thread_.join();
        }
        if (sigfd_ >= 0) ::close(sigfd_);
        if (wakefd_ >= 0) ::close(wakefd_);
        // A signal that came is acted on by the stop; the rest stay blocked no longer.
        if (blocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    std::stop_token token() const { return source_.get_token(); }
    int signal() const { return signal_.load(); }

private:
    sigset_t set_{}, old_{};
    bool blocked_ = false;
    int sigfd_ = -1, wakefd_ = -1;
    std::stop_source source_;
    std::atomic<int> signal_{0};
    std::thread thread_;
};

} // namespace

std::string execShell() {
    auto sh = getEnv("SHELL");
    return sh && !sh->empty() ? *sh : "/bin/sh";
}

ExecResult runWithSecrets(const ExecRequest& req) {
    ExecResult res;
    Scrubber scrubber(req.secrets);
    ScrubStream stream(scrubber, req.onOutput ? req.onOutput : [](std::string_view) {});

    std::optional<SignalStop> signals;
    if (req.forwardSignals) signals.emplace();
    // Either the caller's stop or a signal ends the child.
    std::stop_source both;
    std::optional<std::stop_callback<std::function<void()>>> fromCaller, fromSignal;
    if (req.stop.stop_possible())
        fromCaller.emplace(req.stop, std::function<void()>([&both] { both.request_stop(); }));
    if (signals) fromSignal.emplace(signals->token(), std::function<void()>([&both] { both.request_stop(); }));

    std::vector<std::pair<std::string, std::string>> set(req.secrets.begin(), req.secrets.end());
    ProcessSpec spec;
    spec.argv = {req.shell.empty() ? execShell() : req.shell, "-c", req.command};
    spec.env = environWith(set);
    spec.dir = req.dir;
    spec.combineOutput = true;
    spec.timeout = req.timeout;
    spec.stop = both.get_token();
    spec.onOutput = [&](std::string_view data, bool) { stream.write(data); };

    auto start = std::chrono::steady_clock::now();
    auto run = runProcess(spec);
    res.duration = std::chrono::steady_clock::now() - start;
    stream.finish();
    if (!run) {
        res.startError = run.error();
        return res;
    }
    res.exitCode = run->exitCode;
    res.signal = run->signal;
    res.timedOut = run->timedOut;
    res.stopped = run->stopped;
    // Killed because we were told to stop by a signal: report that signal, not our SIGKILL.
    if (signals && signals->signal() != 0 && run->stopped) res.exitCode = 128 + signals->signal();
    return res;
}

size_t execCommandLineBytes(const std::string& command, const std::string& shell) {
    std::string program = shell.empty() ? execShell() : shell;
    std::string file = lookPath(program).value_or(program);
    // Each string with its terminating zero, each argument with its pointer; the file name is
    // copied for the new program too.
    return file.size() + 1 + program.size() + 1 + 3 + command.size() + 1 + 3 * sizeof(char*);
}

} // namespace vesk
