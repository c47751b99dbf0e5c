#include "platform/desktop_services.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/appid.h"
#include "base/ids.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

extern char** environ;

namespace vesk {

namespace {

// True for any C0 control byte or DEL; bytes 0x80 and above are not counted, so UTF-8 text passes.
bool hasControl(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Starts argv in a session of its own with no terminal and no standard streams, and waits up to
// `wait` for its exit code; a program still running then is left to run (and reaped later).
Result<std::optional<int>> spawnDetached(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    // The child's standard input, output and error are all /dev/null, so the launcher cannot use
    // this process's terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp reports failure through its return value, not errno, so rc is what strerror
    // gets.
    if (rc != 0) return fail(format("%s could not start: %s", argv[0].c_str(), std::strerror(rc)));
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
            // A child killed by a signal reports 128 plus the signal number, e.g. 137 for signal
            // 9, which callers treat as a non-zero code.
            return std::optional<int>(128 + WTERMSIG(status));
        }
        // Any waitpid error other than an interrupt gives no exit code, the same as a child that
        // is still running.
        if (r < 0 && errno != EINTR) return std::optional<int>();
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The detached thread blocks in waitpid so that the still-running child is reaped when it ends
    // instead of staying a zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return std::optional<int>();
}

} // namespace

// Checks run in order and the first failing one's reason is returned; absolute paths get the file
// checks, and anything else must be a link.
std::string openExternalRefusal(const std::string& target) {
    if (target.empty()) return "nothing to open";
    if (hasControl(target)) return "the address contains control characters";
    if (target[0] == '/') {
        struct stat st{};
        // stat follows symbolic links, so a link is judged by what it points to.
        if (::stat(target.c_str(), &st) != 0) return format("%s does not exist", target.c_str());
        if (S_ISDIR(st.st_mode)) return "";
        if (!S_ISREG(st.st_mode)) return format("%s is not a file or folder", target.c_str());
        // An execute bit for owner, group or others refuses a regular file, even one the current
        // user cannot run.
        if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return format("%s is a program and is not opened", target.c_str());
        std::string lower = toLowerAscii(target);
        if (lower.size() >= 8 && lower.compare(lower.size() - 8, 8, ".desktop") == 0)
            return format("%s is a program launcher and is not opened", target.c_str());
        return "";
    }
    auto colon = target.find(':');
    // With no colon the scheme is empty, so relative paths fall through to the final refusal;
    // MAILTO:x passes because the scheme is lower-cased.
    std::string scheme = colon == std::string::npos ? "" : toLowerAscii(target.substr(0, colon));
    if (scheme == "mailto") return "";
    if ((scheme == "http" || scheme == "https") && target.compare(colon, 3, "://") == 0 && target.size() > colon + 3)
        return "";
    return "only web and e-mail links are opened";
}

Result<void> openExternal(const std::string& target) {
    if (auto why = openExternalRefusal(target); !why.empty()) return fail("cannot open " + goQuote(target) + ": " + why);
    // An empty code means xdg-open was still running after 3 s, which counts as success; only a
    // non-zero exit within the wait is reported.
    auto code = TRY(spawnDetached({"xdg-open", target}, std::chrono::milliseconds(3000)));
    if (code && *code != 0) return fail(format("xdg-open could not open %s (exit code %d)", target.c_str(), *code));
    return {};
}

Result<void> openDatabaseLink(dbLinkKind kind, const std::string& value) {
    if (value.empty()) return fail("nothing to open");
    // Query-escaping keeps & or = in an id or path from adding or splitting query parameters.
    std::string link = kind == dbLinkKind::conn ? "vesk://db/conn?id=" + queryEscape(value)
                                                : "vesk://db/file?path=" + queryEscape(value);
    auto code = TRY(spawnDetached({"xdg-open", link}, std::chrono::milliseconds(3000)));
    if (code && *code != 0) return fail(format("xdg-open could not open %s (exit code %d)", link.c_str(), *code));
    return {};
}

std::string fileURI(std::string_view absPath) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : absPath) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Result<void> revealPath(const std::string& path) {
    // A NUL would cut the path short in the C calls below, so it is refused first.
    if (path.find('\0') != std::string::npos) return fail("the path contains a NUL byte");
    if (path.empty()) return fail("no path to show");
    std::string abs = path;
    if (abs[0] != '/') {
        char buf[4096];
        if (!::getcwd(buf, sizeof buf)) return fail(format("the current folder is unknown: %s", std::strerror(errno)));
        abs = joinPath(buf, path);
    }
    struct stat st{};
    // lstat does not follow links, so a symbolic link is itself shown, even when its target is
    // missing.
    if (::lstat(abs.c_str(), &st) != 0) return fail("File manager cannot find " + abs);
    ProcessSpec spec;
    spec.argv = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                 "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                 // fileURI escapes ',' so the array holds exactly one item.
                 "array:string:" + fileURI(abs), "string:"};
    spec.timeout = std::chrono::milliseconds(10000);
    auto res = runProcess(spec);
    if (!res) return fail(wrap(res.error(), "File manager could not be reached"));
    if (res->exitCode != 0) {
        std::string why(trimSpace(res->err));
        if (why.empty()) why = format("exit code %d", res->exitCode);
        return fail(format("File manager could not show %s (%s)", abs.c_str(), why.c_str()));
    }
    return {};
}

std::string appSpecificID(std::string_view machineKey, std::string_view appID) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The HMAC output is 32 bytes; only the first 16 become the UUID, split 8-4-4-4-12 as hex
    // below.
    HMAC(EVP_sha256(), machineKey.data(), static_cast<int>(machineKey.size()),
         reinterpret_cast<const unsigned char*>(appID.data()), appID.size(), digest, &len);
    // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the RFC 4122 variant, so
    // the result reads as a version-4 UUID.
    digest[6] = (digest[6] & 0x0F) | 0x40;
    digest[8] = (digest[8] & 0x3F) | 0x80;
    std::string h = hexEncode(std::string_view(reinterpret_cast<const char*>(digest), 16));
    std::string id = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
    for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
}

Result<std::string> hardwareUUID() {
    Result<std::string> key = readFileCapped("/etc/machine-id", 4096);
    if (!key) key = readFileCapped("/var/lib/dbus/machine-id", 4096);
    if (!key) return fail(wrap(key.error(), "machine id"));
    // The trailing newline is trimmed so it does not change the key; a file of only spaces counts
    // as empty.
    std::string k(trimSpace(*key));
    if (k.empty()) return fail("machine id: /etc/machine-id is empty");
    return appSpecificID(k, kAppIdentifier);
}

std::string osVersion() {
    struct utsname u{};
    int major = 0, minor = 0, patch = 0;
    // sscanf stops at the first non-numeric part: 6.5.0-14-generic gives 6.5.0, 6.1 gives patch 0,
    // and a failed uname gives Linux 0.0.0.
    if (::uname(&u) == 0) std::sscanf(u.release, "%d.%d.%d", &major, &minor, &patch);
    return format("Linux %d.%d.%d", major, minor, patch);
}

} // namespace vesk
