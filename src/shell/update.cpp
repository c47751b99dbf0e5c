/*
 * Checks a JSON release feed for a newer build and installs it in place. checkForUpdate and
 * stageUpdate both read the feed, take its first entry as the latest and compare versions with
 * versionGreater. Staging downloads the signed linux/amd64 installer into a temporary folder,
 * checks it, unpacks it under <root>/versions and repoints the current link. InstallUpdate adds
 * the busy-tab prompt, a detached shell waiter and the quit. startUpdates runs a sweep of stale
 * temporary folders and a periodic check loop, each on its own task.
 */
#include "shell/update.h"

#include <cerrno>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/version.h"
#include "platform/http.h"
#include "platform/services.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/crypto.h"

namespace vesk {

// Shared error for every case outside the install layout: no versions/<v>/ parent, no current
// link, or an empty root at staging.
const Error errNotInstalled = Error::make("this copy of Vesk is updated where it was installed from");

namespace {

using namespace std::chrono_literals;

// 8 MiB cap on the feed body.
constexpr uint64_t kMaxFeed = 8u << 20;
// 2 GiB cap on what an installer may unpack to.
constexpr uint64_t kMaxUnpacked = 2ull << 30;
// A leftover folder modified within the last 15 minutes is taken as an install still running and
// is not swept.
constexpr auto kFresh = std::chrono::seconds(900);
// Prefix that makeTempDir gives download folders and that the sweep matches.
constexpr const char* kLeftoverPrefix = "vesk-update-";

// The waiter: waits until the process $1 has ended (gone, or a zombie nobody reaped yet), then
// becomes the program $2.
constexpr const char* kWaiterScript = R"sh(pid=$1
while [ -r "/proc/$pid/stat" ]; do
  read -r stat < "/proc/$pid/stat" || break
  rest=${stat##*) }
  [ "${rest%% *}" = Z ] && break
  sleep 0.2
done
exec "$2"
)sh";

// A decimal integer as Go's Atoi reads it; nullopt when it is not one.
std::optional<long long> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    // Only an optional sign followed by ASCII digits gets through, so " 12", "1e3" and "0x1" are
    // rejected before strtoll sees them.
    for (size_t k = i; k < s.size(); k++)
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
    // errno is reset because strtoll sets it only on failure; a 20-digit value gives ERANGE and so
    // nullopt.
    errno = 0;
    std::string text(s);
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return v;
}

struct PreRelease {
    std::string label;
    long long number = 0;
};

// Splits at the last dot when a number follows it: "rc.12" gives "rc" and 12, "beta" gives "beta"
// and 0, "rc.x" stays whole with 0.
PreRelease splitPre(std::string_view pre) {
    size_t dot = pre.rfind('.');
    if (dot != std::string_view::npos)
        if (auto n = decimal(pre.substr(dot + 1))) return {std::string(pre.substr(0, dot)), *n};
    return {std::string(pre), 0};
}

// A version from the feed becomes a folder name: keep it to a plain form.
bool plainVersion(std::string_view v) {
    // At most 64 characters from letters, digits and . - + _, with no leading dot and no "..". No
    // slash can pass, so the name stays one folder inside versions/.
    if (v.empty() || v.size() > 64 || v.front() == '.' || v.find("..") != std::string_view::npos) return false;
    for (char c : v)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+' && c != '_') return false;
    return true;
}

// Errors are ignored; removal is best effort.
void removeAll(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string systemTempDir() {
    auto t = getEnv("TMPDIR");
    // Only an absolute, non-empty TMPDIR is used; anything else falls back to /tmp.
    return t && !t->empty() && t->front() == '/' ? *t : "/tmp";
}

std::string runningExecutable() {
    char buf[PATH_MAX];
    // An unreadable link gives empty text, which leaves the install root unset.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix) {
    std::string tmpl = joinPath(parent, prefix + "XXXXXX");
    // mkdtemp replaces the six Xs in the buffer it is given and creates the folder with mode 0700.
    if (!::mkdtemp(tmpl.data())) return fail(format("making a folder in %s: %s", parent.c_str(), std::strerror(errno)));
    return tmpl;
}

} // namespace

// Compares major.minor.patch numerically (missing or non-numeric parts count as 0), then
// pre-releases. A release beats a pre-release of the same numbers. Between pre-releases the labels
// compare as text, and equal labels compare by number: 1.2.0 > 1.2.0-rc.3, rc.10 > rc.9, beta.5 >
// alpha.9. Equal versions are not greater.
bool versionGreater(std::string_view a, std::string_view b) {
    auto split = [](std::string_view v, std::string_view& core, std::string_view& pre) {
        size_t dash = v.find('-');
        core = v.substr(0, dash);
        pre = dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1);
    };
    auto numbers = [](std::string_view core) {
        std::array<long long, 3> out{0, 0, 0};
        for (int i = 0; i < 3; i++) {
            size_t dot = i < 2 ? core.find('.') : std::string_view::npos;
            out[i] = decimal(core.substr(0, dot)).value_or(0);
            if (dot == std::string_view::npos) break;
            core.remove_prefix(dot + 1);
        }
        return out;
    };
    std::string_view ca, pa, cb, pb;
    split(a, ca, pa);
    split(b, cb, pb);
    auto na = numbers(ca), nb = numbers(cb);
    for (int i = 0; i < 3; i++)
        if (na[i] != nb[i]) return na[i] > nb[i];
    if (!pa.empty() && !pb.empty()) {
        PreRelease x = splitPre(pa), y = splitPre(pb);
        if (x.label == y.label) return x.number > y.number;
        return x.label > y.label;
    }
    if (pa.empty() != pb.empty()) return pa.empty();
    return false;
}

