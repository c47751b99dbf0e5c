// The cloud account on this computer: sign-in and the lost session, the account summary, two
// factor settings, sessions and agent tokens, the key hierarchy, this machine as a device, the
// invite key hand-over and the cloud status. The desktop process holds one cloudState; the
// page's operations live in cloud/bound/cloud.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp> // records hold JSON values
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "cloud/client.h"
#include "cloud/events.h"
#include "store/config.h"

namespace vesk {

class Vault;

// ---- records for the page ----
// The page gets the keys as written here; the cloud's replies read with rec::readSnake
// (createdAt from created_at).

struct CloudSignIn {
    std::string email;
    bool totpRequired = false;
    std::string totpToken;
    int64_t expiresIn = 0;
};
inline auto recordFields(const CloudSignIn*) {
    using R = CloudSignIn;
    return rec::fields(rec::req("email", &R::email), rec::req("totpRequired", &R::totpRequired),
                       rec::req("totpToken", &R::totpToken), rec::req("expiresIn", &R::expiresIn));
}
struct CloudAccount {
    std::string email;
    bool hasEncryption = false;
    std::string fingerprint;
    std::string deviceId;
    std::string deviceName;
};
inline auto recordFields(const CloudAccount*) {
    using R = CloudAccount;
    return rec::fields(rec::req("email", &R::email), rec::req("hasEncryption", &R::hasEncryption),
                       rec::req("fingerprint", &R::fingerprint), rec::req("deviceId", &R::deviceId),
                       rec::req("deviceName", &R::deviceName));
}
struct CloudTOTPState {
    bool enrolled = false;
    bool pending = false;
    std::string confirmedAt;
    int64_t recoveryCodesRemaining = 0;
    bool available = false;
};
inline auto recordFields(const CloudTOTPState*) {
    using R = CloudTOTPState;
    return rec::fields(rec::req("enrolled", &R::enrolled), rec::req("pending", &R::pending),
                       rec::req("confirmedAt", &R::confirmedAt),
                       rec::req("recoveryCodesRemaining", &R::recoveryCodesRemaining),
                       rec::req("available", &R::available));
}
struct CloudTOTPEnrolment {
    std::string secret, otpauthUri, issuer, account;
    int64_t digits = 0, period = 0;
};
inline auto recordFields(const CloudTOTPEnrolment*) {
    using R = CloudTOTPEnrolment;
    return rec::fields(rec::req("secret", &R::secret), rec::req("otpauthUri", &R::otpauthUri),
                       rec::req("issuer", &R::issuer), rec::req("account", &R::account),
                       rec::req("digits", &R::digits), rec::req("period", &R::period));
}
struct CloudSession {
    std::string id, client, label, createdAt, lastUsedAt;
    bool current = false;
};
inline auto recordFields(const CloudSession*) {
    using R = CloudSession;
    return rec::fields(rec::req("id", &R::id), rec::req("client", &R::client), rec::req("label", &R::label),
                       rec::req("createdAt", &R::createdAt), rec::req("lastUsedAt", &R::lastUsedAt),
                       rec::req("current", &R::current));
}
struct AgentTokenInfo {
    std::string id, name, prefix, createdAt, lastUsedAt, expiresAt, revokedAt;
};
inline auto recordFields(const AgentTokenInfo*) {
    using R = AgentTokenInfo;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("prefix", &R::prefix),
                       rec::req("createdAt", &R::createdAt), rec::req("lastUsedAt", &R::lastUsedAt),
                       rec::req("expiresAt", &R::expiresAt), rec::req("revokedAt", &R::revokedAt));
}
struct AgentTokenBundle {
    std::string id, name, prefix, expiresAt, bundle;
};
inline auto recordFields(const AgentTokenBundle*) {
    using R = AgentTokenBundle;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("prefix", &R::prefix),
                       rec::req("expiresAt", &R::expiresAt), rec::req("bundle", &R::bundle));
}
struct SyncHealth {
    std::string state; // "", "idle", "synced", "issues", "offline", "failing"
    int64_t lastOk = 0;
    int64_t lastTry = 0;
    std::vector<std::string> problems;
};
inline auto recordFields(const SyncHealth*) {
    using R = SyncHealth;
    return rec::fields(rec::req("state", &R::state), rec::req("lastOk", &R::lastOk),
                       rec::req("lastTry", &R::lastTry), rec::req("problems", &R::problems).nullWhenEmpty());
}
struct CloudStatus {
    bool signedIn = false;
    bool unlocked = false;
    int64_t signInLost = 0;
    std::string lostEmail;
    bool keyKept = false;
    SyncHealth sync;
    bool hasEncryption = false;
    std::string email;
    // Where a sign-in by mailed link waits for its link; empty when none.
    std::string pendingEmail;
};
inline auto recordFields(const CloudStatus*) {
    using R = CloudStatus;
    return rec::fields(rec::req("signedIn", &R::signedIn), rec::req("unlocked", &R::unlocked),
                       rec::req("signInLost", &R::signInLost), rec::req("lostEmail", &R::lostEmail),
                       rec::req("keyKept", &R::keyKept), rec::req("sync", &R::sync),
                       rec::req("hasEncryption", &R::hasEncryption), rec::req("email", &R::email),
                       rec::req("pendingEmail", &R::pendingEmail));
}
// The outcome of a sync pass (the fields the health reads).
struct SyncSummary {
    int64_t pushed = 0, pulled = 0, deleted = 0, projects = 0, removed = 0;
    std::vector<std::string> errors;
    int64_t failed = 0, unreachable = 0;
};
inline auto recordFields(const SyncSummary*) {
    using R = SyncSummary;
    return rec::fields(rec::req("pushed", &R::pushed), rec::req("pulled", &R::pulled),
                       rec::req("deleted", &R::deleted), rec::req("projects", &R::projects),
                       rec::req("removed", &R::removed), rec::opt("errors", &R::errors),
                       rec::req("failed", &R::failed), rec::req("unreachable", &R::unreachable));
}
// The lines in their first order, each once; a line that came n times ends in " (n times)".
std::vector<std::string> foldRepeatedLines(const std::vector<std::string>& lines);
struct CloudStorageProject {
    std::string id, name;
    bool global = false, local = false, syncing = false, excluded = false;
};
inline auto recordFields(const CloudStorageProject*) {
    using R = CloudStorageProject;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("global", &R::global),
                       rec::req("local", &R::local), rec::req("syncing", &R::syncing),
                       rec::req("excluded", &R::excluded));
}
struct CloudStorageInfo {
    bool signedIn = false, unlocked = false;
    std::vector<CloudStorageProject> projects;
    std::string error;
};
inline auto recordFields(const CloudStorageInfo*) {
    using R = CloudStorageInfo;
    return rec::fields(rec::req("signedIn", &R::signedIn), rec::req("unlocked", &R::unlocked),
                       rec::req("projects", &R::projects).nullWhenEmpty(), rec::opt("error", &R::error));
}
// What letting a cloud project go on this computer would lose: the bound local project's rows
// that never sync, and those not yet pushed.
struct CloudLocalLoss {
    std::string projectId, projectName;
    bool global = false;
    int64_t connections = 0;  // saved database connections with their secrets
    int64_t localNotes = 0;   // local-only and sticky notes
    int64_t unsynced = 0;     // changed rows and deletions not yet pushed
};
inline auto recordFields(const CloudLocalLoss*) {
    using R = CloudLocalLoss;
    return rec::fields(rec::req("projectId", &R::projectId), rec::req("projectName", &R::projectName),
                       rec::req("global", &R::global), rec::req("connections", &R::connections),
                       rec::req("localNotes", &R::localNotes), rec::req("unsynced", &R::unsynced));
}
// The device's capabilities in the cloud's own form; both lists are always written.
struct DeviceCaps {
    bool startCard = false;
    std::vector<std::string> projects;
    std::vector<std::string> cardTabs;
};
inline auto recordFields(const DeviceCaps*) {
    using R = DeviceCaps;
    return rec::fields(rec::req("start_card", &R::startCard), rec::req("projects", &R::projects),
                       rec::req("card_tabs", &R::cardTabs));
}
struct DeviceRow {
    std::string id, name, platform, kind, appVersion, lastSeenAt, createdAt;
    bool online = false;
    Json caps;
};
inline auto recordFields(const DeviceRow*) {
    using R = DeviceRow;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("platform", &R::platform),
                       rec::req("kind", &R::kind), rec::req("appVersion", &R::appVersion),
                       rec::req("online", &R::online), rec::req("lastSeenAt", &R::lastSeenAt),
                       rec::req("createdAt", &R::createdAt), rec::opt("caps", &R::caps).as<rec::JsonUnlessNull>());
}


