/*
 * Runs real child processes through runProcess and checks the results. These cover separate or
 * combined output, input, environment and working folder, and exit codes for signals. They also
 * cover timeouts and stop requests killing the child, and closed descriptors. The tests also check
 * that the three ways of starting a child (runProcess, spawnDetached and a pseudo-terminal) all
 * give it default blocked and ignored signals.
 */
#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "base/process.h"
#include "platform/pty.h"

using namespace vesk;
using namespace std::chrono_literals;

// A failure to run is recorded as a test failure, and a default ProcessResult is returned so the
// caller's checks still run.
static ProcessResult run(ProcessSpec spec) {
    auto r = runProcess(spec);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r.value_or(ProcessResult{});
}

TEST(Process, CapturesApartOrTogether) {
    auto apart = run({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
    EXPECT_EQ(apart.out, "out\n");
    EXPECT_EQ(apart.err, "err\n");
    EXPECT_EQ(apart.exitCode, 3);
    auto together = run({.argv = {"sh", "-c", "echo out; echo err >&2"}, .combineOutput = true});
    EXPECT_EQ(together.out, "out\nerr\n");
    EXPECT_EQ(together.err, "");
}

TEST(Process, InputEnvironmentAndFolder) {
    auto r = run({.argv = {"sh", "-c", "cat; printf \"$FOO\"; pwd"},
                  .env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"},
                  .dir = "/tmp",
                  .input = "typed "});
    // cat copies "typed " without a newline, printf adds "bar" without one, and pwd ends the line
    // with the folder.
    EXPECT_EQ(r.out, "typed bar/tmp\n");
}

TEST(Process, LargeInputAndOutputDoNotDeadlock) {
    // At 4 MiB, well beyond a pipe's buffer, the input must be written while the output is read,
    // or both sides would block.
    std::string big(4 << 20, 'x');
    auto r = run({.argv = {"cat"}, .input = big});
    EXPECT_EQ(r.out.size(), big.size());
}

// A child that ends without reading its input (a hook that has nothing to do) costs the caller
// nothing: the rest of the input is dropped, and no SIGPIPE ends this process.
TEST(Process, InputNobodyReadsIsDropped) {
    auto r = run({.argv = {"true"}, .input = std::string(1 << 20, 'x')});
    EXPECT_EQ(r.exitCode, 0);
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Process, SignalGivesShellStyleCode) {
    // The shell convention gives 128 plus the signal number, so SIGTERM (15) becomes 143.
    auto r = run({.argv = {"sh", "-c", "kill -TERM $$"}});
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.exitCode, 128 + SIGTERM);
}

TEST(Process, TimeoutKillsTheWholeGroup) {
    auto start = std::chrono::steady_clock::now();
    // The backgrounded sleep shares the group, so the timeout must end it too, well before its 30
    // seconds.
    auto r = run({.argv = {"sh", "-c", "sleep 30 & sleep 30"}, .timeout = 200ms});
    EXPECT_TRUE(r.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, StopRequestKills) {
    std::stop_source src;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        src.request_stop();
    });
    auto r = run({.argv = {"sleep", "30"}, .stop = src.get_token()});
    EXPECT_TRUE(r.stopped);
    // A stop kills with SIGKILL, so the code is 128 + 9.
    EXPECT_EQ(r.exitCode, 128 + SIGKILL);
}

TEST(Process, NoInheritedDescriptors) {
    // A high number, so that no descriptor the child opens itself can take it.
    int null = ::open("/dev/null", O_RDONLY);
    // F_DUPFD returns the lowest free descriptor at or above 57, without FD_CLOEXEC.
    int fd = ::fcntl(null, F_DUPFD, 57); // not close-on-exec
    ::close(null);
    ASSERT_GE(fd, 57);
    std::string probe = "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && echo inherited || echo closed";
    auto r = run({.argv = {"sh", "-c", probe}});
    // Control run: fd 1 is the output pipe, so the same test must report it as inherited.
    auto control = run({.argv = {"sh", "-c", "[ -e /proc/self/fd/1 ] && echo inherited || echo closed"}});
    ::close(fd);
    EXPECT_EQ(r.out, "closed\n");
    EXPECT_EQ(control.out, "inherited\n"); // the probe does see open descriptors
}

