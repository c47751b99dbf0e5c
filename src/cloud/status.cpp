// The cloud status the page shows and the sync health folded from every sync pass.
#include <ctime>
#include <unordered_map>

#include "base/appid.h"
#include "base/json_record.h"
#include "base/text.h"
#include "cloud/account.h"
#include "store/keyring.h"

namespace vesk {

// Holds the cloud host's hooks (clock, event emitter, config) together with a mutex-guarded
// SyncHealth that records the outcome of each sync pass. GetCloudStatus builds the page's view
// from the keyring session token, the master key and either the account info or a lost sign-in
// record. noteSync turns one SyncSummary and an optional error into the next health state. It
// emits "vesk:cloud-status" only when the state or the problem list changes. parseISO turns the
// server's timestamps into Unix seconds, returning 0 on any failure.
cloudState::cloudState(CloudHost h) : host(std::move(h)) {}

// An injected clock is used when the host has one; otherwise the system clock is used.
SysTime cloudState::now() const { return (host.clock ? *host.clock : systemClock()).now(); }

int64_t cloudState::nowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

void cloudState::emit(std::string_view name, const Json* data) const {
    if (host.emit) host.emit(name, data);
}

SyncHealth syncHealth(cloudState& st) {
    // The health is returned as a copy taken under the lock, so a reader never sees a pass's write
    // half done.
    std::lock_guard lock(st.healthMu);
    return st.health;
}

void setSyncHealth(cloudState& st, SyncHealth h) {
    std::lock_guard lock(st.healthMu);
    st.health = std::move(h);
}

CloudStatus GetCloudStatus(cloudState& st) {
    CloudStatus s;
    auto token = securityRead(kAppIdentifier, kCloudSessionItem);
    // A stored token that is empty counts as signed out, the same as no token at all.
    s.signedIn = token && !token->empty();
    s.sync = syncHealth(st);
    s.unlocked = masterKey().has_value();
    if (s.signedIn) {
        if (auto a = accountInfo(st, false)) {
            s.hasEncryption = a->hasEncryption;
            s.email = a->email;
        }
    } else {
        if (st.host.config) {
            if (auto lost = st.host.config->cloudSignInLost()) {
                s.signInLost = lost->at;
                s.lostEmail = lost->email;
                s.keyKept = keptVaultKey().has_value();
            }
        }
        forgetAccount(st);
        if (auto p = pendingSignIn(st)) s.pendingEmail = p->email;
    }
    return s;
}

// Keeps the first occurrence of each line in its original order and appends a count to repeated
// lines, e.g. {"a","b","a"} becomes {"a (2 times)","b"}. The map's keys view the input strings, so
// suffixing the copies in order leaves the counts intact.
std::vector<std::string> foldRepeatedLines(const std::vector<std::string>& lines) {
    std::vector<std::string> order;
    std::unordered_map<std::string_view, size_t> seen; // line -> times
    for (const auto& l : lines)
        if (seen[l]++ == 0) order.push_back(l);
    for (auto& l : order)
        if (size_t n = seen[l]; n > 1) l += format(" (%zu times)", n);
    return order;
}

void noteSync(cloudState& st, const std::optional<Error>& err, const SyncSummary& given) {
    SyncSummary sum = given;
    sum.errors = foldRepeatedLines(given.errors);
    SyncHealth next;
    bool lost = st.host.config && st.host.config->cloudSignInLost();
    // When sign-in was lost or the server rejected the session, next stays default with an empty
    // state. The stored health is then cleared rather than reported as a failure.
    if (!lost && !(err && hasCloudCode(*err, "INVALID_SESSION"))) {
        int64_t now = st.nowUnix();
        next.lastTry = now;
        if (err && isCloudUnreachable(*err)) {
            next.state = "offline";
            next.problems = {err->message()};
        } else if (err) {
            next.state = "failing";
            next.problems = {err->message()};
            next.problems.insert(next.problems.end(), sum.errors.begin(), sum.errors.end());
        } else if (sum.failed >= 1 && sum.failed == sum.unreachable) {
            next.state = "offline";
            next.problems = sum.errors;
        } else if (sum.failed >= 1) {
            next.state = "failing";
            next.problems = sum.errors;
        } else if (!sum.errors.empty()) {
            // Per-item errors with no failed project still count as a successful pass, so lastOk
            // advances.
            next.state = "issues";
            next.problems = sum.errors;
            next.lastOk = now;
        } else {
            bool anySynced = false;
            if (st.host.config)
                for (const auto& p : st.host.config->projects()) anySynced = anySynced || p.cloudSync;
            next.state = anySynced ? "synced" : "idle";
            if (anySynced) next.lastOk = now;
        }
    }
    SyncHealth prev;
    {
        std::lock_guard lock(st.healthMu);
        prev = st.health;
        // A pass that did not succeed keeps the last success time, but a cleared health (empty
        // state) does not.
        if (!next.state.empty() && next.lastOk == 0) next.lastOk = prev.lastOk;
        st.health = next;
    }
    // The event is sent after the lock is released and only on a visible change.
    if (next.state != prev.state || next.problems != prev.problems) st.emit("vesk:cloud-status");
}

int64_t parseISO(std::string_view text) {
    // Anything shorter than a full seconds-precision timestamp with a zone is rejected. 0 is the
    // failure value, so callers read 0 as "no time".
    if (text.size() < 20) return 0;
    std::tm tm{};
    std::string s(text);
    const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!rest) return 0;
    // A fractional part is accepted and dropped, but only when at least one digit follows the dot.
    if (*rest == '.') {
        ++rest;
        if (!isdigit(static_cast<unsigned char>(*rest))) return 0;
        while (isdigit(static_cast<unsigned char>(*rest))) ++rest;
    }
    int64_t offset = 0;
    if (*rest == 'Z' || *rest == 'z') {
        ++rest;
    } else if (*rest == '+' || *rest == '-') {
        int hh = 0, mm = 0;
        if (sscanf(rest + 1, "%2d:%2d", &hh, &mm) != 2) return 0;
        // "+02:00" gives offset 7200, which is then subtracted so the result is in UTC. rest += 6
        // steps over the sign and "HH:MM".
        offset = (hh * 3600 + mm * 60) * (*rest == '+' ? 1 : -1);
        rest += 6;
    } else {
        return 0;
    }
    // Trailing characters after the zone make the whole text invalid.
    if (*rest) return 0;
    return int64_t(timegm(&tm)) - offset;
}

} // namespace vesk
