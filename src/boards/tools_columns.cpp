// Column operations of the board tools: list, add, update, remove.
#include <charconv>

#include "base/json_record.h"
#include "base/text.h"
#include "boards/tools.h"

namespace vesk {

namespace {

// Used only in messages. It lists the same kinds isKind accepts, in the same order.
constexpr const char* kKindList = "backlog, todo, in_progress, review, done, custom";

// Exact, case-sensitive match. Callers trim and lower-case the kind first.
bool isKind(const std::string& k) {
    return k == "backlog" || k == "todo" || k == "in_progress" || k == "review" || k == "done" || k == "custom";
}

// Quotes the caller's original text, not the normalised form.
Error kindError(const std::string& given) {
    return Error::make(goQuote(given) + " is not a column kind. Use one of " + kKindList + ".");
}

// The position right after column a: halfway to the next one, or 1024 beyond the last.
double placeAfter(const boardEntry& board, const columnEntry& a) {
    // Example: columns at 1024 and 2048. After the first gives 1536. After the last gives 3072. A
    // column not found on the board also gets +1024.
    for (size_t i = 0; i < board.columns.size(); ++i)
        if (board.columns[i].row.id == a.row.id) {
            if (i + 1 < board.columns.size()) return (a.row.position + board.columns[i + 1].row.position) * 0.5;
            break;
        }
    return a.row.position + 1024;
}

// A column missing from counts keeps the default card and archived counts. columnAdd passes an
// empty map for a column that is new.
columnOut columnOutOf(const boardEntry& board, const columnRow& row, const std::string& name,
                      const columnCounts& counts) {
    columnOut o;
    o.id = row.id;
    o.board = board.name;
    o.boardId = board.row.id;
    o.name = name;
    o.kind = row.kind;
    o.position = row.position;
    o.wipLimit = row.wip_limit;
    if (auto it = counts.find(row.id); it != counts.end()) {
        o.cards = it->second.live;
        o.archived = it->second.archived;
    }
    return o;
}

} // namespace

// Makes two list requests, live and then archived. Either failure aborts. Columns without cards
// are absent from the result.
Result<columnCounts> boardScope::countColumns(const boardEntry& board) {
    columnCounts counts;
    for (bool archived : {false, true}) {
        auto got = cardsList(*c, board.row.id, archived);
        if (!got) return fail(boardToolError(got.error()));
        for (const auto& card : got->cards) {
            // operator[] creates a zeroed tally the first time a column id is seen.
            auto& t = counts[card.column_id];
            (archived ? t.archived : t.live)++;
        }
    }
    return counts;
}

Result<columnListOut> boardTools::columnList(const std::string& board, const std::string& project,
                                             const std::string& directory) {
    auto sc = TRY(scope(project, directory));
    auto idx = TRY(sc.index());
    const boardEntry* b = TRY(idx.board(board));
    // Counting fetches every card of the board, live and archived.
    auto counts = TRY(sc.countColumns(*b));
    columnListOut out;
    out.project = sc.projectName();
    out.board = b->name;
    out.boardId = b->row.id;
    out.url = sc.cardWebURL(0);
    for (const auto& c : b->columns) out.columns.push_back(columnOutOf(*b, c.row, c.name, counts));
    return out;
}

Result<columnOut> boardTools::columnAdd(const std::string& name, const std::string& kind, const std::string& board,
                                        const std::string& after, std::optional<int64_t> limit,
                                        const std::string& project, const std::string& directory) {
    // The name is trimmed. An empty kind becomes "custom".
    std::string n(trimSpace(name));
    if (n.empty()) return fail("a column needs a name");
    // The kind is trimmed and lower-cased, so " In_Progress " is accepted as in_progress.
    std::string k = toLowerAscii(trimSpace(kind));
    if (k.empty()) k = "custom";
    if (!isKind(k)) return fail(kindError(kind));
    auto sc = TRY(scope(project, directory));
    auto idx = TRY(sc.index());
    const boardEntry* b = TRY(idx.board(board));
    Json body = {{"name", n}, {"kind", k}};
    // The limit is sent as given here. No range check is made in this function.
    if (limit) body["wip_limit"] = *limit;
    // Without an after, no position is sent and the service decides where the column goes.
    if (!trimSpace(after).empty()) {
        const columnEntry* a = TRY(b->column(after));
        body["position"] = placeAfter(*b, *a);
    }
    auto made = columnCreate(*sc.c, b->row.id, attributed(std::move(body)));
    if (!made) return fail(boardToolError(made.error()));
    // Reports the trimmed name given, not a name read from the service's answer.
    return columnOutOf(*b, *made, n, {});
}

Result<columnOut> boardTools::columnUpdate(const std::string& column, const std::string& name,
                                           const std::string& kind, const std::string& limit,
                                           const std::string& after, const std::string& board,
                                           const std::string& project, const std::string& directory) {
    auto sc = TRY(scope(project, directory));
    auto idx = TRY(sc.index());
    const boardEntry* b = TRY(idx.board(board));
    // b->column succeeding implies the board has at least one column, which the front() call below
    // relies on.
    const columnEntry* col = TRY(b->column(column));
    Json body = Json::object();
    std::string n(trimSpace(name));
    if (!n.empty()) body["name"] = n;
    std::string k = toLowerAscii(trimSpace(kind));
    if (!k.empty()) {
        if (!isKind(k)) return fail(kindError(kind));
        body["kind"] = k;
    }
    // The limit text is trimmed and lower-cased. off, clear, none and null clear it. Anything else
    // must parse whole as an integer of 1 or more. For example "3" becomes 3, while "0", "2.5",
    // "3x" and "+3" are refused. from_chars takes no leading '+'.
    std::string l = toLowerAscii(trimSpace(limit));
    if (!l.empty()) {
        if (l == "off" || l == "clear" || l == "none" || l == "null") {
            body["wip_limit"] = nullptr;
        } else {
            int64_t v = 0;
            auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), v);
            if (ec != std::errc() || end != l.data() + l.size() || v < 1)
                return fail("a work in progress limit is a whole number of 1 or more, or none to clear it; got " +
                            goQuote(limit));
            body["wip_limit"] = v;
        }
    }
    std::string a(trimSpace(after));
    if (!a.empty()) {
        if (equalFoldAscii(a, "first")) {
            // "first" halves the first column's position, for example 1024 becomes 512. That sorts
            // before it as long as positions are positive.
            body["position"] = b->columns.front().row.position / 2;
        } else {
            const columnEntry* prev = TRY(b->column(after));
            // Resolution uses the untrimmed after text, while the "first" test used the trimmed
            // copy.
            if (prev->row.id == col->row.id) return fail("a column cannot be moved after itself");
            // Already right after it: keep its place between the two.
            double pos = col->row.position;
            bool follows = false;
            // Without this check, placeAfter would compute the midpoint between prev and this same
            // column. For prev at 1024 and col at 2048 that gives 1536, needlessly changing a
            // position that is already right.
            for (size_t i = 0; i + 1 < b->columns.size(); ++i)
                if (b->columns[i].row.id == prev->row.id && b->columns[i + 1].row.id == col->row.id) follows = true;
            body["position"] = follows ? pos : placeAfter(*b, *prev);
        }
    }
    // An empty body fails before any request is made.
    if (body.empty()) return fail("nothing to change: pass a name, a kind, a limit or an after");
    auto changed = columnPatch(*sc.c, col->row.id, attributed(std::move(body)));
    if (!changed) return fail(boardToolError(changed.error()));
    // A counting failure fails the call even though the patch has already been applied.
    auto counts = TRY(sc.countColumns(*b));
    // The name shown is the new one if given, else the name from the index read before the patch.
    return columnOutOf(*b, *changed, n.empty() ? col->name : n, counts);
}

Result<columnRemoveOut> boardTools::columnRemove(const std::string& column, const std::string& board,
                                                 const std::string& project, const std::string& directory) {
    auto sc = TRY(scope(project, directory));
    auto idx = TRY(sc.index());
    const boardEntry* b = TRY(idx.board(board));
    const columnEntry* col = TRY(b->column(column));
    // What becomes of the column's cards is decided by the service.
    if (auto gone = columnDelete(*sc.c, col->row.id); !gone) return fail(boardToolError(gone.error()));
    // The names come from the index read before the delete, since the column is gone afterwards.
    return columnRemoveOut{col->name, b->name, sc.projectName()};
}

} // namespace vesk
