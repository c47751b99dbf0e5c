// The Secret Service (org.freedesktop.secrets) over sd-bus (opened on first use, platform/sdbus.h),
// so processes that never touch the credential store never load libsystemd.
#include <mutex>
#include <vector>

#include "platform/keyring.h"
#include "platform/sdbus.h"

namespace vesk {

namespace {

// D-Bus destination, object paths and interfaces of the Secret Service. New items go into the
// collection behind the default alias.
constexpr const char* kDest = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
// 60 seconds in microseconds: the longest runPrompt waits for the user to answer a prompt.
constexpr uint64_t kPromptTimeoutUsec = 60ull * 1000 * 1000;


// Every public method takes mu_, so the single bus connection and session serve one call at a
// time. The private helpers run with that lock already held.
class SecretService final : public CredentialStore {
public:
    SecretService(const SdBus* fn, sd_bus* bus) : fn_(fn), bus_(bus) {}
    // Owns the bus connection and closes and unrefs it on destruction.
    ~SecretService() override {
        if (bus_) fn_->close_unref(bus_);
    }

    // Opens a "plain" session: the algorithm is "plain" and the variant argument an empty string.
    // Every GetSecret and CreateItem call names session_, so secretServiceStore runs this before
    // handing the store out.
    Result<void> start() {
        std::lock_guard lock(mu_);
        auto m = TRY(newCall(kServicePath, kServiceIface, "OpenSession"));
        int r = fn_->append(m.m, "sv", "plain", "s", "");
        if (r < 0) return fail("building OpenSession: " + errnoText(r));
        auto reply = TRY(call(m));
        // The reply is (variant output, session object path): the variant is skipped and the path
        // read.
        r = fn_->skip(reply.m, "v");
        const char* path = nullptr;
        if (r >= 0) r = fn_->read(reply.m, "o", &path);
        if (r < 0 || !path) return fail("reading OpenSession reply: " + errnoText(r));
        // path points into the reply message, so it is copied before the reply is released.
        session_ = path;
        return {};
    }

    Result<std::string> read(std::string_view service, std::string_view item) override {
        std::lock_guard lock(mu_);
        auto path = TRY(findItem(service, item));
        return secretOf(path);
    }

    Result<std::string> create(std::string_view service, std::string_view item, std::string_view value) override {
        std::lock_guard lock(mu_);
        // Searched again right before creating: an item made meanwhile is kept and returned.
        auto path = findItem(service, item);
        // An existing item's secret is returned and never overwritten.
        if (path) return secretOf(*path);
        if (!path.error().is(errCredentialNotFound)) return fail(path.error());
        auto r = createItem(service, item, value, false);
        // A locked collection shows up as the D-Bus error name inside the text call() builds. It
        // gets one unlock of the default collection and one retry.
        if (!r && r.error().message().find("Error.IsLocked") != std::string::npos) {
            TRY(unlock({kDefaultCollection}));
            r = createItem(service, item, value, false);
        }
        TRY(r);
        // The passed value is returned, since that is what was just stored.
        return std::string(value);
    }

    // GetSecret(session) answers with a Secret struct of session, parameters, value and content
    // type. Only the value bytes are returned.
    Result<std::string> secretOf(const std::string& path) {
        auto m = TRY(newCall(path.c_str(), kItemIface, "GetSecret"));
        int r = fn_->append(m.m, "o", session_.c_str());
        if (r < 0) return fail("building GetSecret: " + errnoText(r));
        auto reply = TRY(call(m));
        const void* params = nullptr;
        const void* value = nullptr;
        size_t nParams = 0, nValue = 0;
        const char* session = nullptr;
        r = fn_->enter_container(reply.m, 'r', "oayays");
        if (r >= 0) r = fn_->read(reply.m, "o", &session);
        if (r >= 0) r = fn_->read_array(reply.m, 'y', &params, &nParams);
        if (r >= 0) r = fn_->read_array(reply.m, 'y', &value, &nValue);
        if (r < 0) return fail("reading the secret: " + errnoText(r));
        // Copied, because value points into the reply message.
        return std::string(static_cast<const char*>(value), nValue);
    }

    Result<void> write(std::string_view service, std::string_view item, std::string_view value) override {
        std::lock_guard lock(mu_);
        auto r = createItem(service, item, value, true);
        // A locked collection is unlocked (the service may ask the user), then written once more.
        if (!r && r.error().message().find("Error.IsLocked") != std::string::npos) {
            TRY(unlock({kDefaultCollection}));
            r = createItem(service, item, value, true);
        }
        return r;
    }