// ---- what the cloud needs of the desktop process ----

struct CloudHost {
    configStore* config = nullptr;
    // One event to the page; data may be null for an event without data.
    std::function<void(std::string_view name, const Json* data)> emit;
    // Runs fn on a task of its own.
    std::function<void(std::function<void()> fn)> spawn;
    // Card ids of live terminal tabs bound to a card (duplicates allowed).
    std::function<std::vector<std::string>()> cardTabs;
    const Clock* clock = nullptr; // the system clock when null
    std::string appVersion;
    // The sync's reach into the desktop process (empty slots do nothing; a missing vault getter
    // means no vault). vault: the vault opened at start-up, or why there is none.
    std::function<Result<Vault*>()> vault;
    // Clears the repository-state cache and wakes the watcher without waiting.
    std::function<void()> wake;
    // Removes a local project as the user's own deletion does (its cloud id is let go here).
    std::function<Result<void>(const std::string& id)> deleteProject;
    // Pushes a synced project's metadata on a task of its own.
    std::function<void(const std::string& id)> pushMetadata;
    // The boards, set by their start-up; empty without them. A board_updated event asks a pull
    // (cloud project id, version); a manual sync or a refresh of the shared projects prunes the
    // board caches of projects no longer configured.
    std::function<void(const std::string& cloudProjectID, int64_t version)> boardUpdated;
    std::function<void()> pruneBoardCaches;
    // The event stream's catch-up after an accepted connection, and its device_command event.
    std::function<void()> catchUp;
    std::function<void()> deviceCommand;
    // Brings the main window forward; may be empty.
    std::function<void()> focusMain;
};

