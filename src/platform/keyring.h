// The operating system's credential store: items named by (service, item) holding a value.
// On Linux: the Secret Service (org.freedesktop.secrets) over the user's session bus when one
// answers, else a 0600 file in a 0700 folder of the data folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

// A read of an item that does not exist. Other failures (a locked keyring, a dead bus) are
// different errors.
extern const Error errCredentialNotFound;

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual Result<std::string> read(std::string_view service, std::string_view item) = 0;
    virtual Result<void> write(std::string_view service, std::string_view item, std::string_view value) = 0;
    // Deleting a missing item is errCredentialNotFound.
    virtual Result<void> remove(std::string_view service, std::string_view item) = 0;
    // Stores the value only when the item does not exist yet; returns what the store holds
    // afterwards (the existing value when there was one). Never overwrites.
    virtual Result<std::string> create(std::string_view service, std::string_view item, std::string_view value) = 0;
};

// The store of this process: the Secret Service when DBUS_SESSION_BUS_ADDRESS is set and a
// Secret Service answers on that bus, otherwise the private file in fileFolder. Decided again
// on each call, so a changed environment (tests) is followed; the bus connection is kept.
// (store/keyring.h gives the application's store over the data folder.)
std::shared_ptr<CredentialStore> pickCredentialStore(const std::string& fileFolder);

// The two stores pickCredentialStore chooses between, for callers that must look in both (the
// vault key). The Secret Service of the current session bus, connected once per bus address; when
// there is none the error says why (no session bus, no connection, no service on the bus).
Result<std::shared_ptr<CredentialStore>> sessionSecretService();
// The private file store in folder, kept while the folder asked for stays the same.
std::shared_ptr<CredentialStore> folderCredentialStore(const std::string& folder);

// The private file store: <folder>/credentials.json, the folder 0700 and the file 0600.
std::unique_ptr<CredentialStore> fileCredentialStore(std::string folder);

// The Secret Service on the session bus at DBUS_SESSION_BUS_ADDRESS (libsystemd is loaded on
// first use). Fails when the bus or the service is not there.
Result<std::unique_ptr<CredentialStore>> secretServiceStore();

// An in-memory store for tests.
std::unique_ptr<CredentialStore> memoryCredentialStore();

} // namespace vesk
