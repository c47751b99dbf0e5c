// Update checks and installs. The desktop process reads the maker's release feed shortly after
// start and every five minutes; an install downloads the release's tar.gz, checks its SHA-256
// and its Ed25519 signature under the key pinned in the build, unpacks it beside the running
// version as <root>/versions/<version>, switches the link <root>/current in one rename, and
// quits so that a detached waiter starts current/vesk once this process has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace vesk {

class App;

struct releaseAsset {
    std::string platform, arch, kind, url;
    int64_t size_bytes = 0;
    std::string sha256;
    std::string signature; // base64 Ed25519 over releaseSignedText
};
inline auto recordFields(const releaseAsset*) {
    using R = releaseAsset;
    return rec::fields(rec::req("platform", &R::platform), rec::req("arch", &R::arch), rec::req("kind", &R::kind),
                       rec::req("url", &R::url), rec::req("size_bytes", &R::size_bytes), rec::req("sha256", &R::sha256),
                       rec::req("signature", &R::signature));
}

struct experimentalRelease {
    std::string version, date, notes;
    std::vector<releaseAsset> assets;
};
inline auto recordFields(const experimentalRelease*) {
    using R = experimentalRelease;
    return rec::fields(rec::req("version", &R::version), rec::req("date", &R::date), rec::req("notes", &R::notes),
                       rec::req("assets", &R::assets));
}

struct ReleaseInfo {
    std::string version, date, dmg_url;
    int64_t size_bytes = 0;
    std::string notes;
};
inline auto recordFields(const ReleaseInfo*) {
    using R = ReleaseInfo;
    return rec::fields(rec::req("version", &R::version), rec::req("date", &R::date), rec::req("dmg_url", &R::dmg_url),
                       rec::req("size_bytes", &R::size_bytes), rec::req("notes", &R::notes));
}

struct UpdateStatus {
    bool available = false;
    std::string current;
    ReleaseInfo latest;
    std::optional<std::string> error; // left out when there is none
};
inline auto recordFields(const UpdateStatus*) {
    using R = UpdateStatus;
    return rec::fields(rec::req("available", &R::available), rec::req("current", &R::current),
                       rec::req("latest", &R::latest), rec::opt("error", &R::error));
}

// True when version a is newer than b.
bool versionGreater(std::string_view a, std::string_view b);

// The text a release signature covers: "vesk-release\n", the version, "\nlinux/amd64\n", the
// file's SHA-256 in lower-case hex and "\n".
std::string releaseSignedText(std::string_view version, std::string_view sha256Hex);

// The feed at url; the latest release is the first.
Result<std::vector<experimentalRelease>> readFeed(const std::string& url);
// The asset of this build (linux, amd64, installer, signed), if any.
const releaseAsset* chooseAsset(const experimentalRelease& release);
UpdateStatus checkForUpdate(const std::string& feedURL, std::string_view current);

// What bounds a download; tests shorten them.
struct DownloadLimits {
    std::chrono::milliseconds connectTimeout{15'000};
    int64_t lowSpeedBytes = 1024; // per second …
    std::chrono::seconds lowSpeedTime{60}; // … for this long
    uint64_t maxBytes = 1ull << 30;
};

// Downloads the asset into dest (created 0600), checking its SHA-256; progress gets the whole
// percentage each time it changes while a total is known.
Result<void> downloadChecked(const std::string& dest, const releaseAsset& asset, const DownloadLimits& limits,
                             const std::function<void(int pct)>& progress, std::stop_token stop = {});

// Where this copy is installed: the root of <root>/versions/<version>/vesk with a link
// <root>/current; an error outside that layout.
Result<std::string> installRootOf(const std::string& executable);
extern const Error errNotInstalled;

struct InstallOptions {
    std::string feedURL;
    std::string current;     // the running version
    std::string root;        // the install root
    std::string publicKey;   // raw Ed25519 key
    std::string tempDir;     // where the download folder goes
    DownloadLimits limits;
    std::function<void(const Json& progress)> progress; // the vesk:update-progress data
};

// Everything up to the switch of `current`; returns the new version. The download folder is
// gone afterwards, whatever happened.
Result<std::string> stageUpdate(const InstallOptions& options);

// Starts the waiter that runs program once the process pid has ended.
Result<void> startRelaunchWaiter(int pid, const std::string& program);

// Removes the "vesk-update-*" folders in dir that are ours, real folders (not links) and older
// than 15 minutes; returns how many.
int sweepUpdateLeftovers(const std::string& dir, SysTime now = systemClock().now());
bool updateDirActive(const std::string& dir, SysTime now = systemClock().now());

// Bound operations and App's loop.
UpdateStatus CheckForUpdate(App& app);
Result<void> InstallUpdate(App& app);
void updateCheckLoop(App& app, std::stop_token stop, Clock& clock = systemClock());
// Start-up: the sweep and the loop on tasks of their own.
void startUpdates(App& app);

} // namespace vesk