// Who was asked to confirm a key, each forgotten 60 minutes after it was noted (or the table's
// own window). The desktop process keeps the key table on its board runtime (routeTo); without a
// route it is kept here.
class onceTable {
public:
    explicit onceTable(std::chrono::minutes window = std::chrono::minutes(60)) : window_(window) {}
    // True when the key was not noted (or noted over an hour ago); notes it.
    bool noteOnce(const std::string& key, SysTime now);
    void forgetOnce(const std::string& key);
    void routeTo(std::function<bool(const std::string& key, SysTime now)> note,
                 std::function<void(const std::string& key)> forget);

private:
    std::chrono::minutes window_;
    std::mutex mu_;
    std::map<std::string, SysTime> at_;
    std::function<bool(const std::string&, SysTime)> note_;
    std::function<void(const std::string&)> forget_;
};

class cloudState {
public:
    explicit cloudState(CloudHost host);
    CloudHost host;

    SysTime now() const;
    int64_t nowUnix() const;
    void emit(std::string_view name, const Json* data = nullptr) const;

    std::atomic<uint64_t> sessionGen{0};

    // Account cache (acctMu guards only these).
    std::mutex acctMu;
    CloudAccount acctCache;
    std::optional<SysTime> acctAt;

    // This sign-in's device.
    std::mutex deviceMu;
    DeviceRow deviceRow;
    std::string publishedCaps;

    std::mutex healthMu;
    SyncHealth health;

    onceTable asked;

    // Browser pairing requests handled in the last 15 minutes, and the ones shown to the user
    // (request id -> the browser's pair key) that an approval may seal the master key to.
    onceTable pairings{std::chrono::minutes(15)};
    // The event stream's hooks, drop windows and connection.
    cloudEventState events;
    std::mutex pairMu;
    std::map<std::string, std::string> pairShown;

    // Second-step tickets that came from an opened link, with the address that link must
    // sign in as.
    std::mutex ticketMu;
    std::map<std::string, std::string> linkTickets;

