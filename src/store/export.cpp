/*
 * Builds, seals, opens and imports password-protected project exports. collectExport reads
 * projects from the config, and their items from the vault and the notes slot, into ExportData.
 * encodeExport turns that into JSON, and sealExport derives a key from the password and a fresh
 * salt, then seals the JSON. The reverse path runs openExport, then decodeExport, then
 * importExport, which merges the payload into local projects matched by name. Every time field
 * passes through ExportTimeText, which writes RFC 3339 local time.
 */
#include "store/export.h"

#include <ctime>
#include <tuple>

#include "base/ids.h"
#include "base/json_record.h"
#include "base/text.h"
#include "store/config.h"
#include "store/crypto.h"
#include "store/git.h"
#include "store/notes_slot.h"
#include "store/projects.h"
#include "store/secrets.h"
#include "store/vault.h"

namespace vesk {

std::optional<Json> ExportTimeText::encode(const ExportTime& t) { return Json(rfc3339Local(t.at)); }

// A value that is not a string, or text that does not parse as RFC 3339, makes decoding fail.
bool ExportTimeText::decode(const Json& j, ExportTime& out) {
    if (!j.is_string()) return false;
    auto at = parseRfc3339(j.get_ref<const std::string&>());
    if (!at) return false;
    out.at = *at;
    return true;
}

std::string encodeExport(const ExportData& data) { return dumpJson(Json(data), 2); }

Result<ExportData> decodeExport(std::string_view text) {
    auto j = parseJson(text);
    if (!j) return fail(wrap(j.error(), "unreadable export payload"));
    ExportData data;
    // Strict mode makes the read fail rather than ignore fields it cannot use; the error is
    // wrapped with the same prefix as a JSON syntax error.
    if (auto r = rec::read(*j, data, rec::Mode::strict); !r) return fail(wrap(r.error(), "unreadable export payload"));
    return data;
}

namespace {

Result<std::string> exportKey(std::string_view password, std::string_view salt) {
    // A 32-byte key, so gcmSeal uses AES-256.
    return pbkdf2Sha256(password, salt, kExportKeyRounds, 32);
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is the bytes C3 A9 and counts
// as 1, so "abcé" is 5 bytes but 4 characters.
size_t runeCount(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

} // namespace

Result<void> checkExportPassword(std::string_view password) {
    if (runeCount(password) < 4) return fail("password must be at least 4 characters");
    return {};
}

Result<std::string> sealExport(std::string_view payload, std::string_view password) {
    // A fresh salt gives a fresh key, so the same password and payload never produce the same file
    // twice.
    std::string salt = randomBytes(kExportSaltSize);
    std::string key = TRY(exportKey(password, salt));
    std::string sealed = TRY(gcmSeal(key, payload));
    std::string out;
    out.reserve(kExportMagic.size() + salt.size() + sealed.size());
    out.append(kExportMagic).append(salt).append(sealed);
    return out;
}

Result<std::string> openExport(std::string_view file, std::string_view password) {
    std::string_view rest;
    if (file.starts_with(kExportMagic)) rest = file.substr(kExportMagic.size());
    else if (file.starts_with(kLegacyExportMagic)) rest = file.substr(kLegacyExportMagic.size());
    else return fail("not a Vesk export file");
    // The remainder after the magic must hold at least the salt plus one byte. Every later
    // failure, whether key derivation or any gcmOpen error, becomes one message. For example, 20
    // bytes after the magic leave 4 sealed bytes; gcmOpen reports "ciphertext too short", and the
    // caller sees "wrong password or corrupted file".
    if (rest.size() < kExportSaltSize + 1) return fail("file is truncated");
    auto key = exportKey(password, rest.substr(0, kExportSaltSize));
    auto payload = key ? gcmOpen(*key, rest.substr(kExportSaltSize)) : std::unexpected(key.error());
    if (!payload) return fail("wrong password or corrupted file");
    return *payload;
}

Result<ExportData> collectExport(Vault& v, configStore& cfg, const NoteSlot& notes, const std::vector<std::string>& ids,
                                 SysTime now) {
    ExportData data;
    data.exportedAt.at = now;
    // Ids that name no project are skipped. A listing that fails leaves that kind of item out
    // without an error.
    for (const auto& id : ids) {
        auto p = cfg.findProject(id);
        if (!p) continue;
        ExportProject ep;
        ep.id = p->id;
        ep.name = p->name;
        ep.description = p->description;
        ep.directories = p->repos;
        ep.directoriesNull = p->reposNull;
        ep.createdAt.at = fromUnix(p->createdAt);
        ep.updatedAt.at = fromUnix(p->updatedAt);
        if (auto secrets = listSecrets(v, p->id, true)) {
            for (const auto& s : *secrets) {
                auto value = secretValue(v, s.id);
                if (!value) continue;
                // A secret's createdAt is the export time, not a stored time.
                ep.secrets.push_back({s.id, s.key, *value, s.description, {now}, s.disabled});
            }
        }
        if (auto files = listContexts(v, p->id, true)) {
            for (const auto& c : *files) {
                auto content = contextContent(v, c.id);
                if (!content) continue;
                ExportTime updated{fromUnix(c.updatedAt)};
                ep.contextFiles.push_back({c.id, c.name, *content, c.description, updated, updated, c.disabled});
            }
        }
        // Notes are collected only when the slot is not empty; otherwise the project exports no
        // notes.
        if (!notes.empty()) {
            if (auto list = notes.listNotes(v, p->id)) {
                for (const auto& n : *list) {
                    auto content = notes.noteContent(v, n.id);
                    if (!content) continue;
                    ExportTime updated{fromUnix(n.updatedAt)};
                    ep.notes.push_back({n.id, n.name, *content, updated, updated});
                }
            }
        }
        data.projects.push_back(std::move(ep));
    }
    if (data.projects.empty()) return fail("nothing selected");
    return data;
}

namespace {

// A project exported under this name is imported as "Global".
constexpr std::string_view kLegacyGlobalName = "__VESK_GLOBAL__";

std::string skippedText(std::string_view what, std::string_view name, const Error& err) {
    return std::string(what) + " " + std::string(name) + ": " + err.message();
}

} // namespace

ImportProjectsSummary importExport(Vault& v, configStore& cfg, const NoteSlot& notes, const ExportData& data) {
    ImportProjectsSummary sum;
    // The config is reloaded first, so matching by name sees projects added by others.
    cfg.reloadIfChanged();
    for (const auto& ep : data.projects) {
        std::string name = ep.name == kLegacyGlobalName ? "Global" : ep.name;
        std::string target;
        for (const auto& p : cfg.projects()) {
            // The first local project whose name matches, as sameName judges it, receives the
            // items. A new project is made, and counted, only when none matches.
            if (sameName(p.name, name)) {
                target = p.id;
                break;
            }
        }
        if (target.empty()) {
            auto made = cfg.createProject(name, ep.description);
            if (!made) {
                sum.skipped.push_back(skippedText("project", name, made.error()));
                continue;
            }
            target = made->id;
            ++sum.projects;
        }
        for (const auto& dir : ep.directories)
            if (!dir.empty() && isGitRepo(dir)) (void)cfg.addRepo(target, dir);
        for (const auto& s : ep.secrets) {
            auto id = putSecret(v, target, s.key, s.value, s.description);
            if (!id) {
                sum.skipped.push_back(skippedText("secret", s.key, id.error()));
                continue;
            }
            (void)setSecretDisabled(v, *id, s.isDisabled);
            ++sum.secrets;
        }
        for (const auto& n : ep.notes) {
            if (notes.empty()) {
                sum.skipped.push_back("note " + n.name + ": notes are not available in this build");
                continue;
            }
            auto made = notes.addNotePage(v, target, "", n.name, n.content, "", false);
            if (!made) {
                sum.skipped.push_back(skippedText("note", n.name, made.error()));
                continue;
            }
            // Notes are counted under contexts, together with context files.
            ++sum.contexts;
        }
        for (const auto& c : ep.contextFiles) {
            // A context file with the same name is overwritten with the "import" label and keeps
            // its local description; otherwise a new one is added.
            if (auto found = contextByName(v, target, c.name)) {
                if (auto saved = saveContext(v, found->meta.id, c.content, "import"); !saved) {
                    sum.skipped.push_back(skippedText("context", c.name, saved.error()));
                    continue;
                }
                (void)setContextDisabled(v, found->meta.id, c.isDisabled);
                ++sum.contexts;
                continue;
            }
            auto added = addContext(v, target, c.name, c.content, c.description);
            if (!added) {
                sum.skipped.push_back(skippedText("context", c.name, added.error()));
                continue;
            }
            ++sum.contexts;
        }
    }
    return sum;
}

std::string exportFileName(SysTime now) {
    // The local date is used, so the name follows the user's calendar day. The name is about 37
    // characters, well within buf.
    time_t t = std::chrono::system_clock::to_time_t(now);
    struct tm tm {};
    ::localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "vesk-export-%Y-%m-%d.veskexport", &tm);
    return buf;
}

} // namespace vesk
