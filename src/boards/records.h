// Board records: the board API's wire rows (snake_case, read leniently, unknown keys ignored),
// the sealed twins' plaintext records, the board cache file and the board view's summary.
// Nullable wire keys are std::optional: absent or null is no value, an empty text is a value.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp> // records hold JSON values
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace vesk {

// Bytes carried as standard base64 with padding; left out when empty.
struct Base64Bytes {
    // Traits for fields marked .as<Base64Bytes>(): the value travels as a JSON string, and empty()
    // reports empty bytes so such a field can be left out of written JSON.
    static constexpr rec::Kind kind = rec::Kind::string;
    static constexpr const char* noun = "base64 bytes";
    static bool empty(const std::string& v) { return v.empty(); }
    static std::optional<Json> encode(const std::string& v);
    static bool decode(const Json& j, std::string& out);
};

// ---- plaintext records of the sealed twins ----

struct nameCT {
    // Plaintext of a name/description pair sealed as bytes; the name is a req field and the
    // description an opt field.
    std::string name, description;
};
inline auto recordFields(const nameCT*) {
    using R = nameCT;
    return rec::fields(rec::req("name", &R::name), rec::opt("description", &R::description));
}
// One checklist entry inside a card's content; all three keys are req fields.
struct checklistItem {
    std::string id, text;
    bool done = false;
};
inline auto recordFields(const checklistItem*) {
    using R = checklistItem;
    return rec::fields(rec::req("id", &R::id), rec::req("text", &R::text), rec::req("done", &R::done));
}
struct cardLink {
    std::string label, url;
};
inline auto recordFields(const cardLink*) {
    using R = cardLink;
    return rec::fields(rec::req("label", &R::label), rec::req("url", &R::url));
}
// Plaintext of a card's content: the same title, description, checklist and links that a cardRow
// can also carry as plain wire keys.
struct cardContent {
    std::string title, description;
    std::vector<checklistItem> checklist;
    std::vector<cardLink> links;
};
inline auto recordFields(const cardContent*) {
    using R = cardContent;
    return rec::fields(rec::req("title", &R::title), rec::opt("description", &R::description),
                       rec::opt("checklist", &R::checklist), rec::opt("links", &R::links));
}
// Where a card's work lives; also the cache file's `work`, with the same keys.
struct cardWork {
    // pr_url keeps its snake_case key even in the camelCase cache file, because this record is
    // stored there unchanged as cachedCard::work.
    std::string repo, branch, worktree, commit, pr_url;
    // True only when all five texts are empty; a card with no known work keeps a
    // default-constructed cardWork.
    bool empty() const { return repo.empty() && branch.empty() && worktree.empty() && commit.empty() && pr_url.empty(); }
    // Defaulted so that cachedCard's defaulted == also compares the work location field by field.
    bool operator==(const cardWork&) const = default;
};
inline auto recordFields(const cardWork*) {
    using R = cardWork;
    return rec::fields(rec::opt("repo", &R::repo), rec::opt("branch", &R::branch), rec::opt("worktree", &R::worktree),
                       rec::opt("commit", &R::commit), rec::opt("pr_url", &R::pr_url));
}
// Plaintext of a comment body; the single key is a req field.
struct commentBody {
    std::string body;
};
inline auto recordFields(const commentBody*) { return rec::fields(rec::req("body", &commentBody::body)); }
struct labelCT {
    std::string label;
};
inline auto recordFields(const labelCT*) { return rec::fields(rec::req("label", &labelCT::label)); }

// ---- wire rows ----

struct boardRow {
    // A board as the API sends it; the name may come as plain text in name/description or sealed
    // in name_ct, which is decoded from base64.
    std::string id, project_id;
    std::optional<std::string> name, description;
    std::string name_ct;
    // Key epoch of the row; not read anywhere in the shown code.
    int64_t key_epoch = 0;
    std::string color;
    double position = 0;
    int64_t version = 0;
    // Nullable on the wire, so absent or null leaves no value while an empty text is still a
    // value.
    std::optional<std::string> created_by;
    std::string created_at, updated_at;
    // Only presence matters when rows are applied: deleted_at removes the board from the cache,
    // and archived_at sets cachedBoard::archived.
    std::optional<std::string> archived_at, deleted_at;
};
inline auto recordFields(const boardRow*) {
    using R = boardRow;
    return rec::fields(rec::req("id", &R::id), rec::req("project_id", &R::project_id), rec::req("name", &R::name),
                       rec::req("description", &R::description), rec::opt("name_ct", &R::name_ct).as<Base64Bytes>(),
                       rec::req("key_epoch", &R::key_epoch), rec::req("color", &R::color),
                       rec::req("position", &R::position), rec::req("version", &R::version),
                       rec::req("created_by", &R::created_by), rec::req("created_at", &R::created_at),
                       rec::req("updated_at", &R::updated_at), rec::req("archived_at", &R::archived_at),
                       rec::req("deleted_at", &R::deleted_at));
}

// A board column; like boardRow, its name is either plain or sealed in name_ct.
struct columnRow {
    std::string id, board_id, project_id;
    std::optional<std::string> name;
    std::string name_ct;
    int64_t key_epoch = 0;
    std::string kind;
    double position = 0;
    // Null means no limit; the cache stores it as 0 through value_or(0).
    std::optional<int64_t> wip_limit;
    int64_t version = 0;
    std::string created_at, updated_at;
    std::optional<std::string> deleted_at;
};
inline auto recordFields(const columnRow*) {
    using R = columnRow;
    return rec::fields(rec::req("id", &R::id), rec::req("board_id", &R::board_id), rec::req("project_id", &R::project_id),
                       rec::req("name", &R::name), rec::opt("name_ct", &R::name_ct).as<Base64Bytes>(),
                       rec::req("key_epoch", &R::key_epoch), rec::req("kind", &R::kind),
                       rec::req("position", &R::position), rec::req("wip_limit", &R::wip_limit),
                       rec::req("version", &R::version), rec::req("created_at", &R::created_at),
                       rec::req("updated_at", &R::updated_at), rec::req("deleted_at", &R::deleted_at));
}

// A project tag; follows the same plain-or-sealed name pattern as boards and columns.
struct tagRow {
    std::string id, project_id;
    std::optional<std::string> name;
    std::string name_ct;
    int64_t key_epoch = 0;
    std::string color;
    double position = 0;
    int64_t version = 0;
    std::string created_at, updated_at;
    std::optional<std::string> deleted_at;
};
inline auto recordFields(const tagRow*) {
    using R = tagRow;
    return rec::fields(rec::req("id", &R::id), rec::req("project_id", &R::project_id), rec::req("name", &R::name),
                       rec::opt("name_ct", &R::name_ct).as<Base64Bytes>(), rec::req("key_epoch", &R::key_epoch),
                       rec::req("color", &R::color), rec::req("position", &R::position),
                       rec::req("version", &R::version), rec::req("created_at", &R::created_at),
                       rec::req("updated_at", &R::updated_at), rec::req("deleted_at", &R::deleted_at));
}

// Who holds a card's claim; device_id is nullable and becomes an empty text when copied into
// cachedClaim.
struct claimedBy {
    std::string user_id, display_name;
    std::optional<std::string> device_id;
    std::string device_name, agent, session;
};
inline auto recordFields(const claimedBy*) {
    using R = claimedBy;
    return rec::fields(rec::req("user_id", &R::user_id), rec::req("display_name", &R::display_name),
                       rec::req("device_id", &R::device_id), rec::req("device_name", &R::device_name),
                       rec::req("agent", &R::agent), rec::req("session", &R::session));
}

// A card as the API sends it; each sealed part has a plain twin (title, description, checklist and
// links beside content_ct, work beside work_ct, progress_label beside progress_label_ct), and a
// page needs the project key only when a plain twin is absent and its sealed bytes are not empty.
struct cardRow {
    std::string id;
    std::optional<std::string> client_id;
    std::string project_id, board_id, column_id;
    int64_t seq = 0;
    std::string project_key;
    std::optional<std::string> title, description;
    std::optional<std::vector<checklistItem>> checklist;
    std::optional<std::vector<cardLink>> links;
    std::string content_ct;
    int64_t content_version = 0;
    // Nullable: absent or null means the work location is not given in plain text, so work_ct may
    // carry it instead.
    std::optional<cardWork> work;
    std::string work_ct;
    int64_t work_version = 0;
    int64_t key_epoch = 0;
    double position = 0;
    // Copied into cachedCard::priority, with null becoming an empty text.
    std::optional<std::string> priority;
    std::string color;
    std::optional<std::string> due_at, parent_card_id, assignee_user_id, claimed_by_user_id, claimed_device_id;
    std::string claimed_agent, claimed_session;
    std::optional<std::string> claimed_at;
    // Absent means the report carried no percentage; the cache then stores -2.
    std::optional<int64_t> progress_percent;
    // A non-empty state or a present percent is what makes the cache keep a progress record for
    // the card.
    std::string progress_state;
    std::optional<std::string> progress_label;
    std::string progress_label_ct;
    std::optional<std::string> progress_updated_at;
    int64_t version = 0;
    std::optional<std::string> created_by;
    std::string created_at, updated_at;
    std::optional<std::string> archived_at, deleted_at;
    // Tag ids are not copied into the board cache.
    std::vector<std::string> tag_ids;
    std::optional<claimedBy> claimed_by;
    // Read as a req field; not used by the cache code shown.
    bool moved = false;
};
inline auto recordFields(const cardRow*) {
    using R = cardRow;
    return rec::fields(
        rec::req("id", &R::id), rec::req("client_id", &R::client_id), rec::req("project_id", &R::project_id),
        rec::req("board_id", &R::board_id), rec::req("column_id", &R::column_id), rec::req("seq", &R::seq),
        rec::req("project_key", &R::project_key), rec::req("title", &R::title),
        rec::req("description", &R::description), rec::req("checklist", &R::checklist),
        rec::req("links", &R::links), rec::opt("content_ct", &R::content_ct).as<Base64Bytes>(),
        rec::req("content_version", &R::content_version), rec::req("work", &R::work),
        rec::opt("work_ct", &R::work_ct).as<Base64Bytes>(), rec::req("work_version", &R::work_version),
        rec::req("key_epoch", &R::key_epoch), rec::req("position", &R::position), rec::req("priority", &R::priority),
        rec::req("color", &R::color), rec::req("due_at", &R::due_at), rec::req("parent_card_id", &R::parent_card_id),
        rec::req("assignee_user_id", &R::assignee_user_id), rec::req("claimed_by_user_id", &R::claimed_by_user_id),
        rec::req("claimed_device_id", &R::claimed_device_id), rec::req("claimed_agent", &R::claimed_agent),
        rec::req("claimed_session", &R::claimed_session), rec::req("claimed_at", &R::claimed_at),
        rec::req("progress_percent", &R::progress_percent), rec::req("progress_state", &R::progress_state),
        rec::req("progress_label", &R::progress_label),
        rec::opt("progress_label_ct", &R::progress_label_ct).as<Base64Bytes>(),
        rec::req("progress_updated_at", &R::progress_updated_at), rec::req("version", &R::version),
        rec::req("created_by", &R::created_by), rec::req("created_at", &R::created_at),
        rec::req("updated_at", &R::updated_at), rec::req("archived_at", &R::archived_at),
        rec::req("deleted_at", &R::deleted_at), rec::req("tag_ids", &R::tag_ids),
        rec::req("claimed_by", &R::claimed_by), rec::req("moved", &R::moved));
}

// A card comment; the body is either plain in body or sealed in body_ct.
struct commentRow {
    std::string id;
    std::optional<std::string> client_id;
    std::string card_id, project_id;
    std::optional<std::string> author_user_id;
    std::string actor_kind, agent;
    std::optional<std::string> device_id;
    // to_agent and delivered_at are read as req fields; the shown code does not use them.
    bool to_agent = false;
    std::optional<std::string> delivered_at, body;
    std::string body_ct;
    int64_t key_epoch = 0, version = 0;
    std::string created_at, updated_at;
    std::optional<std::string> deleted_at;
};
inline auto recordFields(const commentRow*) {
    using R = commentRow;
    return rec::fields(rec::req("id", &R::id), rec::req("client_id", &R::client_id), rec::req("card_id", &R::card_id),
                       rec::req("project_id", &R::project_id), rec::req("author_user_id", &R::author_user_id),
                       rec::req("actor_kind", &R::actor_kind), rec::req("agent", &R::agent),
                       rec::req("device_id", &R::device_id), rec::req("to_agent", &R::to_agent),
                       rec::req("delivered_at", &R::delivered_at), rec::req("body", &R::body),
                       rec::opt("body_ct", &R::body_ct).as<Base64Bytes>(), rec::req("key_epoch", &R::key_epoch),
                       rec::req("version", &R::version), rec::req("created_at", &R::created_at),
                       rec::req("updated_at", &R::updated_at), rec::req("deleted_at", &R::deleted_at));
}

// One activity entry for a card; the label is either plain or sealed in label_ct.
struct activityRow {
    std::string id, card_id, project_id;
    std::optional<std::string> actor_user_id;
    std::string actor_kind, agent;
    std::optional<std::string> device_id;
    std::string type;
    // Read through JsonUnlessNull with an opt field, so a null or absent data key leaves the Json
    // default.
    Json data;
    std::optional<std::string> label;
    std::string label_ct;
    int64_t key_epoch = 0, version = 0;
    std::string created_at;
};
inline auto recordFields(const activityRow*) {
    using R = activityRow;
    return rec::fields(rec::req("id", &R::id), rec::req("card_id", &R::card_id), rec::req("project_id", &R::project_id),
                       rec::req("actor_user_id", &R::actor_user_id), rec::req("actor_kind", &R::actor_kind),
                       rec::req("agent", &R::agent), rec::req("device_id", &R::device_id), rec::req("type", &R::type),
                       rec::opt("data", &R::data).as<rec::JsonUnlessNull>(), rec::req("label", &R::label),
                       rec::opt("label_ct", &R::label_ct).as<Base64Bytes>(), rec::req("key_epoch", &R::key_epoch),
                       rec::req("version", &R::version), rec::req("created_at", &R::created_at));
}

// One page of changes; boardPull continues from next only while it is present and greater than the
// current cursor, and otherwise ends at the larger of the cursor and version.
struct changeSet {
    int64_t version = 0;
    // Example: from cursor 10, a page with next 25 makes the next request start at 25; a later
    // page with no next and version 30 leaves the cursor at 30.
    std::optional<int64_t> next;
    std::vector<boardRow> boards;
    std::vector<columnRow> columns;
    std::vector<tagRow> tags;
    std::vector<cardRow> cards;
    std::vector<commentRow> comments;
    std::vector<activityRow> activity;
};
inline auto recordFields(const changeSet*) {
    using R = changeSet;
    return rec::fields(rec::req("version", &R::version), rec::req("next", &R::next), rec::req("boards", &R::boards),
                       rec::req("columns", &R::columns), rec::req("tags", &R::tags), rec::req("cards", &R::cards),
                       rec::req("comments", &R::comments), rec::req("activity", &R::activity));
}

// A card together with its comments and activity list; activity_total is read as a separate req
// field.
struct cardDetail {
    cardRow card;
    std::vector<commentRow> comments;
    std::vector<activityRow> activity;
    int64_t activity_total = 0;
};
inline auto recordFields(const cardDetail*) {
    using R = cardDetail;
    return rec::fields(rec::req("card", &R::card), rec::req("comments", &R::comments),
                       rec::req("activity", &R::activity), rec::req("activity_total", &R::activity_total));
}

// A device as listed in a board context; online is a plain flag.
struct contextDevice {
    std::string id, name;
    bool online = false;
};
inline auto recordFields(const contextDevice*) {
    using R = contextDevice;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("online", &R::online));
}
struct contextMember {
    std::string user_id, display_name, avatar_color, role;
};
inline auto recordFields(const contextMember*) {
    using R = contextMember;
    return rec::fields(rec::req("user_id", &R::user_id), rec::req("display_name", &R::display_name),
                       rec::req("avatar_color", &R::avatar_color), rec::req("role", &R::role));
}
// The caller's view of a project's boards: their user id, kind, agent and role, plus the card ids
// in my_claims, the devices and the members.
struct boardContext {
    std::string user_id, kind, agent, role;
    std::vector<std::string> my_claims;
    std::vector<contextDevice> devices;
    std::vector<contextMember> members;
};
inline auto recordFields(const boardContext*) {
    using R = boardContext;
    return rec::fields(rec::req("user_id", &R::user_id), rec::req("kind", &R::kind), rec::req("agent", &R::agent),
                       rec::req("role", &R::role), rec::req("my_claims", &R::my_claims),
                       rec::req("devices", &R::devices), rec::req("members", &R::members));
}

