/*
 * Reads and writes credentials with a cache, and finds or makes the vault key that lives in one of
 * two stores, the Secret Service or a file under the data folder. securityRead serves cached
 * answers (found for 300 s, missing for 15 s) and otherwise goes through the replaceable
 * keychainReadRaw. searchVaultKey asks both stores in an order set by a marker file in the vault
 * folder, checking each key with the caller's opens test. blocker and mismatch turn what was seen
 * into a refusal. loadOrMakeVaultKey searches once without a lock, then again under a lock file
 * before it adopts a found key or makes and stores a new one, noting the chosen store in the
 * marker.
 */
#include "store/keyring.h"

#include <map>
#include <vector>
#include <optional>
#include <mutex>

#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "platform/keyring.h"
#include "store/datadir.h"

namespace vesk {

namespace {

// The system store, picked again on every call (the environment may change in tests).
class AppCredentialStore final : public CredentialStore {
public:
    // Every call picks the store again through pickCredentialStore(credentialFileFolder()); no
    // choice is kept between calls.
    Result<std::string> read(std::string_view service, std::string_view item) override {
        return pickCredentialStore(credentialFileFolder())->read(service, item);
    }
    Result<void> write(std::string_view service, std::string_view item, std::string_view value) override {
        return pickCredentialStore(credentialFileFolder())->write(service, item, value);
    }
    Result<void> remove(std::string_view service, std::string_view item) override {
        return pickCredentialStore(credentialFileFolder())->remove(service, item);
    }
    Result<std::string> create(std::string_view service, std::string_view item, std::string_view value) override {
        return pickCredentialStore(credentialFileFolder())->create(service, item, value);
    }
};

// storeWrite rejects values over 2560 bytes and service names of 512 bytes or more.
constexpr size_t kMaxValueBytes = 2560;
constexpr size_t kMaxServiceBytes = 512;
// How long securityRead trusts a cached answer: 300 s for a found value and 15 s for a miss.
constexpr auto kFoundLifetime = std::chrono::seconds(300);
constexpr auto kMissingLifetime = std::chrono::seconds(15);

// A cached read result: value is meaningful only when found is true; at is when it was stored.
struct keychainEntry {
    std::string value;
    bool found = false;
    SysTime at;
};

// keyCacheMu guards both keychainCache and cacheClock.
std::mutex keyCacheMu;
std::map<std::pair<std::string, std::string>, keychainEntry> keychainCache;
// Null means systemClock(); setKeychainClock sets it and resetKeychainForTests clears it.
const Clock* cacheClock = nullptr;

SysTime cacheNow() { return (cacheClock ? *cacheClock : systemClock()).now(); }

// The error is wrapped with "credential service/item" so the caller can see which item failed.
Result<std::string> defaultReadRaw(std::string_view service, std::string_view item) {
    auto v = systemCredentialStore().read(service, item);
    if (!v)
        return fail(wrap(v.error(), format("credential %.*s/%.*s", int(service.size()), service.data(),
                                           int(item.size()), item.data())));
    return v;
}

// The sizes are checked before the store is reached.
Result<void> storeWrite(std::string_view service, std::string_view item, std::string_view value) {
    if (value.size() > kMaxValueBytes) return fail(format("value is longer than %zu bytes", kMaxValueBytes));
    if (service.size() >= kMaxServiceBytes) return fail("service name is too long");
    return systemCredentialStore().write(service, item, value);
}

// The cache entry is dropped whether or not the write succeeded, so the next read asks the store.
Result<void> defaultWrite(std::string_view item, std::string_view value) {
    auto r = storeWrite(kAppIdentifier, item, value);
    keychainForget(kAppIdentifier, item);
    if (!r) return fail(wrap(r.error(), "credential store write"));
    return {};
}

// Removal errors are ignored, but the cache entry is forgotten either way.
void defaultDelete(std::string_view item) {
    (void)systemCredentialStore().remove(kAppIdentifier, item);
    keychainForget(kAppIdentifier, item);
}

Result<std::string> defaultRead(std::string_view item) { return securityRead(kAppIdentifier, item); }

// Accepts exactly 64 hex digits, in either case, and yields 32 bytes; "0a" becomes byte 10. Any
// other length or digit returns false.
bool decodeHexKey(std::string_view text, std::string& out) {
    if (text.size() != 64) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (char c : text.substr(i, 2)) {
            int n;
            if (c >= '0' && c <= '9') n = c - '0';
            else if (c >= 'a' && c <= 'f') n = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') n = c - 'A' + 10;
            else return false;
            v = v << 4 | n;
        }
        out += static_cast<char>(v);
    }
    return true;
}

} // namespace

