// Sign-in by mailed link (and a code from an authenticator app), sign-out, the refused session
// and the vault key kept aside meanwhile.
#include <chrono>

#include "base/appid.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/account.h"
#include "store/crypto.h"
#include "store/keyring.h"

namespace vesk {

// The first %s is the account the link signs in as, and the second is the address this computer
// awaits.
const char* const kWrongAccountLink =
    "This link signs in as %s, but this computer is waiting for the link sent to %s. Nothing was changed; open "
    "the link from that e-mail, or start again with the other address.";

namespace {

using namespace std::chrono_literals;

// A failed read looks the same as an absent item: an empty string.
std::string readItem(const char* item) {
    auto v = securityRead(kAppIdentifier, item);
    return v ? *v : std::string();
}

void deleteItems(std::initializer_list<const char*> items) {
    // Each item's delete is attempted on its own; no failure stops the rest or is reported.
    for (const char* i : items) keychainDelete(i);
}

VerifiedSignIn fromReply(const Json& reply) {
    VerifiedSignIn out;
    getField(reply, "session_token", out.sessionToken);
    rec::readSnake(reply, out.info);
    out.info.email.clear(); // the address is the user's, not the reply's own
    // Without a "user" object in the reply, the email stays empty.
    if (auto u = reply.find("user"); u != reply.end() && u->is_object()) getField(*u, "email", out.info.email);
    return out;
}

std::string queryTokenOf(std::string_view text) {
    auto q = text.find('?');
    if (q == std::string_view::npos || text.find("://") == std::string_view::npos) return "";
    std::string_view query = text.substr(q + 1);
    if (auto h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
    for (const auto& part : splitString(query, '&')) {
        auto eq = part.find('=');
        if (eq == std::string::npos || part.substr(0, eq) != "token") continue;
        std::string raw = part.substr(eq + 1), out;
        for (auto& c : raw)
            if (c == '+') c = ' ';
        if (percentDecode(raw, out) && !out.empty()) return out;
    }
    return "";
}

// Without a second step the session is stored and the sign-in completed; with one, the session is
// not stored and the returned info carries the second-step token with its email cleared.
Result<CloudSignIn> finishVerified(cloudState& st, VerifiedSignIn v) {
    if (!v.info.totpRequired) {
        auto kept = TRY(keepSession(st, v.sessionToken, v.info.email));
        afterCloudSignIn(st, kept.email);
        return kept;
    }
    if (v.info.totpToken.empty()) return fail("server asked for a code but sent nothing to send it with");
    v.info.email.clear();
    return v.info;
}

} // namespace

// A function-local static gives one mutex for the whole process, serialising every read and write
// of the session and vault key items across the functions below.
std::mutex& cloudSessionMu() {
    static std::mutex mu;
    return mu;
}

// Text that is not a link carrying a token is taken as the token itself, trimmed: "  abc " gives
// "abc".
std::string signInToken(std::string_view tokenOrLink) {
    std::string_view t = trimSpace(tokenOrLink);
    std::string fromLink = queryTokenOf(t);
    return fromLink.empty() ? std::string(t) : fromLink;
}

std::optional<CloudSignInPending> pendingSignIn(cloudState& st) {
    if (!st.host.config) return std::nullopt;
    st.host.config->reloadIfChanged();
    auto p = st.host.config->cloudSignInPending();
    if (!p) return std::nullopt;
    // A negative age (the clock went back) or one past kSignInPendingSeconds counts as no pending
    // sign-in.
    int64_t age = st.nowUnix() - p->at;
    if (age < 0 || age > kSignInPendingSeconds) return std::nullopt;
    return p;
}

Result<void> CloudRequestLink(cloudState& st, const std::string& email) {
    cloudClient c;
    Json body = {{"email", email}};
    TRY(c.doWith("POST", "/v1/auth/magic-link/request", &body, nullptr));
    if (st.host.config) {
        // The mail has already been requested, so a failure to record the pending sign-in is only
        // logged and the call still succeeds.
        if (auto w = st.host.config->setCloudSignInPending(CloudSignInPending{email, st.nowUnix()}); !w)
            logLine("cloud", "recording the pending sign-in: " + w.error().message());
    }
    st.emit("vesk:cloud-status");
    return {};
}

Result<VerifiedSignIn> verifyRequest(const cloudClient& c, const std::string& token, const std::string& label) {
    Json body = {{"client", "desktop"}, {"token", token}, {"label", label}};
    Json reply;
    TRY(c.doWith("POST", "/v1/auth/magic-link/verify", &body, &reply));
    return fromReply(reply);
}

Result<VerifiedSignIn> verifyTOTPRequest(const cloudClient& c, const std::string& ticket, const std::string& code) {
    std::string trimmed(trimSpace(code));
    if (trimmed.empty()) return fail("enter the code from your authenticator app");
    Json body = {{"totp_token", ticket}, {"code", trimmed}};
    Json reply;
    TRY(c.doWith("POST", "/v1/auth/totp", &body, &reply));
    auto v = fromReply(reply);
    v.info.totpRequired = false; // the reply's own second-step fields are not looked at
    v.info.totpToken.clear();
    return v;
}

Result<CloudSignIn> CloudVerify(cloudState& st, const std::string& tokenOrLink) {
    cloudClient c;
    auto v = TRY(verifyRequest(c, signInToken(tokenOrLink), sessionLabel()));
    return finishVerified(st, std::move(v));
}

Result<CloudSignIn> CloudVerifyTOTP(cloudState& st, const std::string& ticket, const std::string& code) {
    cloudClient c;
    auto v = TRY(verifyTOTPRequest(c, ticket, code));
    std::string expected;
    {
        // The ticket is consumed under ticketMu; a ticket that did not come through
        // verifySignInLink has no expected address, so the account check below is skipped.
        std::lock_guard lock(st.ticketMu);
        if (auto it = st.linkTickets.find(ticket); it != st.linkTickets.end()) {
            expected = it->second;
            st.linkTickets.erase(it);
        }
    }
    // Addresses are compared ignoring ASCII case.
    if (!expected.empty() && !equalFoldAscii(expected, v.info.email))
        return fail(format(kWrongAccountLink, v.info.email.c_str(), expected.c_str()));
    return finishVerified(st, std::move(v));
}

// Reports every outcome as an event instead of returning it, and acts only while a sign-in started
// on this computer is still pending.
void verifySignInLink(cloudState& st, const std::string& token) {
    auto pending = pendingSignIn(st);
    if (!pending) {
        Json text = "No sign-in is waiting for this link on this computer. Start signing in from Vesk, then open "
                    "the link from the newest e-mail.";
        st.emit("vesk:cloud-signin-error", &text);
        return;
    }
    cloudClient c;
    auto v = verifyRequest(c, token, sessionLabel());
    if (!v) {
        Json text = v.error().message();
        st.emit("vesk:cloud-signin-error", &text);
        return;
    }
    if (v->info.totpRequired) {
        if (v->info.totpToken.empty()) {
            Json text = "server asked for a code but sent nothing to send it with";
            st.emit("vesk:cloud-signin-error", &text);
            return;
        }
        {
            std::lock_guard lock(st.ticketMu);
            // Remembers which address was awaited, so CloudVerifyTOTP can still refuse the wrong
            // account after the code is entered.
            st.linkTickets[v->info.totpToken] = pending->email;
        }
        Json ticket = v->info.totpToken;
        st.emit("vesk:cloud-totp-required", &ticket);
        return;
    }
    // Only the pending address is trimmed before the case-insensitive comparison.
    if (!equalFoldAscii(std::string(trimSpace(pending->email)), v->info.email)) {
        Json text = format(kWrongAccountLink, v->info.email.c_str(), pending->email.c_str());
        st.emit("vesk:cloud-signin-error", &text);
        return;
    }
    auto kept = keepSession(st, v->sessionToken, v->info.email);
    if (!kept) {
        Json text = kept.error().message();
        st.emit("vesk:cloud-signin-error", &text);
        return;
    }
    afterCloudSignIn(st, kept->email);
    Json email = kept->email;
    st.emit("vesk:cloud-signed-in", &email);
}

Result<CloudSignIn> keepSession(cloudState& st, const std::string& token, const std::string& email) {
    if (token.empty()) return fail("server returned no session token");
    std::lock_guard lock(cloudSessionMu());
    std::string last = st.host.config ? st.host.config->cloudEmail() : std::string();
    if (!last.empty() && !email.empty() && !equalFoldAscii(last, email)) {
        // Another account: the keys of the old one must never seal the new one's data.
        deleteItems({kCloudMasterKeyItem, kCloudPrivateKeyItem, kCloudMasterKeyKeptItem, kCloudPrivateKeyKeptItem});
        // The lost record is cleared with the old keys, so afterCloudSignIn never tries to put a
        // key from the old account back.
        if (st.host.config) (void)st.host.config->setCloudSignInLost(std::nullopt);
    }
    // The token is written under the same lock that deleted the old account's keys, so no other
    // session step runs in between.
    TRY(keychainWrite(kCloudSessionItem, token));
    CloudSignIn out;
    out.email = email;
    return out;
}

// Removes the session together with the live and the set-aside copies of both keys.
void signOut() {
    std::lock_guard lock(cloudSessionMu());
    deleteItems({kCloudSessionItem, kCloudMasterKeyItem, kCloudPrivateKeyItem, kCloudMasterKeyKeptItem,
                 kCloudPrivateKeyKeptItem});
}

void CloudSignOut(cloudState& st) {
    signOut();
    st.sessionGen++;
    if (st.host.config) {
        (void)st.host.config->setCloudSignInLost(std::nullopt);
        (void)st.host.config->setCloudSignInPending(std::nullopt);
    }
    setSyncHealth(st, SyncHealth{});
    forgetAccount(st);
    std::lock_guard lock(st.deviceMu);
    st.deviceRow = DeviceRow{};
}

void onCloudSessionRejected(cloudState& st, const std::string& token) {
    {
        std::lock_guard lock(cloudSessionMu());
        auto stored = securityRead(kAppIdentifier, kCloudSessionItem);
        // Only the token that was refused may be acted on: if the stored one is missing, empty or
        // a newer one, nothing changes.
        if (!stored || stored->empty() || *stored != token) return;
        keychainDelete(kCloudSessionItem);
        parkVaultKey();
        if (st.host.config) {
            CloudSignInLost lost;
            lost.at = st.nowUnix();
            // The account is recorded with the time, so afterCloudSignIn can put the key back only
            // for the same account.
            lost.email = st.host.config->cloudEmail();
            (void)st.host.config->setCloudSignInLost(lost);
        }
        st.sessionGen++;
    }
    forgetAccount(st);
    setSyncHealth(st, SyncHealth{});
    logLine("cloud",
            "the sign-in on this computer was refused (expired, or revoked on another device); signed out, the vault "
            "key is set aside");
    st.emit("vesk:cloud-status");
}

// Moves the master and private keys into the set-aside items; with no master key there is nothing
// to park and nothing changes. The old kept private key is deleted first, so a newly kept master
// is never paired with an older private key.
void parkVaultKey() {
    std::string master = readItem(kCloudMasterKeyItem);
    if (master.empty()) return;
    std::string priv = readItem(kCloudPrivateKeyItem);
    keychainDelete(kCloudPrivateKeyKeptItem);
    auto w = keychainWrite(kCloudMasterKeyKeptItem, master);
    Result<void> w2 = {};
    // w2 starts out as success, so a missing private key keeps only the master.
    if (w && !priv.empty()) w2 = keychainWrite(kCloudPrivateKeyKeptItem, priv);
    if (!w || !w2) {
        logLine("cloud", "could not set the vault key aside (" + (!w ? w.error() : w2.error()).message() +
                             "); it is forgotten, the passphrase unlocks the vault");
        // The live items are deleted below whatever happened here, so after a failed write the
        // passphrase is the only way back.
        deleteItems({kCloudMasterKeyKeptItem, kCloudPrivateKeyKeptItem});
    }
    deleteItems({kCloudMasterKeyItem, kCloudPrivateKeyItem});
}

std::optional<std::string> keptVaultKey() {
    auto raw = base64Decode(readItem(kCloudMasterKeyKeptItem));
    // A kept key that does not decode to 32 bytes counts as no kept key.
    if (!raw || raw->size() != 32) return std::nullopt;
    return *raw;
}

Result<void> restoreVaultKey() {
    std::string master = readItem(kCloudMasterKeyKeptItem);
    if (master.empty()) return fail("no key was kept");
    std::string priv = readItem(kCloudPrivateKeyKeptItem);
    TRY(keychainWrite(kCloudMasterKeyItem, master));
    if (!priv.empty()) {
        // A private key that fails to write removes the master just written, so the keys are never
        // half restored; the kept items stay for another try.
        if (auto w = keychainWrite(kCloudPrivateKeyItem, priv); !w) {
            keychainDelete(kCloudMasterKeyItem);
            return w;
        }
    }
    deleteItems({kCloudMasterKeyKeptItem, kCloudPrivateKeyKeptItem});
    return {};
}

// Returns 0 when it cannot tell, 1 when the kept key opens the account's wrapped private key (or
// else the wrapped key of the first project not deleted), and 2 when it does not open or the
// account has no encryption set.
int vaultKeyVerdict(const cloudClient& c, const std::string& keptKey) {
    Json rec;
    if (auto r = c.doWith("GET", "/v1/encryption", nullptr, &rec); !r) return hasCloudCode(r.error(), "NOT_SET") ? 2 : 0;
    std::string wrappedMaster, wrappedPriv;
    getField(rec, "wrapped_master_key", wrappedMaster);
    getField(rec, "wrapped_private_key", wrappedPriv);
    if (wrappedMaster.empty()) return 2;
    if (!wrappedPriv.empty()) {
        auto sealed = base64Decode(wrappedPriv);
        return sealed && gcmOpen(keptKey, *sealed) ? 1 : 2;
    }
    Json list;
    // With no wrapped private key, a failed project listing or a missing array means the key
    // cannot be judged.
    if (!c.doWith("GET", "/v1/projects", nullptr, &list)) return 0;
    auto it = list.find("projects");
    if (it == list.end() || !it->is_array()) return 0;
    for (const auto& p : *it) {
        bool deleted = false;
        std::string wpk;
        getField(p, "deleted", deleted);
        getField(p, "wrapped_pk", wpk);
        if (deleted || wpk.empty()) continue;
        auto sealed = base64Decode(wpk);
        // Only the first project that is not deleted and has a wrapped key decides.
        return sealed && gcmOpen(keptKey, *sealed) ? 1 : 2;
    }
    return 0;
}

// Resets the per-account state, then settles a key set aside when an earlier session was refused.
// With both emails known, different accounts drop the kept key without asking; the same account
// (ignoring case) keeps it unless the verdict is 2. With either email unknown, only a verdict of 1
// puts it back. Example: lost "a@x", signing in as "A@X", and a verdict of 0 because the request
// failed gives putBack true and the key is restored.
void afterCloudSignIn(cloudState& st, const std::string& email) {
    st.sessionGen++;
    if (st.host.config) {
        if (!email.empty()) (void)st.host.config->setCloudEmail(email);
        (void)st.host.config->setCloudSignInPending(std::nullopt);
    }
    forgetAccount(st);
    setSyncHealth(st, SyncHealth{});
    {
        std::lock_guard lock(st.deviceMu);
        st.deviceRow = DeviceRow{};
        st.publishedCaps.clear();
    }
    auto lost = st.host.config ? st.host.config->cloudSignInLost() : std::nullopt;
    if (!lost) {
        st.emit("vesk:cloud-status");
        return;
    }
    bool putBack = false;
    if (auto kept = keptVaultKey()) {
        bool ask = true;
        if (!lost->email.empty() && !email.empty()) {
            putBack = equalFoldAscii(lost->email, email);
            ask = putBack;
        }
        if (ask) {
            cloudClient c;
            int verdict = vaultKeyVerdict(c, *kept);
            if (verdict == 1) putBack = true;
            else if (verdict == 2) putBack = false;
        }
    }
    {
        std::lock_guard lock(cloudSessionMu());
        // If the session is already gone again (signed out or refused meanwhile), the kept key and
        // the lost record stay for a later sign-in.
        if (readItem(kCloudSessionItem).empty()) {
            st.emit("vesk:cloud-status");
            return;
        }
        if (putBack) {
            if (auto r = restoreVaultKey(); !r) {
                logLine("cloud", "could not put the vault key back (" + r.error().message() +
                                     "); the passphrase unlocks the vault");
                deleteItems({kCloudMasterKeyKeptItem, kCloudPrivateKeyKeptItem});
            }
        } else {
            deleteItems({kCloudMasterKeyKeptItem, kCloudPrivateKeyKeptItem});
        }
        // The lost record is cleared in either outcome, so the decision is made once.
        if (st.host.config) (void)st.host.config->setCloudSignInLost(std::nullopt);
    }
    st.emit("vesk:cloud-status");
}

// Runs the put-back step again for a lost record left behind while a session is stored; with no
// email given, only a verdict of 1 restores the kept key.
void finishInterruptedSignIn(cloudState& st) {
    if (!st.host.config || !st.host.config->cloudSignInLost()) return;
    if (readItem(kCloudSessionItem).empty()) return;
    afterCloudSignIn(st, "");
}

} // namespace vesk