// A project member; public_key holds raw bytes decoded from base64 and is left out when empty.
struct memberRow {
    std::string user_id, email, display_name, avatar_color, role;
    std::string public_key;
    // Both nullable: absent or null leaves no value.
    std::optional<std::string> keypair_changed_at, invited_by;
    std::string created_at;
};
inline auto recordFields(const memberRow*) {
    using R = memberRow;
    return rec::fields(rec::req("user_id", &R::user_id), rec::req("email", &R::email),
                       rec::req("display_name", &R::display_name), rec::req("avatar_color", &R::avatar_color),
                       rec::req("role", &R::role), rec::opt("public_key", &R::public_key).as<Base64Bytes>(),
                       rec::req("keypair_changed_at", &R::keypair_changed_at),
                       rec::req("invited_by", &R::invited_by), rec::req("created_at", &R::created_at));
}

// A registered device; caps stays raw JSON so each reader can pick the keys it needs.
struct deviceRow {
    std::string id, name, platform, kind;
    Json caps;
    std::string app_version;
    bool online = false;
    std::string last_seen_at, created_at;
};
inline auto recordFields(const deviceRow*) {
    using R = deviceRow;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("platform", &R::platform),
                       rec::req("kind", &R::kind), rec::opt("caps", &R::caps).as<rec::JsonUnlessNull>(),
                       rec::req("app_version", &R::app_version), rec::req("online", &R::online),
                       rec::req("last_seen_at", &R::last_seen_at), rec::req("created_at", &R::created_at));
}
// Fields named like keys that a device's caps may hold; projects is optional, so a missing list is
// told apart from an empty one.
struct deviceCaps {
    bool start_card = false;
    std::optional<std::vector<std::string>> projects;
    std::vector<std::string> card_tabs;
};
inline auto recordFields(const deviceCaps*) {
    using R = deviceCaps;
    return rec::fields(rec::req("start_card", &R::start_card), rec::req("projects", &R::projects),
                       rec::req("card_tabs", &R::card_tabs));
}