// The blocked and the ignored signals of a running process, as /proc shows them ("blk ign", hex).
static std::string signalState(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line, blk = "?", ign = "?";
    while (std::getline(f, line)) {
        // substr(8) skips "SigBlk:\t"; the hex mask is stored as a decimal string so that an empty
        // mask reads "0".
        if (line.rfind("SigBlk:\t", 0) == 0) blk = std::to_string(std::stoull(line.substr(8), nullptr, 16));
        // glibc reserves signals 32 and 33 for itself and its posix_spawn starts them ignored.
        if (line.rfind("SigIgn:\t", 0) == 0)
            ign = std::to_string(std::stoull(line.substr(8), nullptr, 16) & ~(3ull << 31));
    }
    return blk + " " + ign;
}

TEST(Process, EveryStarterGivesTheChildDefaultSignals) {
    // What this thread blocks and this process ignores must not reach a child.
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
    auto oldUsr2 = std::signal(SIGUSR2, SIG_IGN);
    // Confirms the probe sees the SIGUSR1 block and the SIGUSR2 ignore before any child is
    // started.
    ASSERT_NE(signalState(::getpid()), "0 0"); // the probe does see them

    std::string run;
    std::stop_source stop;
    ProcessSpec spec{.argv = {"sleep", "30"}, .stop = stop.get_token()};
    // Reads the child's state while it sleeps, then stops it so runProcess returns.
    spec.onStart = [&](int pid) {
        run = signalState(pid);
        stop.request_stop();
    };
    (void)runProcess(spec);
    std::string detached;
    // The detached child is not reaped by anything here, so it is killed and waited for after
    // probing.
    if (auto pid = spawnDetached({"sleep", "30"}); pid) {
        detached = signalState(*pid);
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
    }
    std::string tab;
    // A pseudo-terminal of 80 by 24 with a sleeping child, probed and then ended and waited on.
    if (auto pty = newConPTY(80, 24); pty) {
        if (auto shell = startInConPTY(**pty, {"/bin/sleep", "30"}, "/", {"PATH=/usr/bin:/bin"}); shell) {
            tab = signalState((*shell)->pid());
            (*shell)->end();
            (void)(*shell)->Wait();
        }
    }

    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::signal(SIGUSR2, oldUsr2);
    // Every starter must give "0 0", although the test thread blocked SIGUSR1 and the process
    // ignored SIGUSR2 when each child started.
    EXPECT_EQ(run, "0 0");
    EXPECT_EQ(detached, "0 0");
    EXPECT_EQ(tab, "0 0");
}

TEST(Process, MissingProgramFailsToStart) {
    auto r = runProcess({.argv = {"/no/such/program"}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("start /no/such/program"), std::string::npos);
}

TEST(Process, BackgroundChildHoldingThePipeDoesNotHang) {
    auto start = std::chrono::steady_clock::now();
    // The subshell's sleep keeps the output pipe open; the run must return soon after sh exits,
    // within 5s and far short of the 20s timeout.
    auto r = run({.argv = {"sh", "-c", "echo hi; (sleep 30 &)"}, .timeout = 20s});
    EXPECT_EQ(r.out, "hi\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, StreamsOutput) {
    std::string seen;
    auto r = run({.argv = {"sh", "-c", "printf abc; printf def >&2"},
                  .combineOutput = true,
                  .onOutput = [&](std::string_view d, bool) { seen += d; }});
    // With onOutput set, data goes to the callback and out stays empty; the 6 bytes come from both
    // streams.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(seen.size(), 6u);
}

TEST(Process, EnvironWithSetsAndRemoves) {
    ::setenv("VESK_T_A", "1", 1);
    ::setenv("VESK_T_B", "2", 1);
    // Built from the current environment, with VESK_T_A set to x and VESK_T_B removed; exactly one
    // A entry is expected.
    auto env = environWith({{"VESK_T_A", "x"}}, {"VESK_T_B"});
    int a = 0;
    for (auto& e : env) {
        if (e.rfind("VESK_T_A=", 0) == 0) { EXPECT_EQ(e, "VESK_T_A=x"); ++a; }
        EXPECT_NE(e.rfind("VESK_T_B=", 0), 0u);
    }
    EXPECT_EQ(a, 1);
}
