/*
 * Mirrors this computer's terminal tabs to remote viewers through a websocket relay. loop calls
 * once repeatedly with backoff; once dials, opens the outgoing queue with begin, and starts a
 * writer thread, which drains the queue through next, and a ticker thread, which announces the tab
 * list. The read loop then routes relay messages through handle until the connection ends and
 * teardown clears everything. mu_ guards the tabs, their viewers and the announcement state; qmu_
 * guards the outgoing queue. Each tab's keyHolder points at a keyState carrying the frame key, the
 * sequence counter, the live frame still waiting in the queue and the accepted input nonces.
 * rotateKey swaps in a new keyState.
 */
#include "cloud/mirrorhost.h"

#include <algorithm>
#include <thread>

#include "base/clock.h"
#include "base/json_record.h"
#include "cloud/account.h"
#include "cloud/client.h"
#include "cloud/events.h"
#include "platform/services.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"

namespace vesk {

// Each adapter holds only a weak pointer. Once the manager is gone, queries return empty results,
// attach and write fail with errNoSuchSession, and setMirror does nothing.
mirrorTerminal mirrorTerminalOf(const std::shared_ptr<termManager>& terms) {
    mirrorTerminal t;
    std::weak_ptr<termManager> w = terms;
    t.foregroundName = [w](const std::string& id) {
        auto m = w.lock();
        return m ? m->foregroundName(id) : std::string();
    };
    t.list = [w] {
        auto m = w.lock();
        return m ? m->list() : std::vector<termSession>{};
    };
    t.mirrorAttach = [w](const std::string& id, std::function<void(std::string_view)> snap,
                         std::function<void(std::string_view)> live) -> Result<termDetach> {
        auto m = w.lock();
        if (!m) return fail(errNoSuchSession);
        return m->mirrorAttach(id, std::move(snap), std::move(live));
    };
    t.setMirror = [w](const std::string& id, std::vector<mirrorClient> v) {
        if (auto m = w.lock()) m->setMirror(id, std::move(v));
    };
    t.writeBytes = [w](const std::string& id, std::string_view b) -> Result<void> {
        auto m = w.lock();
        if (!m) return fail(errNoSuchSession);
        return m->writeBytes(id, b);
    };
    return t;
}

Result<std::string> mirrorRelayURL(const std::string& deviceID) {
    std::string url = cloudAPIBase() + "/v1/terminal/relay?role=host&device_id=" + escapeQuery(deviceID);
    TRY(checkServiceURL(url));
    // Replacing the first four characters turns http into ws and https into wss; the check runs on
    // the http form.
    if (url.starts_with("http")) url.replace(0, 4, "ws");
    return url;
}

mirrorHost::mirrorHost(mirrorTerminal term) : term_(std::move(term)) {
    // Until a caller sets masterKey, it reports the vault as locked, so begin and once fail and
    // loop backs off.
    masterKey = []() -> Result<std::string> { return fail(errVaultLocked); };
}

std::shared_ptr<mirrorHost::keyState> mirrorHost::freshKeys() {
    auto k = std::make_shared<keyState>();
    k->key = randomBytes(32);
    return k;
}

bool mirrorHost::queue(const mirrorMessage& m) { return queueText(encodeMirrorMessage(m)); }

bool mirrorHost::queueText(std::string text) {
    {
        std::lock_guard lock(qmu_);
        // Returns false when the queue is closed (after teardown, before begin) or holds
        // kMirrorQueue items.
        if (!qOpen_ || q_.size() >= kMirrorQueue) return false;
        q_.push_back({.text = std::move(text)});
    }
    qcv_.notify_one();
    return true;
}

// Queues texts sealed under k, unless the tab's key changed meanwhile (the caller seals again).
bool mirrorHost::queueSealed(keyHolder& h, const std::shared_ptr<keyState>& k, std::vector<std::string> texts) {
    {
        std::lock_guard lock(qmu_);
        // cur is compared under qmu_, where rotateKey swaps it and queues the new list. A true
        // result therefore means these texts precede that list. Texts that find the queue full or
        // closed are dropped, and the call still returns true.
        if (h.cur != k) return false;
        for (auto& t : texts)
            if (qOpen_ && q_.size() < kMirrorQueue) q_.push_back({.text = std::move(t)});
    }
    qcv_.notify_one();
    return true;
}

// Runs under the tab's lock: appends to the tab's waiting frame or queues a new one, never waits.
// A chunk that finds the queue full still takes its number, so viewers see the gap. The key is
// read under the queue's lock, where a new key and the list that carries it enter together.
void mirrorHost::queueLive(const std::string& tab, keyHolder& h, std::string_view chunk) {
    {
        std::lock_guard lock(qmu_);
        if (!qOpen_) return;
        const auto& k = h.cur;
        // Output is merged into the frame still waiting in the queue while the total stays within
        // kMirrorLiveFrameMax, so a burst of small chunks becomes one sealed frame.
        if (k->open && k->open->data.size() + chunk.size() <= kMirrorLiveFrameMax) {
            k->open->data.append(chunk);
            return;
        }
        k->open.reset();
        // The number is taken before the capacity check. If frame 7 is dropped, the next frame
        // still carries 8.
        uint64_t seq = k->seq.fetch_add(1);
        if (q_.size() >= kMirrorQueue) return;
        auto f = std::make_shared<liveFrame>(liveFrame{tab, k, seq, std::string(chunk)});
        // The new frame stays open, so later chunks append to it until next pops it or closeLive
        // closes it.
        k->open = f;
        q_.push_back({.live = std::move(f)});
    }
    qcv_.notify_one();
}

// Later output goes into a frame of its own (a snapshot was cut, or the frame left the queue).
void mirrorHost::closeLive(const std::shared_ptr<keyState>& k) {
    std::lock_guard lock(qmu_);
    k->open.reset();
}

std::optional<std::string> mirrorHost::next(std::stop_token stop, std::chrono::milliseconds wait) {
    for (;;) {
        outItem item;
        {
            std::unique_lock lock(qmu_);
            // Returns nothing when the wait times out or stop is requested while the queue is
            // empty.
            if (!qcv_.wait_for(lock, stop, wait, [&] { return !q_.empty(); })) return std::nullopt;
            item = std::move(q_.front());
            q_.pop_front();
            // A popped frame stops being open, so a chunk arriving while it is sealed starts a new
            // frame instead of appending to one already taken.
            if (item.live && item.live->keys->open == item.live) item.live->keys->open.reset();
        }
        if (!item.live) return std::move(item.text);
        auto& f = *item.live;
        // Sealing happens outside the lock, with the key captured in the frame. A frame that fails
        // to seal is skipped, and the loop takes the next item.
        if (auto sealed = sealMirrorFrame(f.keys->key, kMirrorFrameLive, f.seq, f.data))
            return encodeMirrorMessage({.type = "output", .sessionId = f.tab, .payload = *sealed});
    }
}

Result<void> mirrorHost::begin() {
    std::string master = TRY(masterKey());
    begin(TRY(deriveMirrorKey(master)));
    return {};
}

void mirrorHost::begin(std::string meta) {
    {
        std::lock_guard lock(qmu_);
        // Items left from an earlier connection are discarded before the queue reopens.
        q_.clear();
        qOpen_ = true;
    }
    std::lock_guard lock(mu_);
    open_ = true;
    metaKey_ = std::move(meta);
    // The last announced text is forgotten, so the first announce on a new connection always sends
    // the list.
    lastPlain_.reset();
}

// The caller holds mu_. The tab's subscription is cancelled, and the viewers get a "closed"
// message.
void mirrorHost::dropSessionLocked(const std::string& tab) {
    auto it = sessions_.find(tab);
    if (it == sessions_.end()) return;
    if (it->second.cancel) it->second.cancel();
    sessions_.erase(it);
    queue({.type = "closed", .sessionId = tab});
}

void mirrorHost::announce() {
    std::lock_guard lock(mu_);
    if (!open_) return;
    auto text = sessionsLocked(nullptr, {});
    // When the queue refuses the list, the remembered text is reset, so the unchanged-list check
    // can't suppress the next try.
    if (text && !queueText(std::move(*text))) lastPlain_.reset(); // the next announcement tries again
}

// The "sessions" text when the descriptors changed since the last one; the rotating tab is listed
// with its new key.
std::optional<std::string> mirrorHost::sessionsLocked(const keyHolder* rotating, const std::string& newKey) {
    std::string device = deviceID ? deviceID() : std::string();
    std::vector<std::string> seen;
    Json list = Json::array();
    // Exited tabs are left out. A tab seen for the first time gets a key holder with a fresh key.
    for (const auto& t : term_.list ? term_.list() : std::vector<termSession>{}) {
        if (t.Exited) continue;
        seen.push_back(t.ID);
        auto& s = sessions_[t.ID];
        if (!s.keys) {
            s.keys = std::make_shared<keyHolder>();
            s.keys->cur = freshKeys();
        }
        mirrorDescriptor d;
        d.sessionId = t.ID;
        d.deviceId = device;
        d.title = t.CustomTitle.empty() ? t.Title : t.CustomTitle;
        d.path = t.Path;
        // A card's cloud project ID is preferred; otherwise projectFor maps the tab's path.
        if (t.Card && !t.Card->cloudProjectId.empty()) d.projectId = t.Card->cloudProjectId;
        else if (projectFor) d.projectId = projectFor(t.Path);
        if (t.Card) {
            d.cardId = t.Card->cardId;
            d.cardRef = t.Card->cardRef;
            d.brief = t.Card->brief;
        }
        d.cols = t.Cols;
        d.rows = t.Rows;
        d.busy = t.Busy;
        d.agent = term_.foregroundName ? toLowerAscii(term_.foregroundName(t.ID)) : std::string();
        // The foreground name is lowercased and loses a ".exe" suffix, so "Tool.EXE" becomes
        // "tool".
        if (d.agent.ends_with(".exe")) d.agent.resize(d.agent.size() - 4);
        d.createdAt = iso(t.CreatedAt);
        // The rotating tab is listed with the new key, before rotateKey installs it; every other
        // tab is listed with its current key.
        d.key = base64Encode(s.keys.get() == rotating ? newKey : s.keys->get()->key);
        list.push_back(descriptorJson(d));
    }
    std::vector<std::string> gone;
    for (const auto& [id, s] : sessions_)
        if (std::find(seen.begin(), seen.end(), id) == seen.end()) gone.push_back(id);
    // Tabs that are no longer listed are dropped, which queues a "closed" message for each.
    for (const auto& id : gone) dropSessionLocked(id);
    std::string plain = dumpJson(list);
    // The comparison uses the unsealed text; an unchanged list produces nothing to queue.
    if (lastPlain_ && *lastPlain_ == plain) return std::nullopt;
    Json entries = Json::array();
    for (const auto& d : list) {
        auto sealed = sealDescriptor(metaKey_, d);
        // A failed seal drops the whole announcement and leaves the remembered text unchanged, so
        // the next call tries again.
        if (!sealed) return std::nullopt;
        // Each entry keeps its session ID in clear next to the sealed descriptor.
        entries.push_back({{"session_id", d["session_id"]}, {"meta", *sealed}});
    }
    lastPlain_ = plain;
    return encodeMirrorMessage({.type = "sessions", .sessions = dumpJson(entries)});
}

void mirrorHost::handle(const mirrorMessage& m) {
    // Message types other than these four are ignored.
    if (m.type == "attach") attach(m.sessionId, m.clientId, m.label);
    else if (m.type == "detach") forgetClient(m.sessionId, m.clientId);
    else if (m.type == "client_gone") clientGone(m.clientId);
    else if (m.type == "input") input(m.sessionId, m.clientId, m.payload);
}

void mirrorHost::attach(const std::string& tab, const std::string& viewer, const std::string& label) {
    if (viewer.empty()) return;
    std::shared_ptr<keyHolder> keys;
    bool subscribed = false, changed = false;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(tab);
        if (it == sessions_.end()) return;
        auto& clients = it->second.clients;
        auto c = clients.find(viewer);
        // A new viewer beyond kMirrorViewersMax is sent a detach and not recorded; a viewer
        // already attached may attach again.
        if (c == clients.end() && clients.size() >= kMirrorViewersMax) {
            queue({.type = "detach", .sessionId = tab, .clientId = viewer});
            return;
        }
        // Only a new viewer or a changed label refreshes the chip at the end.
        changed = c == clients.end() || c->second.label != label;
        clients[viewer] = attachment{.label = label};
        keys = it->second.keys;
        // A set cancel means the tab already has a live feed; the later attach passes no live
        // callback, so output isn't queued twice.
        subscribed = static_cast<bool>(it->second.cancel);
    }
    // The snapshot keeps the last kMirrorSnapshotMax bytes and seals them in pieces of
    // kMirrorSnapshotPiece, all under one number and addressed to this viewer. Empty output still
    // makes one empty piece. If the key rotated meanwhile, the whole snapshot is sealed again.
    auto snapshot = [this, tab, viewer, keys](std::string_view out) {
        if (out.size() > kMirrorSnapshotMax) out = out.substr(out.size() - kMirrorSnapshotMax);
        for (;;) {
            auto k = keys->get();
            closeLive(k); // output after this snapshot goes into frames numbered from here on
            // The counter is read after the open frame is closed, so the snapshot carries the
            // number the next live frame will take.
            uint64_t seq = k->seq.load();
            std::vector<std::string> texts;
            std::string_view rest = out;
            do {
                std::string_view piece = rest.substr(0, kMirrorSnapshotPiece);
                rest.remove_prefix(piece.size());
                auto sealed = sealMirrorFrame(k->key, kMirrorFrameSnapshot, seq, piece);
                // A failed seal abandons the snapshot without queuing anything.
                if (!sealed) return;
                texts.push_back(encodeMirrorMessage({.type = "output", .sessionId = tab, .payload = *sealed, .clientId = viewer}));
            } while (!rest.empty());
            if (queueSealed(*keys, k, std::move(texts))) return;
        }
    };
    auto live = [this, tab, keys](std::string_view chunk) { queueLive(tab, *keys, chunk); };
    if (!term_.mirrorAttach) return;
    auto detach = subscribed ? term_.mirrorAttach(tab, snapshot, nullptr) : term_.mirrorAttach(tab, snapshot, live);
    // If the terminal can't attach (tab or manager gone), the viewer is forgotten again.
    if (!detach) {
        forgetClient(tab, viewer);
        return;
    }
    if (!subscribed) {
        std::unique_lock lock(mu_);
        auto it = sessions_.find(tab);
        // Between the two locked sections the tab may have been dropped, or another attach may
        // have subscribed. This subscription is then ended, outside the lock.
        if (it == sessions_.end() || it->second.cancel) {
            lock.unlock();
            (*detach)(); // one subscription per tab
        } else {
            it->second.cancel = *detach;
        }
    }
    if (changed) refreshChip(tab);
}

