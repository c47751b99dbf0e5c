// Per-tab card-binding files: which board card a terminal tab works on, kept in the cards folder
// of the data folder so that agents in the tab can find it.
#pragma once

#include <map>
#include <optional>
#include <string>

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

std::string cardsDir();
Result<void> writeCardBinding(const std::string& tabID, const std::string& cardID, const std::string& cardRef,
                              const std::string& cloudProjectID, const std::string& brief);
void removeCardBinding(const std::string& tabID);
// The binding in folder's file for the tab; none when missing, unreadable or without a card id.
std::optional<cardBinding> readCardBinding(const std::string& folder, const std::string& tabID);
std::map<std::string, cardBinding> readCardBindings();

} // namespace vesk
