// Credential-store items of the application, with a per-process read cache, and the vault key.
#pragma once

#include <functional>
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

// The stored vault key, read directly from the store (32 bytes). errCredentialNotFound (as the
// cause) when the item is missing; "stored vault key is malformed" unless it is 64 hex digits.
Result<std::string> readVaultKey();
// Makes and stores a new vault key. vaultKey (vault.h) decides when that is allowed.
Result<std::string> makeVaultKey();

} // namespace vesk