void mirrorHost::forgetClient(const std::string& tab, const std::string& viewer) {
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(tab);
        // An unknown tab or viewer changes nothing, and the chip is not refreshed.
        if (it == sessions_.end() || !it->second.clients.erase(viewer)) return;
        // The last viewer leaving ends the live feed; the next attach subscribes again.
        if (it->second.clients.empty() && it->second.cancel) {
            it->second.cancel();
            it->second.cancel = nullptr;
        }
    }
    refreshChip(tab);
}

void mirrorHost::clientGone(const std::string& viewer) {
    std::vector<std::string> tabs;
    {
        std::lock_guard lock(mu_);
        // IDs are collected under the lock and forgotten afterwards, because forgetClient takes
        // mu_ itself.
        for (const auto& [id, s] : sessions_)
            if (s.clients.count(viewer)) tabs.push_back(id);
    }
    for (const auto& t : tabs) forgetClient(t, viewer);
}

void mirrorHost::Disconnect(const std::string& tab, const std::string& viewer) {
    std::vector<std::string> cut;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(tab);
        if (it == sessions_.end()) return;
        for (const auto& [id, a] : it->second.clients)
            if (viewer.empty() || id == viewer) cut.push_back(id);
    }
    for (const auto& v : cut) {
        // The detach is queued before the viewer is forgotten, so the relay drops it.
        queue({.type = "detach", .sessionId = tab, .clientId = v});
        forgetClient(tab, v);
    }
    // A new key: the cut viewer's copy opens nothing from now on.
    rotateKey(tab);
}

