// Cloud project and item records: the three listing requests and the sealing of metadata and
// item records under a project key.
#include "cloud/records.h"

#include "base/json_record.h"
#include "base/log.h"
#include "store/crypto.h"

namespace vesk {

namespace {

struct projectList {
    std::vector<cloudProject> projects;
};
// The overload is chosen by pointer type when rec::read fills a projectList; it maps only the
// reply's "projects" key.
inline auto recordFields(const projectList*) { return rec::fields(rec::req("projects", &projectList::projects)); }

struct itemList {
    std::vector<cloudItem> items;
};
inline auto recordFields(const itemList*) { return rec::fields(rec::req("items", &itemList::items)); }

// The lenient read's result is discarded, so a reply without a readable "projects" array gives an
// empty list; only a failed request is an error.
Result<std::vector<cloudProject>> listAt(const cloudClient& c, const char* path) {
    Json reply;
    TRY(c.doWith("GET", path, nullptr, &reply));
    projectList l;
    (void)rec::read(reply, l, rec::Mode::lenient);
    return std::move(l.projects);
}

} // namespace

Result<std::vector<cloudProject>> listProjects(const cloudClient& c) { return listAt(c, "/v1/projects"); }

Result<std::vector<cloudProject>> listProjectsAll(const cloudClient& c) {
    return listAt(c, "/v1/projects?scope=all");
}

Result<boardProjectRow> projectDetail(const cloudClient& c, const std::string& cloudID) {
    Json reply;
    auto r = c.doWith("GET", "/v1/projects/" + escapePathSegment(cloudID), nullptr, &reply);
    boardProjectRow row;
    (void)rec::read(reply, row, rec::Mode::lenient);
    // When the request failed, its error is returned and the row decoded from the reply is
    // dropped.
    if (!r) return fail(r.error());
    return row;
}

Result<std::vector<cloudItem>> listItems(const cloudClient& c, const std::string& cloudID, int64_t since) {
    std::string path = "/v1/projects/" + escapePathSegment(cloudID) + "/items";
    // A since of 0 or below leaves out the query, so every item is listed.
    if (since > 0) path += "?since=" + std::to_string(since);
    Json reply;
    TRY(c.doWith("GET", path, nullptr, &reply));
    itemList l;
    (void)rec::read(reply, l, rec::Mode::lenient);
    return std::move(l.items);
}

std::string recordText(const nlohmann::json& record) {
    // Compact JSON (no indentation) without escaping non-ASCII; invalid UTF-8 is replaced with
    // U+FFFD rather than making the dump throw.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> sealMetadata(const std::string& projectKey, const std::string& name,
                                 const std::string& description, const std::string& icon, int64_t iconAt) {
    cloudMetadataPayload m{name, description, icon, iconAt};
    return gcmSeal(projectKey, dumpJson(Json(m)));
}

Result<projectMeta> openProjectMetadata(const std::string& projectKey, const std::string& sealed) {
    // An empty sealed record gets the same error as one that fails to open, so callers see only
    // the two messages.
    if (sealed.empty()) return fail("metadata did not decrypt");
    auto plain = gcmOpen(projectKey, sealed);
    if (!plain) return fail("metadata did not decrypt");
    auto j = parseJson(*plain);
    if (!j || !j->is_object()) return fail("metadata unreadable");
    cloudMetadataPayload m;
    // The strict read rejects a record with a missing required field, and a record with an empty
    // name is treated as unreadable too.
    if (!rec::read(*j, m, rec::Mode::strict) || m.name.empty()) return fail("metadata unreadable");
    return projectMeta{m.name, m.description, m.icon, m.iconAt};
}

Result<projectMeta> projectMetadata(const std::string& projectKey, const cloudProject& p) {
    if (p.name && !p.name->empty()) {
        projectMeta m{*p.name, p.description.value_or(""), p.icon, 0};
        if (!p.nameCt.empty()) {
            // A sealed record that does not open is ignored and the readable values stand.
            // Example: readable name "Web" with an empty icon, and a sealed icon X stamped 5000,
            // gives icon X with iconAt 5000; a readable icon Y against sealed X keeps Y with
            // iconAt 0.
            if (auto sealed = openProjectMetadata(projectKey, p.nameCt)) {
                if (m.icon.empty()) m.icon = sealed->icon;
                if (sealed->icon == m.icon) m.iconAt = sealed->iconAt;
            }
        }
        return m;
    }
    return openProjectMetadata(projectKey, p.nameCt);
}

Result<pushItem> sealedItem(const std::string& projectKey, const std::string& kind, const std::string& clientID,
                            const nlohmann::json& record) {
    auto sealed = gcmSeal(projectKey, recordText(record));
    if (!sealed) return fail(sealed.error());
    // A sealed item carries no readable copy and is not a deletion.
    return pushItem{clientID, kind, std::move(*sealed), std::nullopt, false};
}

Result<pushItem> readableItem(const std::string& projectKey, const std::string& kind, const std::string& clientID,
                              const nlohmann::json& record) {
    auto it = TRY(sealedItem(projectKey, kind, clientID, record));
    // The readable copy is the very text that was sealed, so both forms carry the same record.
    it.content = recordText(record);
    return it;
}

Result<std::string> itemRecord(const std::string& projectKey, const cloudItem& item) {
    // A note prefers its readable copy; any other kind ignores a readable copy (and logs it) and
    // opens only its ciphertext.
    if (item.kind == "note") {
        if (item.content) return *item.content;
        if (item.ciphertext.empty()) return fail("the item carries no record");
        return gcmOpen(projectKey, item.ciphertext);
    }
    if (item.content)
        logf("cloud", "a %s item arrived with a readable copy; reading its sealed record instead", item.kind.c_str());
    if (item.ciphertext.empty()) return fail(format("the %s carries no sealed record", item.kind.c_str()));
    return gcmOpen(projectKey, item.ciphertext);
}

std::optional<nlohmann::json> recordMap(const std::string& text) {
    auto j = parseJson(text);
    if (!j || !j->is_object()) return std::nullopt;
    // Going through dumpJson text and nlohmann's non-throwing parse turns the project's Json into
    // an nlohmann::json; a failed parse gives a discarded value and so nothing.
    auto m = nlohmann::json::parse(dumpJson(*j), nullptr, false);
    if (m.is_discarded()) return std::nullopt;
    return m;
}

} // namespace vesk
