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

void to_json(Json& j, const cardBinding& v) {
    j = Json::object();
    j["cardId"] = v.cardId;
    j["cardRef"] = v.cardRef;
    j["cloudProjectId"] = v.cloudProjectId;
    if (!v.brief.empty()) j["brief"] = v.brief;
}

void from_json(const Json& j, cardBinding& v) {
    getField(j, "cardId", v.cardId);
    getField(j, "cardRef", v.cardRef);
    getField(j, "cloudProjectId", v.cloudProjectId);
    getField(j, "brief", v.brief);
}

std::string cardsDir() { return joinPath(dataDir(), "cards"); }

namespace {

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
    std::string key;
    long long seq = 0;
    size_t dash = cardRef.rfind('-');
    std::string num;
    if (!cardRef.empty() && cardRef[0] == '#') num = cardRef.substr(1);
    else if (dash != std::string::npos) {
        key = cardRef.substr(0, dash);
        num = cardRef.substr(dash + 1);
    }
    if (!num.empty()) seq = std::strtoll(num.c_str(), nullptr, 10);
    Json j = Json::object();
    j["card_id"] = cardID;
    j["seq"] = seq;
    j["project_key"] = key;
    j["project_cloud_id"] = cloudProjectID;
    j["claimed_at"] = rfc3339Local(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    std::string dir = cardsDir();
    TRY(ensureDir(dir, kSharedDir));
    return writeFileAtomic(bindingFile(dir, tabID), dumpJson(j), kPrivateFile);
}

void removeCardBinding(const std::string& tabID) {
    if (tabID.empty()) return;
    ::unlink(bindingFile(cardsDir(), tabID).c_str());
}

namespace {

std::optional<cardBinding> parseBinding(const std::string& text) {
    auto j = parseJson(text);
    if (!j || !j->is_object()) return std::nullopt;
    cardBinding b;
    getField(*j, "card_id", b.cardId);
    if (b.cardId.empty()) return std::nullopt;
    std::string key;
    long long seq = 0;
    getField(*j, "project_key", key);
    getField(*j, "seq", seq);
    getField(*j, "project_cloud_id", b.cloudProjectId);
    if (seq > 0) b.cardRef = key.empty() ? "#" + std::to_string(seq) : key + "-" + std::to_string(seq);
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
