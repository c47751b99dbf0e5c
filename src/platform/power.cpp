/*
 * Keeps the machine awake while a request is held. Each acquire takes a logind inhibitor lock on
 * the system bus and keeps a duplicate of the descriptor it returns. When display is asked,
 * acquire also opens a session bus connection and requests the desktop portal's idle inhibit,
 * falling back to the screen saver's Inhibit and its cookie. Everything a request holds is stored
 * in a Held under a numeric handle. release() and the destructor close the portal request or send
 * UnInhibit, drop the session connection, then close the descriptor. FakePowerRequests records
 * calls for tests.
 */
#include "platform/power.h"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <map>
#include <unistd.h>
#include <utility>

#include "platform/sdbus.h"

namespace vesk {

namespace {

// Portal inhibit flag: the session must not go idle (no blanking, no locking).
constexpr uint32_t kPortalIdle = 8;

// Move-only: a move leaves the source's bus null, so only one destructor unrefs the connection.
struct Bus {
    const SdBus* fn = nullptr;
    sd_bus* bus = nullptr;
    Bus() = default;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    Bus(Bus&& o) noexcept : fn(o.fn), bus(std::exchange(o.bus, nullptr)) {}
    ~Bus() {
        if (bus) fn->close_unref(bus);
    }
};

Result<Bus> openBus(const SdBus* fn, bool system) {
    Bus b;
    b.fn = fn;
    int r = system ? fn->open_system(&b.bus) : fn->open_user(&b.bus);
    if (r < 0) {
        // Cleared so the destructor does not unref a connection that was never opened.
        b.bus = nullptr;
        return fail(std::string(system ? "connecting to the system bus: " : "connecting to the session bus: ") +
                    errnoText(r));
    }
    return b;
}

// One method call; fill appends the arguments.
Result<Msg> call(const Bus& b, const char* dest, const char* path, const char* iface, const char* member,
                 std::chrono::milliseconds timeout, const std::function<int(sd_bus_message*)>& fill) {
    const SdBus* fn = b.fn;
    sd_bus_message* raw = nullptr;
    std::string what = std::string(iface) + "." + member;
    int r = fn->new_method_call(b.bus, &raw, dest, path, iface, member);
    if (r < 0) return fail(what + ": " + errnoText(r));
    Msg m(fn, raw);
    // fill may be empty; end() passes none for Close.
    if (fill && (r = fill(m.m)) < 0) return fail(what + ": " + errnoText(r));
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // sd-bus takes microseconds: 2000 ms becomes 2 000 000.
    r = fn->call(b.bus, m.m, static_cast<uint64_t>(timeout.count()) * 1000, &err, &reply);
    if (r < 0) {
        // Prefers the D-Bus error's message, then its name, then the errno text.
        std::string text = err.message ? err.message : err.name ? err.name : errnoText(r);
        fn->error_free(&err);
        return fail(what + ": " + text);
    }
    return Msg(fn, reply);
}

class SystemPowerRequests : public PowerRequests {
public:
    explicit SystemPowerRequests(std::chrono::milliseconds timeout) : timeout_(timeout) {}
    // Ends every request still held when the object goes away.
    ~SystemPowerRequests() override {
        std::lock_guard lock(mu_);
        for (auto& [h, held] : held_) end(held);
    }

    Result<PowerHandle> acquire(bool display, const std::string& reason) override {
        const SdBus* fn = TRY(loadSdBus());
        Held held;
        // logind: the lock lasts while the descriptor it hands over stays open.
        {
            // sys closes at the end of this block; the inhibitor outlives it because it lasts as
            // long as the descriptor.
            Bus sys = TRY(openBus(fn, true));
            Msg answer = TRY(call(sys, "org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "Inhibit", timeout_, [&](sd_bus_message* m) {
                                      // Arguments are what, who, why and mode: sleep and idle are
                                      // inhibited, and "block" makes the lock hold until it is
                                      // released.
                                      return fn->append(m, "ssss", "sleep:idle", "Vesk", reason.c_str(), "block");
                                  }));
            int fd = -1;
            if (int r = fn->read(answer.m, "h", &fd); r < 0) return fail("logind's inhibitor: " + errnoText(r));
            // The descriptor read from the reply goes away with answer, so it is duplicated to the
            // lowest free number of 3 or more, with close-on-exec set.
            held.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (held.fd < 0) return fail("logind's inhibitor: " + errnoText(-errno));
        }
        if (display) {
            // The portal's and the screen saver's inhibits last while this connection does.
            auto screen = holdScreen(fn, reason, held);
            if (!screen) {
                // Undoes the logind lock, so a failed acquire leaves nothing held.
                end(held);
                return std::unexpected(screen.error());
            }
        }
        std::lock_guard lock(mu_);
        // Handles start at 1, so 0 never names a request.
        PowerHandle h = next_++;
        held_.emplace(h, std::move(held));
        return h;
    }

