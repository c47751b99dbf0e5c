// Invite key hand-over: owner machines seal a project's key to each invitee whose public key is
// trusted (pinned on first use; a changed key waits for the user's confirmation). Also the
// member, invite, public-key and pairing calls.
#include <thread>

#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/account.h"
#include "store/boxcrypto.h"

namespace vesk {

namespace {

using namespace std::chrono_literals;

// Performs a GET and collects the array found under key. A reply without that key, or with a
// non-array value there, gives an empty vector and not an error; only the request's own failure
// propagates. The elements are moved out of the local reply.
Result<std::vector<Json>> listOf(const cloudClient& c, const std::string& path, const char* key) {
    Json reply;
    TRY(c.doWith("GET", path, nullptr, &reply));
    std::vector<Json> out;
    if (auto it = reply.find(key); it != reply.end() && it->is_array())
        for (auto& e : *it) out.push_back(std::move(e));
    return out;
}

std::string textOf(const Json& j, const char* key) {
    std::string v;
    getField(j, key, v);
    return v;
}

// A field that is missing or is not valid base64 comes back as an empty string, so the callers'
// 32-byte size checks reject it along with keys of the wrong length.
std::string bytesOf(const Json& j, const char* key) {
    auto raw = base64Decode(textOf(j, key));
    return raw ? *raw : std::string();
}

} // namespace

// Once callbacks are installed, noteOnce and forgetOnce hand every key to them and no longer touch
// the local at_ map.
void onceTable::routeTo(std::function<bool(const std::string&, SysTime)> note,
                        std::function<void(const std::string&)> forget) {
    std::lock_guard lock(mu_);
    note_ = std::move(note);
    forget_ = std::move(forget);
}

// The callback is copied and mu_ is released before it runs, so a slow or re-entrant callback
// never runs while holding the table's lock.
bool onceTable::noteOnce(const std::string& key, SysTime now) {
    std::unique_lock lock(mu_);
    if (note_) {
        auto note = note_;
        lock.unlock();
        return note(key, now);
    }
    auto it = at_.find(key);
    // A key refused inside the window keeps its old timestamp, so the window counts from the last
    // accepted note. If window_ is ten minutes, a note at minute 0 makes a call at minute 9 return
    // false and a call at minute 10 return true.
    if (it != at_.end() && now - it->second < window_) return false;
    at_[key] = now;
    return true;
}

// After the erase, the next noteOnce for this key returns true at once, whenever the previous note
// was made.
void onceTable::forgetOnce(const std::string& key) {
    std::unique_lock lock(mu_);
    if (forget_) {
        auto forget = forget_;
        lock.unlock();
        return forget(key);
    }
    at_.erase(key);
}

Result<std::vector<Json>> projectMembers(const cloudClient& c, const std::string& cloudID) {
    return listOf(c, "/v1/projects/" + escapePathSegment(cloudID) + "/members", "members");
}

Result<std::vector<Json>> invitesForProject(const cloudClient& c, const std::string& cloudID) {
    return listOf(c, "/v1/projects/" + escapePathSegment(cloudID) + "/invites", "invites");
}

// The invitee's public key travels with the sealed box, so the server can answer KEY_MISMATCH;
// handoffProjectInvites skips an invite that gets that answer.
Result<void> inviteSetKey(const cloudClient& c, const std::string& inviteID, const std::string& box, int64_t epoch,
                          const std::string& inviteeKey) {
    Json body = {{"wrapped_pk", base64Encode(box)}, {"key_epoch", epoch}, {"invitee_public_key", base64Encode(inviteeKey)}};
    return c.doWith("POST", "/v1/invites/" + escapePathSegment(inviteID) + "/key", &body, nullptr);
}

Result<PublicKeyInfo> publicKeyByEmail(const cloudClient& c, const std::string& email) {
    Json reply;
    TRY(c.doWith("GET", "/v1/users/public-key?email=" + escapeQuery(email), nullptr, &reply));
    PublicKeyInfo info{textOf(reply, "user_id"), bytesOf(reply, "public_key"), textOf(reply, "keypair_changed_at")};
    // An undecodable field also lands here as a 0-byte key.
    if (info.key.size() != 32) return fail(format("server returned a public key of %zu bytes", info.key.size()));
    return info;
}

Result<std::vector<Json>> pairingPending(const cloudClient& c, const std::string& deviceID) {
    std::string path = "/v1/pairing-requests/pending";
    // With no device ID the request carries no filter.
    if (!deviceID.empty()) path += "?device_id=" + escapeQuery(deviceID);
    return listOf(c, path, "pairings");
}

Result<std::pair<std::string, std::string>> pairingApprove(const cloudClient& c, const std::string& code) {
    Json body = {{"code", code}}, reply;
    TRY(c.doWith("POST", "/v1/pairing-requests/approve", &body, &reply));
    std::string key = bytesOf(reply, "pair_pub");
    if (key.size() != 32) return fail(format("server returned a pair key of %zu bytes", key.size()));
    return std::pair{textOf(reply, "id"), key};
}

Result<void> pairingFulfill(const cloudClient& c, const std::string& requestID, const std::string& wrapped,
                            const std::string& ephemeral) {
    Json body = {{"wrapped_mk", base64Encode(wrapped)}, {"ephemeral_pub", base64Encode(ephemeral)}};
    return c.doWith("POST", "/v1/pairing-requests/" + escapePathSegment(requestID) + "/fulfill", &body, nullptr);
}

void askKeyConfirmation(cloudState& st, const std::string& userID, const std::string& offered,
                        const std::optional<std::string>& pinned, const Json& invite, const Project& p) {
    // st.asked lets each user ID raise at most one confirmation event per window, so a handoff
    // that runs repeatedly does not prompt on every pass.
    if (!st.asked.noteOnce(userID, st.now())) return;
    Json ev = {{"userId", userID},
               {"email", textOf(invite, "email")},
               {"project", p.name},
               {"fingerprint", keyFingerprint(offered)}};
    // The event carries pinnedFingerprint only when an earlier pin exists, which is how it tells a
    // changed key apart from a key never seen before.
    if (pinned) ev["pinnedFingerprint"] = keyFingerprint(*pinned);
    st.emit("vesk:confirm-key", &ev);
}

bool keyIsTrusted(cloudState& st, const std::string& userID, const std::string& key, const std::string& changedAt,
                  const Json& invite, const Project& p) {
    // Checks run in this order: an address pinned to another account, then a pin for this user ID,
    // then a key changed after the invite, then first-use pinning. Every path that does not trust
    // the key returns false, either after asking the user or after a failed write.
    if (userID.empty() || key.size() != 32 || !st.host.config) return false;
    configStore& config = *st.host.config;
    std::string email = textOf(invite, "email");
    // A pin follows the person invited: their address answered with another account is a
    // changed key, whatever that account's own pin says.
    if (auto pinnedID = config.pinnedAddress(email); pinnedID && *pinnedID != userID) {
        auto before = config.pinnedKey(*pinnedID);
        askKeyConfirmation(st, userID, key, before && before->size() == 32 ? before : std::nullopt, invite, p);
        return false;
    }
    // Pins the address only when it has no pin yet. Past the check above, an existing pin can only
    // name userID. An empty address counts as success.
    auto pinAddress = [&] {
        if (email.empty() || config.pinnedAddress(email)) return true;
        if (auto w = config.setPinnedAddress(email, userID); !w) {
            logLine("cloud", "pinning key: " + w.error().message());
            return false;
        }
        return true;
    };
    // A stored pin that is not 32 bytes is treated as no pin, and setPinnedKey below overwrites
    // it.
    if (auto pinned = config.pinnedKey(userID); pinned && pinned->size() == 32) {
        if (*pinned == key) return pinAddress();
        askKeyConfirmation(st, userID, key, pinned, invite, p);
        return false;
    }
    int64_t changed = parseISO(changedAt);
    // If the key was replaced after this invite was created, the user agreed to invite someone
    // holding an older key, so first-use pinning is held back. A changedAt that parses to zero or
    // less skips this check.
    if (changed > 0 && parseISO(textOf(invite, "created_at")) < changed) {
        askKeyConfirmation(st, userID, key, std::nullopt, invite, p);
        return false;
    }
    if (auto w = config.setPinnedKey(userID, key); !w) {
        logLine("cloud", "pinning key: " + w.error().message());
        return false;
    }
    return pinAddress();
}

Result<void> handoffProjectInvites(cloudState& st, const cloudClient& c, const std::string& master,
                                   const std::string& priv, const std::string& ownPublic, const Project& p) {
    auto invites = invitesForProject(c, p.cloudProjectId);
    if (!invites) {
        // A caller who may not list invites, or a project that is gone, leaves nothing to hand
        // over, so these answers are not errors.
        if (hasCloudCode(invites.error(), "ROLE_REQUIRED") || hasCloudCode(invites.error(), "NOT_FOUND")) return {};
        return fail(invites.error());
    }
    std::vector<Json> open;
    for (auto& inv : *invites) {
        bool needsKey = false, ready = false;
        getField(inv, "needs_key", needsKey);
        getField(inv, "ready", ready);
        std::string status = textOf(inv, "status");
        // Only invites still waiting for a key are kept. If none are, the project record is never
        // fetched.
        if (!needsKey && !ready && (status == "pending" || status == "accepted")) open.push_back(std::move(inv));
    }
    if (open.empty()) return {};
    Json rec;
    TRY(c.doWith("GET", "/v1/projects/" + escapePathSegment(p.cloudProjectId), nullptr, &rec));
    std::string key = TRY(projectKey(c, master, priv, rec, keyPins(&st)));
    int64_t epoch = 0;
    getField(rec, "key_epoch", epoch);
    // A missing or non-positive key_epoch is sent as 1.
    if (epoch <= 0) epoch = 1;
    for (const auto& inv : open) {
        auto pub = publicKeyByEmail(c, textOf(inv, "email"));
        if (!pub) {
            // An invitee without an account yet is skipped; a later handoff tries again.
            if (hasCloudCode(pub.error(), "NOT_FOUND")) continue;
            return fail(pub.error());
        }
        if (!keyIsTrusted(st, pub->userId, pub->key, pub->changedAt, inv, p)) continue;
        // The "project-key" label must match the one boxOpen uses in projectKey, or the invitee
        // cannot open the box.
        std::string box = TRY(boxSeal(priv, ownPublic, pub->key, key, "project-key"));
        if (auto r = inviteSetKey(c, textOf(inv, "id"), box, epoch, pub->key); !r) {
            if (hasCloudCode(r.error(), "KEY_MISMATCH")) continue;
            // Any other failure stops the remaining invites of this project; handoffPendingInvites
            // logs it and moves on.
            return r;
        }
    }
    return {};
}

// Returns quietly when there is no session token, no master key or no private key. It hands over
// keys only for projects with no role (projects this account owns) that sync to the cloud.
void handoffPendingInvites(cloudState& st) {
    cloudClient c;
    if (storedSessionToken().empty()) return;
    auto master = masterKey();
    auto priv = privateKey();
    if (!master || !priv) return;
    auto own = x25519Public(*priv);
    if (!own) {
        logLine("cloud", "invite handoff: " + own.error().message());
        return;
    }
    if (!st.host.config) return;
    // Reloads the configuration first so that pins and projects written by another path are seen.
    st.host.config->reloadIfChanged();
    for (const auto& p : st.host.config->projects()) {
        if (!p.cloudSync || p.cloudProjectId.empty() || !p.role.empty()) continue;
        if (auto r = handoffProjectInvites(st, c, *master, *priv, *own, p); !r)
            logLine("cloud", "invite handoff " + p.name + ": " + r.error().message());
    }
}

Result<void> ConfirmPinnedKey(cloudState& st, const std::string& email, const std::string& fingerprint) {
    std::string addr(trimSpace(email));
    if (addr.empty()) return fail("no address to confirm");
    cloudClient c;
    auto pub = TRY(publicKeyByEmail(c, addr));
    // Pin only the key the user compared: a key that changed again since is asked about anew.
    if (keyFingerprint(pub.key) != fingerprint)
        return fail("this person's key changed again since you compared it; compare the new fingerprint with them first");
    if (!st.host.config) return fail("the configuration is not loaded yet");
    // The key is pinned before the address. If the second write fails, the key stays pinned but
    // the address does not.
    TRY(st.host.config->setPinnedKey(pub.userId, pub.key));
    TRY(st.host.config->setPinnedAddress(addr, pub.userId));
    // Clearing the asked entry lets a later change of this person's key prompt again at once. The
    // handoff then retries the invites this key was blocking.
    st.asked.forgetOnce(pub.userId);
    if (st.host.spawn) st.host.spawn([&st] { handoffPendingInvites(st); });
    return {};
}

} // namespace vesk