std::string releaseSignedText(std::string_view version, std::string_view sha256Hex) {
    return "vesk-release\n" + std::string(version) + "\nlinux/amd64\n" + toLowerAscii(sha256Hex) + "\n";
}

Result<std::vector<experimentalRelease>> readFeed(const std::string& url) {
    TRY(checkServiceURL(url));
    http::Request r{.url = url, .timeout = 15s, .maxBody = kMaxFeed};
    r.headers = {{"Cache-Control", "no-cache"}};
    auto res = TRY(http::send(r));
    if (res.status != 200) return fail(format("releases feed returned %d", res.status));
    auto j = parseJson(res.body);
    if (!j) return fail(wrap(j.error(), "decoding the releases feed"));
    if (!j->is_array()) return fail("decoding the releases feed: want a list of releases");
    std::vector<experimentalRelease> out;
    // Any non-object entry fails the whole feed. An empty list is an error too, which lets callers
    // take front() without a check.
    for (const auto& e : *j) {
        if (!e.is_object()) return fail("decoding the releases feed: want a list of releases");
        out.push_back(e.get<experimentalRelease>());
    }
    if (out.empty()) return fail("no releases published");
    return out;
}

const releaseAsset* chooseAsset(const experimentalRelease& release) {
    // Only the first linux/amd64 installer is considered; if it is unsigned the result is null
    // even when a later matching asset is signed.
    for (const auto& a : release.assets)
        if (a.platform == "linux" && a.arch == "amd64" && a.kind == "installer")
            return a.signature.empty() ? nullptr : &a; // an unsigned asset counts as none
    return nullptr;
}

UpdateStatus checkForUpdate(const std::string& feedURL, std::string_view current) {
    UpdateStatus st;
    st.current = std::string(current);
    auto feed = readFeed(feedURL);
    if (!feed) {
        st.error = feed.error().message();
        return st;
    }
    const experimentalRelease& latest = feed->front();
    const releaseAsset* asset = chooseAsset(latest);
    st.available = versionGreater(latest.version, current);
    // dmg_url stays empty. The size is 0 when there is no usable asset, yet available can still be
    // true.
    st.latest = ReleaseInfo{latest.version, latest.date, "", asset ? asset->size_bytes : 0, latest.notes};
    return st;
}