    // Labels the item "service:item", e.g. "mail:alice", and gives it the service and account
    // attributes that search() matches. replace is true for write, which may overwrite an item
    // with equal attributes, and false for create.
    Result<void> createItem(std::string_view service, std::string_view item, std::string_view value, bool replace) {
        std::string svc(service), name(item);
        std::string label = svc + ":" + name;
        auto m = TRY(newCall(kDefaultCollection, "org.freedesktop.Secret.Collection", "CreateItem"));
        // Properties a{sv}: a Label entry, then an Attributes entry whose variant holds a{ss}. The
        // three close_container calls end the variant, the dict entry and the array, in that
        // order.
        int r = fn_->open_container(m.m, 'a', "{sv}");
        if (r >= 0) r = fn_->append(m.m, "{sv}", "org.freedesktop.Secret.Item.Label", "s", label.c_str());
        if (r >= 0) r = fn_->open_container(m.m, 'e', "sv");
        if (r >= 0) r = fn_->append(m.m, "s", "org.freedesktop.Secret.Item.Attributes");
        if (r >= 0) r = fn_->open_container(m.m, 'v', "a{ss}");
        if (r >= 0) r = fn_->append(m.m, "a{ss}", 2, "service", svc.c_str(), "account", name.c_str());
        if (r >= 0) r = fn_->close_container(m.m);
        if (r >= 0) r = fn_->close_container(m.m);
        if (r >= 0) r = fn_->close_container(m.m);
        // The Secret struct: session path, empty parameters (a plain session needs none), value
        // bytes and "text/plain".
        if (r >= 0) r = fn_->open_container(m.m, 'r', "oayays");
        if (r >= 0) r = fn_->append(m.m, "o", session_.c_str());
        if (r >= 0) r = fn_->append_array(m.m, 'y', "", 0);
        if (r >= 0) r = fn_->append_array(m.m, 'y', value.data(), value.size());
        if (r >= 0) r = fn_->append(m.m, "s", "text/plain");
        if (r >= 0) r = fn_->close_container(m.m);
        if (r >= 0) r = fn_->append(m.m, "b", replace ? 1 : 0);
        if (r < 0) return fail("building CreateItem: " + errnoText(r));
        auto reply = TRY(call(m));
        const char* itemPath = nullptr;
        const char* prompt = nullptr;
        // The reply is (item path, prompt path); a prompt path of "/" means no prompt is needed.
        r = fn_->read(reply.m, "oo", &itemPath, &prompt);
        if (r < 0) return fail("reading CreateItem reply: " + errnoText(r));
        if (prompt && std::string_view(prompt) != "/") TRY(runPrompt(prompt));
        return {};
    }

    // Deletes every matching item, locked ones after unlocking them. Two matches mean two Delete
    // calls, and the first failure stops the loop.
    Result<void> remove(std::string_view service, std::string_view item) override {
        std::lock_guard lock(mu_);
        auto found = TRY(search(service, item));
        if (found.unlocked.empty() && found.locked.empty()) return fail(errCredentialNotFound);
        if (!found.locked.empty()) TRY(unlock(found.locked));
        std::vector<std::string> all = found.unlocked;
        all.insert(all.end(), found.locked.begin(), found.locked.end());
        for (const auto& path : all) {
            auto m = TRY(newCall(path.c_str(), kItemIface, "Delete"));
            auto reply = TRY(call(m));
            const char* prompt = nullptr;
            int r = fn_->read(reply.m, "o", &prompt);
            if (r < 0) return fail("reading Delete reply: " + errnoText(r));
            if (prompt && std::string_view(prompt) != "/") TRY(runPrompt(prompt));
        }
        return {};
    }

private:
    struct Found {
        std::vector<std::string> unlocked, locked;
    };

    // Building errors name the method, e.g. "building Delete: ...".
    Result<Msg> newCall(const char* path, const char* iface, const char* member) {
        sd_bus_message* m = nullptr;
        int r = fn_->new_method_call(bus_, &m, kDest, path, iface, member);
        if (r < 0) return fail(format("building %s: %s", member, errnoText(r).c_str()));
        return Msg(fn_, m);
    }

    // usec is passed to the call as its timeout; all callers here pass the default 0.
    Result<Msg> call(Msg& m, uint64_t usec = 0) {
        sd_bus_error err = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = fn_->call(bus_, m.m, usec, &err, &reply);
        if (r < 0) {
            // Prefers the D-Bus error name, giving e.g. "...Error.IsLocked: <message>", the text
            // that create and write search for.
            std::string text = err.name ? std::string(err.name) : errnoText(r);
            if (err.message) text += std::string(": ") + err.message;
            fn_->error_free(&err);
            return fail("secret service: " + text);
        }
        return Msg(fn_, reply);
    }

    // Reads one array of object paths. read returns 0 at the end of the array, which ends the
    // loop, and exit_container leaves the reader at the next reply field.
    Result<std::vector<std::string>> readPaths(sd_bus_message* m) {
        std::vector<std::string> out;
        int r = fn_->enter_container(m, 'a', "o");
        if (r < 0) return fail("reading object paths: " + errnoText(r));
        const char* p = nullptr;
        while ((r = fn_->read(m, "o", &p)) > 0) out.emplace_back(p);
        if (r < 0) return fail("reading object paths: " + errnoText(r));
        fn_->exit_container(m);
        return out;
    }

