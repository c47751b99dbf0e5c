// Deploying a folder: its source files packed into a tar.gz in memory, uploaded as a build, the
// build and then the rollout followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "base/json_record.h"
#include "base/text.h"
#include "cloud/client.h"
#include "hosting/hostingclient.h"
#include "hosting/hostingtools.h"
#include "platform/http.h"

namespace vesk {

namespace {

namespace fs = std::filesystem;

std::string deployText(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> splitNul(const std::string& out) {
    std::vector<std::string> files;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\0', start);
        if (end == std::string::npos) end = out.size();
        if (end > start) files.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return files;
}

Result<std::string> gitList(const std::string& folder, std::vector<std::string> args) {
    ProcessSpec spec;
    spec.argv = {"git", "-C", folder};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = environWith({{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}}, {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"});
    auto res = TRY(runProcess(spec));
    if (res.exitCode != 0) return fail("git ls-files failed");
    return std::move(res.out);
}

// Glob matching as .dockerignore reads it: "*" and "?" stay within one path part, "**" spans any
// number of parts.
bool globMatch(std::string_view pat, std::string_view name) {
    if (pat.empty()) return name.empty();
    if (pat.substr(0, 2) == "**") {
        std::string_view rest = pat.substr(2);
        if (!rest.empty() && rest[0] == '/') {
            rest = rest.substr(1);
            // "**/" matches zero or more whole parts.
            for (size_t i = 0;; ) {
                if (globMatch(rest, name.substr(i))) return true;
                size_t slash = name.find('/', i);
                if (slash == std::string_view::npos) return false;
                i = slash + 1;
            }
        }
        for (size_t i = 0; i <= name.size(); i++)
            if (globMatch(rest, name.substr(i))) return true;
        return false;
    }
    if (pat[0] == '*') {
        for (size_t i = 0; i <= name.size(); i++) {
            if (globMatch(pat.substr(1), name.substr(i))) return true;
            if (i < name.size() && name[i] == '/') break;
        }
        return false;
    }
    if (name.empty()) return false;
    if (pat[0] == '?') return name[0] != '/' && globMatch(pat.substr(1), name.substr(1));
    if (pat[0] == '\\' && pat.size() > 1) return pat[1] == name[0] && globMatch(pat.substr(2), name.substr(1));
    return pat[0] == name[0] && globMatch(pat.substr(1), name.substr(1));
}

struct ignoreRule {
    std::string pattern;
    bool negate = false;
};

constexpr size_t kDockerignoreLimit = 1u << 20;

// .dockerignore is read as documents are: a regular file (a link to one counts) of a bounded
// size, opened without waiting, so that a pipe or a link to a device cannot hold the deploy.
Result<std::string> readDockerignoreText(const std::string& folder) {
    std::string path = folder + "/.dockerignore";
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::string();
        return fail(format("reading %s: %s", path.c_str(), errnoMessage(errno).c_str()));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const std::string notFile = path + " is not a regular file. Make it a file of ignore patterns or remove it, then "
                                       "deploy again";
    const std::string tooLarge = format("%s is over %d MB. Keep it to the patterns the build needs, then deploy again",
                                        path.c_str(), int(kDockerignoreLimit >> 20));
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(format("reading %s: %s", path.c_str(), errnoMessage(errno).c_str()));
    if (!S_ISREG(st.st_mode)) return fail(notFile);
    if (static_cast<uint64_t>(st.st_size) > kDockerignoreLimit) return fail(tooLarge);
    std::string text(kDockerignoreLimit + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(format("reading %s: %s", path.c_str(), errnoMessage(errno).c_str()));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > kDockerignoreLimit) return fail(tooLarge); // it grew while it was read
    text.resize(got);
    return text;
}

Result<std::vector<ignoreRule>> readDockerignore(const std::string& folder) {
    std::vector<ignoreRule> rules;
    std::string text = TRY(readDockerignoreText(folder));
    for (const auto& line : splitString(text, '\n')) {
        std::string_view t = trimSpace(line);
        if (t.empty() || t[0] == '#') continue;
        ignoreRule r;
        if (t[0] == '!') {
            r.negate = true;
            t = trimSpace(t.substr(1));
        }
        std::string p(t);
        while (!p.empty() && p.front() == '/') p.erase(0, 1);
        while (!p.empty() && p.back() == '/') p.pop_back();
        if (p.rfind("./", 0) == 0) p.erase(0, 2);
        if (p.empty()) continue;
        r.pattern = std::move(p);
        rules.push_back(std::move(r));
    }
    return rules;
}

// A path is ignored when the last rule that matches it or one of its parent folders excludes it.
bool dockerIgnored(const std::vector<ignoreRule>& rules, const std::string& path) {
    bool ignored = false;
    for (const auto& r : rules) {
        bool hit = false;
        for (size_t end = 0; !hit;) {
            end = path.find('/', end);
            std::string_view part = std::string_view(path).substr(0, end);
            hit = globMatch(r.pattern, part);
            if (end == std::string::npos) break;
            end++;
        }
        if (hit) ignored = !r.negate;
    }
    return ignored;
}

bool isEnvFile(const std::string& path) {
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    return base.rfind(".env", 0) == 0;
}

// The first bytes of a regular file, never through a link and without waiting on a pipe; empty
// when it is anything else.
std::string fileHead(const std::string& path, size_t n) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string head(n, '\0');
    size_t got = 0;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        while (got < n) {
            ssize_t r = ::read(fd, head.data() + got, n - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
    }
    ::close(fd);
    head.resize(got);
    return head;
}

// Text that begins like a private key: PEM and OpenSSH blocks ("-----BEGIN … PRIVATE KEY-----",
// after any certificates of a bundle), PGP secret key blocks, SSH2 and PuTTY key files.
bool privateKeyText(std::string_view head) {
    if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
    size_t start = head.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    head.remove_prefix(start);
    if (head.starts_with("PuTTY-User-Key-File-") || head.starts_with("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----"))
        return true;
    if (!head.starts_with("-----BEGIN ")) return false;
    for (size_t at = 0; at < head.size();) {
        size_t end = head.find('\n', at);
        std::string_view line = trimSpace(head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (line.starts_with("-----BEGIN ") && line.ends_with("-----") &&
            (line.ends_with("PRIVATE KEY-----") || line.ends_with("PRIVATE KEY BLOCK-----")))
            return true;
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return false;
}

// A private key by name, or by its content.
bool isPrivateKey(const std::string& folder, const std::string& path) {
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    for (const char* n : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "id_ecdsa_sk", "id_ed25519_sk"})
        if (base == n) return true;
    for (const char* ext : {".p12", ".pfx"})
        if (base.size() > 4 && base.ends_with(ext)) return true;
    return privateKeyText(fileHead(folder + "/" + path, 16 * 1024));
}

Result<std::vector<std::string>> walkFolder(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    std::vector<fs::path> pending{fs::path(folder)};
    // Lexical order: each folder's entries sorted, folders entered where they sort.
    std::function<Result<void>(const fs::path&, const std::string&)> walk = [&](const fs::path& dir,
                                                                                const std::string& rel) -> Result<void> {
        std::vector<std::string> names;
        fs::directory_iterator it(dir, ec);
        if (ec) return fail(ec.message());
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return fail(ec.message());
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
            std::string r = rel.empty() ? n : rel + "/" + n;
            struct stat st;
            if (::lstat((dir / n).c_str(), &st) != 0) return fail(r + ": " + std::strerror(errno));
            if (S_ISDIR(st.st_mode)) {
                if (n == ".git") continue;
                TRY(walk(dir / n, r));
            } else {
                out.push_back(r);
            }
        }
        return {};
    };
    TRY(walk(fs::path(folder), ""));
    return out;
}

} // namespace

Result<sourceListing> sourceFiles(const std::string& folder) {
    sourceListing out;
    std::vector<std::string> all;
    std::vector<std::string> untracked;
    auto listed = gitList(folder, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
    bool viaGit = false;
    if (listed) {
        auto others = gitList(folder, {"ls-files", "-z", "--others", "--exclude-standard"});
        if (others) {
            all = splitNul(*listed);
            untracked = splitNul(*others);
            viaGit = true;
        }
    }
    if (!viaGit) all = TRY(walkFolder(folder));
    std::sort(untracked.begin(), untracked.end());
    auto rules = TRY(readDockerignore(folder));
    // The Dockerfile and .dockerignore go whatever the ignore files say, as image builders send them.
    for (const char* always : {"Dockerfile", ".dockerignore"}) {
        struct stat st;
        if (std::find(all.begin(), all.end(), always) == all.end() &&
            ::lstat((folder + "/" + always).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            all.push_back(always);
        }
    }
    for (auto& f : all) {
        bool isUntracked = !viaGit || std::binary_search(untracked.begin(), untracked.end(), f);
        if (f != "Dockerfile" && f != ".dockerignore" && dockerIgnored(rules, f)) continue;
        if (isUntracked && (isEnvFile(f) || isPrivateKey(folder, f))) {
            out.leftOut.push_back(f);
            continue;
        }
        out.files.push_back(std::move(f));
    }
    return out;
}

Result<packedSource> packSource(const std::string& folder) {
    auto listing = sourceFiles(folder);
    if (!listing) return fail(wrap(listing.error(), "listing " + folder));
    packedSource out;
    out.leftOut = std::move(listing->leftOut);
    auto tar = TRY(http::TarGzWriter::open());
    const std::string tooBig = format(
        "the project is over %d MB packed; leave build output and dependencies out with .gitignore or .dockerignore",
        200);
    std::string buf(64 * 1024, '\0');
    for (const auto& rel : listing->files) {
        std::string full = folder + "/" + rel;
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0) continue; // tracked but deleted
        std::string name = rel;
        std::replace(name.begin(), name.end(), '\\', '/');
        if (S_ISLNK(st.st_mode)) {
            std::string target(4096, '\0');
            ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
            if (n < 0) return fail(rel + ": " + std::strerror(errno));
            target.resize(static_cast<size_t>(n));
            TRY(tar.add(name, st.st_mode, st.st_mtime, 0, &target));
        } else if (S_ISREG(st.st_mode)) {
            // Opened without following a link or waiting on a pipe: a name swapped since the
            // look above is refused, not read.
            int fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) return fail("opening " + rel + ": " + std::strerror(errno));
            struct Closer {
                int fd;
                ~Closer() { ::close(fd); }
            } closer{fd};
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
                return fail("reading " + rel + ": the file changed while it was packed");
            TRY(tar.add(name, st.st_mode, st.st_mtime, st.st_size, nullptr));
            int64_t left = st.st_size;
            while (left > 0) {
                ssize_t got = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return fail("reading " + rel + ": the file changed while it was packed");
                TRY(tar.data(std::string_view(buf.data(), static_cast<size_t>(got))));
                left -= got;
            }
        } else {
            continue;
        }
        if (tar.size() > kPackLimit) return fail(tooBig);
        out.entries++;
    }
    TRY(tar.close());
    if (tar.size() > kPackLimit) return fail(tooBig);
    out.archive = tar.take();
    return out;
}

Result<hostingDeployOut> hostingDeploy(HostingToolHost& h, const hostingDeployIn& in) {
    hostingDeployOut out;
    out.app = in.name;
    std::string folder = in.directory;
    if (folder.empty()) {
        char buf[4096];
        if (!::getcwd(buf, sizeof buf)) return fail(std::string("learning the current folder: ") + std::strerror(errno));
        folder = buf;
    }
    std::error_code ec;
    folder = fs::absolute(folder, ec).lexically_normal().string();
    if (ec) return fail(ec.message());
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    struct stat st;
    if (::stat((folder + "/Dockerfile").c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return fail(folder + " has no Dockerfile at its top. Write one that builds the app and runs it listening on "
                             "the port in PORT, then deploy again");
    cloudClient client = TRY(hostingClient());
    std::string appPath = "/apps/" + escapePathSegment(in.name);
    Json app = TRY(hostingCallWith(client, "GET", appPath));
    if (deployText(app, "project").empty() && h.config) {
        h.config->reloadIfChanged();
        if (auto p = h.config->projectForDirectory(folder))
            {
            Json body{{"project", p->id}};
            TRY(hostingCallWith(client, "PATCH", appPath, &body));
        }
    }
    packedSource packed = TRY(packSource(folder));
    out.source_bytes = static_cast<int64_t>(packed.archive.size());
    out.files = packed.entries;
    out.left_out = std::move(packed.leftOut);
    std::string upload = "/v1/hosting" + appPath + "/builds";
    if (!in.environment.empty()) upload += "?environment=" + escapeQuery(in.environment);
    Json reply;
    TRY(client.doRaw("POST", upload, &packed.archive, &reply));
    packed.archive = std::string();
    out.build = deployText(reply, "id");
    out.environment = deployText(reply, "environment");
    // A reply without an environment: the environment the caller named is the one to follow.
    std::string follow = out.environment.empty() ? in.environment : out.environment;
    SysTime deadline = hostingNow() + hostingTimings().buildWait;
    for (;;) {
        out.build_status = deployText(reply, "status");
        if (out.build_status == "failed") {
            out.message = deployText(reply, "message");
            if (auto logs = hostingCallWith(client, "GET",
                                            appPath + "/builds/" + escapePathSegment(out.build) + "/logs?tail=80"))
                out.build_log = deployText(*logs, "logs");
            return out;
        }
        if (out.build_status == "succeeded") {
            out.message = deployText(reply, "message");
            auto [r, err] = followRollout(h.stop, client, in.name, follow);
            out.status = r.status;
            out.url = r.url;
            out.public_address = r.public_address;
            out.public_ports = r.public_ports;
            if (!r.message.empty()) out.message = r.message;
            if (!err) return fail(err.error());
            return out;
        }
        if (hostingNow() >= deadline) {
            out.message = "the build is still running; follow it with hosting_status";
            return out;
        }
        TRY(sleepCtx(h.stop, hostingTimings().pause));
        reply = TRY(hostingCallWith(client, "GET", appPath + "/builds/" + escapePathSegment(out.build)));
    }
}

} // namespace vesk
