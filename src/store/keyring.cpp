#include "store/keyring.h"

#include <map>
#include <mutex>

#include "base/files.h"
#include "base/ids.h"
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

Result<std::string> readVaultKey() {
    auto text = systemCredentialStore().read(kAppIdentifier, kVaultKeyItem);
    if (!text) return fail(wrap(text.error(), "reading the vault key"));
    std::string key;
    if (!decodeHexKey(*text, key)) return fail("stored vault key is malformed");
    return key;
}

Result<std::string> makeVaultKey() {
    std::string key = randomBytes(32);
    auto w = storeWrite(kAppIdentifier, kVaultKeyItem, hexEncode(key));
    keychainForget(kAppIdentifier, kVaultKeyItem);
    if (!w) return fail(wrap(w.error(), "storing vault key"));
    return key;
}

std::string credentialFileFolder() { return joinPath(dataDir(), "keyring"); }

CredentialStore& systemCredentialStore() {
    static AppCredentialStore store;
    return store;
}

} // namespace vesk
