#include "terminal/termcards.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/json_record.h"
#include "store/datadir.h"

namespace vesk {

std::string cardsDir() { return joinPath(dataDir(), "cards"); }

namespace {

// A tab's binding file: the card and where its reference comes from.
struct cardClaim {
    std::string cardId;
    int64_t seq = 0;
    std::string projectKey;
    std::string projectCloudId;
    std::string claimedAt;
};
auto recordFields(const cardClaim*) {
    using R = cardClaim;
    return rec::fields(rec::req("card_id", &R::cardId), rec::req("seq", &R::seq),
                       rec::req("project_key", &R::projectKey), rec::req("project_cloud_id", &R::projectCloudId),
                       rec::req("claimed_at", &R::claimedAt));
}

std::string bindingFile(const std::string& folder, const std::string& tabID) {
    std::string name = "s-";
    for (char c : tabID) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == '-';
        name += ok ? c : '-';
    }
    return joinPath(folder, name + ".json");
}

} // namespace

Result<void> writeCardBinding(const std::string& tabID, const std::string& cardID, const std::string& cardRef,
                              const std::string& cloudProjectID, const std::string&) {
    if (tabID.empty()) return fail("a card binding needs the terminal session id");
    if (cardID.empty()) return fail("a card binding needs the card id");
    cardClaim claim{cardID, 0, "", cloudProjectID,
                    rfc3339Local(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()))};
    size_t dash = cardRef.rfind('-');
    std::string num;
    if (!cardRef.empty() && cardRef[0] == '#') num = cardRef.substr(1);
    else if (dash != std::string::npos) {
        claim.projectKey = cardRef.substr(0, dash);
        num = cardRef.substr(dash + 1);
    }
    if (!num.empty()) claim.seq = std::strtoll(num.c_str(), nullptr, 10);
    std::string dir = cardsDir();
    TRY(ensureDir(dir, kSharedDir));
    return writeFileAtomic(bindingFile(dir, tabID), dumpJson(rec::encode(claim)), kPrivateFile);
}

void removeCardBinding(const std::string& tabID) {
    if (tabID.empty()) return;
    ::unlink(bindingFile(cardsDir(), tabID).c_str());
}

namespace {

std::optional<cardBinding> parseBinding(const std::string& text) {
    auto j = parseJson(text);
    if (!j || !j->is_object()) return std::nullopt;
    auto claim = j->get<cardClaim>();
    if (claim.cardId.empty()) return std::nullopt;
    cardBinding b;
    b.cardId = claim.cardId;
    b.cloudProjectId = claim.projectCloudId;
    if (claim.seq > 0)
        b.cardRef = (claim.projectKey.empty() ? "#" : claim.projectKey + "-") + std::to_string(claim.seq);
    return b;
}

} // namespace

std::optional<cardBinding> readCardBinding(const std::string& folder, const std::string& tabID) {
    auto text = readFileCapped(bindingFile(folder, tabID), 1 << 20);
    if (!text) return std::nullopt;
    return parseBinding(*text);
}

std::map<std::string, cardBinding> readCardBindings() {
    std::map<std::string, cardBinding> out;
    std::string dir = cardsDir();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (auto* ent = ::readdir(d)) {
        std::string name = ent->d_name;
        if (!name.starts_with("s-") || !name.ends_with(".json") || name.size() <= 7) continue;
        std::string tab = name.substr(2, name.size() - 7);
        auto text = readFileCapped(joinPath(dir, name), 1 << 20);
        if (!text) continue;
        if (auto b = parseBinding(*text)) out[tab] = *b;
    }
    ::closedir(d);
    return out;
}

} // namespace vesk
