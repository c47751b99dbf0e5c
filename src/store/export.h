// The password-protected project export: chosen projects with their repository folders,
// secrets (with their values), context files and notes, sealed under a key derived from a
// password; and the import that merges such a file into the local projects by name.
//
// File: the magic, a 16-byte salt, then one sealed value (gcmSeal: nonce, ciphertext, tag) of
// the payload, an indented JSON record. Key: PBKDF2-HMAC-SHA256, 100000 rounds, 32 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace vesk {

class Vault;
class configStore;
struct NoteSlot;

inline constexpr std::string_view kExportMagic = "VESK_EXPORT_V1";
inline constexpr std::string_view kLegacyExportMagic = "VESK_LEGACY_EXP1"; // read only
inline constexpr int kExportKeyRounds = 100000;
inline constexpr size_t kExportSaltSize = 16;

// A time of the payload: RFC 3339 text in the exporting machine's local time.
struct ExportTime {
    SysTime at{};
};
// ExportTime's codec in field lists.
struct ExportTimeText {
    static constexpr rec::Kind kind = rec::Kind::string;
    static constexpr const char* noun = "an RFC 3339 time";
    static bool empty(const ExportTime&) { return false; }
    static std::optional<Json> encode(const ExportTime& t);
    static bool decode(const Json& j, ExportTime& out);
};

// The payload's records: every key is always written; reading keeps a field's default when its
// key is absent or null and fails on a value of the wrong type.
struct ExportSecret {
    std::string id;
    std::string key;
    std::string value;
    std::string description;
    ExportTime createdAt; // the time of the export
    bool isDisabled = false;
};
inline auto recordFields(const ExportSecret*) {
    using R = ExportSecret;
    return rec::fields(rec::req("id", &R::id), rec::req("key", &R::key), rec::req("value", &R::value),
                       rec::req("description", &R::description),
                       rec::req("createdAt", &R::createdAt).as<ExportTimeText>(),
                       rec::req("isDisabled", &R::isDisabled));
}

struct ExportContextFile {
    std::string id;
    std::string name;
    std::string content;
    std::string description;
    ExportTime createdAt; // both the file's last update
    ExportTime updatedAt;
    bool isDisabled = false;
};
inline auto recordFields(const ExportContextFile*) {
    using R = ExportContextFile;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("content", &R::content),
                       rec::req("description", &R::description),
                       rec::req("createdAt", &R::createdAt).as<ExportTimeText>(),
                       rec::req("updatedAt", &R::updatedAt).as<ExportTimeText>(),
                       rec::req("isDisabled", &R::isDisabled));
}

struct ExportNote {
    std::string id;
    std::string name;
    std::string content;
    ExportTime createdAt; // both the note's last update
    ExportTime updatedAt;
};
inline auto recordFields(const ExportNote*) {
    using R = ExportNote;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("content", &R::content),
                       rec::req("createdAt", &R::createdAt).as<ExportTimeText>(),
                       rec::req("updatedAt", &R::updatedAt).as<ExportTimeText>());
}

struct ExportProject {
    std::string id;
    std::string name;
    std::string description;
    std::vector<std::string> directories;
    bool directoriesNull = false; // written as null (the project's repos are)
    ExportTime createdAt;
    ExportTime updatedAt;
    std::vector<ExportSecret> secrets;
    std::vector<ExportContextFile> contextFiles;
    std::vector<ExportNote> notes;
};
inline auto recordFields(const ExportProject*) {
    using R = ExportProject;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("description", &R::description),
                       rec::req("directories", &R::directories).nullIf(&R::directoriesNull),
                       rec::req("createdAt", &R::createdAt).as<ExportTimeText>(),
                       rec::req("updatedAt", &R::updatedAt).as<ExportTimeText>(),
                       rec::req("secrets", &R::secrets), rec::req("contextFiles", &R::contextFiles),
                       rec::req("notes", &R::notes));
}

struct ExportData {
    std::string version = "1.0";
    ExportTime exportedAt;
    std::vector<ExportProject> projects;
};
inline auto recordFields(const ExportData*) {
    using R = ExportData;
    return rec::fields(rec::req("version", &R::version), rec::req("exportedAt", &R::exportedAt).as<ExportTimeText>(),
                       rec::req("projects", &R::projects));
}

struct ImportProjectsSummary {
    int64_t projects = 0; // projects made
    int64_t secrets = 0;  // secrets written
    int64_t contexts = 0; // context files written plus notes added
    std::vector<std::string> skipped;
};
inline auto recordFields(const ImportProjectsSummary*) {
    using R = ImportProjectsSummary;
    return rec::fields(rec::req("projects", &R::projects), rec::req("secrets", &R::secrets),
                       rec::req("contexts", &R::contexts), rec::opt("skipped", &R::skipped));
}

// The payload as the file holds it (two-space indent), and back; a decoding failure (a wrong
// type, a malformed time) is "unreadable export payload: <cause>".
std::string encodeExport(const ExportData& data);
Result<ExportData> decodeExport(std::string_view text);

// The whole file for a payload: magic, fresh salt, sealed payload.
Result<std::string> sealExport(std::string_view payload, std::string_view password);
// The payload of a file in the current or the older format.
Result<std::string> openExport(std::string_view file, std::string_view password);

// "password must be at least 4 characters" for fewer than 4 Unicode characters.
Result<void> checkExportPassword(std::string_view password);

// The export of the given projects, in the order of the ids; ids of no project are skipped,
// and items that do not open are left out. None found: "nothing selected".
Result<ExportData> collectExport(Vault& v, configStore& cfg, const NoteSlot& notes, const std::vector<std::string>& ids,
                                 SysTime now);
// Merges the payload into the local projects by name. Per-item failures go to `skipped`.
ImportProjectsSummary importExport(Vault& v, configStore& cfg, const NoteSlot& notes, const ExportData& data);

// The proposed file name: vesk-export-YYYY-MM-DD.veskexport, today's local date.
std::string exportFileName(SysTime now);

} // namespace vesk