    // Adoption runs one at a time under events.adoptMu; events.lastAdopt is when it last ran.
};

// The process-wide mutex around every change of the session and key items.
std::mutex& cloudSessionMu();

// ---- sign-in ----

inline constexpr int64_t kSignInPendingSeconds = 30 * 60;
extern const char* const kWrongAccountLink; // "%s" the address that verified, then the one waiting

Result<void> CloudRequestLink(cloudState& st, const std::string& email);
Result<CloudSignIn> CloudVerify(cloudState& st, const std::string& tokenOrLink);
Result<CloudSignIn> CloudVerifyTOTP(cloudState& st, const std::string& ticket, const std::string& code);
void CloudSignOut(cloudState& st);
// The link route: verifies only while a sign-in started here is pending, and reports with
// vesk:cloud-signin-error, vesk:cloud-totp-required or vesk:cloud-signed-in.
void verifySignInLink(cloudState& st, const std::string& token);

// The pending mailed-link sign-in, when one younger than 30 minutes is recorded.
std::optional<CloudSignInPending> pendingSignIn(cloudState& st);
// The token of a pasted link ("…?token=x"), or the trimmed text itself.
std::string signInToken(std::string_view tokenOrLink);

// verify/verifyTOTP without storing anything: the reply as a CloudSignIn plus the session token.
struct VerifiedSignIn {
    CloudSignIn info;
    std::string sessionToken;
};
Result<VerifiedSignIn> verifyRequest(const cloudClient& c, const std::string& token, const std::string& label);
Result<VerifiedSignIn> verifyTOTPRequest(const cloudClient& c, const std::string& ticket, const std::string& code);
// Stores the session; a sign-in as another address than the last one drops this computer's keys
// of the old account first.
Result<CloudSignIn> keepSession(cloudState& st, const std::string& token, const std::string& email);
void signOut();
void onCloudSessionRejected(cloudState& st, const std::string& token);
void afterCloudSignIn(cloudState& st, const std::string& email);
void finishInterruptedSignIn(cloudState& st);
void parkVaultKey();
std::optional<std::string> keptVaultKey();
Result<void> restoreVaultKey();
int vaultKeyVerdict(const cloudClient& c, const std::string& keptKey);

// ---- account ----

extern const Error errSignInChanged;
std::string CloudEmail(cloudState& st);
Result<CloudAccount> accountInfo(cloudState& st, bool force);
Result<CloudAccount> readAccount(cloudState& st);
void forgetAccount(cloudState& st);
Result<CloudTOTPState> CloudTOTPStatus(cloudState& st);
Result<CloudTOTPEnrolment> CloudTOTPEnrol(cloudState& st);
Result<std::vector<std::string>> CloudTOTPConfirm(cloudState& st, const std::string& code);
Result<std::vector<std::string>> CloudTOTPRecoveryCodes(cloudState& st, const std::string& code);
Result<void> CloudTOTPDisable(cloudState& st, const std::string& codeOrRecovery);
Result<std::vector<CloudSession>> CloudSessions(cloudState& st);
Result<void> CloudRevokeSession(cloudState& st, const std::string& id);
Result<Project> cloudSyncedProject(cloudState& st, const std::string& localID);
Result<std::vector<AgentTokenInfo>> ListAgentTokens(cloudState& st, const std::string& localID);
Result<AgentTokenBundle> CreateAgentToken(cloudState& st, const std::string& localID, const std::string& name,
                                          int64_t days);
Result<void> RevokeAgentToken(cloudState& st, const std::string& id);

// ---- keys ----

extern const Error errVaultLocked;
extern const Error errNoKeypair;
inline constexpr int kKDFIterations = 600000;

