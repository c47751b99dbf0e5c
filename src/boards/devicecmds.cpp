/*
 * Runs the commands the cloud queues for this computer and opens cards from links. Queued commands
 * are fetched, checked against this device and the signed-in user, deduplicated through the
 * runtime, run as open_card or start_card, and acknowledged as done or failed with a code.
 * openCard focuses a tab already bound to the card, else finds the card's worktree and asks the
 * host for a card tab, showing the board when there is nothing to open. After a reconnect,
 * catchUpAfterReconnect refetches commands, board pulls and handoff invites at most once every 30
 * seconds.
 */
#include "boards/devicecmds.h"

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "boards/cardstart.h"
#include "boards/summary.h"
#include "cloud/account.h"
#include "store/gitflow.h"
#include "terminal/term.h"

namespace vesk {

using namespace std::chrono_literals;

void ackCommand(const std::string& id, bool done, const std::string& code, const std::string& message) {
    // An empty id means there is no command to acknowledge; a failed acknowledgement is only
    // logged.
    if (id.empty()) return;
    if (auto r = deviceCommandAck(boardClient(), id, done ? "done" : "failed", code, message); !r)
        logLine("boards", "device command ack: " + r.error().message());
}

void ackFailure(const std::string& id, const Error& err) {
    // A card start error passes its own code and sentence through; any other error is reported as
    // a generic cancellation, so its internal message is not sent.
    if (const auto* e = cardStartErrorOf(err)) {
        ackCommand(id, false, e->Code, e->Message);
        return;
    }
    ackCommand(id, false, "cancelled", "The card could not be started on that computer.");
}

void handleDeviceCommand(boardApp& b, const deviceCommandRow& cmd, const std::string& userID) {
    // Only a command addressed to this computer and sent for the signed-in user runs here. While the
    // user could not be read, one for this computer stays queued for the next fetch.
    std::string deviceID = b.deviceID();
    bool otherDevice = cmd.device_id != deviceID;
    // Returning before noteOnce and without an ack leaves the command queued for a later fetch.
    // With no user read, a command for another device still goes on and is cancelled below.
    if (deviceID.empty() || (userID.empty() && !otherDevice)) return;
    // A command already noted is skipped, so one seen on an earlier fetch runs and is acknowledged
    // only once.
    if (!b.rt.noteOnce(boardRuntime::once::commands, cmd.id, b.now())) return;
    if (otherDevice || cmd.user_id != userID) {
        ackCommand(cmd.id, false, "cancelled", "That command was not meant for that computer.");
        return;
    }
    // A non-positive parse result skips the check, so only a readable time in the past expires the
    // command.
    if (int64_t expires = parseISO(cmd.expires_at); expires > 0 && expires < unixSeconds(b.now())) {
        ackCommand(cmd.id, false, "expired", "");
        return;
    }
    std::string cloudID = cmd.project_id.value_or("");
    std::string cardID = cmd.cardID();
    if (cardID.empty()) {
        ackCommand(cmd.id, false, "cancelled", "The command carried no card.");
        return;
    }
    // Both handled types overwrite this placeholder; unknown types return before it is read.
    Result<std::string> status = fail("");
    if (cmd.type == "open_card") {
        status = openCard(b, cloudID, cardID, cmd.id);
    } else if (cmd.type == "start_card") {
        auto started = startCard(b, cloudID, cardID, cmd.id);
        // Only the status string of a started card is kept for the acknowledgement.
        status = started ? Result<std::string>(started->status) : std::unexpected(started.error());
    } else {
        ackCommand(cmd.id, false, "cancelled", "That command is not supported by this version.");
        return;
    }
    if (!status) {
        ackFailure(cmd.id, status.error());
        return;
    }
    // On success the status becomes the ack code: "already_open" or empty, and an empty code sends
    // no result object.
    ackCommand(cmd.id, true, *status, "");
}

void fetchQueuedCommands(boardApp& b) {
    std::string deviceID = b.deviceID();
    if (deviceID.empty()) return;
    auto list = deviceCommandsQueued(boardClient(), deviceID);
    if (!list) {
        logLine("boards", "device commands: " + list.error().message());
        return;
    }
    if (list->empty()) return;
    // A host without a userID hook counts as an unread user.
    std::string userID = b.host.userID ? b.host.userID() : "";
    if (userID.empty()) logLine("boards", "device commands: the signed-in user could not be read; they stay queued");
    for (const auto& cmd : *list) handleDeviceCommand(b, cmd, userID);
}

Result<parsedCardURL> parseCardURL(std::string_view link) {
    auto u = TRY(parseVeskURL(link));
    if (u.host != "card") return fail("not a card link");
    std::string_view path = u.path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return fail("that card link names no card");
    // One path segment is the card id; more are some other link. The id goes into request paths,
    // so a dot segment, a decoded '?' or '#', or a control character is no card id either.
    if (path.find('/') != std::string_view::npos || path == "." || path == "..") return fail("not a card link");
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f || c == '?' || c == '#') return fail("not a card link");
    return parsedCardURL{std::string(path), u.queryValue("project")};
}

