// Cloud projects and their items as the cloud API carries them, and how a project's metadata
// and an item's record are sealed under the project key (or carried readable, for metadata and
// notes). Byte fields travel as standard base64 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp> // item records are plain maps

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "cloud/client.h"

namespace vesk {

// The cloud name of the global project.
inline constexpr const char* kGlobalCloudName = "__VESK_GLOBAL__";

struct cloudProject {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::string icon;    // PNG bytes, possibly empty
    std::string nameCt;  // the sealed metadata record
    std::string wrappedPk;
    int64_t version = 0;
    bool deleted = false;
    std::string role;
    std::string ownerId;
    int64_t keyEpoch = 0;
    bool shareable = false;
    int64_t boardVersion = 0;
    std::string memberWrappedPk;
};
inline auto recordFields(const cloudProject*) {
    using R = cloudProject;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("description", &R::description),
                       rec::req("icon", &R::icon).as<rec::Base64Bytes>(),
                       rec::req("name_ct", &R::nameCt).as<rec::Base64Bytes>(),
                       rec::req("wrapped_pk", &R::wrappedPk).as<rec::Base64Bytes>(), rec::req("version", &R::version),
                       rec::req("deleted", &R::deleted), rec::req("role", &R::role), rec::req("owner_id", &R::ownerId),
                       rec::req("key_epoch", &R::keyEpoch), rec::req("shareable", &R::shareable),
                       rec::req("board_version", &R::boardVersion),
                       rec::req("member_wrapped_pk", &R::memberWrappedPk).as<rec::Base64Bytes>());
}

// One project's detail: the project and who invited this member.
struct boardProjectRow {
    cloudProject project;
    std::optional<std::string> invitedBy;
};
inline auto recordFields(const boardProjectRow*) {
    using R = boardProjectRow;
    return rec::fields(rec::embed(&R::project), rec::req("invited_by", &R::invitedBy));
}

// An item as pulled.
struct cloudItem {
    std::string id;
    std::string clientId;
    std::string kind; // "secret", "context_file", "note", "document"; others only as deletions
    std::string ciphertext;
    std::optional<std::string> content; // the readable copy (notes only)
    std::optional<std::string> authorUserId;
    int64_t version = 0;
    bool deleted = false;
    std::string deletedAt;
};
inline auto recordFields(const cloudItem*) {
    using R = cloudItem;
    return rec::fields(rec::req("id", &R::id), rec::req("client_id", &R::clientId), rec::req("kind", &R::kind),
                       rec::req("ciphertext", &R::ciphertext).as<rec::Base64Bytes>(),
                       rec::req("content", &R::content), rec::req("author_user_id", &R::authorUserId),
                       rec::req("version", &R::version), rec::req("deleted", &R::deleted),
                       rec::opt("deleted_at", &R::deletedAt));
}

// An item as pushed; a deletion carries an empty ciphertext and deleted true.
struct pushItem {
    std::string clientId;
    std::string kind;
    std::string ciphertext;
    std::optional<std::string> content;
    bool deleted = false;
};
inline auto recordFields(const pushItem*) {
    using R = pushItem;
    return rec::fields(rec::req("client_id", &R::clientId), rec::req("kind", &R::kind),
                       rec::req("ciphertext", &R::ciphertext).as<rec::Base64Bytes>(),
                       rec::opt("content", &R::content), rec::opt("deleted", &R::deleted));
}

// The sealed project metadata (name_ct).
struct cloudMetadataPayload {
    std::string name;
    std::string description;
    std::string icon;
    int64_t iconAt = 0; // Unix ms
};
inline auto recordFields(const cloudMetadataPayload*) {
    using R = cloudMetadataPayload;
    return rec::fields(rec::req("name", &R::name), rec::req("description", &R::description),
                       rec::opt("icon", &R::icon).as<rec::Base64Bytes>(), rec::opt("icon_at", &R::iconAt));
}

// What a reader takes from a project's two forms of metadata.
struct projectMeta {
    std::string name, description, icon;
    int64_t iconAt = 0;
};

// ---- requests ----

// The user's own projects (deleted ones included, marked).
Result<std::vector<cloudProject>> listProjects(const cloudClient& c);
// Owned and shared projects.
Result<std::vector<cloudProject>> listProjectsAll(const cloudClient& c);
// One project; on failure the error, with whatever was decoded left in out.
Result<boardProjectRow> projectDetail(const cloudClient& c, const std::string& cloudID);
// Every item of a project, deleted ones included; with since > 0 only those stamped after it.
Result<std::vector<cloudItem>> listItems(const cloudClient& c, const std::string& cloudID, int64_t since = 0);

// ---- records ----

Result<std::string> sealMetadata(const std::string& projectKey, const std::string& name,
                                 const std::string& description, const std::string& icon, int64_t iconAt);
// "metadata did not decrypt", "metadata unreadable".
Result<projectMeta> openProjectMetadata(const std::string& projectKey, const std::string& sealed);
// The readable name wins with its description and icon; the sealed record fills an empty icon and
// gives the icon time when its icon is the chosen one. Without a readable name, the sealed record.
Result<projectMeta> projectMetadata(const std::string& projectKey, const cloudProject& p);
// The record sealed under the project key, without a readable copy.
Result<pushItem> sealedItem(const std::string& projectKey, const std::string& kind, const std::string& clientID,
                            const nlohmann::json& record);
// The same with the record's JSON text as the readable copy (notes).
Result<pushItem> readableItem(const std::string& projectKey, const std::string& kind, const std::string& clientID,
                              const nlohmann::json& record);
// The bytes of an item's record: a note's readable copy when present, else the opened ciphertext.
Result<std::string> itemRecord(const std::string& projectKey, const cloudItem& item);

// The JSON text of an item record (a plain map: its keys in ascending byte order).
std::string recordText(const nlohmann::json& record);

// A pulled record as a plain map; none when it is not a JSON object.
std::optional<nlohmann::json> recordMap(const std::string& text);

// Reads j[key] into out when present, not null and of a convertible type.
template <class T>
void readKey(const nlohmann::json& j, const char* key, T& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    try {
        out = it->template get<T>();
    } catch (const nlohmann::json::exception&) {
    }
}

} // namespace vesk
