// The cloud event stream: one server-sent-event connection while signed in and unlocked, read
// line by line, each event handed to its handler on a task of its own; and the handlers the
// stream itself owns (a project that changed elsewhere, shared projects that came or went).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace vesk {

class cloudState;
struct Project;

// One event's data line (absent keys are empty).
struct cloudEvent {
    std::string type;
    std::string projectId;
    int64_t version = 0;
    std::string id;
};

// What a sync of one project reports to the stream.
struct projectSyncOutcome {
    bool deleted = false; // the cloud project is gone
    int64_t moved = 0;    // rows pulled or deleted here
};

// What the stream needs of the rest of the desktop process; every entry may be empty.
struct cloudEventHooks {
    // Signed in, unlocked and the vault open.
    std::function<bool()> ready;
    // Runs fn on a task of its own (inline when empty).
    std::function<void(std::function<void()> fn)> spawn;
    // After every accepted connection: device commands, board pulls, invites.
    std::function<void()> catchUp;
    std::function<void(const std::string& cloudProjectID, int64_t version)> boardUpdated;
    std::function<void()> deviceCommand;
    std::function<void(const std::string& requestID)> pairingRequest;
    std::function<void()> handoffInvites;
    // Adopts projects shared with the user and drops deleted or unshared ones; true when
    // anything changed. The work after a change (board caches, repository state, watcher,
    // device capabilities, "vault:changed") is afterAdopt's.
    std::function<Result<bool>()> adoptShared;
    std::function<void()> afterAdopt;
    // One partial sync of a local project with a 30 s client.
    std::function<Result<projectSyncOutcome>(const Project& p)> syncProject;
    // Removes the local projects of a cloud project that was deleted.
    std::function<void(const std::string& cloudProjectID)> dropDeleted;
    // Clears the repository-state cache, wakes the watcher and emits "vault:changed".
    std::function<void()> vaultChanged;
};

// The stream's own state: the drop windows and the current connection.
struct cloudEventState {
    cloudEventHooks hooks;
    const Clock* clock = nullptr; // the system clock when null
    // How long the stream may stay silent before the connection counts as dead (the service
    // sends a comment every 15 s).
    std::chrono::milliseconds idleLimit{45'000};

    std::mutex adoptMu; // also taken by the manual sync's adoption
    SysTime lastAdopt{};
    std::mutex syncCoolMu;
    std::map<std::string, SysTime> lastProjSync;

    // Handlers run at most kMaxEventTasks at a time; the events past that wait their turn (at
    // most kMaxWaitingEvents; later ones are dropped), and a pairing request already being handled
    // is not handled twice.
    static constexpr int kMaxEventTasks = 8;
    static constexpr size_t kMaxWaitingEvents = 1024;
    std::mutex taskMu;
    int running = 0;
    std::deque<std::function<void()>> waiting;
    std::set<std::string> pairingsHandled;

    // Ends the open connection (sign-out).
    void stopConnection();
    std::mutex connMu;
    std::stop_source conn;
};

// Waits between connections: a connection that lasted under 30 s waits the back-off, a longer
// one 2 s; a wait under 30 s doubles into the next back-off.
struct sseBackoff {
    std::chrono::seconds next{2};
    std::chrono::seconds wait(std::chrono::milliseconds lasted);
};

// Reads an event stream's body line by line: "event: " names, "data: " objects.
class sseReader {
public:
    explicit sseReader(std::function<void(const cloudEvent&)> onEvent) : onEvent_(std::move(onEvent)) {}
    // False once a line grew past 1048576 bytes (the read ends with an error).
    bool feed(std::string_view chunk);
    static constexpr size_t kMaxLine = 1'048'576;

private:
    void line(std::string_view l);
    std::function<void(const cloudEvent&)> onEvent_;
    std::string buf_;
    std::string name_;
};

void sseLoop(cloudState& st, cloudEventState& ev, std::stop_token stop);
Result<void> sseOnce(cloudState& st, cloudEventState& ev, std::stop_token stop);
void handleCloudEvent(cloudEventState& ev, cloudState& st, const cloudEvent& e);
void onProjectUpdated(cloudState& st, cloudEventState& ev, const std::string& cloudProjectID, int64_t version);
void refreshSharedProjects(cloudEventState& ev);

} // namespace vesk