namespace {

Result<std::string> download(const std::string& dest, const releaseAsset& asset, const DownloadLimits& limits,
                             const std::function<void(int)>& progress, std::stop_token stop) {
    // O_NOFOLLOW makes open fail if dest is a symbolic link; 0600 limits the file to its owner;
    // O_TRUNC empties any file already there.
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(format("creating %s: %s", dest.c_str(), std::strerror(errno)));
    Sha256Stream digest;
    int status = 0;
    std::string statusLine;
    int64_t total = 0, done = 0;
    int lastPct = 0;
    std::optional<Error> writeErr;
    http::Request r{.url = asset.url, .connectTimeout = limits.connectTimeout, .lowSpeedBytes = limits.lowSpeedBytes,
                    .lowSpeedTime = limits.lowSpeedTime, .followRedirects = true, .stop = stop};
    // Capped at the asset's advertised size when it has one, and never above limits.maxBytes.
    r.maxBody = asset.size_bytes > 0 ? std::min<uint64_t>(static_cast<uint64_t>(asset.size_bytes), limits.maxBytes)
                                     : limits.maxBytes;
    r.onHead = [&](const http::Response& head) {
        status = head.status;
        statusLine = head.statusLine();
        int64_t length = -1;
        if (auto n = decimal(head.header("Content-Length"))) length = *n;
        // A missing, unparseable or non-positive Content-Length falls back to the feed's size. The
        // callback returns true only for status 200.
        total = length > 0 ? length : asset.size_bytes;
        return status == 200;
    };
    r.onBody = [&](std::string_view chunk) {
        for (size_t off = 0; off < chunk.size();) {
            ssize_t w = ::write(fd, chunk.data() + off, chunk.size() - off);
            // Loops until the whole chunk is written. EINTR retries; any other failure, or a
            // zero-byte write, records writeErr and returns false.
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                writeErr = Error::make(format("writing %s: %s", dest.c_str(), std::strerror(errno)));
                return false;
            }
            off += static_cast<size_t>(w);
        }
        // Hashing follows the write, so the digest covers the same bytes the file received.
        digest.update(chunk);
        done += static_cast<int64_t>(chunk.size());
        if (total > 0) {
            // Whole percent, sent only when it changes: 1000 of 4000 bytes gives 25, and later
            // chunks still at 25 send nothing. Since lastPct starts at 0, 0 is never sent.
            int pct = static_cast<int>(done * 100 / total);
            if (pct != lastPct) {
                lastPct = pct;
                if (progress) progress(pct);
            }
        }
        return true;
    };
    auto res = http::send(r);
    // Closed before any error check, so the descriptor is released on every path.
    int closed = ::close(fd);
    // Checked in order: a local write failure, then a non-200 status seen in onHead, then the
    // transport error, then close.
    if (writeErr) return fail(*writeErr);
    if (status != 0 && status != 200) return fail("download failed: " + statusLine);
    if (!res) return fail(wrap(res.error(), "download failed"));
    if (closed != 0) return fail(format("closing %s: %s", dest.c_str(), std::strerror(errno)));
    std::string hex = hexEncode(digest.finish());
    // Compared with the feed's sha256 ignoring case; on a mismatch the computed hash is shown.
    if (!equalFoldAscii(hex, asset.sha256)) return fail("the download does not match the release (SHA-256 " + hex + ")");
    return hex;
}

} // namespace

Result<void> downloadChecked(const std::string& dest, const releaseAsset& asset, const DownloadLimits& limits,
                             const std::function<void(int pct)>& progress, std::stop_token stop) {
    TRY(download(dest, asset, limits, progress, stop));
    return {};
}

