/*
 * Mirrors terminal progress bars onto the cards their tabs are bound to. mirrorProgressToCard
 * matches each bar to a bound tab through the bar's session. mirrorOne decides under the runtime's
 * mirror lock whether to send and marks the card as sending. It then sends outside the lock and
 * takes the lock again to record the result. Each card's cardMirror keeps the last sent bar, a
 * failure count with its time for backoff, and a stopped flag for refusals that retrying cannot
 * fix or a claim held by another device.
 */
#include "boards/cardprogress.h"

#include <map>

#include "base/log.h"
#include "base/text.h"
#include "boards/cardstart.h"
#include "cloud/account.h"
#include "terminal/term.h"

namespace vesk {

using namespace std::chrono_literals;

// Zero or fewer failures mean no wait. Example: failures 1 is 5 s, 2 is 10 s, 3 is 20 s, and 7
// reaches 320 s, which is capped to 300 s. The loop stops doubling at 300 s, so large counts
// cannot overflow.
Duration cardMirrorBackoff(int64_t failures) {
    if (failures <= 0) return Duration{};
    Duration wait = 5s;
    for (int64_t i = 1; i < failures && wait < 300s; i++) wait *= 2;
    return std::min<Duration>(wait, 300s);
}

// These errors end mirroring for the card. Any other error counts as a failure to back off from.
bool cardMirrorStops(const Error& err) {
    for (const char* code : {"NOT_CLAIM_HOLDER", "CARD_ARCHIVED", "ROLE_REQUIRED", "NOT_FOUND"})
        if (hasCloudCode(err, code)) return true;
    return err.is(errVaultLocked) || err.is(errNoKeypair);
}

// The flag says whether the card is cached. The claim can be empty even when it is found (an
// unclaimed card), and an empty project ID always gives not found.
std::pair<std::optional<cachedClaim>, bool> cachedClaimOf(boardApp& b, const cardBinding& card) {
    if (card.cloudProjectId.empty()) return {std::nullopt, false};
    auto cached = b.rt.project(card.cloudProjectId)->card(card.cardId);
    if (!cached) return {std::nullopt, false};
    return {cached->claim, true};
}

// Percent is sent when it is at least -1 and omitted below that. Step and total are sent only when
// positive, the label is trimmed, and device_id is added only when this device's ID is known.
Result<void> sendCardProgress(boardApp& b, const cardBinding& card, const std::string& session, const Progress& bar) {
    cloudClient c = boardClient();
    Json extra = {{"agent", kDesktopAgent}};
    std::string deviceID = b.deviceID();
    if (!deviceID.empty()) extra["device_id"] = deviceID;
    std::optional<int64_t> percent, step, total;
    if (bar.percent >= -1) percent = bar.percent;
    if (bar.step > 0) step = bar.step;
    if (bar.total > 0) total = bar.total;
    return cardProgress(c, card.cardId, session, percent, step, total, extra, bar.state,
                        std::string(trimSpace(bar.label)));
}

void mirrorOne(boardApp& b, const cardBinding& card, const std::string& tabID, const Progress& bar) {
    const std::string& id = card.cardId;
    std::string session;
    bool go = false;
    SysTime now = b.now();
    b.rt.withMirrors([&](std::map<std::string, cardMirror>& mirrors) {
        // A new mirror starts at percent -2, a value never sent, meaning nothing has been sent
        // yet.
        auto [it, made] = mirrors.try_emplace(id);
        cardMirror& m = it->second;
        if (made) {
            m.tab = m.session = tabID;
            m.percent = -2;
        }
        // A mirror moved to another tab starts over: it is no longer stopped, has no backoff and
        // gets a new session.
        if (m.tab != tabID) { // the card's binding moved to another tab
            m.tab = m.session = tabID;
            m.stopped = false;
            m.failures = 0;
            m.at = SysTime{};
        }
        // The sending flag keeps two passes from sending for the same card at once while the lock
        // is released.
        if (m.stopped || m.sending) return;
        // Example: after 2 failures, nothing is sent until 10 s after the last attempt.
        if (m.failures > 0 && now - m.at < cardMirrorBackoff(m.failures)) return;
        // When the state has not changed, an identical bar is skipped and any other change waits 5
        // s after the last send. A changed state is sent at once.
        if (bar.state == m.state) {
            if (bar.percent == m.percent && bar.label == m.label) return;
            if (now - m.at < 5s) return;
        }
        session = m.session;
        m.sending = true;
        go = true;
    });
    if (!go) return;

    // Records the result only when the mirror still exists for this tab. A mirror removed or
    // rebound meanwhile is left as it is now.
    auto finish = [&](const std::function<void(cardMirror&)>& fn) {
        b.rt.withMirrors([&](std::map<std::string, cardMirror>& mirrors) {
            auto it = mirrors.find(id);
            if (it == mirrors.end() || it->second.tab != tabID) return; // replaced meanwhile
            it->second.sending = false;
            fn(it->second);
        });
    };
    auto [claim, found] = cachedClaimOf(b, card);
    std::string deviceID = b.deviceID();
    // The claim belongs to another device, known only when both device IDs are known, so this card
    // stops being mirrored without a send.
    if (found && claim && !claim->deviceId.empty() && !deviceID.empty() && claim->deviceId != deviceID) {
        finish([](cardMirror& m) { m.stopped = true; });
        return;
    }
    auto sent = sendCardProgress(b, card, session, bar);
    SysTime after = b.now();
    // Errors that retrying cannot fix stop the mirror silently. Others raise the failure count and
    // stamp the time for backoff, and are logged.
    if (!sent) {
        bool stops = cardMirrorStops(sent.error());
        finish([&](cardMirror& m) {
            m.at = after;
            if (stops) m.stopped = true;
            else m.failures++;
        });
        if (!stops) logLine("boards", "card progress: " + sent.error().message());
        return;
    }
    finish([&](cardMirror& m) {
        m.state = bar.state;
        m.percent = bar.percent;
        m.label = bar.label;
        m.failures = 0;
        m.at = after;
    });
}

// Bars are matched to tabs by their session, which is the tab ID here. Bars with an empty state
// are skipped.
void mirrorProgressToCard(boardApp& b, const std::vector<Progress>& bars) {
    termManager* terms = b.terms();
    if (!terms || bars.empty()) return;
    std::map<std::string, cardBinding> bound;
    for (auto& [tab, card] : terms->liveCards())
        if (!card.cardId.empty()) bound[tab] = std::move(card);
    if (bound.empty()) return;
    for (const auto& bar : bars) {
        auto it = bound.find(bar.session);
        if (it == bound.end() || bar.state.empty()) continue;
        mirrorOne(b, it->second, it->first, bar);
    }
}

} // namespace vesk