// The key and the list that carries it enter the queue together, so output before them is sealed
// with the old key and output after them with the new one, and the viewers that stay open every
// frame. Input sealed with the old key opens nothing any more.
void mirrorHost::rotateKey(const std::string& tab) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(tab);
    if (it == sessions_.end()) return;
    std::shared_ptr<keyHolder> keys = it->second.keys;
    auto fresh = freshKeys();
    // The list naming the new key is built before the swap. Without an open connection there is no
    // list, but the key still changes.
    auto text = open_ ? sessionsLocked(keys.get(), fresh->key) : std::nullopt;
    {
        // The holder's lock is taken before qmu_. cur is replaced and the list queued in one step,
        // so queueLive and queueSealed, which read cur under qmu_, seal with the old key before
        // the list and with the new key after it.
        std::lock_guard klock(keys->mu);
        std::lock_guard qlock(qmu_);
        keys->cur = fresh;
        if (text && qOpen_ && q_.size() < kMirrorQueue) q_.push_back({.text = std::move(*text)});
        else if (text) lastPlain_.reset();
    }
    qcv_.notify_one();
}

// A viewer's numbers rise from its attach on; across viewers and attaches, a frame is known by
// its seal's nonce, so the relay (which names the viewers) cannot replay one under another name.
void mirrorHost::input(const std::string& tab, const std::string& viewer, const std::string& payload) {
    std::shared_ptr<keyState> k;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(tab);
        if (it == sessions_.end() || !it->second.clients.count(viewer)) return;
        k = it->second.keys->get();
    }
    auto f = openMirrorFrame(k->key, payload);
    if (!f || f->type != kMirrorFrameInput) return;
    // The first 12 bytes of the decoded payload identify the frame.
    std::string nonce = base64Decode(payload).value_or("").substr(0, 12);
    bool full = false;
    {
        // The lock is taken again because the tab or viewer may have left while the frame was
        // opened.
        std::lock_guard lock(mu_);
        auto it = sessions_.find(tab);
        if (it == sessions_.end()) return;
        auto c = it->second.clients.find(viewer);
        // A nonce already accepted under this key is refused, whichever viewer sends it.
        if (c == it->second.clients.end() || k->accepted.count(nonce)) return;
        // After a viewer's first frame, numbers must rise; after 5, a frame numbered 5 or 4 is
        // refused and one numbered 9 is accepted.
        if (c->second.sawIn && f->seq <= c->second.lastIn) return;
        c->second.sawIn = true;
        c->second.lastIn = f->seq;
        k->accepted.insert(std::move(nonce));
        // The key is rotated once kMirrorInputMemory nonces are held; the fresh keyState starts
        // with an empty set, and old frames no longer open.
        full = k->accepted.size() >= kMirrorInputMemory;
    }
    // An empty frame still advances the viewer's number but writes nothing.
    if (!f->data.empty() && term_.writeBytes)
        if (auto r = term_.writeBytes(tab, f->data); !r)
            logLine("mirror", format("input for %s: %s", tab.c_str(), r.error().message().c_str()));
    if (full) rotateKey(tab);
}

