// Peak memory of `vesk mcp` while the exec tool answers with 10, 100 and 300 MB of output, and
// while it reads a 300 MB request line that has no line end yet. The output (or the line) is
// held once: the server's resident high-water mark may grow by at most 1.5 times its size over
// what it was before the call. A wrong answer, or growth past that, ends the program with
// status 1 so that ctest fails (benchmark_main alone would exit 0 after SkipWithError).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr double kMaxGrowth = 1.5;
bool gFailed = false;

void failRun(benchmark::State& state, const std::string& why) {
    gFailed = true;
    state.SkipWithError(why.c_str());
}

// A data folder of its own, with an empty configuration.
struct Home {
    std::string dir;
    Home() {
        // mkdtemp fills in the trailing XXXXXX in place, through dir's own buffer, so dir ends up
        // naming the folder it made; with no folder there is nothing to run in, hence the abort.
        dir = (std::filesystem::temp_directory_path() / "vesk-execmem-XXXXXX").string();
        if (!::mkdtemp(dir.data())) std::abort();
        // The configuration sits under data/Vesk because Server points XDG_DATA_HOME at dir/data.
        std::filesystem::create_directories(dir + "/data/Vesk");
        std::ofstream(dir + "/data/Vesk/config.json") << "{}";
    }
    // The error_code overload keeps the destructor from throwing when removal fails.
    ~Home() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// `vesk mcp` on two pipes.
class Server {
public:
    explicit Server(const Home& home) {
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies made onto 0
        // and 1 do not carry the flag, so the server keeps only those.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        std::vector<std::string> env;
        // Copies the environment except the keys replaced below, so the server finds the temporary
        // home and not the user's; an entry with no '=' counts whole as its key.
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            std::string_view key = entry.substr(0, entry.find('='));
            if (key != "HOME" && key != "XDG_DATA_HOME" && key != "XDG_CONFIG_HOME" && key != "SHELL" &&
                key != "DBUS_SESSION_BUS_ADDRESS")
                env.emplace_back(entry);
        }
        env.push_back("HOME=" + home.dir);
        env.push_back("XDG_DATA_HOME=" + home.dir + "/data");
        env.push_back("XDG_CONFIG_HOME=" + home.dir + "/config");
        env.push_back("SHELL=/bin/sh");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // The server starts in the temporary folder; addchdir_np is a GNU extension, not POSIX.
        posix_spawn_file_actions_addchdir_np(&fa, home.dir.c_str());
        char arg0[] = "vesk", arg1[] = "mcp";
        char* argv[] = {arg0, arg1, nullptr};
        if (::posix_spawn(&pid_, VESK_BIN, &fa, nullptr, argv, envp.data()) != 0) std::abort();
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Server() {
        // Closing the input first ends the server's requests; draining the output then lets a
        // server blocked on a full pipe finish writing and exit, so waitpid can reap it.
        if (in_ >= 0) ::close(in_);
        char sink[65536];
        while (::read(out_, sink, sizeof sink) > 0) {}
        ::close(out_);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }

    // Loops over partial writes and retries EINTR; a write can block while the pipe is full until
    // the server reads, and any error or zero-length write gives false.
    bool send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::write(in_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(size_t(n));
        }
        return true;
    }

