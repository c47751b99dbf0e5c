// The cloud key hierarchy: a passphrase unlocks the master key, the master key the account's
// X25519 private key and the key of every owned project; a shared project's key arrives as a
// sealed box from the inviter.
#include <openssl/evp.h>

#include "base/appid.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/account.h"
#include "store/boxcrypto.h"
#include "store/crypto.h"
#include "store/keyring.h"

namespace vesk {

// storedKey returns these when a keychain item is missing, so the error names the step the user
// has to take.
const Error errVaultLocked = Error::make(
    "the cloud vault is locked on this computer. Unlock it with your passphrase in Settings, Cloud");
const Error errNoKeypair = Error::make(
    "this account has no encryption keypair on this computer yet. Unlock the cloud vault in Settings, Cloud");

namespace {

// unlock accepts a verifier that opens to either label. Set-up writes only the newer one.
constexpr std::string_view kVerifierLabel = "vesk-cloud-verifier-v2";       // 22 bytes, written by set-up
constexpr std::string_view kLegacyVerifierLabel = "vesk-vault-verifier-v1.0"; // 24 bytes, still accepted
constexpr const char* kKDF = "pbkdf2-sha256";

// PBKDF2-HMAC-SHA256 stretches the passphrase into a 32-byte key that wraps both the master key
// and the verifier.
Result<std::string> passphraseKey(const std::string& passphrase, const std::string& salt, int iterations) {
    std::string key(32, '\0');
    if (PKCS5_PBKDF2_HMAC(passphrase.data(), int(passphrase.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                          int(salt.size()), iterations, EVP_sha256(), 32,
                          reinterpret_cast<unsigned char*>(key.data())) != 1)
        return fail("deriving the passphrase key failed");
    return key;
}

std::string b64Field(const Json& j, const char* key) {
    std::string text;
    getField(j, key, text);
    auto raw = base64Decode(text);
    return raw ? *raw : std::string();
}

// A missing keychain item returns the caller's missing error. Text that is not base64 or not 32
// bytes returns the malformed message.
Result<std::string> storedKey(const char* item, const Error& missing, const char* malformed) {
    auto text = securityRead(kAppIdentifier, item);
    if (!text) return fail(missing);
    auto raw = base64Decode(*text);
    if (!raw || raw->size() != 32) return fail(malformed);
    return *raw;
}

} // namespace

// Builds the whole account record. The passphrase key wraps the master key and the verifier, and
// the master key wraps the new X25519 private key. Only the public key, the salt and the KDF
// parameters go out in the clear. The master and private keys also stay in m so they can be stored
// in the keychain.
Result<EncryptionMaterial> newEncryptionMaterial(const std::string& passphrase, int iterations) {
    if (trimSpace(passphrase).empty()) return fail("choose a passphrase first");
    EncryptionMaterial m;
    m.masterKey = randomBytes(32);
    std::string salt = randomBytes(16);
    // A short read from the random source is caught here, before any key is derived from it.
    if (m.masterKey.size() != 32 || salt.size() != 16) return fail("the system's random source failed");
    std::string pk = TRY(passphraseKey(passphrase, salt, iterations));
    std::string wrappedMaster = TRY(gcmSeal(pk, m.masterKey));
    std::string verifier = TRY(gcmSeal(pk, kVerifierLabel));
    auto pair = TRY(x25519Keypair());
    m.privateKey = pair.privateKey;
    std::string wrappedPriv = TRY(gcmSeal(m.masterKey, pair.privateKey));
    m.body = {{"public_key", base64Encode(pair.publicKey)},
              {"wrapped_private_key", base64Encode(wrappedPriv)},
              {"wrapped_master_key", base64Encode(wrappedMaster)},
              {"kdf_salt", base64Encode(salt)},
              {"kdf_params", {{"algorithm", kKDF}, {"iterations", iterations}}},
              {"verifier", base64Encode(verifier)}};
    return m;
}

Result<void> setupEncryption(const cloudClient& c, const std::string& passphrase) {
    if (trimSpace(passphrase).empty()) return fail("choose a passphrase first");
    // A second set-up would orphan every project key sealed under the first master key.
    Json existing;
    // A record that already has a wrapped master key blocks set-up. A NOT_SET answer lets it
    // continue, and any other failure is returned as it is.
    if (auto r = c.doWith("GET", "/v1/encryption", nullptr, &existing); r) {
        if (!b64Field(existing, "wrapped_master_key").empty())
            return fail("this account already has cloud encryption: unlock it with your passphrase instead");
    } else if (!hasCloudCode(r.error(), "NOT_SET")) {
        return r;
    }
    auto m = TRY(newEncryptionMaterial(passphrase));
    // The server record is written before the keychain. If a keychain write fails, the account is
    // already set up, and setupEncryption will then refuse to run again.
    TRY(c.doWith("PUT", "/v1/encryption", &m.body, nullptr));
    TRY(keychainWrite(kCloudMasterKeyItem, base64Encode(m.masterKey)));
    TRY(keychainWrite(kCloudPrivateKeyItem, base64Encode(m.privateKey)));
    return {};
}

Result<void> unlock(const cloudClient& c, const std::string& passphrase) {
    Json rec;
    TRY(c.doWith("GET", "/v1/encryption", nullptr, &rec));
    std::string wrappedMaster = b64Field(rec, "wrapped_master_key");
    if (wrappedMaster.empty()) return fail("this account has no cloud encryption set up yet");
    std::string algorithm = kKDF;
    int64_t iterations = kKDFIterations;
    // The record's parameters apply only when iterations is positive, and then the algorithm must
    // also be named. For example, {"iterations": 600000} with no algorithm clears algorithm to
    // empty and fails as an unsupported KDF. A record with no kdf_params uses kKDF and
    // kKDFIterations.
    if (auto p = rec.find("kdf_params"); p != rec.end() && p->is_object()) {
        int64_t it = 0;
        getField(*p, "iterations", it);
        if (it > 0) {
            iterations = it;
            algorithm.clear();
            getField(*p, "algorithm", algorithm);
        }
    }
    if (algorithm != kKDF) return fail("unsupported KDF " + goQuote(algorithm));
    // The cap also keeps the int conversion passed to PBKDF2 in range.
    if (iterations > 100'000'000) return fail("the account's key derivation asks for too many rounds");
    std::string pk = TRY(passphraseKey(passphrase, b64Field(rec, "kdf_salt"), int(iterations)));
    auto label = gcmOpen(pk, b64Field(rec, "verifier"));
    // A verifier that does not open, or opens to an unknown label, counts as a wrong passphrase
    // before the master key is tried.
    if (!label || (*label != kVerifierLabel && *label != kLegacyVerifierLabel)) return fail("wrong passphrase");
    auto master = gcmOpen(pk, wrappedMaster);
    if (!master) return fail(wrap(master.error(), "unwrapping master key"));
    TRY(keychainWrite(kCloudMasterKeyItem, base64Encode(*master)));
    // Runs after the master key is stored. The outcome of caching the private key does not change
    // unlock's result.
    cachePrivateKey(*master, rec);
    return {};
}

// Keeps the private key only if it unwraps to 32 bytes and its derived public key equals the
// record's public_key. In any other case it deletes the keychain item, so privateKey() reports
// errNoKeypair and no stale key stays behind.
void cachePrivateKey(const std::string& master, const Json& record) {
    std::string wrapped = b64Field(record, "wrapped_private_key");
    std::optional<std::string> priv;
    if (!wrapped.empty())
        if (auto opened = gcmOpen(master, wrapped); opened && opened->size() == 32)
            if (auto pub = x25519Public(*opened); pub && *pub == b64Field(record, "public_key")) priv = *opened;
    if (!priv) {
        keychainDelete(kCloudPrivateKeyItem);
        return;
    }
    if (auto w = keychainWrite(kCloudPrivateKeyItem, base64Encode(*priv)); !w)
        logLine("cloud", "cloud private key: " + w.error().message());
}

Result<std::string> masterKey() { return storedKey(kCloudMasterKeyItem, errVaultLocked, "stored master key is malformed"); }
Result<std::string> privateKey() { return storedKey(kCloudPrivateKeyItem, errNoKeypair, "stored private key is malformed"); }

namespace {

// The members-list row of the record's inviter (`invited_by`) with a 32-byte key, if listed.
Result<std::optional<Json>> inviterMember(const cloudClient& c, const Json& record) {
    // An empty invited_by gives no row without any request. A failure to list members is an error,
    // while an inviter who is not listed, or is listed with a key that is not 32 bytes, gives an
    // empty result.
    std::string invitedBy, id;
    getField(record, "invited_by", invitedBy);
    getField(record, "id", id);
    if (invitedBy.empty()) return std::optional<Json>();
    auto members = projectMembers(c, id);
    if (!members) return fail(wrap(members.error(), "resolving the inviter's key"));
    for (auto& m : *members) {
        std::string uid;
        getField(m, "user_id", uid);
        if (uid == invitedBy && b64Field(m, "public_key").size() == 32) return std::optional<Json>(std::move(m));
    }
    return std::optional<Json>();
}

// The local name of a cloud project, for questions to the user.
std::string projectNameOf(cloudState* st, const Json& record) {
    // Prefers the name of the local project tied to this cloud ID, then the record's name, then
    // the bare ID.
    std::string id, name;
    getField(record, "id", id);
    if (st && st->host.config)
        for (const auto& p : st->host.config->projects())
            if (!id.empty() && p.cloudProjectId == id) return p.name;
    getField(record, "name", name);
    return name.empty() ? id : name;
}

} // namespace

Result<std::optional<std::string>> inviterPublicKey(const cloudClient& c, const Json& record) {
    auto m = TRY(inviterMember(c, record));
    if (!m) return std::optional<std::string>();
    return std::optional<std::string>(b64Field(*m, "public_key"));
}

// Without a cloudState, config is null, so projectKey refuses every shared project.
keyPins::keyPins(cloudState* s) : config(s ? s->host.config : nullptr), st(s) {}

Result<std::string> projectKey(const cloudClient& c, const std::string& master, const std::string& priv,
                               const Json& record, const keyPins& pins) {
    std::string role;
    getField(record, "role", role);
    // An empty or "owner" role opens wrapped_pk with the master key (AES-GCM). Every other role
    // goes through the sealed-box path below, which needs the private key.
    if (role.empty() || role == "owner") {
        std::string wrapped = b64Field(record, "wrapped_pk");
        if (wrapped.empty()) return fail("the project has no wrapped project key");
        auto key = gcmOpen(master, wrapped);
        if (!key || key->size() != 32) return fail("the project key did not unwrap with this master key");
        return *key;
    }
    if (priv.size() != 32) return fail(errNoKeypair);
    std::string box = b64Field(record, "member_wrapped_pk");
    if (box.empty())
        return fail("this project's vault key has not been shared with you, so its secrets stay closed here. If you "
                    "were just invited it arrives the next time the inviter opens Vesk or the board");
    auto own = x25519Public(priv);
    if (!own) return fail(wrap(own.error(), "deriving the public key"));
    std::string invitedBy;
    getField(record, "invited_by", invitedBy);
    // Without an inviter nobody vouches for the box: whoever sealed it, the server included.
    if (invitedBy.empty())
        return fail("this project's key names nobody who shared it, so this computer cannot tell who sealed it. Ask "
                    "the project's owner to share it with you again");
    // The inviter's members row is read before unboxing so that its listed key and email can be
    // checked against the box's sender.
    auto member = TRY(inviterMember(c, record));
    std::optional<std::string> listed;
    std::string email;
    if (member) {
        listed = b64Field(*member, "public_key");
        getField(*member, "email", email);
    }
    // boxOpen reports the sealing sender's public key together with the message, and the checks
    // below compare that sender key with the pins.
    auto opened = boxOpen(priv, *own, box, "project-key");
    if (!opened) return fail("the project key did not unbox with this private key");
    if (opened->message.size() != 32) return fail(format("the shared project key has %zu bytes", opened->message.size()));
    configStore* config = pins.config;
    if (!config) return fail("this computer's pinned keys are not loaded, so the shared project key stays closed");
    Project asked;
    asked.name = projectNameOf(pins.st, record);
    // Asking needs a cloudState. Without one the checks below still fail, but no confirmation
    // event is emitted.
    auto ask = [&](const std::string& offered, const std::optional<std::string>& pinned) {
        if (pins.st) askKeyConfirmation(*pins.st, invitedBy, offered, pinned, Json{{"email", email}}, asked);
    };
    // A pin follows the person: an address pinned to another account is a changed key.
    if (!email.empty())
        if (auto pinnedID = config->pinnedAddress(email); pinnedID && *pinnedID != invitedBy) {
            auto before = config->pinnedKey(*pinnedID);
            ask(opened->senderPublic, before && before->size() == 32 ? before : std::nullopt);
            return fail(format("the server names %s as the one who shared this project under another account than "
                               "the one pinned for that address on this computer. Compare fingerprints with them "
                               "and confirm the new key before using this project",
                               email.c_str()));
        }
    std::optional<std::string> pinned;
    if (auto p = config->pinnedKey(invitedBy); p && p->size() == 32) pinned = *p;
    // The key pinned for the inviter on this computer outranks the one the server lists: a
    // server that lists another key for them could seal the project with a key of its choice.
    if (pinned && listed && *listed != *pinned) {
        ask(*listed, pinned);
        return fail(format("the server lists the inviter with a key (%s) that is not the one pinned for them on this "
                           "computer (%s). Compare fingerprints with them and confirm the new key before using this "
                           "project",
                           keyFingerprint(*listed).c_str(), keyFingerprint(*pinned).c_str()));
    }
    // A key is returned only when there is a 32-byte pin for invited_by that equals the box's
    // sender. Any key the server lists must also match that pin. Without a pin, a listed key that
    // differs from the sender fails here; a listed key that matches still fails below.
    std::optional<std::string> inviter = pinned ? pinned : listed;
    if (inviter && *inviter != opened->senderPublic)
        return fail(format("the project key was sealed by a key (%s) that is not the inviter's current key (%s). "
                           "Compare fingerprints with them before using this project",
                           keyFingerprint(opened->senderPublic).c_str(), keyFingerprint(*inviter).c_str()));
    // An inviter this computer has not pinned or confirmed yet vouches for nothing: the server
    // can list anyone it likes as the inviter.
    if (!pinned) {
        ask(opened->senderPublic, std::nullopt);
        return fail(format("this project was shared by %s with a key (%s) this computer has not confirmed yet. "
                           "Compare fingerprints with them and confirm their key before using this project",
                           email.empty() ? "someone" : email.c_str(), keyFingerprint(opened->senderPublic).c_str()));
    }
    // The address is pinned only after the key is accepted. A failed write is logged and does not
    // withhold the key.
    if (!email.empty() && !config->pinnedAddress(email))
        if (auto w = config->setPinnedAddress(email, invitedBy); !w) logLine("cloud", "pinning key: " + w.error().message());
    return opened->message;
}

Result<std::string> projectKeyFor(const cloudClient& c, const std::string& master, const std::string& priv,
                                  const std::string& cloudID, const keyPins& pins) {
    // Fetches the project record and passes it to projectKey, which may make a second request for
    // the members list.
    Json rec;
    TRY(c.doWith("GET", "/v1/projects/" + escapePathSegment(cloudID), nullptr, &rec));
    return projectKey(c, master, priv, rec, pins);
}

Result<void> CloudSetupEncryption(cloudState& st, const std::string& passphrase) {
    cloudClient c;
    TRY(setupEncryption(c, passphrase));
    // Runs only after set-up has succeeded.
    forgetAccount(st);
    st.emit("vesk:cloud-status");
    return {};
}

Result<void> CloudUnlock(cloudState& st, const std::string& passphrase) {
    cloudClient c;
    TRY(unlock(c, passphrase));
    st.emit("vesk:cloud-status");
    return {};
}

} // namespace vesk
