// Credential-store items of the application, with a per-process read cache, and the vault key.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/appid.h"
#include "base/clock.h"
#include "base/error.h"

namespace vesk {

class CredentialStore;

// The application's credential store: the system's (platform/keyring.h), falling back to the
// private file in credentialFileFolder(). Chosen again on each call.
CredentialStore& systemCredentialStore();
// The folder the system store falls back to: <data folder>/keyring.
std::string credentialFileFolder();
// The private file store in credentialFileFolder().
std::shared_ptr<CredentialStore> dataFolderCredentialStore();

// Item names.
inline constexpr const char* kVaultKeyItem = "vault-key";

// Replaceable process-wide operation slots; the defaults talk to systemCredentialStore().
// keychainReadRaw: one read from the store; failures are "credential <service>/<item>: <cause>",
// the cause being errCredentialNotFound when the item does not exist.
extern std::function<Result<std::string>(std::string_view service, std::string_view item)> keychainReadRaw;
// securityRead with the service kAppIdentifier.
extern std::function<Result<std::string>(std::string_view item)> keychainRead;
// Stores the value, then drops the item's cache entry (always). "credential store write: <cause>".
extern std::function<Result<void>(std::string_view item, std::string_view value)> keychainWrite;
// Deletes the item and drops its cache entry; every failure is ignored.
extern std::function<void(std::string_view item)> keychainDelete;

// The cached read: found values for 300 s, failures for 15 s ("keychain item <s>/<i> not found").
Result<std::string> securityRead(std::string_view service, std::string_view item);
void keychainForget(std::string_view service, std::string_view item);
// The clock the cache reads (the system clock by default; nullptr restores it).
void setKeychainClock(const Clock* clock);
// Restores the default slots and empties the cache (tests).
void resetKeychainForTests();

// The stored vault key (32 bytes), read directly from the stores (not through the cache): the
// Secret Service of the session bus first, then the private file. errCredentialNotFound (as the
// cause) when no store that can be reached holds it; "stored vault key is malformed" unless it
// is 64 hex digits.
Result<std::string> readVaultKey();

// The vault key, made when no store holds one. Making happens under an exclusive lock on
// <folder>/vault-key.lock after looking again, and stores create-only (the Secret Service when it
// answers, else the file), so processes racing on first use all end with the one key. `mayMake`
// is asked first and its error returned instead (a vault that holds sealed rows). The store that
// holds the key is noted in <folder>/vault-key-store, so that a process that cannot reach it says
// where the key is and why it cannot be read instead of making another.
Result<std::string> loadOrMakeVaultKey(const std::string& folder, const std::function<Result<void>()>& mayMake);

} // namespace vesk
