/*
 * Links terminal tabs to cloud cards: releasing a card with an outcome, binding a running tab to a
 * card, and handing a card back when its tab closes. Each path looks up the card's project through
 * boardProjectFor to refuse viewers and talks to the cloud through a boardClient. It then keeps
 * the terminal manager's binding and the runtime's card mirror in step, and pulls the board so the
 * cache follows. Failures after the main cloud call are logged rather than returned.
 */
#include "boards/cardbind.h"

#include <cstdio>
#include <ctime>

#include "base/log.h"
#include "base/text.h"
#include "boards/cardstart.h"
#include "boards/devicecmds.h"
#include "boards/summary.h"
#include "terminal/term.h"

namespace vesk {

// Only four outcomes are accepted. A card whose project is not known locally (p is null) is not
// refused on role.
Result<void> ReleaseCard(boardApp& b, const std::string& cardID, const std::string& outcome) {
    if (cardID.empty()) return fail("no card to release");
    if (outcome != "review" && outcome != "done" && outcome != "stopped" && outcome != "failed")
        return fail("release outcome must be review, done, stopped or failed");
    auto p = b.boardProjectFor(cloudProjectOfCard(b, cardID));
    if (p && p->role == "viewer") return fail(kViewerRefusal);
    termManager* terms = b.terms();
    std::string tab;
    if (terms)
        if (auto t = terms->tabForCard(cardID)) tab = *t;
    // The release goes out with the bound tab's ID as session, or with an empty session when no
    // tab holds the card. A cloud failure returns before any local state changes.
    TRY(cardRelease(boardClient(), cardID, tab, outcome, "", std::nullopt, true, Json::object()));
    if (!tab.empty() && terms) {
        auto [found, err] = terms->setCard(tab, std::nullopt);
        if (!err) logLine("boards", format("card release: unbinding tab %s: %s", tab.c_str(), err.error().message().c_str()));
    }
    // Dropping the mirror stops progress sends for the released card.
    b.rt.dropCardMirror(cardID);
    // The project is looked up afresh. A failed pull is only logged because the release has
    // already gone through.
    if (auto again = b.boardProjectFor(cloudProjectOfCard(b, cardID)))
        if (auto r = b.boardPull(*again); !r) logLine("boards", "card release: pulling the board: " + r.error().message());
    return {};
}

// The order matters: the tab must be live, then its project is found and viewers are refused, then
// the card is fetched and claimed under the tab's ID, and only after that is the terminal binding
// set.
Result<void> BindTabToCard(boardApp& b, const std::string& tabID, const std::string& cardID) {
    termManager* terms = b.terms();
    if (!terms) return fail("terminal manager unavailable");
    if (tabID.empty() || cardID.empty()) return fail("binding a tab needs the tab and the card");
    std::optional<termSession> tab;
    // If more than one live session has this ID, the last one listed is kept.
    for (auto& s : terms->listWithoutBusy())
        if (s.ID == tabID && !s.Exited) tab = s;
    if (!tab || tab->Path.empty()) return fail("that tab is not running anymore");
    std::string cloudID = cloudProjectOfCard(b, cardID);
    // When the card's project is unknown locally, the tab's working directory decides. It must
    // belong to a configured project that syncs to the cloud and has a cloud project ID.
    if (cloudID.empty()) {
        std::optional<Project> own;
        if (b.host.config) {
            // Reloaded first, so a project added to the configuration since the last read is
            // found.
            b.host.config->reloadIfChanged();
            own = b.host.config->projectForDirectory(tab->Path);
        }
        if (!own || !own->cloudSync || own->cloudProjectId.empty())
            return fail("this tab's project is not synced to Vesk Cloud");
        cloudID = own->cloudProjectId;
    }
    auto p = b.boardProjectFor(cloudID);
    if (p && p->role == "viewer") return fail(kViewerRefusal);
    cloudClient c = boardClient();
    auto detail = TRY(cardGet(c, cardID));
    cachedCard card = cardFromRow(b.boardKeyFunc(cloudID), detail.card);
    std::string deviceID = b.deviceID();
    // The claim's session is the tab ID. A CARD_CLAIMED error becomes a readable message; any
    // other error passes through unchanged.
    if (auto r = cardClaim(c, cardID, tabID, kDesktopAgent, deviceID, false); !r) {
        if (hasCloudCode(r.error(), "CARD_CLAIMED")) return fail("that card is already started somewhere else");
        return fail(r.error());
    }
    // The stored ref comes from the fetched card's project key and sequence number, e.g. a key and
    // seq 12 give that key's ref for 12; the brief is left empty.
    auto [found, err] = terms->setCard(tabID, cardBinding{cardID, cardRef(card.projectKey, card.seq), cloudID, ""});
    if (!found) return fail("that tab is not running anymore");
    TRY(err);
    // Both the mirror's tab and its session are the tab ID, matching the claim, so progress sends
    // go out under the claim holder.
    b.rt.noteCardMirror(cardID, tabID, tabID);
    if (p)
        if (auto r = b.boardPull(*p); !r) logLine("boards", "card bind: pulling the board: " + r.error().message());
    if (b.host.refreshWorkspace) b.host.refreshWorkspace();
    return {};
}

// Acts only while the closing tab, or the session its mirror records, still holds the card's
// claim. A claim taken by anyone else since then is left untouched.
void reportAgentGone(boardApp& b, const std::string& cardID, const std::string& ref, const std::string& cloudID,
                     const std::string& brief, const std::string& tabID) {
    (void)brief;
    if (cardID.empty() || cloudID.empty()) return;
    cloudClient c = boardClient();
    // Only while this tab still holds the claim: a claim taken since, here or elsewhere, stays,
    // and nobody is told that its agent is gone. The card as the cloud has it now decides; the
    // cached copy only when it cannot be read.
    std::optional<std::string> holder; // the claim's session
    // The cloud's current claim is preferred. The cached card is used only when the fetch fails,
    // and when neither is available the error is printed and nothing is released.
    if (auto detail = cardGet(c, cardID)) {
        if (detail->card.claimed_by) holder = detail->card.claimed_by->session;
    } else if (auto cached = b.rt.project(cloudID)->card(cardID)) {
        if (cached->claim) holder = cached->claim->session;
    } else {
        std::fprintf(stderr, "vesk: could not hand %s back: %s\n", ref.c_str(), detail.error().message().c_str());
        return;
    }
    std::string session = tabID;
    // A started card may still hold its claim under a "start:" or "cmd:" session if the re-claim
    // under the tab failed; the mirror records that session. Example: tab t1 whose mirror session
    // is "cmd:abc" and holder "cmd:abc" matches, so the card is released.
    if (auto m = b.rt.mirror(cardID); m && m->tab == tabID) session = m->session;
    if (!holder || (*holder != tabID && *holder != session)) {
        std::string state = holder ? "held by " + *holder : "not claimed";
        logLine("boards", format("tab %s closed: %s is %s, so it is left as it is", tabID.c_str(), ref.c_str(),
                                 state.c_str()));
        return;
    }
    // The release must name the holder's exact session, whichever of the two matched.
    session = *holder;

    // Local wall-clock hours and minutes, taken from the runtime's clock.
    std::time_t t = std::chrono::system_clock::to_time_t(b.now());
    std::tm local{};
    localtime_r(&t, &local);
    // Eight bytes hold "HH:MM" and the terminating null; snprintf cuts anything longer instead of
    // overflowing.
    char hhmm[8];
    std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", local.tm_hour, local.tm_min);
    std::string body = std::string("The agent working this card is gone: its Vesk tab closed at ") + hhmm +
                       ". Nothing was recorded as finished, so the card is free to be picked up again.";
    // The comment and the release are independent: a failed comment is printed and the release is
    // still attempted.
    if (auto r = commentCreate(c, cardID, "", body, Json::object()); !r)
        std::fprintf(stderr, "vesk: could not note the agent leaving %s: %s\n", ref.c_str(), r.error().message().c_str());
    if (auto r = cardRelease(c, cardID, session, "stopped", "", std::nullopt, false, Json::object()); !r)
        std::fprintf(stderr, "vesk: could not hand %s back: %s\n", ref.c_str(), r.error().message().c_str());
}

} // namespace vesk
