#include "store/keyring.h"

#include <map>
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

constexpr size_t kMaxValueBytes = 2560;
constexpr size_t kMaxServiceBytes = 512;
constexpr auto kFoundLifetime = std::chrono::seconds(300);
constexpr auto kMissingLifetime = std::chrono::seconds(15);

struct keychainEntry {
    std::string value;
    bool found = false;
    SysTime at;
};

std::mutex cacheMu;
std::map<std::pair<std::string, std::string>, keychainEntry> keychainCache;
const Clock* cacheClock = nullptr;

SysTime cacheNow() { return (cacheClock ? *cacheClock : systemClock()).now(); }

Result<std::string> defaultReadRaw(std::string_view service, std::string_view item) {
    auto v = systemCredentialStore().read(service, item);
    if (!v)
        return fail(wrap(v.error(), format("credential %.*s/%.*s", int(service.size()), service.data(),
                                           int(item.size()), item.data())));
    return v;
}

Result<void> storeWrite(std::string_view service, std::string_view item, std::string_view value) {
    if (value.size() > kMaxValueBytes) return fail(format("value is longer than %zu bytes", kMaxValueBytes));
    if (service.size() >= kMaxServiceBytes) return fail("service name is too long");
    return systemCredentialStore().write(service, item, value);
}

Result<void> defaultWrite(std::string_view item, std::string_view value) {
    auto r = storeWrite(kAppIdentifier, item, value);
    keychainForget(kAppIdentifier, item);
    if (!r) return fail(wrap(r.error(), "credential store write"));
    return {};
}

void defaultDelete(std::string_view item) {
    (void)systemCredentialStore().remove(kAppIdentifier, item);
    keychainForget(kAppIdentifier, item);
}

Result<std::string> defaultRead(std::string_view item) { return securityRead(kAppIdentifier, item); }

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

std::function<Result<std::string>(std::string_view, std::string_view)> keychainReadRaw = defaultReadRaw;
std::function<Result<std::string>(std::string_view)> keychainRead = defaultRead;
std::function<Result<void>(std::string_view, std::string_view)> keychainWrite = defaultWrite;
std::function<void(std::string_view)> keychainDelete = defaultDelete;

Result<std::string> securityRead(std::string_view service, std::string_view item) {
    std::pair<std::string, std::string> k{std::string(service), std::string(item)};
    {
        std::lock_guard lock(cacheMu);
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
    auto v = keychainReadRaw(service, item);
    std::lock_guard lock(cacheMu);
    keychainCache[k] = keychainEntry{v ? *v : std::string(), v.has_value(), cacheNow()};
    return v;
}

void keychainForget(std::string_view service, std::string_view item) {
    std::lock_guard lock(cacheMu);
    keychainCache.erase({std::string(service), std::string(item)});
}

void setKeychainClock(const Clock* clock) {
    std::lock_guard lock(cacheMu);
    cacheClock = clock;
}

void resetKeychainForTests() {
    keychainReadRaw = defaultReadRaw;
    keychainRead = defaultRead;
    keychainWrite = defaultWrite;
    keychainDelete = defaultDelete;
    std::lock_guard lock(cacheMu);
    keychainCache.clear();
    cacheClock = nullptr;
}

namespace {

constexpr const char* kInSecretService = "secret-service";
constexpr const char* kInFile = "file";

// What the stores say about the vault key.
struct KeyLook {
    std::optional<std::string> text; // the stored text, when a store holds it
    const char* where = nullptr;     // the store that holds it
    std::optional<Error> failure;    // a store that may hold it could not be read
    std::optional<Error> noBus;      // why the Secret Service cannot be asked
};

// The Secret Service first, then the file. A Secret Service that fails (a locked keyring left
// locked) may hold the key, so its failure stands unless the file holds one.
KeyLook lookForVaultKey() {
    KeyLook look;
    auto bus = sessionSecretService();
    if (bus) {
        auto v = (*bus)->read(kAppIdentifier, kVaultKeyItem);
        if (v) {
            look.text = std::move(*v);
            look.where = kInSecretService;
            return look;
        }
        if (!v.error().is(errCredentialNotFound)) look.failure = v.error();
    } else {
        look.noBus = bus.error();
    }
    auto v = dataFolderCredentialStore()->read(kAppIdentifier, kVaultKeyItem);
    if (v) {
        look.text = std::move(*v);
        look.where = kInFile;
        look.failure.reset();
    } else if (!v.error().is(errCredentialNotFound) && !look.failure) {
        look.failure = v.error();
    }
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
    std::string path = markerPath(folder);
    auto now = readFileCapped(path, 64);
    if (now && trimSpace(*now) == where) return;
    if (!isDir(folder)) return;
    (void)writeFileAtomic(path, std::string(where) + "\n", kPrivateFile);
}

bool markedInSecretService(const std::string& folder) {
    auto now = readFileCapped(markerPath(folder), 64);
    return now && trimSpace(*now) == kInSecretService;
}

// The key a look found, or why there is none to use; nullopt when no store holds one.
std::optional<Result<std::string>> settle(const KeyLook& look, const std::string& folder) {
    if (look.text) {
        noteKeyStore(folder, look.where);
        return decodeVaultKey(*look.text);
    }
    if (look.failure) return fail(wrap(*look.failure, "reading the vault key"));
    // Made in the Secret Service earlier, and no bus here (a shell without a session): another
    // key would split the vault between two keys.
    if (look.noBus && markedInSecretService(folder))
        return fail(wrap(*look.noBus, "reading the vault key: it is kept in the Secret Service, which cannot be reached"));
    return std::nullopt;
}

} // namespace

Result<std::string> readVaultKey() {
    KeyLook look = lookForVaultKey();
    if (look.text) return decodeVaultKey(*look.text);
    if (look.failure) return fail(wrap(*look.failure, "reading the vault key"));
    return fail(wrap(errCredentialNotFound, "reading the vault key"));
}

Result<std::string> loadOrMakeVaultKey(const std::string& folder, const std::function<Result<void>()>& mayMake) {
    if (auto known = settle(lookForVaultKey(), folder)) return *known;
    // Nobody holds a key yet: one process at a time looks again and makes it.
    TRY(ensureDir(folder, kSharedDir));
    auto lock = TRY(FileLock::acquire(joinPath(folder, "vault-key.lock"), kPrivateFile));
    KeyLook look = lookForVaultKey();
    if (auto known = settle(look, folder)) return *known;
    if (auto ok = mayMake(); !ok) {
        if (look.noBus)
            return fail(wrap(ok.error(), "reading the vault key: the key file holds none and the Secret Service "
                                         "cannot be reached (" + look.noBus->message() + ")"));
        return fail(ok.error());
    }
    std::string key = randomBytes(32);
    std::shared_ptr<CredentialStore> target;
    const char* where = kInFile;
    if (auto bus = sessionSecretService()) {
        target = *bus;
        where = kInSecretService;
    } else {
        target = dataFolderCredentialStore();
    }
    auto held = target->create(kAppIdentifier, kVaultKeyItem, hexEncode(key));
    keychainForget(kAppIdentifier, kVaultKeyItem);
    if (!held) return fail(wrap(held.error(), "storing vault key"));
    noteKeyStore(folder, where);
    return decodeVaultKey(*held);
}

std::string credentialFileFolder() { return joinPath(dataDir(), "keyring"); }

std::shared_ptr<CredentialStore> dataFolderCredentialStore() { return folderCredentialStore(credentialFileFolder()); }

CredentialStore& systemCredentialStore() {
    static AppCredentialStore store;
    return store;
}

} // namespace vesk