// A command queued for a device; payload and result stay raw JSON and keep the Json default when
// null or absent.
struct deviceCommandRow {
    std::string id, user_id, device_id;
    // Nullable: a command need not belong to a project.
    std::optional<std::string> project_id;
    std::string type;
    Json payload;
    std::string status;
    Json result;
    std::string created_by, created_at, expires_at;
    std::optional<std::string> delivered_at, finished_at;
    bool online = false;

    // The payload's card_id; empty when the payload is not an object with a text card_id.
    std::string cardID() const;
};
inline auto recordFields(const deviceCommandRow*) {
    using R = deviceCommandRow;
    return rec::fields(rec::req("id", &R::id), rec::req("user_id", &R::user_id), rec::req("device_id", &R::device_id),
                       rec::req("project_id", &R::project_id), rec::req("type", &R::type),
                       rec::opt("payload", &R::payload).as<rec::JsonUnlessNull>(), rec::req("status", &R::status),
                       rec::opt("result", &R::result).as<rec::JsonUnlessNull>(),
                       rec::req("created_by", &R::created_by), rec::req("created_at", &R::created_at),
                       rec::req("expires_at", &R::expires_at), rec::req("delivered_at", &R::delivered_at),
                       rec::req("finished_at", &R::finished_at), rec::req("online", &R::online));
}