Result<void> OpenCardURL(boardApp& b, const std::string& link) {
    auto parsed = TRY(parseCardURL(link));
    TRY(openCard(b, parsed.cloudProjectID, parsed.cardID, ""));
    return {};
}

void openCardFromURL(boardApp& b, const std::string& link) {
    if (auto r = OpenCardURL(b, link); !r) logLine("boards", "card link: " + r.error().message());
}

std::string cloudProjectOfCard(boardApp& b, const std::string& cardID) {
    // Returns the first cached project holding the card, or empty when none does.
    for (const auto& id : b.rt.cached())
        if (b.rt.project(id)->card(cardID)) return id;
    return "";
}

Result<cachedCard> cardForOpen(boardApp& b, const std::string& cloudID, const std::string& cardID) {
    if (cloudID.empty()) return fail("this card's project is not on this computer");
    // A cached card is used only when it records work; otherwise it is fetched. A fetched card
    // whose project id is empty is accepted.
    if (auto cached = b.rt.project(cloudID)->card(cardID); cached && !cached->work.empty()) return *cached;
    auto detail = TRY(cardGet(boardClient(), cardID));
    if (!detail.card.project_id.empty() && detail.card.project_id != cloudID)
        return fail("that card belongs to another project");
    return cardFromRow(b.boardKeyFunc(cloudID), detail.card);
}

std::string cardWorkDir(const Project& p, const cardWork& work) {
    // The recorded worktree wins when it still exists. Otherwise every repository's worktrees are
    // searched for the recorded branch, and repositories whose list fails are skipped.
    if (isDir(work.worktree)) return work.worktree;
    if (work.branch.empty()) return "";
    for (const auto& repo : p.repos) {
        auto list = listWorktreeEntries(repo);
        if (!list) continue;
        for (const auto& wt : *list)
            if (wt.branch == work.branch && isDir(wt.path)) return wt.path;
    }
    return "";
}

Result<std::string> openCard(boardApp& b, const std::string& cloudIn, const std::string& cardID,
                             const std::string& commandID) {
    if (cardID.empty()) return fail("that card link names no card");
    if (termManager* terms = b.terms())
        if (auto tab = terms->tabForCard(cardID)) {
            if (b.host.focusMainWindow) b.host.focusMainWindow();
            if (b.host.focusSession) b.host.focusSession(*tab);
            return std::string("already_open");
        }
    // A command's project id wins; a link without one falls back to the cached projects.
    std::string cloudID = !cloudIn.empty() ? cloudIn : cloudProjectOfCard(b, cardID);
    auto p = b.boardProjectFor(cloudID);
    if (!p)
        return fail(makeCardStartError("not_synced", "The project is not synced on that computer.",
                                       Error::make("this card's project is not on this computer")));
    if (b.host.focusMainWindow) b.host.focusMainWindow();
    std::string folder;
    auto card = cardForOpen(b, cloudID, cardID);
    if (!card)
        logLine("boards", format("card open: reading %s: %s", cardID.c_str(), card.error().message().c_str()));
    else
        folder = cardWorkDir(*p, card->work);
    // With no folder to open, the board is shown instead and the call still succeeds with an empty
    // status.
    if (folder.empty()) {
        b.emitBoard(*p);
        return std::string();
    }
    // Stays a failure when the host offers no way to request a card tab.
    Result<std::string> tab = fail("no window to open the card's tab in");
    if (b.host.requestCardTab)
        tab = b.host.requestCardTab(
            cardTabAsk{cardID, cardRef(card->projectKey, card->seq), cloudID, folder, "", commandID});
    if (!tab) {
        b.emitBoard(*p);
        // The ack message tells a closed window apart from any other tab failure.
        const char* msg = tab.error().is(errWindowNotOpen) ? "Vesk window is not open"
                                                           : "Vesk could not open a tab for the card.";
        return fail(makeCardStartError("tab_failed", msg, tab.error()));
    }
    return std::string();
}

void catchUpAfterReconnect(boardApp& b) {
    {
        std::lock_guard lock(b.catchUpMu);
        SysTime t = b.now();
        // The time is recorded under the lock before any work, so a second reconnect within 30
        // seconds returns at once.
        if (b.lastCatchUp && t - *b.lastCatchUp < 30s) return;
        b.lastCatchUp = t;
    }
    auto spawn = [&b](std::function<void()> fn) {
        // Without a host spawner the work runs inline on the calling thread.
        if (b.host.spawn) b.host.spawn(std::move(fn));
        else fn();
    };
    spawn([&b] { fetchQueuedCommands(b); });
    // A pull is requested for every cached project.
    for (const auto& id : b.rt.cached()) b.requestBoardPull(id);
    if (b.host.handoffInvites) spawn(b.host.handoffInvites);
}

} // namespace vesk
