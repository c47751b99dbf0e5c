// Shells on pseudo terminals: the terminal pair with its wake descriptor (`conPTY`), the shell
// leading its own session (`shellProcess`), and the /proc questions asked about a running shell.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace vesk {

// Read and Write answer this once the channel is closed or the terminal's far side is gone.
extern const Error errPtyClosed;

// The master side of one pseudo terminal. Read and Write never block on a descriptor that
// Close could release: they poll the master together with a wake descriptor that Close signals.
// The descriptors themselves are released by the destructor, after every reader and writer
// has returned.
class conPTY {
public:
    ~conPTY();
    conPTY(const conPTY&) = delete;
    conPTY& operator=(const conPTY&) = delete;

    // Reads available output (blocking until some arrives); errPtyClosed at the end of stream.
    Result<size_t> Read(char* buf, size_t cap);
    // Reads what is waiting now without waiting for more: 0 when nothing is.
    Result<size_t> ReadAvailable(char* buf, size_t cap);
    // Writes all bytes (blocking while the terminal's input buffer is full).
    Result<size_t> Write(std::string_view data);
    Result<void> Resize(int cols, int rows);
    // Wakes Read and Write for good; later calls do nothing.
    Result<void> Close();

    int masterFd() const { return master_; }
    int slaveFd() const { return slave_; }
    // The child holds the terminal now; the parent drops its copy of the far side.
    void dropSlave();

private:
    friend Result<std::unique_ptr<conPTY>> newConPTY(int cols, int rows);
    conPTY() = default;
    bool waitFor(short events); // false when woken by Close
    int master_ = -1;
    int slave_ = -1;
    int wake_ = -1;
    std::atomic<bool> closed_{false};
    std::once_flag once_;
};

// A pseudo terminal of cols × rows.
Result<std::unique_ptr<conPTY>> newConPTY(int cols, int rows);

// How the processes a shell starts are found again when it ends, beyond its session (which a
// program leaves with setsid). The shell is always a child subreaper, so orphans of its programs
// stay below it in the process tree.
struct shellTracking {
    // An environment entry ("NAME=value", in env) that every process started in the shell
    // inherits; ending the shell ends every process that carries it.
    std::string marker;
    // A transient systemd scope to run the shell in, when the user's systemd offers one.
    std::string scope;
};

// A shell started on a pseudo terminal, leading a new session.
class shellProcess {
public:
    ~shellProcess();
    pid_t pid() const { return pid_; }
    // Blocks until the shell ends (it is reaped here); only the waiting error is reported.
    Result<void> Wait();
    // Once: hang up every process the shell started (its session, its descendants, the
    // carriers of its marker, its scope), then kill what is left after a short wait. Safe from
    // any thread, any number of times.
    void end();
    // The cgroup folder of the shell's scope; empty without one.
    const std::string& scopeDir() const { return scopeDir_; }

private:
    friend Result<std::unique_ptr<shellProcess>> startInConPTY(conPTY& pty, const std::vector<std::string>& argv,
                                                                const std::string& dir,
                                                                const std::vector<std::string>& env,
                                                                const shellTracking& tracking);
    std::vector<int> openTracked();
    pid_t pid_ = -1;
    int pidfd_ = -1; // tells whether pid_ is still this shell
    std::string marker_;
    std::string scopeDir_;
    std::once_flag once_;
    std::mutex waitMu_;
    bool reaped_ = false;
};

// Starts argv[0] (a full path) in dir with exactly env, on the pseudo terminal as its
// controlling terminal. A failed exec is reported here, not as an early exit.
Result<std::unique_ptr<shellProcess>> startInConPTY(conPTY& pty, const std::vector<std::string>& argv,
                                                     const std::string& dir, const std::vector<std::string>& env,
                                                     const shellTracking& tracking = {});

// The environment with names compared case-insensitively: a later entry replaces an earlier one
// at the earlier one's place.
std::vector<std::string> envBlock(const std::vector<std::string>& env);

// The user's shell: $SHELL, else the passwd entry, else /bin/bash.
std::string userShell();

// One process as /proc shows it.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t sid = 0;
    uint64_t startTicks = 0; // clock ticks since boot
    std::string name;        // the command name (comm)
};

// Every process of the system, in /proc order; empty when /proc cannot be read.
std::vector<ProcessEntry> processSnapshot();
// The direct children of pid.
std::vector<ProcessEntry> shellChildren(pid_t pid);
// The processes whose session id is sid (the session leader included).
std::vector<pid_t> sessionMembers(pid_t sid);
// Start time in nanoseconds since the Unix epoch; 0 when it cannot be read.
int64_t processStarted(pid_t pid);
// The name of the most recently started direct child, lower-cased; empty when there is none.
std::string newestChildName(pid_t pid);

} // namespace vesk