struct EncryptionMaterial {
    std::string masterKey, privateKey;
    Json body;
};
Result<EncryptionMaterial> newEncryptionMaterial(const std::string& passphrase, int iterations = kKDFIterations);
Result<void> setupEncryption(const cloudClient& c, const std::string& passphrase);
Result<void> unlock(const cloudClient& c, const std::string& passphrase);
void cachePrivateKey(const std::string& masterKey, const Json& record);
Result<std::string> masterKey();
Result<std::string> privateKey();
// Whom this computer trusts to seal a shared project's key: the keys pinned in the
// configuration, and (in the desktop process) the state through which the user is asked to
// confirm a key it does not trust yet.
struct keyPins {
    configStore* config = nullptr;
    cloudState* st = nullptr;
    keyPins() = default;
    keyPins(cloudState* s);
    explicit keyPins(configStore* c) : config(c) {}
};
// The project key of a cloud project record (GET /v1/projects/<id> form). A shared project's box
// is taken only from the key pinned (or confirmed) for its inviter: an unknown inviter, an
// inviter listed with another key or under an address pinned to another account is refused and
// the user asked to confirm; a record that names no inviter is refused.
Result<std::string> projectKey(const cloudClient& c, const std::string& master, const std::string& priv,
                               const Json& record, const keyPins& pins);
Result<std::string> projectKeyFor(const cloudClient& c, const std::string& master, const std::string& priv,
                                  const std::string& cloudID, const keyPins& pins);
Result<std::optional<std::string>> inviterPublicKey(const cloudClient& c, const Json& record);
Result<void> CloudSetupEncryption(cloudState& st, const std::string& passphrase);
Result<void> CloudUnlock(cloudState& st, const std::string& passphrase);

// ---- invites and trust ----

struct PublicKeyInfo {
    std::string userId, key, changedAt;
};
Result<std::vector<Json>> projectMembers(const cloudClient& c, const std::string& cloudID);
Result<std::vector<Json>> invitesForProject(const cloudClient& c, const std::string& cloudID);
Result<void> inviteSetKey(const cloudClient& c, const std::string& inviteID, const std::string& box, int64_t epoch,
                          const std::string& inviteeKey);
Result<PublicKeyInfo> publicKeyByEmail(const cloudClient& c, const std::string& email);
Result<std::vector<Json>> pairingPending(const cloudClient& c, const std::string& deviceID);
Result<std::pair<std::string, std::string>> pairingApprove(const cloudClient& c, const std::string& code);
Result<void> pairingFulfill(const cloudClient& c, const std::string& requestID, const std::string& wrapped,
                            const std::string& ephemeral);
void handoffPendingInvites(cloudState& st);
Result<void> handoffProjectInvites(cloudState& st, const cloudClient& c, const std::string& master,
                                   const std::string& priv, const std::string& ownPublic, const Project& p);
bool keyIsTrusted(cloudState& st, const std::string& userID, const std::string& key, const std::string& changedAt,
                  const Json& invite, const Project& p);
void askKeyConfirmation(cloudState& st, const std::string& userID, const std::string& offered,
                        const std::optional<std::string>& pinned, const Json& invite, const Project& p);
Result<void> ConfirmPinnedKey(cloudState& st, const std::string& email, const std::string& fingerprint);

// ---- device ----

DeviceCaps currentDeviceCaps(cloudState& st);
Result<DeviceRow> ensureDevice(cloudState& st);
Result<void> publishDeviceCaps(cloudState& st);
void refreshDeviceCaps(cloudState& st);
Result<void> SetDeviceName(cloudState& st, const std::string& name);
Result<std::string> computerName();
std::string sessionLabel();
Result<DeviceRow> deviceRegister(const cloudClient& c, const std::string& name, const std::string& platform,
                                 const std::string& kind, const std::string& version, const DeviceCaps& caps);
Result<DeviceRow> deviceUpdate(const cloudClient& c, const std::string& id, const std::optional<std::string>& name,
                               const std::optional<DeviceCaps>& caps, const std::optional<std::string>& version);

// ---- status ----

CloudStatus GetCloudStatus(cloudState& st);
SyncHealth syncHealth(cloudState& st);
void setSyncHealth(cloudState& st, SyncHealth h);
void noteSync(cloudState& st, const std::optional<Error>& err, const SyncSummary& sum);

// RFC 3339 text (with or without fractional seconds) as Unix seconds; 0 when it does not parse.
int64_t parseISO(std::string_view text);

} // namespace vesk
