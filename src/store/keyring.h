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

// Opening refuses a vault key that does not open the vault while a store holds one: the
// vault's values were sealed with another key.
extern const Error errVaultKeyMismatch;

// The stored vault key (32 bytes), read directly from the stores (not through the cache): the
// store noted in the data folder first, then the other. errCredentialNotFound (as the cause)
// when no store that can be reached holds it; "stored vault key is malformed" unless it is 64
// hex digits.
Result<std::string> readVaultKey();

// Whether a key opens the vault it is for: true when it does (or nothing tells), false when
// the vault holds values it does not open.
using VaultKeyCheck = std::function<Result<bool>(const std::string& key)>;

// The vault key: the one a store holds that `opens` the vault, looked for first in the store
// noted in <folder>/vault-key-store, then in the other (the Secret Service of the session bus,
// the private file). A key in one store never replaces the vault's own key in the other: when
// keys are found and none opens the vault, opening is refused with errVaultKeyMismatch naming
// both stores; when the noted store cannot be asked, with why.
// Making (or taking a key found that does not open the vault) happens under an exclusive lock on
// <folder>/vault-key.lock after looking again, and only when `mayMake` agrees (a vault holding
// nothing sealed; it drops the vault's old check value); new keys are stored create-only (the
// Secret Service when it answers, else the file), so processes racing on first use all end with
// the one key.
Result<std::string> loadOrMakeVaultKey(const std::string& folder, const VaultKeyCheck& opens,
                                       const std::function<Result<void>()>& mayMake);

} // namespace vesk
