// The account summary and its 60-second cache, two-factor settings, sessions and agent tokens.
#include "cloud/account.h"

#include <chrono>

#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "store/boxcrypto.h"

namespace vesk {

// Returned by accountInfo when sessionGen moved while readAccount was running, so an account read
// under one sign-in is neither cached nor handed back under another.
const Error errSignInChanged = Error::make("the sign-in changed while the account was read; try again");

namespace {

using namespace std::chrono_literals;

// What this program reads of the replies below (their keys in snake_case).
struct MeUser {
    std::string email;
};
inline auto recordFields(const MeUser*) { return rec::fields(rec::req("email", &MeUser::email)); }
// What this program reads of the GET /v1/me reply: readAccount takes the top-level email, and
// CloudEmail prefers the nested user.email and falls back to the top-level one.
struct MeReply {
    std::string email;
    bool hasEncryption = false;
    std::string publicKey;
    MeUser user;
};
inline auto recordFields(const MeReply*) {
    using R = MeReply;
    return rec::fields(rec::req("email", &R::email), rec::req("hasEncryption", &R::hasEncryption),
                       rec::req("publicKey", &R::publicKey), rec::req("user", &R::user));
}
struct RecoveryCodesReply {
    std::vector<std::string> recoveryCodes;
};
inline auto recordFields(const RecoveryCodesReply*) {
    return rec::fields(rec::req("recoveryCodes", &RecoveryCodesReply::recoveryCodes));
}
struct NewTokenReply {
    std::string token;
};
inline auto recordFields(const NewTokenReply*) { return rec::fields(rec::req("token", &NewTokenReply::token)); }

// Reads a reply into a default-built R with rec::readSnake; any field it does not set keeps R's
// default, for example hasEncryption stays false.
template <class R>
R readReply(const Json& reply) {
    R r;
    rec::readSnake(reply, r);
    return r;
}

// Shared by the TOTP confirm and recovery-code calls, whose replies both carry recoveryCodes.
std::vector<std::string> recoveryCodes(const Json& reply) { return readReply<RecoveryCodesReply>(reply).recoveryCodes; }

// A project's own path below /v1/projects/.
std::string projectPath(const Project& p, const char* below) {
    // The id is escaped as a single path segment so it cannot change the route; with below
    // "/agent-tokens" this gives "/v1/projects/<escaped id>/agent-tokens".
    return "/v1/projects/" + escapePathSegment(p.cloudProjectId) + below;
}

} // namespace

// Best effort: returns "" when there is no stored session token or when the request fails, and
// never reports an error; st is not used.
std::string CloudEmail(cloudState& st) {
    (void)st;
    if (storedSessionToken().empty()) return "";
    cloudClient c;
    Json me;
    if (!c.doWith("GET", "/v1/me", nullptr, &me)) return "";
    auto reply = readReply<MeReply>(me);
    return reply.user.email.empty() ? reply.email : reply.user.email;
}

// Unlike CloudEmail, this fails when signed out and passes request errors on; the request has a
// 10-second timeout.
Result<CloudAccount> readAccount(cloudState& st) {
    if (storedSessionToken().empty()) return fail("sign in to Vesk Cloud first");
    cloudClient c{.timeout = 10s};
    Json me;
    TRY(c.doWith("GET", "/v1/me", nullptr, &me));
    auto reply = readReply<MeReply>(me);
    CloudAccount a; // the rest is this computer's, not the reply's
    a.email = reply.email;
    a.hasEncryption = reply.hasEncryption;
    // A fingerprint is set only for a key that decodes to exactly 32 bytes; otherwise it stays
    // empty.
    if (auto key = base64Decode(reply.publicKey); key && key->size() == 32)
        a.fingerprint = keyFingerprint(*key);
    // A device failure is only logged, so the account still comes back, with an empty device id
    // and name.
    if (auto dev = ensureDevice(st)) {
        a.deviceId = dev->id;
        a.deviceName = dev->name;
    } else {
        logLine("cloud device", dev.error().message());
    }
    return a;
}

// Keeps one read for 60 seconds, failures included: after a failed read at t=0, a call at t=30
// fails without a request, and one at t=61 reads again; force skips the cache.
Result<CloudAccount> accountInfo(cloudState& st, bool force) {
    {
        std::lock_guard lock(st.acctMu);
        if (!force && st.acctAt && st.now() - *st.acctAt < 60s) {
            if (!st.acctCache.email.empty()) return st.acctCache;
            return fail("the account could not be read");
        }
    }
    // The lock is not held across the network read. The generation is taken first, so that a
    // sign-in or sign-out that bumps sessionGen meanwhile makes this return errSignInChanged and
    // leaves the cache alone.
    uint64_t gen = st.sessionGen.load();
    auto read = readAccount(st);
    if (st.sessionGen.load() != gen) return fail(errSignInChanged);
    {
        std::lock_guard lock(st.acctMu);
        st.acctAt = st.now();
        // A failure is stored as an empty account with a fresh time, which the check above turns
        // into "the account could not be read".
        st.acctCache = read ? *read : CloudAccount{};
    }
    // The email is saved to the configuration only after a successful read with a non-empty email;
    // the save's result is ignored.
    if (read && !read->email.empty() && st.host.config) (void)st.host.config->setCloudEmail(read->email);
    return read;
}

// Clearing acctAt makes the next accountInfo read from the cloud even without force.
void forgetAccount(cloudState& st) {
    std::lock_guard lock(st.acctMu);
    st.acctCache = CloudAccount{};
    st.acctAt.reset();
}

Result<CloudTOTPState> CloudTOTPStatus(cloudState&) {
    cloudClient c;
    Json reply;
    if (auto r = c.doWith("GET", "/v1/totp", nullptr, &reply); !r) {
        // An account without TOTP configured yields a default state with available false rather
        // than an error.
        if (hasCloudCode(r.error(), "NOT_CONFIGURED")) return CloudTOTPState{};
        return fail(r.error());
    }
    CloudTOTPState s;
    rec::readSnake(reply, s);
    // Set after reading, so whatever the reply says, a successful status is marked available.
    s.available = true;
    return s;
}

Result<CloudTOTPEnrolment> CloudTOTPEnrol(cloudState&) {
    cloudClient c;
    Json reply;
    TRY(c.doWith("POST", "/v1/totp/enrol", nullptr, &reply));
    CloudTOTPEnrolment e;
    rec::readSnake(reply, e);
    return e;
}

Result<std::vector<std::string>> CloudTOTPConfirm(cloudState&, const std::string& code) {
    cloudClient c;
    Json body = {{"code", code}}, reply;
    TRY(c.doWith("POST", "/v1/totp/confirm", &body, &reply));
    return recoveryCodes(reply);
}

Result<std::vector<std::string>> CloudTOTPRecoveryCodes(cloudState&, const std::string& code) {
    cloudClient c;
    Json body = {{"code", code}}, reply;
    TRY(c.doWith("POST", "/v1/totp/recovery-codes", &body, &reply));
    return recoveryCodes(reply);
}

// The code or recovery code travels in the DELETE body, and no reply is read.
Result<void> CloudTOTPDisable(cloudState&, const std::string& codeOrRecovery) {
    cloudClient c;
    Json body = {{"code_or_recovery", codeOrRecovery}};
    return c.doWith("DELETE", "/v1/totp", &body, nullptr);
}

Result<std::vector<CloudSession>> CloudSessions(cloudState&) {
    cloudClient c;
    Json reply;
    TRY(c.doWith("GET", "/v1/sessions", nullptr, &reply));
    std::vector<CloudSession> out;
    // A missing or non-array "sessions" key gives an empty list, not an error.
    if (auto it = reply.find("sessions"); it != reply.end() && it->is_array()) {
        for (const auto& s : *it) {
            CloudSession v;
            rec::readSnake(s, v);
            out.push_back(std::move(v));
        }
    }
    return out;
}

Result<void> CloudRevokeSession(cloudState&, const std::string& id) {
    cloudClient c;
    return c.doWith("DELETE", "/v1/sessions/" + escapePathSegment(id), nullptr, nullptr);
}

// Reloads the configuration if it changed on disk before the lookup. Fails when there is no
// configuration, the id is unknown, or the project has sync off or no cloud id.
Result<Project> cloudSyncedProject(cloudState& st, const std::string& localID) {
    if (!st.host.config) return fail("no such project");
    st.host.config->reloadIfChanged();
    auto p = st.host.config->findProject(localID);
    if (!p) return fail("no such project");
    if (!p->cloudSync || p->cloudProjectId.empty())
        return fail(format("%s is not synced to Vesk Cloud yet", p->name.c_str()));
    return *p;
}

Result<std::vector<AgentTokenInfo>> ListAgentTokens(cloudState& st, const std::string& localID) {
    Project p = TRY(cloudSyncedProject(st, localID));
    cloudClient c;
    Json reply;
    TRY(c.doWith("GET", projectPath(p, "/agent-tokens"), nullptr, &reply));
    std::vector<AgentTokenInfo> out;
    if (auto it = reply.find("tokens"); it != reply.end() && it->is_array()) {
        for (const auto& t : *it) {
            AgentTokenInfo v;
            rec::readSnake(t, v);
            out.push_back(std::move(v));
        }
    }
    return out;
}

Result<AgentTokenBundle> CreateAgentToken(cloudState& st, const std::string& localID, const std::string& name,
                                          int64_t days) {
    std::string trimmed(trimSpace(name));
    // The name is trimmed, and an empty result fails before any project lookup or request; days is
    // sent unchanged as expires_in_days.
    if (trimmed.empty()) return fail("name the agent first");
    Project p = TRY(cloudSyncedProject(st, localID));
    cloudClient c;
    Json body = {{"name", trimmed}, {"expires_in_days", days}}, reply;
    TRY(c.doWith("POST", projectPath(p, "/agent-tokens"), &body, &reply));
    AgentTokenBundle b;
    rec::readSnake(reply, b);
    // The new token is read from the same reply and kept only inside this three-line KEY=value
    // text, next to the API base and the cloud project id.
    b.bundle = "VESK_BOARDS_API=" + cloudAPIBase() + "\nVESK_BOARDS_TOKEN=" + readReply<NewTokenReply>(reply).token +
               "\nVESK_BOARDS_PROJECT=" + p.cloudProjectId;
    return b;
}

Result<void> RevokeAgentToken(cloudState&, const std::string& id) {
    cloudClient c;
    // Revoked by token id alone, with no project in the path.
    return c.doWith("DELETE", "/v1/agent-tokens/" + escapePathSegment(id), nullptr, nullptr);
}

} // namespace vesk
