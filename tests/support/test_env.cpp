/*
 * Gives each test private surroundings and helpers. These are temp folders removed with their
 * object, and a fixture that points HOME and the XDG folders into one and unsets variables that
 * would reach the user's session. There is also a runner for the built vesk executable, a check
 * that a thread sleeps in the kernel, and a child server whose first output line is read back.
 * TempHomeTest records every variable it changes in SetUp and restores them in TearDown.
 * ServerProcess holds the child's pid and the read end of its stdout pipe until stop signals and
 * reaps it.
 */
#include "support/test_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vesk::test {

// mkdtemp fills in the XXXXXX in place in tmpl's buffer; a failure aborts the whole test program.
// canonical resolves any symbolic links, so path_ is the real path.
TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = std::filesystem::canonical(tmpl).string();
}

// The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
// left behind.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

void TempHomeTest::SetUp() {
    home_ = std::make_unique<TempDir>();
    // Each change first records the old value, or nullopt when the variable was unset.
    auto set = [&](const char* k, const std::string& v) {
        const char* old = std::getenv(k);
        saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(k, v.c_str(), 1);
    };
    auto unset = [&](const char* k) {
        const char* old = std::getenv(k);
        saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
        ::unsetenv(k);
    };
    set("HOME", home_->path());
    set("XDG_DATA_HOME", home_->path() + "/.local/share");
    set("XDG_CONFIG_HOME", home_->path() + "/.config");
    set("XDG_CACHE_HOME", home_->path() + "/.cache");
    // Nothing in a test reaches the user's own session services or tab.
    unset("DBUS_SESSION_BUS_ADDRESS");
    for (const char* k : {"VESK_TERMINAL", "VESK_TERMINAL_SESSION", "VESK_PROGRESS_DIR", "VESK_KEEPAWAKE_DIR",
                          "VESK_CLAUDE_SESSIONS_DIR", "VESK_CARDS_DIR", "VESK_DOCUMENTS_DIR", "CLAUDECODE"})
        unset(k);
}

void TempHomeTest::TearDown() {
    // Restoring in reverse order means a variable changed twice ends at its value from before the
    // first change.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
    saved_.clear();
    home_.reset();
}

std::string TempHomeTest::dataDir() const { return home_->path() + "/.local/share/Vesk"; }

ProcessResult runVesk(const std::vector<std::string>& args, const std::string& dir,
                      const std::optional<std::string>& input,
                      const std::vector<std::pair<std::string, std::string>>& env) {
    ProcessSpec spec;
    spec.argv = {VESK_BIN};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.dir = dir;
    spec.input = input;
    spec.env = environWith(env);
    spec.timeout = std::chrono::seconds(60);
    auto res = runProcess(spec);
    if (!res) {
        ADD_FAILURE() << res.error().message();
        return {};
    }
    return *res;
}

// The state is the character two past the last ')' in /proc/self/task/<tid>/stat; the last one is
// used because the thread name in parentheses may itself hold ')'. 'S' means interruptible sleep,
// so "1234 (worker) S ..." passes.
bool threadBlocked(pid_t tid) {
    return eventually([&] {
        std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
    });
}

bool underCI() { return getEnv("CI").value_or("") == "true"; }

int raceRounds(int rounds) {
    // A value below 1, or one atoi cannot read (giving 0), yields 1 round.
    if (auto r = getEnv("VESK_RACE_ROUNDS")) return std::max(1, std::atoi(r->c_str()));
    return rounds;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

ServerProcess::~ServerProcess() { stop(); }

std::string ServerProcess::start(const std::vector<std::string>& argv,
                                 const std::vector<std::pair<std::string, std::string>>& env) {
    // Starting again first stops and reaps any earlier child.
    stop();
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the executed server; the dup2 below makes a stdout
    // copy without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return "";
    std::vector<std::string> envs = environWith(env);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    // The pid is taken before fork so the child can see that the parent already died before prctl
    // took hold, when no death signal would ever come.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // A test that dies (a sanitizer's abort, a crash) takes its server along: an orphan would
        // hold the test's output open, and ctest would wait for it until its time-out.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(fds[1], 1);
        // A server never reads the test's own standard input.
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        ::execvpe(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    pid_ = pid;
    out_ = fds[0];
    std::string line;
    // Reads one byte at a time, so nothing past the first line leaves the pipe. The 200 ms polls
    // let the 20 s deadline be checked. A read of 0 (the server closed its output) or an error
    // gives "".
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char c;
        if (::read(out_, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return "";
}

void ServerProcess::stop() {
    // waitpid reaps the child after SIGTERM and blocks until it exits.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

void writeFile(const std::string& path, std::string_view data) {
    // Parent folders are made first; the file is then truncated and written byte for byte.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

} // namespace vesk::test