// /opt/vesk/versions/1.4.0/vesk gives /opt/vesk, provided /opt/vesk/current is itself a symbolic
// link (lstat checks the link, not its target).
Result<std::string> installRootOf(const std::string& executable) {
    std::string versionDir = dirName(executable);
    std::string versions = dirName(versionDir);
    if (baseName(versions) != "versions") return fail(errNotInstalled);
    std::string root = dirName(versions);
    struct stat st;
    if (::lstat(joinPath(root, "current").c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return fail(errNotInstalled);
    return root;
}

Result<std::string> stageUpdate(const InstallOptions& o) {
    auto feed = TRY(readFeed(o.feedURL));
    const experimentalRelease& latest = feed.front();
    // Reads the feed again, so staging targets whatever the feed's first entry is now.
    if (!versionGreater(latest.version, o.current)) return fail("already up to date");
    const releaseAsset* asset = chooseAsset(latest);
    if (!asset || asset->sha256.empty()) return fail(format("Vesk %s has no installer for %s yet", latest.version.c_str(), "amd64"));
    // Checked after the feed, so an up-to-date copy outside the layout still reports "already up
    // to date".
    if (o.root.empty()) return fail(errNotInstalled);
    if (!plainVersion(latest.version)) return fail("the release's version " + goQuote(latest.version) + " is not a version");
    auto key = base64Decode(o.publicKey);
    // An Ed25519 public key is 32 bytes; any other length, or bad base64, is refused.
    if (!key || key->size() != 32) return fail("this build has no key to check releases with");

    std::string tmp = TRY(makeTempDir(o.tempDir, kLeftoverPrefix));
    // Removes its folder on every return, success included. Destructors run in reverse order, so
    // partial is cleaned up before tmp.
    struct Cleanup {
        std::string path;
        ~Cleanup() {
            if (!path.empty()) removeAll(path);
        }
    } cleanup{tmp};
    std::string file = joinPath(tmp, "vesk-" + latest.version + "-linux-amd64.tar.gz");
    auto progress = [&](int pct) {
        if (o.progress) o.progress(Json{{"stage", "downloading"}, {"pct", pct}});
    };
    // The default stop token is passed, so the download is never cancelled from here.
    std::string hex = TRY(download(file, *asset, o.limits, progress, {}));
    auto sig = base64Decode(asset->signature);
    // The signature covers the version and the computed hash together, so it ties this exact file
    // to this version.
    Result<void> signedOK = sig ? ed25519Verify(*key, releaseSignedText(latest.version, hex), *sig)
                                : Result<void>(fail("the signature is not base64"));
    if (!signedOK) return fail(wrap(signedOK.error(), "the downloaded installer is not Vesk's"));
    if (o.progress) o.progress(Json{{"stage", "installing"}});

    std::string versions = joinPath(o.root, "versions");
    // Unpacks into a dot-prefixed temporary folder inside versions/, so the later rename stays
    // within one folder and a half-unpacked tree never carries a version name.
    std::string partial = TRY(makeTempDir(versions, ".partial-" + latest.version + "-"));
    Cleanup partialCleanup{partial};
    if (auto ok = http::extractTarGz(file, partial, kMaxUnpacked); !ok) return fail(wrap(ok.error(), "unpacking the update"));
    struct stat st;
    std::string program = joinPath(partial, "vesk");
    // lstat means a link named vesk is refused; the program must be a regular file its owner can
    // execute. mkdtemp made the folder 0700, hence the chmod to 0755.
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
        return fail("the update holds no vesk program");
    ::chmod(partial.c_str(), 0755);

    std::string target = joinPath(versions, latest.version);
    // An existing folder for this version is renamed into a fresh .old- folder and removed, so the
    // rename below finds the name free.
    if (::lstat(target.c_str(), &st) == 0) {
        // A copy of this version staged before (never the running one, which is older).
        std::string old = TRY(makeTempDir(versions, ".old-"));
        if (::rename(target.c_str(), joinPath(old, "v").c_str()) != 0)
            return fail(format("moving the earlier copy of %s aside: %s", latest.version.c_str(), std::strerror(errno)));
        removeAll(old);
    }
    if (::rename(partial.c_str(), target.c_str()) != 0)
        return fail(format("placing version %s: %s", latest.version.c_str(), std::strerror(errno)));
    // From here the folder is the installed version and must survive the cleanup.
    partialCleanup.path.clear();

    // A new link under a random name is renamed over current, so current is replaced in one step.
    // Its target is relative to the root.
    std::string link = joinPath(o.root, ".current-" + randomHex(6));
    if (::symlink(("versions/" + latest.version).c_str(), link.c_str()) != 0)
        return fail(format("linking the new version: %s", std::strerror(errno)));
    if (::rename(link.c_str(), joinPath(o.root, "current").c_str()) != 0) {
        // errno is saved before unlink can change it.
        int e = errno;
        ::unlink(link.c_str());
        return fail(format("switching to the new version: %s", std::strerror(e)));
    }
    return latest.version;
}

Result<void> startRelaunchWaiter(int pid, const std::string& program) {
    // sh -c puts "vesk-relaunch" in $0, the pid in $1 and the program in $2.
    TRY(spawnDetached({"/bin/sh", "-c", kWaiterScript, "vesk-relaunch", std::to_string(pid), program}));
    return {};
}

bool updateDirActive(const std::string& dir, SysTime now) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return false;
    // Active means modified less than 900 seconds before now. Creating or removing entries in a
    // folder updates its modification time.
    auto modified = SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return now - modified < kFresh;
}

int sweepUpdateLeftovers(const std::string& dir, SysTime now) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    // Paths are collected and removed only after closedir, so the folder does not change while
    // readdir walks it.
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (!name.starts_with(kLeftoverPrefix)) continue;
        std::string path = joinPath(dir, name);
        struct stat st;
        // Only our own real folders: never a link, never another user's.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        if (updateDirActive(path, now)) continue;
        stale.push_back(path);
    }
    ::closedir(d);
    int removed = 0;
    for (const auto& p : stale) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
        // Counts only folders removed without error.
        if (!ec) removed++;
    }
    return removed;
}

