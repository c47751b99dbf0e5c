// The board step of the vault-split backfill.
#include "boards/backfill.h"

#include "base/json_record.h"
#include "base/text.h"
#include "boards/client.h"

namespace vesk {

namespace {

Result<void> patch(const cloudClient& c, const char* what, const std::string& id, const Json& body) {
    // The id is escaped as one path segment, and nullptr means no response body is decoded.
    return c.doWith("PATCH", std::string("/v1/") + what + "/" + escapePathSegment(id), &body, nullptr);
}

// Boards, columns and tags: a sealed {name, description} twin behind a missing readable name.
void renameRow(const cloudClient& c, const std::string& key, backfillReport& r, const char* noun,
               const char* route, const std::string& id, const std::optional<std::string>& name,
               const std::string& nameCt, int64_t& count, bool withDescription) {
    // Only a row with no readable name but a sealed twin needs work; every other row is left
    // alone.
    if (name || nameCt.empty()) return;
    auto opened = openJSON(key, nameCt);
    if (!opened) {
        // Failures are noted in the report and the pass goes on to the next row.
        r.left(format("%s %s did not open with this project's vault key", noun, idPrefix(id).c_str()));
        return;
    }
    std::string n, d;
    getField(*opened, "name", n);
    getField(*opened, "description", d);
    Json body = {{"name", n}};
    // Only boards carry a description, and an empty one is not sent.
    if (withDescription && !d.empty()) body["description"] = d;
    if (auto sent = patch(c, route, id, body); !sent) {
        r.left(format("%s %s was not re-uploaded: %s", noun, idPrefix(id).c_str(), sent.error().message().c_str()));
        return;
    }
    // Counted only after the server accepted the patch.
    ++count;
}

} // namespace

void backfillBoardPage(const cloudClient& c, const std::string& key, backfillReport& r, const changeSet& page) {
    // Deleted rows of every kind are skipped.
    for (const auto& b : page.boards)
        if (!b.deleted_at) renameRow(c, key, r, "board", "boards", b.id, b.name, b.name_ct, r.Boards, true);
    for (const auto& col : page.columns)
        if (!col.deleted_at) renameRow(c, key, r, "column", "columns", col.id, col.name, col.name_ct, r.Columns, false);
    for (const auto& t : page.tags)
        if (!t.deleted_at) renameRow(c, key, r, "tag", "tags", t.id, t.name, t.name_ct, r.Tags, false);

    // The card and comment helpers take a key source; this one always hands back the project key
    // given to this pass.
    keySource keys = [&key]() -> Result<std::string> { return key; };
    for (const auto& card : page.cards) {
        if (card.deleted_at) continue;
        std::string ref = cardRef(card.project_key, card.seq);
        Json body = Json::object();
        // Content and work are handled separately, and each is sent only when its readable form is
        // missing and its sealed form exists. The version fields ride along with the part they
        // belong to.
        if (!card.title && !card.content_ct.empty()) {
            auto content = cardContentOf(keys, card);
            if (!content) {
                r.left(format("card %s did not open with this project's vault key", ref.c_str()));
                continue;
            }
            body["title"] = content->title;
            body["description"] = content->description;
            body["checklist"] = Json(content->checklist);
            body["links"] = Json(content->links);
            body["if_content_version"] = card.content_version;
        }
        if (!card.work && !card.work_ct.empty()) {
            auto work = cardWorkOf(keys, card);
            if (!work) {
                r.left(format("the work of card %s did not open with this project's vault key", ref.c_str()));
                continue;
            }
            body["work"] = Json(*work);
            body["if_work_version"] = card.work_version;
        }
        // An empty body means the card already has readable content and work.
        if (body.empty()) continue;
        if (auto sent = cardPatch(c, card.id, body); !sent) {
            r.left(format("card %s was not re-uploaded: %s", ref.c_str(), sent.error().message().c_str()));
            continue;
        }
        ++r.Cards;
    }
    for (const auto& cm : page.comments) {
        // Only live comments with a sealed body and no readable one are rewritten.
        if (cm.deleted_at || cm.body || cm.body_ct.empty()) continue;
        auto body = commentBodyOf(keys, cm);
        if (!body) {
            r.left(format("comment %s did not open with this project's vault key", idPrefix(cm.id).c_str()));
            continue;
        }
        if (auto sent = patch(c, "comments", cm.id, Json{{"body", *body}}); !sent) {
            r.left(format("comment %s was not re-uploaded: %s", idPrefix(cm.id).c_str(),
                          sent.error().message().c_str()));
            continue;
        }
        ++r.Comments;
    }
}

void backfillBoardHistory(const cloudClient& c, const std::string& cloudID, const std::string& key,
                          backfillReport& r) {
    int64_t cursor = 0;
    int pages = 0;
    for (;;) {
        // The limit is checked before each fetch, so at most kBackfillBoardPages pages are walked
        // in one pass.
        if (pages >= kBackfillBoardPages) {
            r.left("the board has more history than one backfill pass walks; the next sync carries on");
            return;
        }
        auto page = boardChanges(c, cloudID, cursor, 0);
        if (!page) {
            r.left(format("the board could not be read: %s", page.error().message().c_str()));
            return;
        }
        backfillBoardPage(c, key, r, *page);
        if (!page->next) return;
        ++pages;
        // A next cursor that does not move forward ends the walk rather than fetching the same
        // page again.
        if (*page->next <= cursor) return;
        cursor = *page->next;
    }
}

// Registers the history walk as the backfill's board step.
void installBoardBackfill() { setBackfillBoardStep(backfillBoardHistory); }

} // namespace vesk
