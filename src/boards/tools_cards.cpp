// Card operations of the board tools: list, show, create, update, move.
#include <algorithm>

#include "base/json_record.h"
#include "base/text.h"
#include "boards/summary.h"
#include "boards/tools.h"

namespace vesk {

namespace {

bool isPriority(const std::string& p) { return p == "urgent" || p == "high" || p == "medium" || p == "low"; }

Error priorityError(const std::string& p) {
    return Error::make("priority must be urgent, high, medium or low (got " + goQuote(p) + ")");
}

} // namespace

// Builds a map from column id to its index on the board, so cards sort by that index and then by
// position. A card whose column is not on the board gets index 0 and sorts among the first
// column's cards. stable_sort keeps the service's order for equal positions.
void sortCardsForBoard(std::vector<cardRow>& cards, const boardEntry& board) {
    std::map<std::string, size_t> order;
    for (size_t i = 0; i < board.columns.size(); ++i) order.emplace(board.columns[i].row.id, i);
    auto colOf = [&](const cardRow& c) {
        auto it = order.find(c.column_id);
        return it == order.end() ? size_t(0) : it->second;
    };
    std::stable_sort(cards.begin(), cards.end(), [&](const cardRow& a, const cardRow& b) {
        size_t ca = colOf(a), cb = colOf(b);
        if (ca != cb) return ca < cb;
        return a.position < b.position;
    });
}

// Makes the board with the default columns but leaves any boardIndex already read untouched, so
// the caller must re-read the index to see the new board.
Result<void> boardScope::createDefaultBoard(const std::string& name) {
    auto made = boardCreate(*c, cloudID, name, defaultBoardColumns());
    if (!made) return fail(boardToolError(made.error()));
    return {};
}

Result<cardListOut> boardTools::list(const std::string& project, const std::string& directory,
                                     const std::string& board, bool archived) {
    auto sc = TRY(scope(project, directory));
    auto idx = TRY(sc.index());
    cardListOut out;
    out.project = sc.projectName();
    out.url = sc.cardWebURL(0);
    for (const auto& b : idx.boards) out.boards.push_back(b.name);
    // With no board the call returns early with only the hint filled in. Listing never creates a
    // board.
    if (idx.boards.empty()) {
        out.hint = "This project has no board yet. card_create makes one with the default columns.";
        return out;
    }
    // An empty board argument picks the first board that is not archived.
    const boardEntry* b = TRY(idx.board(board));
    out.board = b->name;
    out.boardId = b->row.id;
    // Live and archived cards are separate requests. Archived cards are fetched, shown and counted
    // only when asked for.
    auto live = cardsList(*sc.c, b->row.id, false);
    if (!live) return fail(boardToolError(live.error()));
    std::vector<cardRow> cards = std::move(live->cards);
    if (archived) {
        auto old = cardsList(*sc.c, b->row.id, true);
        if (!old) return fail(boardToolError(old.error()));
        cards.insert(cards.end(), std::make_move_iterator(old->cards.begin()),
                     std::make_move_iterator(old->cards.end()));
    }
    // The sort runs after the merge, so archived cards fall in among the live ones by column and
    // position instead of trailing at the end.
    sortCardsForBoard(cards, *b);
    std::string session = boardToolSession("");
    std::map<std::string, int64_t> counts;
    out.cards.reserve(cards.size());
    for (const auto& c : cards) {
        out.cards.push_back(TRY(sc.brief(idx, session, c)));
        // Counts are keyed by column id. Cards in a column the board does not list are counted
        // here but never reported, since only the board's own columns are read back below.
        counts[c.column_id]++;
    }
    // operator[] yields 0 for a column with no cards, so every column of the board gets an entry.
    for (const auto& col : b->columns) out.columns.push_back({col.row.id, col.name, col.row.kind, counts[col.row.id]});
    return out;
}

Result<cardFullOut> boardTools::show(const std::string& card, const std::string& project,
                                     const std::string& directory) {
    auto sc = TRY(scope(project, directory));
    // The card is resolved before the index. An empty card argument means the tab's bound card.
    auto detail = TRY(sc.card(card));
    auto idx = TRY(sc.index());
    return sc.full(idx, detail, boardToolSession(""));
}

Result<cardBriefOut> boardTools::create(const std::string& title, const std::string& description,
                                        const std::string& project, const std::string& directory,
                                        const std::string& board, const std::string& column,
                                        const std::string& priority) {
    // Only the title is trimmed. The description is sent exactly as given.
    std::string t(trimSpace(title));
    if (t.empty()) return fail("a card needs a title");
    // Validation happens before scope(), so a bad priority costs no request.
    if (!priority.empty() && !isPriority(priority)) return fail(priorityError(priority));
    auto sc = TRY(scope(project, directory));
    auto idx = TRY(sc.index());
    // The first card of a boardless project creates a board named "Board". A board argument naming
    // anything else, compared ignoring case, is refused instead of creating a board under that
    // name.
    if (idx.boards.empty()) {
        std::string named(trimSpace(board));
        if (!named.empty() && !equalFoldAscii(named, "Board"))
            return fail("no board named " + goQuote(board) + " in this project");
        TRY(sc.createDefaultBoard("Board"));
        // Re-read so that idx.board below can find the board just created.
        idx = TRY(sc.index());
    }
    const boardEntry* b = TRY(idx.board(board));
    // Each call sends a fresh random client_id.
    Json body = {{"client_id", newClientID()}, {"title", t}};
    if (!description.empty()) body["description"] = description;
    // The column is looked up on the chosen board, so an unknown column fails before anything is
    // created. Without a column the service picks one.
    if (!column.empty()) body["column_id"] = TRY(b->column(column))->row.id;
    if (!priority.empty()) body["priority"] = priority;
    auto made = cardCreate(*sc.c, b->row.id, attributed(std::move(body)));
    if (!made) return fail(boardToolError(made.error()));
    // The service may place the card in a column this index does not know. In that case the index
    // is re-read once so the brief can name it. A failed re-read is ignored and the old index is
    // used.
    const boardEntry* at = idx.boardByID(made->board_id);
    bool known = at && std::any_of(at->columns.begin(), at->columns.end(),
                                   [&](const columnEntry& c) { return c.row.id == made->column_id; });
    if (!known)
        if (auto again = sc.index()) idx = std::move(*again);
    return sc.brief(idx, boardToolSession(""), *made);
}

Result<cardBriefOut> boardTools::update(const std::string& card, const std::string& title,
                                        const std::string& description, const std::string& priority,
                                        std::optional<bool> archived, const std::string& project,
                                        const std::string& directory) {
    // "none" is accepted only here. It clears the priority and is sent as JSON null below.
    if (!priority.empty() && priority != "none" && !isPriority(priority)) return fail(priorityError(priority));
    // Only an unset archived counts as nothing. archived=false is a change on its own.
    if (title.empty() && description.empty() && priority.empty() && !archived)
        return fail("nothing to change: pass a title, a description, a priority or archived");
    auto sc = TRY(scope(project, directory));
    auto detail = TRY(sc.card(card));
    const cardRow& row = detail.card;
    Json body = Json::object();
    if (!title.empty() || !description.empty()) {
        // A row whose title is readable takes a partial patch. Only the given fields are sent.
        if (row.title) {
            if (!title.empty()) body["title"] = title;
            if (!description.empty()) body["description"] = description;
        } else {
            // Sealed content goes back whole and in plain form, with the given parts replaced.
            auto text = TRY(sc.content(row));
            if (!title.empty()) text.title = title;
            if (!description.empty()) text.description = description;
            body["title"] = text.title;
            body["description"] = text.description;
            body["checklist"] = Json(text.checklist);
            body["links"] = Json(text.links);
        }
        // The patch carries the content version just read, so the change is tied to the card as
        // this call saw it.
        body["if_content_version"] = row.content_version;
    }
    if (!priority.empty()) body["priority"] = priority == "none" ? Json(nullptr) : Json(priority);
    if (archived) body["archived"] = *archived;
    auto changed = cardPatch(*sc.c, row.id, attributed(std::move(body)));
    if (!changed) return fail(boardToolError(changed.error()));
    // The index is read only after the patch succeeds, and only to render the brief.
    auto idx = TRY(sc.index());
    return sc.brief(idx, boardToolSession(""), *changed);
}

Result<cardBriefOut> boardTools::move(const std::string& card, const std::string& column, const std::string& board,
                                      const std::string& project, const std::string& directory) {
    // The column is checked trimmed. The board argument may be empty.
    if (trimSpace(column).empty()) return fail("a move needs a column");
    auto sc = TRY(scope(project, directory));
    auto detail = TRY(sc.card(card));
    auto idx = TRY(sc.index());
    // A named board lets the card move across boards. Otherwise the target is the card's own
    // board.
    const boardEntry* target = nullptr;
    if (!trimSpace(board).empty()) {
        target = TRY(idx.board(board));
    } else {
        target = idx.boardByID(detail.card.board_id);
        if (!target) return fail("the board of this card is gone; name the board to move it to");
    }
    const columnEntry* col = TRY(target->column(column));
    // Only column_id is sent, so the card's place within the column is left to the service.
    auto moved = cardPatch(*sc.c, detail.card.id, attributed(Json{{"column_id", col->row.id}}));
    if (!moved) return fail(boardToolError(moved.error()));
    return sc.brief(idx, boardToolSession(""), *moved);
}

} // namespace vesk
