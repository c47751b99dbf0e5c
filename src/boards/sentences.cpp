/*
 * Turns board errors from the cloud into sentences a user or an agent can act on. boardToolError
 * looks for a cloudAPIError inside the error and parses its details text as JSON. It then picks a
 * fixed sentence by the error code. When the details carry a card under "card", the claim
 * sentences name that card by its reference and name its holder through claimHolderPhrase. Errors
 * without an API error, and codes not listed, come back unchanged.
 */
#include "base/json_record.h"
#include "base/text.h"
#include "boards/client.h"

namespace vesk {

// With no holder the result is "another session". A blank display name becomes "another member".
// Display name "A", agent "x" and device "d" give "A (x on d)".
std::string claimHolderPhrase(const std::optional<claimedBy>& holder) {
    if (!holder) return "another session";
    std::string name(trimSpace(holder->display_name));
    if (name.empty()) name = "another member";
    std::vector<std::string> details;
    if (!holder->agent.empty()) details.push_back(holder->agent);
    if (!holder->device_name.empty()) details.push_back("on " + holder->device_name);
    // With neither agent nor device the bare name is returned, so there are never empty
    // parentheses.
    if (details.empty()) return name;
    std::string joined;
    // Joins the details with single spaces, so agent and device read as "x on d".
    for (const auto& d : details) joined += (joined.empty() ? "" : " ") + d;
    return name + " (" + joined + ")";
}

namespace {

// The card carried in an error's details, when there is one.
std::optional<cardRow> detailCard(const Json& details) {
    // Missing or non-object details or card give no card, and the callers then fall back to their
    // generic sentences.
    if (!details.is_object()) return std::nullopt;
    auto it = details.find("card");
    if (it == details.end() || !it->is_object()) return std::nullopt;
    cardRow card;
    (void)rec::read(*it, card, rec::Mode::lenient);
    return card;
}

std::string subjectOf(const cardRow& card) {
    // An empty reference from cardRef falls back to "the card".
    std::string ref = cardRef(card.project_key, card.seq);
    return ref.empty() ? "the card" : "card " + ref;
}

} // namespace

Error boardToolError(const Error& err) {
    // Errors that carry no cloud API error pass through untouched.
    const cloudAPIError* api = cloudAPIErrorOf(err);
    if (!api) return err;
    Json details;
    // Details that fail to parse leave details null, so detailCard finds no card and the
    // COLUMN_NOT_EMPTY count stays 0.
    if (!api->details.empty())
        if (auto j = parseJson(api->details)) details = std::move(*j);
    const std::string& code = api->code;
    auto card = detailCard(details);
    auto say = [](std::string s) { return Error::make(std::move(s)); };
    if (code == "NO_COLUMNS") return say("this board has no columns left. Add one on the board first.");
    if (code == "CARD_CLAIMED") {
        if (card)
            return say(format("%s is already claimed by %s. Ask them to release it, or claim again with force.",
                              subjectOf(*card).c_str(), claimHolderPhrase(card->claimed_by).c_str()));
        return say("that card is already claimed by someone else. Claim again with force to take it over.");
    }
    if (code == "RATE_LIMITED") return say("Vesk Cloud is rate limiting this token. Wait a moment and try again.");
    if (code == "CARD_ARCHIVED") return say("that card is archived. Restore it on the board before working on it.");
    if (code == "NOT_SHAREABLE") return say("this project cannot hold boards.");
    if (code == "ROLE_REQUIRED")
        return say("your role on this project is read only, so the board cannot be changed from here.");
    if (code == "COLUMN_DELETED")
        return say("the column this card sat in was deleted. Move the card to a live column instead.");
    if (code == "COLUMN_NOT_EMPTY") {
        int64_t n = 0;
        // A card_count of 1 gives "1 card" and 3 gives "3 cards". Zero or a missing count falls
        // through to the sentence without a number.
        if (details.is_object()) getField(details, "card_count", n);
        if (n > 0)
            return say(format("that column still holds %lld %s, archived ones included. Move them to another column "
                              "first, then remove it.",
                              static_cast<long long>(n), n == 1 ? "card" : "cards"));
        return say("that column still holds cards. Move them to another column first, then remove it.");
    }
    if (code == "COLUMN_NOT_FOUND") return say("no such column on this project's boards.");
    // There are three levels. A card that has a holder names that holder, a card with no holder
    // says the claim lapsed, and with no card a generic sentence is used.
    if (code == "NOT_CLAIM_HOLDER") {
        if (card && card->claimed_by)
            return say(format("%s is held by %s now, not by this session. Claim it again to take it back.",
                              subjectOf(*card).c_str(), claimHolderPhrase(card->claimed_by).c_str()));
        if (card)
            return say(format("%s is no longer claimed by this session. Claim it again before you report on it.",
                              subjectOf(*card).c_str()));
        return say("this session does not hold that card anymore. Claim it again before you report on it.");
    }
    if (code == "VERSION_CONFLICT")
        return say("someone changed this card while the update was in flight. Read it again and repeat the change.");
    // Unlisted codes keep the original error, including its code and details.
    return err;
}

} // namespace vesk