// Replaceable entry points; resetKeychainForTests puts these defaults back.
std::function<Result<std::string>(std::string_view, std::string_view)> keychainReadRaw = defaultReadRaw;
std::function<Result<std::string>(std::string_view)> keychainRead = defaultRead;
std::function<Result<void>(std::string_view, std::string_view)> keychainWrite = defaultWrite;
std::function<void(std::string_view)> keychainDelete = defaultDelete;

// Any failed read, not only a missing item, is cached as a miss: a failure at t=0 is reported as
// "not found" until t=15 s, and then the store is asked again.
Result<std::string> securityRead(std::string_view service, std::string_view item) {
    std::pair<std::string, std::string> k{std::string(service), std::string(item)};
    {
        std::lock_guard lock(keyCacheMu);
        auto it = keychainCache.find(k);
        if (it != keychainCache.end()) {
            auto age = cacheNow() - it->second.at;
            if (age < (it->second.found ? std::chrono::nanoseconds(kFoundLifetime)
                                        : std::chrono::nanoseconds(kMissingLifetime))) {
                if (it->second.found) return it->second.value;
                return fail(format("keychain item %s/%s not found", k.first.c_str(), k.second.c_str()));
            }
        }
    }
    // The lock is not held during the raw read, so a slow store does not block other callers.
    auto v = keychainReadRaw(service, item);
    std::lock_guard lock(keyCacheMu);
    keychainCache[k] = keychainEntry{v ? *v : std::string(), v.has_value(), cacheNow()};
    return v;
}

// Erasing an absent key does nothing.
void keychainForget(std::string_view service, std::string_view item) {
    std::lock_guard lock(keyCacheMu);
    keychainCache.erase({std::string(service), std::string(item)});
}

// The clock is not owned; it must stay alive until it is replaced or reset.
void setKeychainClock(const Clock* clock) {
    std::lock_guard lock(keyCacheMu);
    cacheClock = clock;
}

// Restores the default functions, empties the cache and returns to the system clock.
void resetKeychainForTests() {
    keychainReadRaw = defaultReadRaw;
    keychainRead = defaultRead;
    keychainWrite = defaultWrite;
    keychainDelete = defaultDelete;
    std::lock_guard lock(keyCacheMu);
    keychainCache.clear();
    cacheClock = nullptr;
}

