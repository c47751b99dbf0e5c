/*
 * Keeps a server-sent event stream open for the signed-in account and hands each event to the
 * host's hooks. sseLoop reconnects with backoff while the hooks report ready; sseOnce makes sure
 * the device is registered, opens the stream with the session token and feeds the body to
 * sseReader, whose events go to handleCloudEvent. Handlers run through run(), which caps how many
 * tasks run at once and how many may wait. Project syncs are throttled per project, shared-project
 * adoption as a whole.
 */
#include "cloud/events.h"

#include "base/json_record.h"
#include "base/log.h"
#include "cloud/account.h"
#include "platform/http.h"
#include "platform/services.h"

namespace vesk {

using namespace std::chrono_literals;

namespace {

// An injected clock when one is set, else the system clock; sleeperOf returns the same clock for
// sleeping.
const Clock& clockOf(const cloudEventState& ev) { return ev.clock ? *ev.clock : systemClock(); }
Clock& sleeperOf(const cloudEventState& ev) {
    return ev.clock ? const_cast<Clock&>(*ev.clock) : systemClock();
}

// Runs the task and then whatever waits, until nothing does; the last one frees its slot.
void drain(cloudEventState& ev, std::function<void()> fn) {
    for (;;) {
        fn();
        std::lock_guard lock(ev.taskMu);
        if (ev.waiting.empty()) {
            --ev.running;
            return;
        }
        fn = std::move(ev.waiting.front());
        ev.waiting.pop_front();
    }
}

// False when the event was dropped because too many wait already.
bool run(cloudEventState& ev, std::function<void()> fn) {
    // Without a spawn hook the task runs inline and is never dropped. Spawned tasks hold a
    // reference to ev, so ev must outlive them.
    if (!ev.hooks.spawn) {
        fn();
        return true;
    }
    {
        std::lock_guard lock(ev.taskMu);
        if (ev.running >= cloudEventState::kMaxEventTasks) {
            if (ev.waiting.size() >= cloudEventState::kMaxWaitingEvents) return false;
            ev.waiting.push_back(std::move(fn));
            return true;
        }
        ++ev.running;
    }
    ev.hooks.spawn([&ev, fn = std::move(fn)]() mutable { drain(ev, std::move(fn)); });
    return true;
}

constexpr size_t kErrorBodyCap = 65'536;
constexpr size_t kFirstLineBuffer = 65'536;

} // namespace

void cloudEventState::stopConnection() {
    std::lock_guard lock(connMu);
    conn.request_stop();
}

// A connection that lasted 30 s or more resets the wait to 2 s; shorter ones wait next and double
// it until a wait reaches 30 s. Starting from 2 s, short connections wait 2, 4, 8, 16, 32, 32 s.
std::chrono::seconds sseBackoff::wait(std::chrono::milliseconds lasted) {
    std::chrono::seconds w = lasted < 30s ? next : 2s;
    next = w < 30s ? 2 * w : w;
    return w;
}

// A partial line stays in buf_ across calls; each completed line loses a trailing \r before line()
// sees it. false means a line passed kMaxLine, counting bytes not yet terminated.
bool sseReader::feed(std::string_view chunk) {
    if (buf_.capacity() < kFirstLineBuffer) buf_.reserve(kFirstLineBuffer);
    for (;;) {
        size_t nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
            buf_.append(chunk);
            return buf_.size() <= kMaxLine;
        }
        if (buf_.size() + nl > kMaxLine) return false;
        buf_.append(chunk.substr(0, nl));
        chunk.remove_prefix(nl + 1);
        std::string l = std::exchange(buf_, std::string());
        if (!l.empty() && l.back() == '\r') l.pop_back();
        line(l);
    }
}

// The last event name stays in name_ and serves every later data line without a type. Lines other
// than "event: " and "data: " are ignored, as is data that is not a JSON object.
void sseReader::line(std::string_view l) {
    if (l.starts_with("event: ")) {
        name_ = l.substr(7);
        return;
    }
    if (!l.starts_with("data: ")) return;
    auto j = parseJson(l.substr(6));
    if (!j || !j->is_object()) return;
    cloudEvent e;
    getField(*j, "type", e.type);
    getField(*j, "project_id", e.projectId);
    getField(*j, "version", e.version);
    getField(*j, "id", e.id);
    if (e.type.empty()) e.type = name_;
    onEvent_(e);
}

