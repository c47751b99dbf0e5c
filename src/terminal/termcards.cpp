/*
 * Binds terminal sessions to work cards through one small JSON file per session in a cards folder.
 * Writing stores the card id, the reference split into project key and sequence, the cloud project
 * id and a claim time; reading rebuilds a cardBinding with the reference joined again and an empty
 * brief. Session ids are made file-name safe, and a sweep deletes the files of sessions missing
 * from a live set.
 */
#include "terminal/termcards.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"
#include "store/datadir.h"

namespace vesk {

// ("PROJ", 12) gives "PROJ-12", ("", 12) gives "#12", and a sequence of 0 or less gives "".
std::string cardRef(std::string_view key, int64_t seq) {
    if (seq <= 0) return "";
    if (key.empty()) return "#" + std::to_string(seq);
    return std::string(key) + "-" + std::to_string(seq);
}

// Splits at the last dash, so "A-B-7" gives ("A-B", 7) and "#12" gives ("", 12); a dash at
// position 0 is not a split, so "-12" is a negative number and, like "PROJ-x" or an overflowing
// number, gives ("", 0).
std::pair<std::string, int64_t> splitCardRef(std::string_view text) {
    std::string_view s = trimSpace(text);
    std::string_view key, num = s;
    size_t dash = s.rfind('-');
    if (dash != std::string_view::npos && dash > 0) {
        key = s.substr(0, dash);
        num = s.substr(dash + 1);
    }
    // A leading '#' on the number part is dropped, so "KEY-#5" also gives ("KEY", 5).
    if (!num.empty() && num.front() == '#') num.remove_prefix(1);
    // A decimal integer: an optional sign, then digits only.
    std::string_view digits = num;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return {"", 0};
    int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || negative || n <= 0) return {"", 0};
    return {std::string(key), n};
}

std::string cardsDir() { return joinPath(dataDir(), "cards"); }

// The folder set in VESK_CARDS_DIR, which createSession gives every shell it starts, else the
// default one.
std::string reporterCardsDir() {
    auto env = getEnv("VESK_CARDS_DIR");
    if (env && !env->empty()) return *env;
    return cardsDir();
}

namespace {

// The length of the UTF-8 sequence at s[i], or 1 for a byte that starts none.
size_t utf8Length(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // Lead bytes C2–DF, E0–EF and F0–F4 start 2-, 3- and 4-byte sequences; a truncated one or a
    // bad continuation byte counts as one byte.
    size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
    if (n == 1 || i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

// One "-" for every character outside [A-Za-z0-9_.-], a multi-byte one included.
std::string safeSessionName(std::string_view id) {
    // "a b/é" gives "a-b--": the space and slash give one dash each, and the two-byte é gives one;
    // different ids can give the same name.
    std::string out;
    for (size_t i = 0; i < id.size();) {
        char c = id[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == '-';
        if (ok) {
            out += c;
            ++i;
        } else {
            out += '-';
            i += utf8Length(id, i);
        }
    }
    return out;
}

// The file's content: five keys, in this order, none ever left out.
struct cardBindingFile {
    // The brief is never stored, so a binding read back carries an empty one.
    std::string card_id;
    int64_t seq = 0;
    std::string project_key;
    std::string project_cloud_id;
    std::string claimed_at;
};
auto recordFields(const cardBindingFile*) {
    using R = cardBindingFile;
    return rec::fields(rec::req("card_id", &R::card_id), rec::req("seq", &R::seq),
                       rec::req("project_key", &R::project_key), rec::req("project_cloud_id", &R::project_cloud_id),
                       rec::req("claimed_at", &R::claimed_at));
}

} // namespace

std::string cardBindingPath(const std::string& folder, const std::string& sessionID) {
    return joinPath(folder, "s-" + safeSessionName(sessionID) + ".json");
}

// The brief parameter is unnamed and ignored; a reference that does not split stores seq 0 and an
// empty key, which reads back as an empty reference.
Result<void> writeCardBindingIn(const std::string& folder, const std::string& sessionID, const std::string& cardID,
                                const std::string& cardRefText, const std::string& cloudProjectID,
                                const std::string&) {
    if (sessionID.empty()) return fail("a card binding needs the terminal session id");
    if (cardID.empty()) return fail("a card binding needs the card id");
    TRY(ensureDir(folder, kSharedDir));
    auto [key, seq] = splitCardRef(cardRefText);
    cardBindingFile file{cardID, seq, key, cloudProjectID, iso(nowUnix())};
    return writeFileAtomic(cardBindingPath(folder, sessionID), dumpJson(rec::encode(file)), kPrivateFile, false);
}

Result<void> writeCardBinding(const std::string& sessionID, const std::string& cardID, const std::string& cardRefText,
                              const std::string& cloudProjectID, const std::string& brief) {
    return writeCardBindingIn(cardsDir(), sessionID, cardID, cardRefText, cloudProjectID, brief);
}

// A missing file is ignored, as is any unlink error.
void removeCardBindingIn(const std::string& folder, const std::string& sessionID) {
    if (sessionID.empty()) return;
    ::unlink(cardBindingPath(folder, sessionID).c_str());
}

void removeCardBinding(const std::string& sessionID) { removeCardBindingIn(cardsDir(), sessionID); }

std::optional<cardBinding> readCardBinding(const std::string& folder, const std::string& sessionID) {
    // Reads at most 1 MiB; an unreadable, non-object or card-less file yields no binding, and
    // other fields are read leniently.
    auto text = readFileCapped(cardBindingPath(folder, sessionID), 1 << 20);
    if (!text) return std::nullopt;
    auto j = parseJson(*text);
    if (!j || !j->is_object()) return std::nullopt;
    cardBindingFile file;
    (void)rec::read(*j, file, rec::Mode::lenient);
    if (file.card_id.empty()) return std::nullopt;
    return cardBinding{file.card_id, cardRef(file.project_key, file.seq), file.project_cloud_id, ""};
}

std::map<std::string, cardBinding> readCardBindingsIn(const std::string& folder) {
    std::map<std::string, cardBinding> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (auto* ent = ::readdir(d)) {
        std::string name = ent->d_name;
        // The name-to-session step trusts that safe names map to themselves: the session part of
        // "s-<x>.json" is made safe again in readCardBinding, which leaves it unchanged, so the
        // same file is read.
        if (!name.starts_with("s-") || !name.ends_with(".json") || name.size() < 7) continue;
        if (isDir(joinPath(folder, name))) continue;
        std::string session = name.substr(2, name.size() - 7);
        if (auto b = readCardBinding(folder, session)) out[session] = *b;
    }
    ::closedir(d);
    return out;
}

std::map<std::string, cardBinding> readCardBindings() { return readCardBindingsIn(cardsDir()); }

std::map<std::string, cardBinding> sweepCardBindings(const std::map<std::string, cardBinding>& bindings,
                                                     const std::set<std::string>& live) {
    std::map<std::string, cardBinding> kept;
    for (const auto& [session, binding] : bindings) {
        // Deletes from the default cards folder whatever folder the bindings came from; only
        // sessions in live are kept.
        if (live.count(session)) kept.emplace(session, binding);
        else removeCardBinding(session);
    }
    return kept;
}

} // namespace vesk