namespace {

// Store tags are compared by pointer (where == kInSecretService), so only these constants, never
// copies of their text, may be passed around.
constexpr const char* kInSecretService = "secret-service";
constexpr const char* kInFile = "file";

// One store's answer about the vault key.
struct StoreLook {
    // One of kInSecretService or kInFile.
    const char* where = nullptr;
    std::optional<std::string> text; // the stored text, when the store holds one
    std::optional<Error> failure;    // the store may hold one but could not be read
    std::optional<Error> noBus;      // the Secret Service cannot be asked here
    // True when the store answered, with or without a key.
    bool asked() const { return !failure && !noBus; }
};

// A missing item counts as an answer with no text; any other read error goes to failure, and an
// unreachable bus to noBus.
StoreLook lookIn(const char* where) {
    StoreLook look;
    look.where = where;
    std::shared_ptr<CredentialStore> store;
    if (where == kInSecretService) {
        auto bus = sessionSecretService();
        if (!bus) {
            look.noBus = bus.error();
            return look;
        }
        store = *bus;
    } else {
        store = dataFolderCredentialStore();
    }
    auto v = store->read(kAppIdentifier, kVaultKeyItem);
    if (v) look.text = std::move(*v);
    else if (!v.error().is(errCredentialNotFound)) look.failure = v.error();
    return look;
}

Result<std::string> decodeVaultKey(std::string_view text) {
    std::string key;
    if (!decodeHexKey(text, key)) return fail("stored vault key is malformed");
    return key;
}

std::string markerPath(const std::string& folder) { return joinPath(folder, "vault-key-store"); }

// Notes which store holds the key (written only when it changes).
void noteKeyStore(const std::string& folder, const char* where) {
    // The marker is read up to 64 bytes. An unchanged marker is not rewritten, a missing vault
    // folder is not created, and write errors are ignored.
    std::string path = markerPath(folder);
    auto now = readFileCapped(path, 64);
    if (now && trimSpace(*now) == where) return;
    if (!isDir(folder)) return;
    (void)writeFileAtomic(path, std::string(where) + "\n", kPrivateFile);
}

// The store the marker names, or nullptr when there is no (readable) marker.
const char* markedStore(const std::string& folder) {
    // Text naming neither store counts as no marker.
    auto now = readFileCapped(markerPath(folder), 64);
    if (!now) return nullptr;
    if (trimSpace(*now) == kInSecretService) return kInSecretService;
    if (trimSpace(*now) == kInFile) return kInFile;
    return nullptr;
}

std::string keyFileName() { return joinPath(credentialFileFolder(), "credentials.json"); }

std::string storeName(const char* where) {
    return where == kInSecretService ? "the Secret Service" : "the key file " + keyFileName();
}

// What the stores hold, the marked one first; the second store is asked only when the first
// holds no key that opens the vault.
struct KeySearch {
    const char* marked = nullptr;
    std::vector<StoreLook> looks;
    std::optional<std::string> proven; // a key that opens the vault
    const char* provenIn = nullptr;
    std::optional<Error> failure; // a key that could not be decoded or checked
};

// Secret Service first unless the marker names the file. A key that opens the vault, or a failing
// opens check, ends the search. A key that does not open moves on to the other store; if the
// marker names the file and its key fails, the Secret Service is asked next.
KeySearch searchVaultKey(const std::string& folder, const VaultKeyCheck& opens) {
    KeySearch s;
    s.marked = markedStore(folder);
    const char* order[2] = {kInSecretService, kInFile};
    if (s.marked == kInFile) std::swap(order[0], order[1]);
    for (const char* where : order) {
        StoreLook look = lookIn(where);
        if (look.text) {
            auto key = decodeVaultKey(*look.text);
            if (!key) {
                // A malformed key where this vault's key is kept fails every opening; one in
                // the other store is only a stale item.
                if (!s.marked || where == s.marked) {
                    s.failure = key.error();
                    s.looks.push_back(std::move(look));
                    return s;
                }
            } else if (auto ok = opens(*key); !ok) {
                s.failure = wrap(ok.error(), "checking the vault key against vault.db");
                s.looks.push_back(std::move(look));
                return s;
            } else if (*ok) {
                s.proven = std::move(*key);
                s.provenIn = where;
                s.looks.push_back(std::move(look));
                return s;
            }
        }
        s.looks.push_back(std::move(look));
    }
    return s;
}

const StoreLook* lookOf(const KeySearch& s, const char* where) {
    for (const auto& l : s.looks)
        if (l.where == where) return &l;
    return nullptr;
}

const StoreLook* firstFound(const KeySearch& s) {
    for (const auto& l : s.looks)
        if (l.text) return &l;
    return nullptr;
}

Error mismatch(const KeySearch& s);

// Why no key can be used, or nullopt when a key may be made (or one found taken).
std::optional<Error> blocker(const KeySearch& s) {
    if (s.failure) return s.failure;
    // The store that holds this vault's key cannot be asked: another key would split the vault.
    std::optional<Error> why;
    if (s.marked) {
        const StoreLook* m = lookOf(s, s.marked);
        if (m && m->noBus)
            why = wrap(*m->noBus, "reading the vault key: it is kept in the Secret Service, which cannot be reached");
        else if (m && m->failure) why = wrap(*m->failure, "reading the vault key");
    } else {
        for (const auto& l : s.looks)
            if (l.failure && !why) why = wrap(*l.failure, "reading the vault key");
    }
    if (why && firstFound(s)) return mismatch(s);
    return why;
}

// The refusal when stores hold keys and none opens this vault, naming both stores.
Error mismatch(const KeySearch& s) {
    std::vector<const char*> holding;
    for (const auto& l : s.looks)
        if (l.text) holding.push_back(l.where);
    std::string what;
    if (holding.size() == 2) {
        what = "this vault does not open with the vault key in the Secret Service nor with the one in the key file " +
               keyFileName();
    } else {
        // With no store holding a key, the message names the key file as the one tried.
        const char* in = holding.empty() ? kInFile : holding[0];
        const char* other = in == kInSecretService ? kInFile : kInSecretService;
        what = "this vault does not open with the vault key in " + storeName(in);
        const StoreLook* o = lookOf(s, other);
        if (!o) what += ", and " + storeName(other) + " was not asked";
        else if (o->noBus) what += ", and the Secret Service cannot be reached (" + o->noBus->message() + ")";
        else if (o->failure) what += ", and " + storeName(other) + " could not be read (" + o->failure->message() + ")";
        else what += ", and " + storeName(other) + " holds no vault key";
    }
    return wrap(errVaultKeyMismatch, what);
}

} // namespace

