/*
 * Stores credentials in one of three stores: a JSON file of hex-encoded values, a mutex-guarded
 * map for tests, or the Secret Service built by secretServiceStore. FileStore reads the file again
 * on every call and sends each change through change(), which takes a file lock, reloads, applies
 * the edit and rewrites the file atomically. Stores is a process-wide singleton that keeps one
 * Secret Service connection per bus address, together with the error of a failed attempt, and one
 * FileStore for the last folder asked for. pickCredentialStore tries the bus first and falls back
 * to the file.
 */
#include "platform/keyring.h"

#include <fcntl.h>
#include <map>
#include <optional>
#include <mutex>
#include <cstring>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/process.h"

namespace vesk {

const Error errCredentialNotFound = Error::make("item not found");

namespace {

// For example "4a0f" decodes to the bytes 0x4A and 0x0F. An odd length or any non-hex character
// returns false, possibly after part of out has been filled.
bool hexDecode(std::string_view hex, std::string& out) {
    if (hex.size() % 2) return false;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nib(hex[i]), lo = nib(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // hi << 4 | lo: for the pair "4a", that is 4*16 + 10 = 74.
        out += static_cast<char>(hi << 4 | lo);
    }
    return true;
}

// {"<service>": {"<item>": "<value as hex>"}}: hex keeps any bytes safe in JSON.
class FileStore final : public CredentialStore {
public:
    explicit FileStore(std::string folder) : folder_(std::move(folder)) {}

    // A missing service, a service that is not an object, a missing item and an item that is not a
    // string all count as not found. A string that is not valid hex counts as a damaged file.
    Result<std::string> read(std::string_view service, std::string_view item) override {
        auto all = TRY(load());
        auto s = all.find(service);
        if (s == all.end() || !s->is_object()) return fail(errCredentialNotFound);
        auto i = s->find(item);
        if (i == s->end() || !i->is_string()) return fail(errCredentialNotFound);
        std::string value;
        if (!hexDecode(i->get<std::string>(), value)) return fail("credential file is damaged");
        return value;
    }

    Result<void> write(std::string_view service, std::string_view item, std::string_view value) override {
        return change([&](Json& all) -> Result<void> {
            Json& s = all[std::string(service)];
            // operator[] creates the service entry; a non-object found there is replaced by an
            // empty object.
            if (!s.is_object()) s = Json::object();
            s[std::string(item)] = hexEncode(value);
            return {};
        });
    }

    Result<void> remove(std::string_view service, std::string_view item) override {
        return change([&](Json& all) -> Result<void> {
            auto s = all.find(service);
            if (s == all.end() || !s->is_object() || !s->contains(item)) return fail(errCredentialNotFound);
            s->erase(std::string(item));
            // A service left with no items is dropped, so the file keeps no empty services.
            if (s->empty()) all.erase(std::string(service));
            return {};
        });
    }

    Result<std::string> create(std::string_view service, std::string_view item, std::string_view value) override {
        // held starts as the new value. If an item already holds a string, that string is decoded
        // into held instead under the same lock, so concurrent creators all get the value that
        // won. An existing non-string entry is overwritten.
        std::string held(value);
        TRY(change([&](Json& all) -> Result<void> {
            Json& s = all[std::string(service)];
            if (!s.is_object()) s = Json::object();
            if (auto i = s.find(item); i != s.end() && i->is_string()) {
                if (!hexDecode(i->get<std::string>(), held)) return fail("credential file is damaged");
                return {};
            }
            s[std::string(item)] = hexEncode(value);
            return {};
        }));
        return held;
    }

private:
    std::string path() const { return joinPath(folder_, "credentials.json"); }

    Result<Json> load() {
        // A missing file is an empty store. The read is capped at 1 MiB, and anything that is not
        // a JSON object counts as damage.
        auto text = readFileCapped(path(), 1 << 20);
        if (!text) {
            if (text.error().is(errFileMissing)) return Json::object();
            return fail(wrap(text.error(), "reading the credential file"));
        }
        auto j = parseJson(*text);
        if (!j || !j->is_object()) return fail("credential file is damaged");
        return *j;
    }

