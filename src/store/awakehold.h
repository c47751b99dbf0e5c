// Keep-awake holds as small JSON files: one file per holder (a terminal tab or a parent
// process), taken and released by agents and the Claude Code hook, read by the desktop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace vesk {

struct AwakeHold {
    std::string key;
    std::string session;
    std::string agent;
    std::string label;
    int64_t takenAt = 0;
    int64_t renewedAt = 0;
    int64_t expiresAt = 0;
    int64_t releasedAt = 0;   // 0 while held
    int64_t releaseAfter = 0; // seconds after releasedAt; -1: the user's grace period
    int64_t dropsAt = 0;      // only in lists from readAwakeHolds

    bool operator==(const AwakeHold&) const = default;
};
inline auto recordFields(const AwakeHold*) {
    using R = AwakeHold;
    return rec::fields(rec::req("key", &R::key), rec::opt("session", &R::session), rec::opt("agent", &R::agent),
                       rec::opt("label", &R::label), rec::req("takenAt", &R::takenAt),
                       rec::req("renewedAt", &R::renewedAt), rec::req("expiresAt", &R::expiresAt),
                       rec::opt("releasedAt", &R::releasedAt), rec::req("releaseAfter", &R::releaseAfter),
                       rec::opt("dropsAt", &R::dropsAt));
}


std::string awakeHoldDir();
// VESK_KEEPAWAKE_DIR when set and not empty, else awakeHoldDir().
std::string reporterAwakeHoldDir();

struct AwakeHoldKey {
    std::string key;
    std::string session;
};
// "s-<session>" for a tab (argument, else VESK_TERMINAL_SESSION), else "p-<parent pid>".
AwakeHoldKey resolveAwakeHoldKey(std::string_view session);

bool readAwakeHoldFile(const std::string& file, AwakeHold& out);
Result<void> writeAwakeHold(const std::string& folder, const AwakeHold& hold);

constexpr std::chrono::seconds kDefaultAwakeTTL = std::chrono::hours(2);
constexpr std::chrono::seconds kMaxAwakeTTL = std::chrono::hours(24);

// Takes or renews a hold; a ttl of 0 or less means 2 hours, at most 24 hours.
Result<AwakeHold> takeAwakeHold(const std::string& folder, const std::string& key, const std::string& session,
                                std::string_view label, std::chrono::seconds ttl, const Clock& clock = systemClock());

struct AwakeRelease {
    bool found = false;      // a hold of that key existed
    bool delayed = false;    // a delayed release was stored
    AwakeHold hold;          // as found, with the release fields filled when a delay was asked for
    std::optional<Error> error; // the write (or removal) failed; the file is as it was
};
// delay 0 releases at once, a negative delay lingers for the user's grace period.
AwakeRelease releaseAwakeHold(const std::string& folder, const std::string& key, std::chrono::seconds delay,
                              const Clock& clock = systemClock());

void clearAwakeHolds(const std::string& folder);
// The live holds, oldest taken first; expired and dropped holds are removed.
std::vector<AwakeHold> readAwakeHolds(const std::string& folder, std::chrono::seconds grace,
                                      const Clock& clock = systemClock());
// The user's grace period for processes without a configuration store: the keep-awake
// preferences of a freshly opened config.json, 5 minutes when it cannot be opened.
std::chrono::seconds newAwakeGraceFromConfig();
std::string awakeHoldSummary(const AwakeHold& hold, const Clock& clock = systemClock());

} // namespace vesk