const Error errVaultKeyMismatch = Error::make(
    "it was sealed with another key. Nothing was written; put that key back as the item vault-key in the Secret "
    "Service or in the key file to open the vault");

// Accepts the first decodable key in search order without checking it against any vault, and
// writes no marker and makes no key.
Result<std::string> readVaultKey() {
    KeySearch s = searchVaultKey(dataDir(), [](const std::string&) -> Result<bool> { return true; });
    if (s.proven) return *s.proven;
    if (s.failure) return fail(*s.failure);
    for (const auto& l : s.looks)
        if (l.failure) return fail(wrap(*l.failure, "reading the vault key"));
    return fail(wrap(errCredentialNotFound, "reading the vault key"));
}

// mayMake decides whether a key may be adopted or made. If it refuses and a key was found, that
// key is reported as a mismatch.
Result<std::string> loadOrMakeVaultKey(const std::string& folder, const VaultKeyCheck& opens,
                                       const std::function<Result<void>()>& mayMake) {
    {
        KeySearch s = searchVaultKey(folder, opens);
        if (s.proven) {
            noteKeyStore(folder, s.provenIn);
            return *s.proven;
        }
        if (auto why = blocker(s)) return fail(*why);
    }
    // No key that opens this vault: one process at a time looks again and makes one, or takes
    // one found when the vault holds nothing sealed.
    TRY(ensureDir(folder, kSharedDir));
    // The lock lives until the function returns. The second search then sees a key another process
    // made while this one waited.
    auto lock = TRY(FileLock::acquire(joinPath(folder, "vault-key.lock"), kPrivateFile));
    KeySearch s = searchVaultKey(folder, opens);
    if (s.proven) {
        noteKeyStore(folder, s.provenIn);
        return *s.proven;
    }
    if (auto why = blocker(s)) return fail(*why);
    const StoreLook* found = firstFound(s);
    if (auto ok = mayMake(); !ok) {
        if (found) return fail(mismatch(s));
        if (const StoreLook* ss = lookOf(s, kInSecretService); ss && ss->noBus)
            return fail(wrap(ok.error(), "reading the vault key: the key file holds none and the Secret Service "
                                         "cannot be reached (" + ss->noBus->message() + ")"));
        return fail(ok.error());
    }
    // A found key that does not decode returns the decode error.
    if (found) {
        // Nothing sealed yet: the key this user's store already holds becomes this vault's.
        noteKeyStore(folder, found->where);
        return decodeVaultKey(*found->text);
    }
    // A new key is 32 random bytes, stored as 64 hex digits, in the Secret Service when it can be
    // reached and otherwise in the key file.
    std::string key = randomBytes(32);
    std::shared_ptr<CredentialStore> target;
    const char* where = kInFile;
    if (auto bus = sessionSecretService()) {
        target = *bus;
        where = kInSecretService;
    } else {
        target = dataFolderCredentialStore();
    }
    // The key is decoded from the text the store returns from create. The cache entry is dropped
    // even when storing fails.
    auto held = target->create(kAppIdentifier, kVaultKeyItem, hexEncode(key));
    keychainForget(kAppIdentifier, kVaultKeyItem);
    if (!held) return fail(wrap(held.error(), "storing vault key"));
    noteKeyStore(folder, where);
    return decodeVaultKey(*held);
}

std::string credentialFileFolder() { return joinPath(dataDir(), "keyring"); }

std::shared_ptr<CredentialStore> dataFolderCredentialStore() { return folderCredentialStore(credentialFileFolder()); }

CredentialStore& systemCredentialStore() {
    // One instance for the whole program; each call on it still picks the store anew.
    static AppCredentialStore store;
    return store;
}

} // namespace vesk