    void release(PowerHandle handle) override {
        std::lock_guard lock(mu_);
        auto it = held_.find(handle);
        if (it == held_.end()) return;
        end(it->second);
        held_.erase(it);
    }

private:
    struct Held {
        int fd = -1;
        std::shared_ptr<Bus> session;
        std::string portalRequest; // object path of the portal's request
        uint32_t cookie = 0;       // the screen saver's, when the portal refused
    };

    // A failed session bus connection fails at once. A portal reply without a path also fails,
    // without trying the screen saver. Only when the portal call itself fails is the screen saver
    // tried, and if that fails too the error joins both messages.
    Result<void> holdScreen(const SdBus* fn, const std::string& reason, Held& held) {
        auto session = std::make_shared<Bus>(TRY(openBus(fn, false)));
        auto portal = call(*session, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Inhibit", "Inhibit", timeout_, [&](sd_bus_message* m) {
                               // Empty parent window, flag 8 (idle), and an options dict with one
                               // "reason" entry.
                               return fn->append(m, "sua{sv}", "", kPortalIdle, 1, "reason", "s", reason.c_str());
                           });
        if (portal) {
            const char* path = nullptr;
            if (int r = fn->read(portal->m, "o", &path); r < 0 || !path)
                return fail("the desktop portal's inhibit: " + errnoText(r < 0 ? r : -EBADMSG));
            held.portalRequest = path;
            // Keeping the session connection alive is what keeps the inhibit in force.
            held.session = std::move(session);
            return {};
        }
        auto saver = call(*session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                          "org.freedesktop.ScreenSaver", "Inhibit", timeout_,
                          [&](sd_bus_message* m) { return fn->append(m, "ss", "Vesk", reason.c_str()); });
        if (!saver) return fail(portal.error().message() + "; " + saver.error().message());
        if (int r = fn->read(saver->m, "u", &held.cookie); r < 0) return fail("the screen saver's inhibit: " + errnoText(r));
        held.session = std::move(session);
        return {};
    }

    // An empty portalRequest means the screen saver path was used. Errors from Close and UnInhibit
    // are ignored. fd is reset to -1, so calling end twice does nothing more.
    void end(Held& held) {
        if (held.session) {
            if (!held.portalRequest.empty())
                (void)call(*held.session, "org.freedesktop.portal.Desktop", held.portalRequest.c_str(),
                           "org.freedesktop.portal.Request", "Close", timeout_, nullptr);
            else
                (void)call(*held.session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                           "org.freedesktop.ScreenSaver", "UnInhibit", timeout_,
                           [&](sd_bus_message* m) { return held.session->fn->append(m, "u", held.cookie); });
            held.session.reset();
        }
        if (held.fd >= 0) ::close(std::exchange(held.fd, -1));
    }

    std::chrono::milliseconds timeout_;
    std::mutex mu_;
    // Requests by handle; guarded by mu_, like next_.
    std::map<PowerHandle, Held> held_;
    PowerHandle next_ = 1;
};

} // namespace

std::shared_ptr<PowerRequests> systemPowerRequests(std::chrono::milliseconds timeout) {
    return std::make_shared<SystemPowerRequests>(timeout);
}

Result<PowerHandle> FakePowerRequests::acquire(bool display, const std::string& reason) {
    std::lock_guard lock(mu_);
    // A refused acquire records nothing and uses no handle.
    if (!refuse_.empty()) return fail(refuse_);
    PowerHandle h = next_++;
    calls_.push_back({"acquire", h, display, reason});
    live_.push_back(h);
    return h;
}

void FakePowerRequests::release(PowerHandle handle) {
    std::lock_guard lock(mu_);
    auto it = std::find(live_.begin(), live_.end(), handle);
    // Unknown or already released handles leave no record, so calls_ lists real releases only.
    if (it == live_.end()) return;
    live_.erase(it);
    calls_.push_back({"release", handle, false, ""});
}

std::vector<FakePowerRequests::Call> FakePowerRequests::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

std::vector<PowerHandle> FakePowerRequests::live() const {
    std::lock_guard lock(mu_);
    return live_;
}

// An empty text turns refusing off.
void FakePowerRequests::refuse(std::string why) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(why);
}

} // namespace vesk
