// Per-tab card-binding files: which board card a terminal tab works on, kept as one small JSON
// file per tab in the cards folder, where the desktop process and the agents running in the tab
// both find it. Also the card reference text ("KEY-12", "#12") every board face uses.
//
//   writeCardBindingIn(reporterCardsDir(), tab, card.id, "ACM-12", cloudID, "");
//   auto b = readCardBinding(reporterCardsDir(), tab);   // b->cardRef == "ACM-12"
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace vesk {

struct cardBinding {
    std::string cardId;
    std::string cardRef;
    std::string cloudProjectId;
    std::string brief; // left out of JSON when empty; never stored in the file

    // Same card id, reference and cloud project; the brief is not compared.
    bool sameCard(const cardBinding& o) const {
        return cardId == o.cardId && cardRef == o.cardRef && cloudProjectId == o.cloudProjectId;
    }
};
inline auto recordFields(const cardBinding*) {
    using R = cardBinding;
    return rec::fields(rec::req("cardId", &R::cardId), rec::req("cardRef", &R::cardRef),
                       rec::req("cloudProjectId", &R::cloudProjectId), rec::opt("brief", &R::brief));
}

// "<key>-<n>", or "#<n>" without a key; empty when n is 0 or below.
std::string cardRef(std::string_view key, int64_t seq);
// The key and number of a card reference ("KEY-12", "#12", "12", "A-B-7", "KEY-#12"); an empty
// key and 0 when it does not parse.
std::pair<std::string, int64_t> splitCardRef(std::string_view text);

// The data folder's cards folder; the desktop process always uses it.
std::string cardsDir();
// The folder as agents see it: VESK_CARDS_DIR when set and not empty (untrimmed), else cardsDir.
std::string reporterCardsDir();
// folder/s-<session id, characters outside [A-Za-z0-9_.-] as "-">.json
std::string cardBindingPath(const std::string& folder, const std::string& sessionID);

// Writes the binding file through a temporary file renamed into place (0600). The brief is not
// stored.
Result<void> writeCardBindingIn(const std::string& folder, const std::string& sessionID, const std::string& cardID,
                                const std::string& cardRefText, const std::string& cloudProjectID,
                                const std::string& brief);
Result<void> writeCardBinding(const std::string& sessionID, const std::string& cardID, const std::string& cardRefText,
                              const std::string& cloudProjectID, const std::string& brief);
// Deletes the file; an empty session id does nothing, failures are ignored.
void removeCardBindingIn(const std::string& folder, const std::string& sessionID);
void removeCardBinding(const std::string& sessionID);
// The binding in folder's file for the session; none when missing, unreadable, malformed or
// without a card id. The brief is always empty.
std::optional<cardBinding> readCardBinding(const std::string& folder, const std::string& sessionID);
// Every binding of a folder by session id.
std::map<std::string, cardBinding> readCardBindingsIn(const std::string& folder);
std::map<std::string, cardBinding> readCardBindings();
// The entries of live sessions; every other entry's file is deleted from cardsDir.
std::map<std::string, cardBinding> sweepCardBindings(const std::map<std::string, cardBinding>& bindings,
                                                     const std::set<std::string>& live);

} // namespace vesk