    // Hands one line (without its end) to `take` in pieces; false when the output ends first.
    bool readLine(const std::function<void(std::string_view)>& take) {
        // buf_[pos_, len_) holds bytes read but not yet handed out. With "ab\ncd" buffered, a call
        // hands over "ab" and leaves pos_ at 3; the next hands over "cd", marks the buffer used up
        // and reads again, so a 300 MB line never sits whole in this process.
        for (;;) {
            if (pos_ == len_) {
                ssize_t n = ::read(out_, buf_.data(), buf_.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                pos_ = 0;
                len_ = size_t(n);
            }
            std::string_view rest(buf_.data() + pos_, len_ - pos_);
            size_t nl = rest.find('\n');
            take(rest.substr(0, nl));
            if (nl != std::string_view::npos) {
                pos_ += nl + 1;
                return true;
            }
            pos_ = len_;
        }
    }
    std::string line() {
        std::string out;
        // "(no answer)" makes every caller's prefix check fail with a readable reason when the
        // output ends.
        if (!readLine([&](std::string_view piece) { out.append(piece); })) return "(no answer)";
        return out;
    }

    // The server's resident high-water mark, in bytes.
    long long highWater() const {
        // Lines read "VmHWM:   2048 kB"; the value is in kB, so 2048 becomes 2097152 bytes. The
        // rest of each other line is skipped, and -1 means the key was never seen.
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string key;
        while (status >> key) {
            if (key == "VmHWM:") {
                long long kb = 0;
                status >> kb;
                return kb * 1024;
            }
            status.ignore(1 << 20, '\n');
        }
        return -1;
    }

    bool initialize() {
        // Only the request carries an id; the notification gets no answer, so a single line is
        // read back and it must be the result for id 1.
        send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
             "\n"
             R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
             "\n");
        return line().starts_with(R"({"jsonrpc":"2.0","id":1,"result":)");
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::vector<char> buf_ = std::vector<char>(1 << 20);
    size_t pos_ = 0, len_ = 0;
};

// Checks a line piece by piece against literal parts and runs of one byte.
class Expect {
public:
    // With repeat left at 0 the part is the literal text; otherwise it is count copies of repeat.
    struct Part {
        std::string text;
        char repeat = 0;
        size_t count = 0;
    };
    explicit Expect(std::vector<Part> parts) : parts_(std::move(parts)) {}
    // left is what the current part still expects. Fed "aba" then "aa" against parts "ab" and
    // three 'a': "ab" ends the first part, "a" gets 1 of 3, and "aa" ends the run. A byte past the
    // last part fails the check.
    void feed(std::string_view piece) {
        while (!piece.empty() && ok_) {
            if (part_ == parts_.size()) {
                ok_ = false;
                return;
            }
            const Part& p = parts_[part_];
            size_t left = (p.repeat ? p.count : p.text.size()) - at_;
            size_t n = std::min(left, piece.size());
            for (size_t i = 0; i < n && ok_; i++) ok_ = piece[i] == (p.repeat ? p.repeat : p.text[at_ + i]);
            at_ += n;
            piece.remove_prefix(n);
            if (n == left) {
                part_++;
                at_ = 0;
            }
        }
    }
    // A line that ended early leaves part_ short of the end, so done stays false.
    bool done() const { return ok_ && part_ == parts_.size(); }

private:
    std::vector<Part> parts_;
    size_t part_ = 0, at_ = 0;
    bool ok_ = true;
};

// command and dir go into the JSON unescaped. In the raw string below, \\000 is two backslashes;
// JSON decoding leaves one, so tr is given \000.
std::string execCall(int id, const std::string& command, const std::string& dir) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"exec","arguments":{"command":")" + command +
           R"(","directory":")" + dir + "\"}}}\n";
}

void report(benchmark::State& state, long long before, long long after, size_t size) {
    double growth = double(after - before);
    state.counters["size_MB"] = double(size) / 1e6;
    state.counters["peak_growth_MB"] = growth / 1e6;
    state.counters["growth_per_byte"] = growth / double(size);
    // VmHWM never falls, so growth is not negative; with 100 MB of output, 140e6 bytes of growth
    // passes (1.4 per byte) and 160e6 fails.
    if (growth > kMaxGrowth * double(size))
        failRun(state, "peak memory grew by " + std::to_string(growth / double(size)) + " times the size");
}

void BM_ExecOutputPeak(benchmark::State& state) {
    // Decimal megabytes: an argument of 10 means 10,000,000 bytes.
    const size_t size = size_t(state.range(0)) * 1000 * 1000;
    for (auto _ : state) {
        Home home;
        Server server(home);
        if (!server.initialize()) return failRun(state, "the server did not initialise");
        // A first, tiny exec puts the exec path's one-time cost into before, so it is not counted
        // as growth.
        server.send(execCall(2, "true", home.dir));
        if (std::string l = server.line(); l.find(R"("exitCode":0)") == std::string::npos)
            return failRun(state, "a first exec failed: " + l.substr(0, 300));
        long long before = server.highWater();

        // Every byte becomes 'a', which JSON leaves unescaped, so each copy of the output in the
        // answer is exactly size bytes.
        server.send(execCall(3, "head -c " + std::to_string(size) + R"( /dev/zero | tr '\\000' a)", home.dir));
        // The answer carries the output twice: once inside the text item, whose JSON is escaped
        // into a string, and once in structuredContent; readLine feeds it to the check in pieces
        // as it arrives.
        Expect want({{R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"output\":\")"},
                     {"", 'a', size},
                     {R"(\",\"exitCode\":0}"}],"structuredContent":{"output":")"},
                     {"", 'a', size},
                     {R"(","exitCode":0}}})"}});
        if (!server.readLine([&](std::string_view piece) { want.feed(piece); }) || !want.done())
            return failRun(state, "the exec answer is not the command's output");
        report(state, before, server.highWater(), size);
    }
}
BENCHMARK(BM_ExecOutputPeak)->ArgName("MB")->Arg(10)->Arg(100)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LongRequestLinePeak(benchmark::State& state) {
    const size_t size = size_t(state.range(0)) * 1000 * 1000;
    for (auto _ : state) {
        Home home;
        Server server(home);
        if (!server.initialize()) return failRun(state, "the server did not initialise");
        long long before = server.highWater();
        std::string piece(1 << 20, 'x');
        // 1 MiB pieces, the last one trimmed: 300,000,000 bytes is 286 whole pieces plus 107,264
        // bytes.
        for (size_t sent = 0; sent < size; sent += piece.size())
            if (!server.send(std::string_view(piece).substr(0, std::min(piece.size(), size - sent))))
                return failRun(state, "the server stopped reading");
        // The server has read all but what the pipe holds; the line end lets it finish.
        server.send("\n" R"({"jsonrpc":"2.0","id":9,"method":"ping"})" "\n");
        std::string refused = server.line();
        // -32700 is the JSON-RPC parse error, and its id is null because the request's id could
        // not be read.
        if (!refused.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"))
            return failRun(state, "the long line was not refused as unreadable: " + refused.substr(0, 300));
        // The ping's answer shows the server went on reading requests after refusing the long
        // line.
        if (std::string pong = server.line(); pong != R"({"jsonrpc":"2.0","id":9,"result":{}})")
            return failRun(state, "no answer after the long line: " + pong.substr(0, 300));
        report(state, before, server.highWater(), size);
    }
}
BENCHMARK(BM_LongRequestLinePeak)->ArgName("MB")->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

// benchmark_main is not used here, so the exit status can report gFailed; stray arguments end the
// run with status 1.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return gFailed ? 1 : 0;
}