// ---- the board cache file (camelCase) ----

struct cachedBoard {
    // One board in the cache file; the name is already opened from name_ct, and archived records
    // only whether archived_at was present.
    std::string id, name, color;
    double position = 0;
    bool archived = false;
    // storeIfChanged compares with this, so an unchanged board does not count as a change.
    bool operator==(const cachedBoard&) const = default;
};
inline auto recordFields(const cachedBoard*) {
    using R = cachedBoard;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("color", &R::color),
                       rec::req("position", &R::position), rec::req("archived", &R::archived));
}
// One column in the cache file; wipLimit is 0 when the wire row had no limit.
struct cachedColumn {
    std::string id, boardId, name, kind;
    double position = 0;
    int64_t wipLimit = 0;
    bool operator==(const cachedColumn&) const = default;
};
inline auto recordFields(const cachedColumn*) {
    using R = cachedColumn;
    return rec::fields(rec::req("id", &R::id), rec::req("boardId", &R::boardId), rec::req("name", &R::name),
                       rec::req("kind", &R::kind), rec::req("position", &R::position),
                       rec::req("wipLimit", &R::wipLimit));
}
// A claim in the cache file; deviceId is empty when the wire row had no device.
struct cachedClaim {
    std::string userId, displayName, deviceId, deviceName, agent, session;
    bool operator==(const cachedClaim&) const = default;
};
inline auto recordFields(const cachedClaim*) {
    using R = cachedClaim;
    return rec::fields(rec::req("userId", &R::userId), rec::req("displayName", &R::displayName),
                       rec::req("deviceId", &R::deviceId), rec::req("deviceName", &R::deviceName),
                       rec::req("agent", &R::agent), rec::req("session", &R::session));
}
// Progress in the cache file, set only when the wire row had a state or a percentage; the label is
// already opened.
struct cachedProgress {
    int64_t percent = -2; // -2: the report carried no percentage
    std::string state, label, updatedAt;
    bool operator==(const cachedProgress&) const = default;
};
inline auto recordFields(const cachedProgress*) {
    using R = cachedProgress;
    return rec::fields(rec::req("percent", &R::percent), rec::req("state", &R::state), rec::req("label", &R::label),
                       rec::req("updatedAt", &R::updatedAt));
}
// A card in the cache file, built by cardFromRow; apply replaces it on every row and does not
// compare it with the stored copy.
struct cachedCard {
    std::string id, boardId, columnId;
    int64_t seq = 0;
    std::string projectKey, title;
    double position = 0;
    bool archived = false;
    cardWork work;
    // Copied from the row's work_version, alongside the decoded work.
    int64_t workVersion = 0;
    // Empty when the wire row had no claimed_by object.
    std::optional<cachedClaim> claim;
    std::optional<cachedProgress> progress;
    std::string priority; // urgent, high, medium, low; empty for none
    bool operator==(const cachedCard&) const = default;
};
inline auto recordFields(const cachedCard*) {
    using R = cachedCard;
    return rec::fields(rec::req("id", &R::id), rec::req("boardId", &R::boardId), rec::req("columnId", &R::columnId),
                       rec::req("seq", &R::seq), rec::req("projectKey", &R::projectKey), rec::req("title", &R::title),
                       rec::req("position", &R::position), rec::req("archived", &R::archived),
                       rec::req("work", &R::work), rec::req("workVersion", &R::workVersion),
                       rec::req("claim", &R::claim), rec::req("progress", &R::progress),
                       rec::opt("priority", &R::priority));
}
// The on-disk cache of one cloud project; readBoardCache refuses a file whose cloudProjectId is
// not the id it was asked for.
struct boardCacheFile {
    std::string cloudProjectId;
    // The pull cursor the contents match; ensureLoaded loads the file only when this equals the
    // cursor it is given, unless any version is allowed.
    int64_t version = 0;
    std::string updatedAt;
    std::vector<cachedBoard> boards;
    std::vector<cachedColumn> columns;
    std::vector<cachedCard> cards;
};
inline auto recordFields(const boardCacheFile*) {
    using R = boardCacheFile;
    return rec::fields(rec::req("cloudProjectId", &R::cloudProjectId), rec::req("version", &R::version),
                       rec::req("updatedAt", &R::updatedAt), rec::req("boards", &R::boards),
                       rec::req("columns", &R::columns), rec::req("cards", &R::cards));
}

