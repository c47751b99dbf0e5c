/*
 * Keeps keep-awake holds as one JSON file per key inside a folder. takeAwakeHold writes or renews
 * a hold, releaseAwakeHold either deletes the file or stamps a delayed release on it, and
 * readAwakeHolds lists the live holds while deleting files that expired or were dropped. holdPath
 * sanitizes every key into a file name, so one key always maps to the same file. The release
 * fields written on release become dropsAt only when reading, using the grace period the caller
 * passes, which newAwakeGraceFromConfig can supply. awakeHoldSummary turns one listed hold into a
 * line of text.
 */
#include "store/awakehold.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"
#include "store/config.h"
#include "store/datadir.h"
#include "store/progress.h"

namespace vesk {

std::string awakeHoldDir() { return joinPath(dataDir(), "keepawake"); }

std::string reporterAwakeHoldDir() {
    if (auto v = getEnv("VESK_KEEPAWAKE_DIR"); v && !v->empty()) return *v;
    return awakeHoldDir();
}

// The trimmed argument wins over VESK_TERMINAL_SESSION. With neither, the key falls back to the
// parent process id, such as "p-4242", so commands started by the same parent process share one
// hold file.
AwakeHoldKey resolveAwakeHoldKey(std::string_view session) {
    AwakeHoldKey k;
    k.session = std::string(trimSpace(session));
    if (k.session.empty()) k.session = getEnv("VESK_TERMINAL_SESSION").value_or("");
    if (!k.session.empty()) k.key = "s-" + sanitizeFileKey(k.session);
    else k.key = format("p-%d", static_cast<int>(::getppid()));
    return k;
}

namespace {
std::string holdPath(const std::string& folder, const std::string& key) {
    // Keys come from resolveAwakeHoldKey; anything else is made safe as a file name first.
    return joinPath(folder, sanitizeFileKey(key) + ".json");
}
} // namespace

// A file that cannot be read as a JSON object, or that has an empty key, counts as absent. In both
// cases out is left untouched.
bool readAwakeHoldFile(const std::string& file, AwakeHold& out) {
    auto j = readJsonObjectFile(file);
    if (!j) return false;
    auto h = j->get<AwakeHold>();
    if (h.key.empty()) return false;
    out = std::move(h);
    return true;
}

Result<void> writeAwakeHold(const std::string& folder, const AwakeHold& hold) {
    TRY(ensureDir(folder, kSharedDir));
    return replaceFile(holdPath(folder, hold.key), dumpJson(Json(hold)));
}

Result<AwakeHold> takeAwakeHold(const std::string& folder, const std::string& key, const std::string& session,
                                std::string_view label, std::chrono::seconds ttl, const Clock& clock) {
    int64_t now = nowUnix(clock);
    // The ttl is clamped before use: -5 seconds or 0 becomes 2 hours, and 30 hours becomes 24.
    if (ttl <= std::chrono::seconds(0)) ttl = kDefaultAwakeTTL;
    ttl = std::min(ttl, kMaxAwakeTTL);
    AwakeHold h;
    h.key = key;
    h.session = session;
    // The agent is "claude" only when CLAUDECODE is exactly "1"; any other value leaves it empty.
    h.agent = getEnv("CLAUDECODE").value_or("") == "1" ? "claude" : "";
    h.label = clipLabel(label);
    h.takenAt = h.renewedAt = now;
    h.expiresAt = now + ttl.count();
    h.releasedAt = 0;
    // A new take clears any pending release (releasedAt 0, releaseAfter -1), so renewing a hold
    // that was counting down makes it held again.
    h.releaseAfter = -1;
    AwakeHold old;
    // Renewing a hold that has not expired keeps its original takenAt, and keeps its label and
    // agent when this call gives none. A missing or expired file starts over with takenAt set to
    // now.
    if (readAwakeHoldFile(holdPath(folder, key), old) && now < old.expiresAt) {
        h.takenAt = old.takenAt;
        if (h.label.empty()) h.label = old.label;
        if (h.agent.empty()) h.agent = old.agent;
    }
    TRY(writeAwakeHold(folder, h));
    return h;
}

AwakeRelease releaseAwakeHold(const std::string& folder, const std::string& key, std::chrono::seconds delay,
                              const Clock& clock) {
    AwakeRelease r;
    std::string file = holdPath(folder, key);
    if (!readAwakeHoldFile(file, r.hold)) return r;
    r.found = true;
    // A zero delay deletes the file. ENOENT is ignored because a file that vanished between the
    // read and the unlink is released all the same.
    if (delay == std::chrono::seconds(0)) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            r.error = Error::make(format("remove %s: %s", file.c_str(), std::strerror(errno)));
        return r;
    }
    // A repeated delayed release keeps the first releasedAt, so the countdown is not restarted and
    // only releaseAfter changes. Positive delays are capped at 86400 seconds; negative ones store
    // -1, which readAwakeHolds resolves to the grace period.
    if (r.hold.releasedAt == 0) r.hold.releasedAt = nowUnix(clock);
    r.hold.releaseAfter = delay < std::chrono::seconds(0) ? -1 : std::min<int64_t>(delay.count(), 86400);
    if (auto w = writeAwakeHold(folder, r.hold); !w) r.error = w.error();
    else r.delayed = true;
    return r;
}