    // Read, change and write back under an exclusive lock, so two processes writing
    // different items both keep their change.
    Result<void> change(const std::function<Result<void>(Json&)>& edit) {
        TRY(ensureDir(folder_, kPrivateDir));
        ::chmod(folder_.c_str(), kPrivateDir);
        // Loading happens only after the lock is held, so the edit sees every change another
        // process committed before it.
        auto lock = TRY(FileLock::acquire(joinPath(folder_, "credentials.lock"), kPrivateFile));
        // Runs under the lock, where no other process holding it is midway through a write.
        sweepStaleTemps(folder_, ".credentials.json.tmp-");
        Json all = TRY(load());
        TRY(edit(all));
        // Reached only when the edit succeeded; a failing edit leaves the file untouched.
        return writeFileAtomic(path(), dumpJson(all, 2), kPrivateFile);
    }

    std::string folder_;
};

class MemoryStore final : public CredentialStore {
public:
    Result<std::string> read(std::string_view service, std::string_view item) override {
        std::lock_guard lock(mu_);
        auto it = items_.find({std::string(service), std::string(item)});
        if (it == items_.end()) return fail(errCredentialNotFound);
        return it->second;
    }
    Result<void> write(std::string_view service, std::string_view item, std::string_view value) override {
        std::lock_guard lock(mu_);
        items_[{std::string(service), std::string(item)}] = std::string(value);
        return {};
    }
    Result<void> remove(std::string_view service, std::string_view item) override {
        std::lock_guard lock(mu_);
        if (!items_.erase({std::string(service), std::string(item)})) return fail(errCredentialNotFound);
        return {};
    }
    Result<std::string> create(std::string_view service, std::string_view item, std::string_view value) override {
        std::lock_guard lock(mu_);
        // try_emplace inserts only when the key is missing. Either way the returned iterator
        // points at what the map now holds.
        return items_.try_emplace({std::string(service), std::string(item)}, value).first->second;
    }

private:
    std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

// The Secret Service of the current bus address (one connection per address), and the file of
// the last folder asked for.
class Stores {
public:
    // The address is read again on each call. A new address triggers one connection attempt whose
    // store or error is cached, and later calls with the same address reuse that result, a failure
    // included. An empty address fails without touching the cache.
    Result<std::shared_ptr<CredentialStore>> bus() {
        std::lock_guard lock(mu_);
        std::string address = getEnv("DBUS_SESSION_BUS_ADDRESS").value_or("");
        if (address.empty()) return fail("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
        if (address != busAddress_) {
            busAddress_ = address;
            auto ss = secretServiceStore();
            bus_ = ss ? std::shared_ptr<CredentialStore>(std::move(*ss)) : nullptr;
            busError_ = ss ? std::nullopt : std::optional<Error>(ss.error());
        }
        if (!bus_) return fail(*busError_);
        return bus_;
    }

    std::shared_ptr<CredentialStore> file(const std::string& folder) {
        std::lock_guard lock(mu_);
        // A changed folder gets a new FileStore. Callers that still hold the old one through
        // shared_ptr keep using it.
        if (!file_ || folder != fileFolder_) {
            fileFolder_ = folder;
            file_ = fileCredentialStore(folder);
        }
        return file_;
    }

private:
    std::mutex mu_;
    std::string busAddress_;
    std::shared_ptr<CredentialStore> bus_;
    std::optional<Error> busError_;
    std::string fileFolder_;
    std::shared_ptr<CredentialStore> file_;
};

Stores& stores() {
    // A function-local static, created on first use; C++ makes that creation thread-safe.
    static Stores s;
    return s;
}

} // namespace

std::unique_ptr<CredentialStore> fileCredentialStore(std::string folder) {
    return std::make_unique<FileStore>(std::move(folder));
}

std::unique_ptr<CredentialStore> memoryCredentialStore() { return std::make_unique<MemoryStore>(); }

Result<std::shared_ptr<CredentialStore>> sessionSecretService() { return stores().bus(); }

std::shared_ptr<CredentialStore> folderCredentialStore(const std::string& folder) { return stores().file(folder); }

std::shared_ptr<CredentialStore> pickCredentialStore(const std::string& fileFolder) {
    // Any bus failure, whether there is no session bus or no service, falls back to the file store
    // without reporting the reason.
    if (auto bus = stores().bus()) return *bus;
    return stores().file(fileFolder);
}

} // namespace vesk
