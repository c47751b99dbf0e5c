// The mirror host: the desktop side of terminal mirroring over the cloud's relay. It announces
// the live tabs as sealed descriptors, streams the output of tabs a viewer attached to as sealed
// frames, writes viewers' sealed input into the tabs and tells the terminal manager who watches.
// loop() holds one relay connection while mirroring is on and the account ready: it dials, starts
// a writer (next() to the socket) and a ticker (announce() every 2 s and after wake()), reads
// messages into handle() and tears everything down when the connection ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cloud/mirrorframe.h"
#include "platform/websocket.h"
#include "terminal/term.h"

namespace vesk {

// How the host sees the terminal tabs.
struct mirrorTerminal {
    std::function<std::string(const std::string& tab)> foregroundName;
    std::function<std::vector<termSession>()> list;
    std::function<Result<termDetach>(const std::string& tab, std::function<void(std::string_view)> snapshot,
                                     std::function<void(std::string_view)> live)>
        mirrorAttach;
    std::function<void(const std::string& tab, std::vector<mirrorClient> viewers)> setMirror;
    std::function<Result<void>(const std::string& tab, std::string_view bytes)> writeBytes;
};
mirrorTerminal mirrorTerminalOf(const std::shared_ptr<termManager>& terms);

// The relay address of this device's host: the cloud API base with its scheme turned into the
// WebSocket one (https gives wss). Only addresses the cloud API itself may use pass, so the
// bearer token never travels in the clear beyond loopback test builds.
Result<std::string> mirrorRelayURL(const std::string& deviceID);

inline constexpr size_t kMirrorQueue = 1024;
inline constexpr size_t kMirrorSnapshotMax = 262'144;
inline constexpr size_t kMirrorSnapshotPiece = 32'768;
// Output that arrives while its frame still waits in the queue joins it, up to this size: a busy
// tab makes fewer, fuller frames instead of losing them.
inline constexpr size_t kMirrorLiveFrameMax = 131'072;
// Viewers one tab takes; a further one is told it was detached.
inline constexpr size_t kMirrorViewersMax = 32;
// Input frames a tab's key remembers against replay; past it the tab gets a new key.
inline constexpr size_t kMirrorInputMemory = 65'536;

class cloudState;
// The relay connection of this device's host: its device record, the session token as bearer
// and the 1 MiB message limit. "relay: %d" when the relay refused the upgrade.
Result<std::shared_ptr<ws::Conn>> dialMirrorRelay(cloudState& st, std::stop_token stop);

class mirrorHost {
public:
    explicit mirrorHost(mirrorTerminal term);

    std::function<bool()> enabled; // mirroring switched on; empty: on
    std::function<bool()> ready;   // signed in, unlocked, vault open; empty: ready
    std::function<Result<std::shared_ptr<ws::Conn>>(std::stop_token)> dial;
    std::function<Result<std::string>()> masterKey;
    std::function<std::string(const std::string& folder)> projectFor;
    std::function<std::string()> deviceID;
    const Clock* clock = nullptr; // the system clock when null
    std::chrono::milliseconds tick{2000};

    // Never ends but by stop: one connection at a time, with the event stream's back-off.
    void loop(std::stop_token stop);
    // One relay connection, from the dial to its teardown.
    Result<void> once(std::stop_token stop);
    // Ends the current connection (mirroring switched off); the loop then waits.
    void Stop();
    // Asks for an announcement 250 ms from now, without blocking.
    void wake();

    // A connection is up: derives the meta key and opens the outgoing queue.
    Result<void> begin();
    void begin(std::string metaKey);
    // Rebuilds the descriptors and queues "sessions" when they changed.
    void announce();
    void handle(const mirrorMessage& m);
    // Cuts a viewer (every viewer when empty) off a tab; the tab gets a new frame key, so a
    // viewer cut off cannot attach again with the key it holds.
    void Disconnect(const std::string& tab, const std::string& viewer);
    // The connection ended: every subscription, viewer, key and counter goes.
    void teardown();
    // The next message to write (its JSON text); none when stopped or after the wait.
    std::optional<std::string> next(std::stop_token stop, std::chrono::milliseconds wait);

private:
    struct liveFrame;
    struct keyState {
        std::string key;
        std::atomic<uint64_t> seq{0};
        // The tab's live frame still waiting in the queue, open for more output (under qmu_).
        std::shared_ptr<liveFrame> open;
        // The nonces of input frames accepted under this key (under mu_): a frame the relay
        // replays under another attachment, or a new one, types nothing.
        std::unordered_set<std::string> accepted;
    };
    // The tab's current keys. Its lock is taken by output callbacks under the tab's lock; a new
    // key is set under it and the queue's lock together (live output reads it under the latter).
    struct keyHolder {
        std::mutex mu;
        std::shared_ptr<keyState> cur;
        std::shared_ptr<keyState> get() {
            std::lock_guard lock(mu);
            return cur;
        }
    };
    // Live output numbered and queued, sealed only when the writer takes it.
    struct liveFrame {
        std::string tab;
        std::shared_ptr<keyState> keys;
        uint64_t seq = 0;
        std::string data;
    };
    struct outItem {
        std::string text;                 // a message ready to go
        std::shared_ptr<liveFrame> live;  // or live output still to seal
    };
    void queueLive(const std::string& tab, keyHolder& h, std::string_view chunk);
    bool queueSealed(keyHolder& h, const std::shared_ptr<keyState>& k, std::vector<std::string> texts);
    void closeLive(const std::shared_ptr<keyState>& k);

    // One viewer of a tab; its input numbers start again with each attach.
    struct attachment {
        std::string label;
        bool sawIn = false;
        uint64_t lastIn = 0;
    };
    struct session {
        std::shared_ptr<keyHolder> keys;
        std::map<std::string, attachment> clients; // by viewer id
        termDetach cancel;
    };

    bool queue(const mirrorMessage& m); // without blocking; false when full or closed
    bool queueText(std::string text);
    std::optional<std::string> sessionsLocked(const keyHolder* rotating, const std::string& newKey);
    void writer(const std::shared_ptr<ws::Conn>& c, std::stop_source conn);
    void ticker(std::stop_token stop);
    void teardown(const std::shared_ptr<ws::Conn>& c);
    void attach(const std::string& tab, const std::string& viewer, const std::string& label);
    void forgetClient(const std::string& tab, const std::string& viewer);
    void clientGone(const std::string& viewer);
    void input(const std::string& tab, const std::string& viewer, const std::string& payload);
    void refreshChip(const std::string& tab);
    void rotateKey(const std::string& tab);
    void dropSessionLocked(const std::string& tab);
    static std::shared_ptr<keyState> freshKeys();

    mirrorTerminal term_;
    std::mutex mu_;
    std::shared_ptr<ws::Conn> conn_;
    // The one-slot wake signal.
    std::mutex wakeMu_;
    std::condition_variable_any wakeCv_;
    bool woken_ = false;
    bool open_ = false;
    std::string metaKey_;
    std::map<std::string, session> sessions_;
    std::optional<std::string> lastPlain_;
    // The outgoing queue; its own lock, so output callbacks never wait for mu_.
    std::mutex qmu_;
    std::condition_variable_any qcv_;
    std::deque<outItem> q_;
    bool qOpen_ = false;
};

} // namespace vesk