UpdateStatus CheckForUpdate(App&) { return checkForUpdate(serviceValue(Service::releasesURL), kAppVersion); }

Result<void> InstallUpdate(App& app) {
    InstallOptions o;
    o.feedURL = serviceValue(Service::releasesURL);
    o.current = kAppVersion;
    // Outside the install layout the root stays empty, and stageUpdate fails with errNotInstalled
    // after the feed checks.
    if (auto root = installRootOf(runningExecutable())) o.root = *root;
    o.publicKey = serviceValue(Service::releaseKey);
    o.tempDir = systemTempDir();
    o.progress = [&app](const Json& p) { app.emit("vesk:update-progress", p); };
    std::string version = TRY(stageUpdate(o));

    // Busy tabs: ask first. "Cancel" keeps this version running; the staged one starts next time.
    std::optional<int> busy = app.busyTabs ? app.busyTabs() : std::nullopt;
    // quitApproved skips the prompt. A declined prompt leaves the staged version in place and
    // reports it as staged.
    if (busy && *busy > 0 && !app.quitApproved) {
        if (!app.askQuit(*busy)) {
            app.emit("vesk:update-progress", Json{{"stage", "staged"}, {"version", version}});
            return {};
        }
    }
    // Started before the quit so that it can watch this pid. It runs current/vesk, which now
    // points at the new version.
    TRY_CTX(startRelaunchWaiter(static_cast<int>(::getpid()), joinPath(o.root, "current/vesk")), "starting the new version");
    app.updating = true;
    // A moment for the window to show "Installing… Vesk will relaunch." before it goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    if (app.shell()) app.shell()->quit();
    return {};
}

void updateCheckLoop(App& app, std::stop_token stop, Clock& clock) {
    // The first check waits 10 seconds; a stop request during any wait ends the loop.
    if (!clock.sleepFor(10s, stop)) return;
    for (;;) {
        UpdateStatus st = CheckForUpdate(app);
        // Failed checks emit nothing, so the page keeps the last status it received.
        if (!st.error) app.emit("vesk:update", Json(st));
        if (!clock.sleepFor(300s, stop)) return;
    }
}

void startUpdates(App& app) {
    app.spawn([] {
        // Sweeps the folder downloads are made in, as of the current time.
        int n = sweepUpdateLeftovers(systemTempDir());
        if (n > 0) logf("update", "removed %d leftover update dirs", n);
    });
    app.spawnLoop([&app](std::stop_token stop) { updateCheckLoop(app, stop); });
}

void bindUpdates(BoundTable& t) {
    t.add("CheckForUpdate", [](App& app) { return CheckForUpdate(app); });
    t.add("InstallUpdate", [](App& app) { return InstallUpdate(app); });
}

} // namespace vesk