void clearAwakeHolds(const std::string& folder) {
    // Removes every JSON file in the folder whatever its contents; unlink failures are ignored.
    for (const auto& name : listJsonFiles(folder)) ::unlink(joinPath(folder, name).c_str());
}

std::vector<AwakeHold> readAwakeHolds(const std::string& folder, std::chrono::seconds grace, const Clock& clock) {
    int64_t now = nowUnix(clock);
    std::vector<AwakeHold> out;
    for (const auto& name : listJsonFiles(folder)) {
        std::string file = joinPath(folder, name);
        AwakeHold h;
        if (!readAwakeHoldFile(file, h)) continue;
        h.dropsAt = 0;
        if (h.releasedAt > 0) {
            // Example: a hold released at 1000 with releaseAfter -1 and a grace of 300 gets
            // dropsAt 1300, unless expiresAt is earlier, say 1200, which then wins.
            int64_t linger = h.releaseAfter >= 0 ? h.releaseAfter : grace.count();
            h.dropsAt = std::min(h.releasedAt + linger, h.expiresAt);
        }
        bool live = now < h.expiresAt && (h.dropsAt == 0 || now < h.dropsAt);
        // Files that are no longer live are deleted as a side effect, so listing the holds also
        // cleans the folder.
        if (!live) {
            ::unlink(file.c_str());
            continue;
        }
        out.push_back(std::move(h));
    }
    // stable_sort keeps the directory order among holds taken in the same second.
    std::stable_sort(out.begin(), out.end(), [](const AwakeHold& a, const AwakeHold& b) { return a.takenAt < b.takenAt; });
    return out;
}

std::chrono::seconds newAwakeGraceFromConfig() {
    auto store = newConfigStore();
    // Without a configuration store the grace period falls back to 5 minutes.
    if (!store) return std::chrono::minutes(5);
    return std::chrono::minutes((*store)->keepAwakePrefs().graceMinutes);
}

std::string awakeHoldSummary(const AwakeHold& hold, const Clock& clock) {
    std::string holder;
    if (!hold.session.empty()) holder = "session " + hold.session;
    else holder = "process " + (hold.key.starts_with("p-") ? hold.key.substr(2) : hold.key);
    if (!hold.agent.empty()) holder = hold.agent + " in " + holder;
    std::string state = "held";
    if (hold.dropsAt != 0) {
        // The time left is clamped to 0 once dropsAt has passed.
        int64_t left = std::max<int64_t>(0, hold.dropsAt - nowUnix(clock));
        state = "releasing in " + durationText(std::chrono::seconds(left));
    }
    if (hold.label.empty()) return holder + ": " + state;
    return format("%s: %s (%s)", holder.c_str(), state.c_str(), hold.label.c_str());
}

} // namespace vesk