void mirrorHost::refreshChip(const std::string& tab) {
    std::vector<mirrorClient> list;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(tab);
        if (it != sessions_.end())
            for (const auto& [id, a] : it->second.clients) list.push_back({id, a.label});
    }
    // setMirror is called outside mu_, with a copy of the viewer list.
    if (term_.setMirror) term_.setMirror(tab, std::move(list));
}

void mirrorHost::teardown() {
    std::vector<std::string> tabs;
    {
        std::lock_guard lock(mu_);
        // Clearing open_ stops announcements and makes rotateKey build no list.
        open_ = false;
        for (auto& [id, s] : sessions_) {
            // Every live feed is cancelled without queuing "closed" messages.
            if (s.cancel) s.cancel();
            tabs.push_back(id);
        }
        sessions_.clear();
        lastPlain_.reset();
        metaKey_.clear();
    }
    {
        std::lock_guard lock(qmu_);
        // While the queue is closed, queue and queueText return false until the next begin.
        qOpen_ = false;
        q_.clear();
    }
    qcv_.notify_all();
    if (term_.setMirror)
        for (const auto& t : tabs) term_.setMirror(t, {});
}

} // namespace vesk

namespace vesk {

Result<std::shared_ptr<ws::Conn>> dialMirrorRelay(cloudState& st, std::stop_token stop) {
    DeviceRow dev = TRY(ensureDevice(st));
    // Registration is ensured first; a device without an ID can't name itself to the relay.
    if (dev.id.empty()) return fail("this computer is not registered with the account");
    std::string url = TRY(mirrorRelayURL(dev.id));
    // The dial carries no time-out of its own beyond the handshake's; the connection's stop ends it.
    return ws::Conn::dial({.url = url,
                           .headers = {{"Authorization", "Bearer " + storedSessionToken()}},
                           .maxMessage = kMirrorMaxMessage},
                          stop);
}

void mirrorHost::wake() {
    {
        std::lock_guard lock(wakeMu_);
        // The flag is set under wakeMu_, so a wake that comes before the ticker waits is not lost.
        woken_ = true;
    }
    wakeCv_.notify_all();
}

void mirrorHost::loop(std::stop_token stop) {
    using namespace std::chrono_literals;
    Clock& c = clock ? const_cast<Clock&>(*clock) : systemClock();
    sseBackoff backoff;
    while (!stop.stop_requested()) {
        // While the host is disabled or not ready, it checks every 5 s without dialing.
        if ((enabled && !enabled()) || (ready && !ready())) {
            if (!c.sleepFor(5s, stop)) return;
            continue;
        }
        SysTime start = c.now();
        if (auto r = once(stop); !r) logLine("mirror", r.error().message());
        auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(c.now() - start);
        // The backoff is chosen from how long the last connection lasted; a false sleep means stop
        // was requested.
        if (!c.sleepFor(backoff.wait(lasted), stop)) return;
    }
}

Result<void> mirrorHost::once(std::stop_token stop) {
    // The key is derived before dialing, so a locked vault fails without any network call.
    std::string master = TRY(masterKey());
    std::string meta = TRY(deriveMirrorKey(master));
    if (!dial) return fail("no relay to dial");
    std::stop_source connStop;
    // The outer stop is forwarded to connStop, which the writer and the end of this call also
    // trigger.
    std::stop_callback onStop(stop, [&connStop] { connStop.request_stop(); });
    auto dialed = dial(connStop.get_token());
    if (!dialed) return fail(dialed.error());
    std::shared_ptr<ws::Conn> c = *dialed;
    {
        std::lock_guard lock(mu_);
        // conn_ is published so that Stop can close this connection.
        conn_ = c;
    }
    // Switched off while the dial ran: Stop found no connection to end.
    if (enabled && !enabled()) {
        teardown(c);
        return {};
    }
    // The queue opens only after the enabled check, for a connection that is kept.
    begin(std::move(meta));
    // The writer giving up or the loop stopping ends the read below.
    std::stop_callback onConnStop(connStop.get_token(), [c] { c->abort(); });
    // The writer gets a copy of the stop source so it can end the connection when a write fails.
    std::jthread w([this, c, connStop] { writer(c, connStop); });
    std::jthread t([this](std::stop_token s) { ticker(s); });
    // The first announcement goes out at once instead of waiting a tick.
    announce();
    Result<void> out;
    for (;;) {
        auto text = c->read();
        if (!text) {
            const ws::Closed* closed = text.error().find<ws::Closed>();
            // An error is returned only when this side did not stop the connection and the close
            // was not normal (code 1000).
            if (!connStop.stop_requested() && !(closed && closed->code == 1000)) out = fail(text.error());
            break;
        }
        // Messages that don't decode are ignored.
        if (auto m = decodeMirrorMessage(*text)) handle(*m);
    }
    teardown(c);
    // Requesting connStop ends the writer's loop, which the join in w's destructor waits for.
    connStop.request_stop();
    t.request_stop();
    return out;
}

void mirrorHost::writer(const std::shared_ptr<ws::Conn>& c, std::stop_source conn) {
    using namespace std::chrono_literals;
    std::stop_token stop = conn.get_token();
    while (!stop.stop_requested()) {
        // The one-second wait means the stop is checked at least once a second.
        auto text = next(stop, 1s);
        if (!text) continue;
        // A write gets 10 s. A failure stops the connection, and onConnStop then aborts the read
        // in once.
        if (auto r = c->write(*text, 10s); !r) {
            conn.request_stop();
            return;
        }
    }
}

void mirrorHost::ticker(std::stop_token stop) {
    using namespace std::chrono_literals;
    auto due = std::chrono::steady_clock::now() + tick;
    for (;;) {
        bool woken = false;
        {
            std::unique_lock lock(wakeMu_);
            // The ticker wakes at the due time, on wake(), or on stop.
            wakeCv_.wait_until(lock, stop, due, [&] { return woken_; });
            if (stop.stop_requested()) return;
            woken = std::exchange(woken_, false);
            // A wake is answered 250 ms later, so a burst of changes makes one announcement.
            if (woken && (wakeCv_.wait_for(lock, stop, 250ms, [] { return false; }), stop.stop_requested())) return;
        }
        if (!woken)
            for (auto now = std::chrono::steady_clock::now(); due <= now;) due += tick;
        announce();
    }
}

void mirrorHost::teardown(const std::shared_ptr<ws::Conn>& c) {
    using namespace std::chrono_literals;
    {
        std::lock_guard lock(mu_);
        // conn_ is cleared only if it still holds c, so a newer connection stays reachable for
        // Stop.
        if (conn_ == c) conn_.reset();
    }
    teardown();
    // No "closed" messages: the relay tells the viewers the host went.
    if (c) (void)c->close(1000, "", 5s);
}

void mirrorHost::Stop() {
    std::shared_ptr<ws::Conn> c;
    {
        std::lock_guard lock(mu_);
        // The connection is copied under mu_, and teardown runs outside it because teardown takes
        // mu_ itself.
        c = conn_;
    }
    if (c) teardown(c);
}

} // namespace vesk