    Result<Found> search(std::string_view service, std::string_view item) {
        std::string svc(service), name(item);
        auto m = TRY(newCall(kServicePath, kServiceIface, "SearchItems"));
        int r = fn_->append(m.m, "a{ss}", 2, "service", svc.c_str(), "account", name.c_str());
        if (r < 0) return fail("building SearchItems: " + errnoText(r));
        auto reply = TRY(call(m));
        Found f;
        // The reply is (unlocked paths, locked paths), read in that order from the same message.
        f.unlocked = TRY(readPaths(reply.m));
        f.locked = TRY(readPaths(reply.m));
        return f;
    }

    // A locked item is unlocked (the service may ask the user) or reported; never "missing".
    Result<void> unlock(const std::vector<std::string>& paths) {
        // The Unlock reply is (unlocked paths, prompt). When a prompt is needed its outcome
        // decides the result; without one, an empty unlocked list means nothing was unlocked.
        auto m = TRY(newCall(kServicePath, kServiceIface, "Unlock"));
        int r = fn_->open_container(m.m, 'a', "o");
        for (const auto& p : paths)
            if (r >= 0) r = fn_->append(m.m, "o", p.c_str());
        if (r >= 0) r = fn_->close_container(m.m);
        if (r < 0) return fail("building Unlock: " + errnoText(r));
        auto reply = TRY(call(m));
        auto done = TRY(readPaths(reply.m));
        const char* prompt = nullptr;
        r = fn_->read(reply.m, "o", &prompt);
        if (r < 0) return fail("reading Unlock reply: " + errnoText(r));
        if (prompt && std::string_view(prompt) != "/") return runPrompt(prompt);
        if (done.empty()) return fail("the keyring is locked");
        return {};
    }

    // Prefers the first unlocked match. Otherwise it unlocks the first locked one and returns its
    // path. Further matches are ignored.
    Result<std::string> findItem(std::string_view service, std::string_view item) {
        auto found = TRY(search(service, item));
        if (!found.unlocked.empty()) return found.unlocked.front();
        if (found.locked.empty()) return fail(errCredentialNotFound);
        TRY(unlock({found.locked.front()}));
        return found.locked.front();
    }

    // Shared between runPrompt's stack frame and the Completed callback through userdata. The slot
    // is released before runPrompt returns, so the callback never outlives it.
    struct PromptState {
        const SdBus* fn;
        bool done = false;
        bool dismissed = false;
    };

    // The Completed signal starts with a dismissed boolean; only that field is read.
    static int onCompleted(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* st = static_cast<PromptState*>(userdata);
        int dismissed = 0;
        st->fn->read(m, "b", &dismissed);
        st->dismissed = dismissed != 0;
        st->done = true;
        return 0;
    }

    // Subscribes to Completed before calling Prompt, so the signal cannot arrive unwatched. finish
    // releases the subscription on every return path after it.
    Result<void> runPrompt(const char* prompt) {
        PromptState st{fn_};
        sd_bus_slot* slot = nullptr;
        int r = fn_->match_signal(bus_, &slot, kDest, prompt, kPromptIface, "Completed", &SecretService::onCompleted,
                                  &st);
        if (r < 0) return fail("watching the keyring prompt: " + errnoText(r));
        auto finish = [&](Result<void> res) {
            fn_->slot_unref(slot);
            return res;
        };
        auto m = newCall(prompt, kPromptIface, "Prompt");
        if (!m) return finish(fail(m.error()));
        if (int a = fn_->append(m->m, "s", ""); a < 0) return finish(fail("building Prompt: " + errnoText(a)));
        auto reply = call(*m);
        if (!reply) return finish(fail(reply.error()));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kPromptTimeoutUsec);
        while (!st.done) {
            // process returns above 0 when it handled a message, so the loop goes again without
            // waiting. On 0 it waits for bus activity at most until the deadline.
            r = fn_->process(bus_, nullptr);
            if (r < 0) return finish(fail("waiting for the keyring prompt: " + errnoText(r)));
            if (r > 0) continue;
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
            if (left.count() <= 0) return finish(fail("the keyring is locked (the unlock prompt timed out)"));
            fn_->wait(bus_, static_cast<uint64_t>(left.count()));
        }
        // A completed but dismissed prompt leaves the keyring locked and is reported as a failure.
        if (st.dismissed) return finish(fail("the keyring is locked (the unlock prompt was dismissed)"));
        return finish({});
    }

    std::mutex mu_;
    const SdBus* fn_;
    sd_bus* bus_;
    std::string session_;
};

} // namespace

// Loads sd-bus, connects to the user's session bus and opens the Secret Service session. If start
// fails, the store's destructor closes the bus.
Result<std::unique_ptr<CredentialStore>> secretServiceStore() {
    const SdBus* fn = TRY(loadSdBus());
    sd_bus* bus = nullptr;
    int r = fn->open_user(&bus);
    if (r < 0) return fail("connecting to the session bus: " + errnoText(r));
    auto store = std::make_unique<SecretService>(fn, bus);
    TRY(store->start());
    return std::unique_ptr<CredentialStore>(std::move(store));
}

} // namespace vesk