void sseLoop(cloudState& st, cloudEventState& ev, std::stop_token stop) {
    sseBackoff backoff;
    Clock& clock = sleeperOf(ev);
    // Stopping the loop also cancels the request in flight, not only the next sleep.
    std::stop_callback onStop(stop, [&ev] { ev.stopConnection(); });
    while (!stop.stop_requested()) {
        if (!ev.hooks.ready || !ev.hooks.ready()) {
            // Until the hooks report ready, the loop checks again every 15 s; sleepFor returns
            // false once stop is requested.
            if (!clock.sleepFor(15s, stop)) return;
            continue;
        }
        SysTime start = clock.now();
        if (auto r = sseOnce(st, ev, stop); !r) logLine("cloud events", r.error().message());
        auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
        if (!clock.sleepFor(backoff.wait(lasted), stop)) return;
    }
}

Result<void> sseOnce(cloudState& st, cloudEventState& ev, std::stop_token stop) {
    std::string path = "/v1/events";
    // A device failure is only logged; the stream then opens without a device_id.
    if (auto dev = ensureDevice(st); !dev) logLine("cloud device", dev.error().message());
    else if (!dev->id.empty()) path += "?device_id=" + escapeQuery(dev->id);
    uint64_t gen = st.sessionGen.load();
    std::string token = storedSessionToken();

    std::stop_token connStop;
    {
        std::lock_guard lock(ev.connMu);
        ev.conn = std::stop_source();
        connStop = ev.conn.get_token();
    }
    // Checked after the new stop source is in place: a stop that fired against the previous source
    // would otherwise be missed.
    if (stop.stop_requested()) return {};

    http::Request r;
    r.url = cloudAPIBase() + path;
    TRY(checkServiceURL(r.url));
    r.headers = {{"Authorization", "Bearer " + token}, {"Accept", "text/event-stream"}};
    r.connectTimeout = 30s;
    r.maxBody = 0;
    r.idleTimeout = ev.idleLimit;
    r.stop = connStop;

    int status = 0;
    std::string errorBody;
    bool lineTooLong = false, signedOut = false;
    sseReader reader([&](const cloudEvent& e) { handleCloudEvent(ev, st, e); });
    r.onHead = [&](const http::Response& head) {
        status = head.status;
        // Catch-up runs as an event task once the stream is accepted; if it is dropped, nothing
        // reports it.
        if (status == 200 && ev.hooks.catchUp) run(ev, ev.hooks.catchUp);
        return true;
    };
    r.onBody = [&](std::string_view chunk) {
        if (status != 200) {
            // An error body is kept up to kErrorBodyCap bytes; reaching the cap stops the
            // transfer.
            errorBody.append(chunk.substr(0, kErrorBodyCap - std::min(kErrorBodyCap, errorBody.size())));
            return errorBody.size() < kErrorBodyCap;
        }
        // The stream belongs to the sign-in it was opened for.
        if (st.sessionGen.load() != gen) {
            signedOut = true;
            return false;
        }
        if (!reader.feed(chunk)) {
            lineTooLong = true;
            return false;
        }
        return true;
    };
    auto res = http::send(r);
    if (status != 0 && status != 200)
        return fail(wrap(checkSession(token, httpFailure(status, errorBody)), "events stream"));
    if (lineTooLong) return fail("an event line is longer than 1048576 bytes");
    // A changed sign-in or a cancelled connection ends quietly; sseLoop then waits and reconnects.
    if (signedOut || connStop.stop_requested()) return {};
    if (!res) {
        // Status 0 means no response head arrived, reported as the cloud being unreachable.
        if (status == 0) return fail(makeCloudUnreachable(res.error()));
        return fail(res.error());
    }
    return {};
}

