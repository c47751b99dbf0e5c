#include "platform/keyring.h"

#include <fcntl.h>
#include <map>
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
        out += static_cast<char>(hi << 4 | lo);
    }
    return true;
}

// {"<service>": {"<item>": "<value as hex>"}}: hex keeps any bytes safe in JSON.
class FileStore final : public CredentialStore {
public:
    explicit FileStore(std::string folder) : folder_(std::move(folder)) {}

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
            if (s->empty()) all.erase(std::string(service));
            return {};
        });
    }

private:
    std::string path() const { return joinPath(folder_, "credentials.json"); }

    Result<Json> load() {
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
        std::string lockPath = joinPath(folder_, "credentials.lock");
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFile);
        if (fd < 0) return fail(format("opening %s: %s", lockPath.c_str(), strerror(errno)));
        while (::flock(fd, LOCK_EX) < 0 && errno == EINTR) {}
        auto done = [&]() -> Result<void> {
            Json all = TRY(load());
            TRY(edit(all));
            return writeFileAtomic(path(), dumpJson(all, 2), kPrivateFile);
        }();
        ::close(fd);
        return done;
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

private:
    std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

// Follows the environment on every call: the Secret Service of the current bus address when
// it answers, else the file in the current data folder.
// The stores pickCredentialStore hands out, kept while the environment stays the same.
struct PickedStores {
    std::mutex mu;
    std::string busAddress;
    std::shared_ptr<CredentialStore> bus;
    std::string fileFolder;
    std::shared_ptr<CredentialStore> file;
};

} // namespace

std::unique_ptr<CredentialStore> fileCredentialStore(std::string folder) {
    return std::make_unique<FileStore>(std::move(folder));
}

std::unique_ptr<CredentialStore> memoryCredentialStore() { return std::make_unique<MemoryStore>(); }

std::shared_ptr<CredentialStore> pickCredentialStore(const std::string& fileFolder) {
    static PickedStores s;
    std::lock_guard lock(s.mu);
    std::string address = getEnv("DBUS_SESSION_BUS_ADDRESS").value_or("");
    if (!address.empty()) {
        if (address != s.busAddress) {
            s.busAddress = address;
            auto ss = secretServiceStore();
            s.bus = ss ? std::shared_ptr<CredentialStore>(std::move(*ss)) : nullptr;
        }
        if (s.bus) return s.bus;
    } else {
        s.busAddress.clear();
        s.bus.reset();
    }
    if (!s.file || fileFolder != s.fileFolder) {
        s.fileFolder = fileFolder;
        s.file = fileCredentialStore(fileFolder);
    }
    return s.file;
}

} // namespace vesk
