/*
 * moveIntoScope asks the user's systemd, over the session bus, to start a transient scope unit
 * around a process. It then waits until /proc/<pid>/cgroup names that unit and returns the cgroup
 * directory under the cgroup2 mount point. One process-wide userSystemd, used under its mutex,
 * keeps the bus connection and a sticky failure. Once the scope can't be started, later calls fail
 * at once with the same reason. cgroupMembers and killCgroup work on the returned directory.
 */
#include "platform/procscope.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "platform/sdbus.h"

namespace vesk {

namespace {

// Where cgroup v2 is mounted (the unified hierarchy), from /proc/self/mountinfo; empty without one.
std::string cgroup2Root() {
    auto text = readFileCapped("/proc/self/mountinfo");
    if (!text) return "";
    // The first cgroup2 mount wins. Example: "30 23 0:26 / /sys/fs/cgroup rw shared:4 - cgroup2
    // cgroup2 rw" gives "/sys/fs/cgroup", the fifth field before the dash.
    for (auto line : splitString(*text, '\n')) {
        // id parent major:minor root mount-point options [optional...] - fstype source super
        auto dash = line.find(" - ");
        if (dash == std::string::npos || !std::string_view(line).substr(dash + 3).starts_with("cgroup2 ")) continue;
        auto fields = splitString(line.substr(0, dash), ' ');
        if (fields.size() >= 5) return fields[4];
    }
    return "";
}

// The cgroup v2 path of a process ("0::/a/b" in /proc/<pid>/cgroup).
std::string cgroupOf(pid_t pid) {
    auto text = readFileCapped(format("/proc/%d/cgroup", pid));
    if (!text) return "";
    // Example: "0::/user.slice/a.scope" gives "/user.slice/a.scope"; the result is empty when no
    // v2 line exists.
    for (auto line : splitString(*text, '\n'))
        if (line.starts_with("0::")) return line.substr(3);
    return "";
}

struct userSystemd {
    std::mutex mu;
    bool unavailable = false;
    std::string problem;
    const SdBus* fn = nullptr;
    sd_bus* bus = nullptr;
};

userSystemd& systemd() {
    static userSystemd s;
    return s;
}

Result<void> startScope(userSystemd& s, pid_t pid, const std::string& unit) {
    // The user bus connection is opened once and reused across calls.
    if (!s.bus) {
        s.fn = TRY(loadSdBus());
        if (int r = s.fn->open_user(&s.bus); r < 0) {
            s.bus = nullptr;
            return fail("connecting to the user bus: " + errnoText(r));
        }
    }
    sd_bus_message* raw = nullptr;
    int r = s.fn->new_method_call(s.bus, &raw, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                  "org.freedesktop.systemd1.Manager", "StartTransientUnit");
    if (r < 0) return fail("building StartTransientUnit: " + errnoText(r));
    Msg m(s.fn, raw);
    // A bus without systemd must answer at once rather than try to start one.
    s.fn->set_auto_start(m.m, 0);
    // The unit name and the job mode "fail", then the properties: a PIDs array with one pid, a
    // description, and a collect mode that removes the unit once it is inactive or failed. The
    // final 0 is an empty auxiliary-unit array.
    r = s.fn->append(m.m, "ss", unit.c_str(), "fail");
    if (r >= 0) r = s.fn->open_container(m.m, 'a', "(sv)");
    if (r >= 0) r = s.fn->append(m.m, "(sv)", "PIDs", "au", 1, static_cast<uint32_t>(pid));
    if (r >= 0) r = s.fn->append(m.m, "(sv)", "Description", "s", "Vesk terminal tab");
    if (r >= 0) r = s.fn->append(m.m, "(sv)", "CollectMode", "s", "inactive-or-failed");
    if (r >= 0) r = s.fn->close_container(m.m);
    if (r >= 0) r = s.fn->append(m.m, "a(sa(sv))", 0);
    if (r < 0) return fail("building StartTransientUnit: " + errnoText(r));
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Timeout in microseconds: 2 seconds.
    r = s.fn->call(s.bus, m.m, 2'000'000, &err, &reply);
    if (r < 0) {
        // Uses the D-Bus error name, not its message.
        std::string text = err.name ? std::string(err.name) : errnoText(r);
        s.fn->error_free(&err);
        return fail("the user's systemd: " + text);
    }
    Msg answer(s.fn, reply);
    return {};
}

} // namespace

Result<std::string> moveIntoScope(pid_t pid, const std::string& unit) {
    auto& s = systemd();
    // Held for the whole call, waiting included, so scopes start one at a time.
    std::lock_guard lock(s.mu);
    if (s.unavailable) return fail(s.problem);
    std::string root = cgroup2Root();
    auto started = root.empty() ? Result<void>(fail("no cgroup v2")) : startScope(s, pid, unit);
    if (!started) {
        // Nothing will change while this process runs: no more attempts, no more waiting.
        s.unavailable = true;
        s.problem = started.error().message();
        if (s.bus) s.fn->close_unref(std::exchange(s.bus, nullptr));
        return fail(s.problem);
    }
    // systemd moves the process when its job runs, just after answering.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        std::string path = cgroupOf(pid);
        // Example: root "/sys/fs/cgroup", path "/user.slice/vesk-1.scope", unit "vesk-1.scope"
        // give the path joined to root without its leading slash.
        if (path.ends_with("/" + unit)) return joinPath(root, path.substr(1));
        if (std::chrono::steady_clock::now() >= deadline) return fail("the scope " + unit + " did not take the process");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<pid_t> cgroupMembers(const std::string& dir) {
    std::vector<pid_t> out;
    if (dir.empty()) return out;
    auto text = readFileCapped(joinPath(dir, "cgroup.procs"));
    if (!text) return out;
    // Lines that do not parse to a positive number, such as the empty last line, are skipped.
    for (auto line : splitString(*text, '\n'))
        if (auto pid = std::strtol(line.c_str(), nullptr, 10); pid > 0) out.push_back(static_cast<pid_t>(pid));
    return out;
}

void killCgroup(const std::string& dir) {
    if (dir.empty()) return;
    // Writing "1" to cgroup.kill kills the whole group in one step. If that file can't be opened
    // or written, each listed member gets SIGKILL instead.
    int fd = ::open(joinPath(dir, "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        bool done = ::write(fd, "1", 1) == 1;
        ::close(fd);
        if (done) return;
    }
    for (pid_t pid : cgroupMembers(dir)) ::kill(pid, SIGKILL);
}

} // namespace vesk