// A pairing request is handled once per id while in flight: the id stays in pairingsHandled until
// the handler returns or its task is dropped, after which a repeat is accepted. Unknown types and
// types without a hook are ignored.
void handleCloudEvent(cloudEventState& ev, cloudState& st, const cloudEvent& e) {
    const auto& h = ev.hooks;
    if (e.type == "pairing_request") {
        if (!h.pairingRequest) return;
        {
            std::lock_guard lock(ev.taskMu);
            if (!ev.pairingsHandled.insert(e.id).second) return;
        }
        auto forget = [&ev, id = e.id] {
            std::lock_guard lock(ev.taskMu);
            ev.pairingsHandled.erase(id);
        };
        bool taken = run(ev, [&h, id = e.id, forget] {
            h.pairingRequest(id);
            forget();
        });
        if (!taken) {
            forget();
            logLine("cloud events", "too many events are being handled; a " + e.type + " event was dropped");
        }
        return;
    }
    bool taken = true;
    if (e.type == "project_updated") {
        taken = run(ev, [&st, &ev, id = e.projectId, v = e.version] { onProjectUpdated(st, ev, id, v); });
    } else if (e.type == "board_updated") {
        if (h.boardUpdated) taken = run(ev, [&h, id = e.projectId, v = e.version] { h.boardUpdated(id, v); });
    } else if (e.type == "device_command") {
        if (h.deviceCommand) taken = run(ev, h.deviceCommand);
    } else if (e.type == "invite_updated") {
        taken = run(ev, [&ev] {
            if (ev.hooks.handoffInvites) ev.hooks.handoffInvites();
            refreshSharedProjects(ev);
        });
    } else if (e.type == "membership_updated") {
        taken = run(ev, [&ev] { refreshSharedProjects(ev); });
    }
    if (!taken) logLine("cloud events", "too many events are being handled; a " + e.type + " event was dropped");
}

// An event whose version is positive and not above the project's cloudVersion is ignored. Per
// project, events less than 3 s apart start one sync: with events at 0 s and 2 s, the second is
// skipped. The time is recorded before syncing, so it also holds back events arriving during the
// sync.
void onProjectUpdated(cloudState& st, cloudEventState& ev, const std::string& cloudProjectID, int64_t version) {
    if (!st.host.config || cloudProjectID.empty()) return;
    st.host.config->reloadIfChanged();
    std::optional<Project> found;
    for (auto& p : st.host.config->projects())
        if (p.cloudSync && p.cloudProjectId == cloudProjectID) {
            found = std::move(p);
            break;
        }
    if (!found) return;
    if (version > 0 && found->cloudVersion >= version) return;
    {
        std::lock_guard lock(ev.syncCoolMu);
        SysTime now = clockOf(ev).now();
        auto it = ev.lastProjSync.find(cloudProjectID);
        if (it != ev.lastProjSync.end() && now - it->second < 3s) return;
        ev.lastProjSync[cloudProjectID] = now;
    }
    if (!ev.hooks.syncProject) return;
    auto out = ev.hooks.syncProject(*found);
    if (!out) return; // the next loop pass reports it
    if (out->deleted) {
        if (ev.hooks.dropDeleted) ev.hooks.dropDeleted(cloudProjectID);
        if (ev.hooks.vaultChanged) ev.hooks.vaultChanged();
    } else if (out->moved > 0 && ev.hooks.vaultChanged) {
        ev.hooks.vaultChanged();
    }
}

// adoptMu keeps adoptions one at a time, and a call within 5 s of the last start returns without
// adopting; a zero lastAdopt means none has run. afterAdopt runs only when adoption reports a
// change.
void refreshSharedProjects(cloudEventState& ev) {
    if (!ev.hooks.adoptShared) return;
    std::lock_guard lock(ev.adoptMu);
    SysTime now = clockOf(ev).now();
    if (ev.lastAdopt != SysTime{} && now - ev.lastAdopt < 5s) return;
    ev.lastAdopt = now;
    auto changed = ev.hooks.adoptShared();
    if (!changed) {
        logLine("shared projects", changed.error().message());
        return;
    }
    if (*changed && ev.hooks.afterAdopt) ev.hooks.afterAdopt();
}

} // namespace vesk