// ---- the board view's records (camelCase; lists are never null) ----

struct CardClaimView {
    // A claim as the board view shows it; mine is a flag kept apart from the claim's own fields.
    std::string displayName, deviceName, agent, session;
    bool mine = false;
};
inline auto recordFields(const CardClaimView*) {
    using R = CardClaimView;
    return rec::fields(rec::req("displayName", &R::displayName), rec::req("deviceName", &R::deviceName),
                       rec::req("agent", &R::agent), rec::req("session", &R::session), rec::req("mine", &R::mine));
}
// The view's copy of a card's work location, without the commit, with pr_url renamed prUrl.
struct CardWorkView {
    std::string repo, branch, worktree, prUrl;
};
inline auto recordFields(const CardWorkView*) {
    using R = CardWorkView;
    return rec::fields(rec::req("repo", &R::repo), rec::req("branch", &R::branch), rec::req("worktree", &R::worktree),
                       rec::req("prUrl", &R::prUrl));
}
struct CardProgressView {
    // Defaults to -1, while cachedProgress defaults to -2.
    int64_t percent = -1;
    std::string state, label;
};
inline auto recordFields(const CardProgressView*) {
    using R = CardProgressView;
    return rec::fields(rec::req("percent", &R::percent), rec::req("state", &R::state), rec::req("label", &R::label));
}
// One card as shown in a column; claim, work and progress are optional sub-records.
struct CardView {
    std::string id;
    int64_t seq = 0;
    std::string cardRef, title, boardId, columnKind;
    std::optional<CardClaimView> claimedBy;
    std::optional<CardWorkView> work;
    std::optional<CardProgressView> progress;
    std::string tab;
    std::string priority; // urgent, high, medium, low; left out when none
};
inline auto recordFields(const CardView*) {
    using R = CardView;
    return rec::fields(rec::req("id", &R::id), rec::req("seq", &R::seq), rec::req("cardRef", &R::cardRef),
                       rec::req("title", &R::title), rec::req("boardId", &R::boardId),
                       rec::req("columnKind", &R::columnKind), rec::req("claimedBy", &R::claimedBy),
                       rec::req("work", &R::work), rec::req("progress", &R::progress), rec::req("tab", &R::tab),
                       rec::opt("priority", &R::priority));
}
// A column in the view; count is a field of its own, separate from the cards list.
struct ColumnView {
    std::string id, name, kind;
    int64_t wipLimit = 0, count = 0;
    std::vector<CardView> cards;
};
inline auto recordFields(const ColumnView*) {
    using R = ColumnView;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("kind", &R::kind),
                       rec::req("wipLimit", &R::wipLimit), rec::req("count", &R::count), rec::req("cards", &R::cards));
}
struct BoardView {
    std::string id, name, color;
    std::vector<ColumnView> columns;
};
inline auto recordFields(const BoardView*) {
    using R = BoardView;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("color", &R::color),
                       rec::req("columns", &R::columns));
}
// A project's boards for the view; unshared is a flag beside the project and cloud ids.
struct BoardSummary {
    std::string projectId, cloudProjectId, role;
    int64_t version = 0;
    bool unshared = false;
    std::vector<BoardView> boards;
};
inline auto recordFields(const BoardSummary*) {
    using R = BoardSummary;
    return rec::fields(rec::req("projectId", &R::projectId), rec::req("cloudProjectId", &R::cloudProjectId),
                       rec::req("role", &R::role), rec::req("version", &R::version),
                       rec::req("unshared", &R::unshared), rec::req("boards", &R::boards));
}
// A project member as shown to the user, with a key fingerprint and a pinned flag.
struct MemberInfo {
    std::string userId, email, displayName, avatarColor, role, fingerprint;
    bool pinned = false;
    std::string changedAt, createdAt;
};
inline auto recordFields(const MemberInfo*) {
    using R = MemberInfo;
    return rec::fields(rec::req("userId", &R::userId), rec::req("email", &R::email),
                       rec::req("displayName", &R::displayName), rec::req("avatarColor", &R::avatarColor),
                       rec::req("role", &R::role), rec::req("fingerprint", &R::fingerprint),
                       rec::req("pinned", &R::pinned), rec::req("changedAt", &R::changedAt),
                       rec::req("createdAt", &R::createdAt));
}
// A device as shown to the user; thisDevice and startCard are flags, and projects is a plain list
// that the record rules above keep non-null.
struct DeviceInfo {
    std::string id, name, platform, kind, appVersion;
    bool online = false;
    std::string lastSeenAt;
    bool thisDevice = false, startCard = false;
    std::vector<std::string> projects;
};
inline auto recordFields(const DeviceInfo*) {
    using R = DeviceInfo;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("platform", &R::platform),
                       rec::req("kind", &R::kind), rec::req("appVersion", &R::appVersion),
                       rec::req("online", &R::online), rec::req("lastSeenAt", &R::lastSeenAt),
                       rec::req("thisDevice", &R::thisDevice), rec::req("startCard", &R::startCard),
                       rec::req("projects", &R::projects));
}

} // namespace vesk
