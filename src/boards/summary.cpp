/*
 * Builds the board views the desktop shows and carries out a few cloud board actions.
 * ProjectBoardSummary finds the local project and loads the cached board of its cloud project.
 * When cached data exists it asks for a background pull; otherwise it pulls at once.
 * boardSummaryFrom then turns the tables into sorted boards, columns and card views. Projects that
 * are no longer shared still show their last cache, marked unshared. The other entry points call
 * the board client or open board pages in the browser, and they turn member and device rows into
 * view structs.
 */
#include "boards/summary.h"

#include <algorithm>
#include <map>

#include "base/json_record.h"
#include "base/text.h"
#include "cloud/account.h"
#include "platform/desktop_services.h"
#include "platform/services.h"
#include "store/boxcrypto.h"

namespace vesk {

const char* const kBoardGate = "Sign in to Vesk Cloud under Settings, Cloud account.";
const char* const kViewerRefusal = "you can view this board. Editors change it";

// With a cause, the error's text is the cause's message and the cause is chained. The code and
// message given always stay in the cardStartError detail.
Error makeCardStartError(std::string code, std::string message, const std::optional<Error>& cause) {
    std::string text = cause ? cause->message() : message;
    cardStartError detail{std::move(code), std::move(message)};
    return cause ? Error::typed(std::move(text), std::move(detail), &*cause)
                 : Error::typed(std::move(text), std::move(detail));
}

const cardStartError* cardStartErrorOf(const Error& err) { return err.find<cardStartError>(); }

// A function-local static built on first call. The pairs are column kind and column name, in board
// order.
const std::vector<std::pair<std::string, std::string>>& defaultBoardColumns() {
    static const std::vector<std::pair<std::string, std::string>> cols = {
        {"backlog", "Backlog"}, {"in_progress", "In progress"}, {"review", "Review"}, {"done", "Done"}};
    return cols;
}

// Only checks that a session token is stored; the token itself is not validated here.
Result<void> boardGate() {
    if (storedSessionToken().empty()) return fail(kBoardGate);
    return {};
}

std::string boardsWebHome() { return serviceValue(Service::boardsWebBase); }

CardView cardView(const cachedColumn& column, const cachedCard& card, const std::string& tab,
                  const std::string& deviceID) {
    CardView v;
    v.id = card.id;
    v.seq = card.seq;
    v.title = card.title;
    v.boardId = card.boardId;
    v.cardRef = cardRef(card.projectKey, card.seq);
    v.columnKind = column.kind;
    v.tab = tab;
    v.priority = card.priority;
    if (card.claim) {
        // A claim counts as mine when the card has a live tab here or when its claim's device id
        // equals this computer's. An empty device id never matches.
        bool mine = !tab.empty() || (!deviceID.empty() && deviceID == card.claim->deviceId);
        v.claimedBy = CardClaimView{card.claim->displayName, card.claim->deviceName, card.claim->agent,
                                    card.claim->session, mine};
    }
    const cardWork& w = card.work;
    // Work is shown when any of these fields is set, including commit, but the view is built
    // without the commit.
    if (!w.repo.empty() || !w.branch.empty() || !w.worktree.empty() || !w.commit.empty() || !w.pr_url.empty())
        v.work = CardWorkView{w.repo, w.branch, w.worktree, w.pr_url};
    // Progress with an empty state is hidden. A percent below -1 is raised to -1, so -2 becomes
    // -1.
    if (card.progress && !card.progress->state.empty())
        v.progress = CardProgressView{std::max<int64_t>(card.progress->percent, -1), card.progress->state,
                                      card.progress->label};
    return v;
}

BoardSummary boardSummaryFrom(boardApp& b, const boardProject& entry, const Project& p) {
    auto tabs = b.cardTabs();
    std::string deviceID = b.deviceID();
    BoardSummary s;
    s.projectId = p.id;
    s.cloudProjectId = p.cloudProjectId;
    // Orders by position and breaks ties by id, so items sharing a position keep a fixed order.
    auto byPosition = [](const auto* x, const auto* y) {
        return x->position != y->position ? x->position < y->position : x->id < y->id;
    };
    // Built from one consistent view of the tables, as a snapshot would give.
    entry.read([&](int64_t version, const auto& boardTable, const auto& columnTable, const auto& cardTable) {
        s.version = version;
        std::map<std::string_view, std::vector<const cachedCard*>> byColumn;
        // Archived cards are left out of both the listed cards and the column counts.
        for (const auto& [_, c] : cardTable)
            if (!c.archived) byColumn[c.columnId].push_back(&c);
        std::map<std::string_view, std::vector<const cachedColumn*>> byBoard;
        for (const auto& [_, c] : columnTable) byBoard[c.boardId].push_back(&c);
        std::vector<const cachedBoard*> boards;
        for (const auto& [_, bd] : boardTable)
            if (!bd.archived) boards.push_back(&bd);
        std::sort(boards.begin(), boards.end(), byPosition);

        for (const auto* bd : boards) {
            BoardView view{bd->id, bd->name, bd->color, {}};
            // operator[] gives a board without columns an empty list, so it still shows up with no
            // columns.
            auto& cols = byBoard[bd->id];
            std::sort(cols.begin(), cols.end(), byPosition);
            for (const auto* col : cols) {
                ColumnView cv{col->id, col->name, col->kind, col->wipLimit, 0, {}};
                auto it = byColumn.find(col->id);
                if (it != byColumn.end()) {
                    auto& cards = it->second;
                    // The count covers every live card in the column, even when a done column
                    // lists fewer of them.
                    cv.count = static_cast<int64_t>(cards.size());
                    std::sort(cards.begin(), cards.end(), [](const cachedCard* x, const cachedCard* y) {
                        return x->position != y->position ? x->position < y->position : x->seq < y->seq;
                    });
                    // Done columns list only the last 12 cards in sort order. With 20 cards, from
                    // is 8, cards 8 to 19 are listed, and the count stays 20.
                    size_t from = col->kind == "done" && cards.size() > 12 ? cards.size() - 12 : 0;
                    cv.cards.reserve(cards.size() - from);
                    for (size_t i = from; i < cards.size(); i++) {
                        auto t = tabs.find(cards[i]->id);
                        cv.cards.push_back(cardView(*col, *cards[i], t == tabs.end() ? "" : t->second, deviceID));
                    }
                }
                view.columns.push_back(std::move(cv));
            }
            s.boards.push_back(std::move(view));
        }
    });
    return s;
}

Result<BoardSummary> ProjectBoardSummary(boardApp& b, const std::string& localID) {
    if (!b.host.config) return fail("no such project");
    b.host.config->reloadIfChanged();
    auto p = b.host.config->findProject(localID);
    if (!p) return fail("no such project");
    // A project with no stored role is treated as owner.
    std::string role = p->role.empty() ? "owner" : p->role;
    if (p->cloudSync && !p->cloudProjectId.empty()) {
        TRY(boardGate());
        auto entry = b.rt.project(p->cloudProjectId);
        entry->ensureLoaded(p->boardVersion, false);
        // A nonzero version means the cache holds data, so it is served now while a pull runs in
        // the background. At zero nothing is cached, so the pull runs synchronously and its errors
        // are turned into sentences.
        if (entry->version() != 0) {
            b.requestBoardPull(p->cloudProjectId);
        } else if (auto r = b.boardPull(*p); !r) {
            return fail(boardToolError(r.error()));
        }
        BoardSummary s = boardSummaryFrom(b, *entry, *p);
        s.role = role;
        return s;
    }
    if (!p->unsharedCloudProjectId.empty()) {
        auto entry = b.rt.project(p->unsharedCloudProjectId);
        // anyVersion accepts whatever cache file exists. No pull is made, and the summary reports
        // the unshared cloud id.
        entry->ensureLoaded(0, true);
        BoardSummary s = boardSummaryFrom(b, *entry, *p);
        s.role = role;
        s.unshared = true;
        s.cloudProjectId = p->unsharedCloudProjectId;
        return s;
    }
    return fail(format("%s is not synced to Vesk Cloud yet", p->name.c_str()));
}

Result<void> CreateDefaultBoard(boardApp& b, cloudState& st, const std::string& localID) {
    auto p = TRY(cloudSyncedProject(st, localID));
    // Viewers are refused before any cloud call is made.
    if (p.role == "viewer") return fail(kViewerRefusal);
    cloudClient c = boardClient();
    TRY(boardCreate(c, p.cloudProjectId, "Board", defaultBoardColumns()));
    // Pulls after creating, so the new board and its columns reach the cache and the page.
    return b.boardPull(p);
}

Result<void> OpenBoard(cloudState& st, const std::string& localID) {
    std::string home = boardsWebHome();
    // A blank local id opens the boards home page instead of a project page.
    if (trimSpace(localID).empty()) {
        (void)openExternal(home);
        return {};
    }
    auto p = TRY(cloudSyncedProject(st, localID));
    (void)openExternal(home + "/p/" + escapePathSegment(p.cloudProjectId));
    return {};
}

void OpenCardRef(const std::string& reference) {
    std::string ref(trimSpace(reference));
    // Uppercased after trimming, so " ab-3 " opens "/c/AB-3". A reference that is empty after
    // trimming opens nothing.
    for (char& ch : ref) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (ref.empty()) return;
    (void)openExternal(boardsWebHome() + "/c/" + escapePathSegment(ref));
}

Result<std::vector<MemberInfo>> ProjectMembers(cloudState& st, const std::string& localID) {
    auto p = TRY(cloudSyncedProject(st, localID));
    cloudClient c = boardClient();
    auto rows = TRY(projectMembers(c, p.cloudProjectId));
    std::vector<MemberInfo> out;
    for (const auto& j : rows) {
        memberRow m;
        (void)rec::read(j, m, rec::Mode::lenient);
        MemberInfo info{m.user_id, m.email, m.display_name, m.avatar_color, m.role, "", false,
                        m.keypair_changed_at.value_or(""), m.created_at};
        // A fingerprint is made only for 32-byte keys. A member counts as pinned only when the
        // stored pin equals the served key exactly.
        if (m.public_key.size() == 32) info.fingerprint = keyFingerprint(m.public_key);
        if (st.host.config && !m.public_key.empty())
            if (auto pinned = st.host.config->pinnedKey(m.user_id); pinned && *pinned == m.public_key)
                info.pinned = true;
        out.push_back(std::move(info));
    }
    return out;
}

Result<std::vector<DeviceInfo>> ListMyDevices(configStore& config) {
    cloudClient c = boardClient();
    auto rows = TRY(devicesList(c));
    std::string self = config.cloudDeviceID();
    std::vector<DeviceInfo> out;
    for (const auto& d : rows) {
        // A device is marked as this one only when its id is non-empty and equals the stored
        // device id.
        DeviceInfo info{d.id, d.name, d.platform, d.kind, d.app_version, d.online, d.last_seen_at,
                        !d.id.empty() && d.id == self, false, {}};
        deviceCaps caps;
        // This is a strict read. Caps that are not an object or fail to read leave startCard false
        // and projects empty.
        if (d.caps.is_object() && rec::read(d.caps, caps, rec::Mode::strict)) {
            info.startCard = caps.start_card;
            if (caps.projects) info.projects = *caps.projects;
        }
        out.push_back(std::move(info));
    }
    return out;
}

} // namespace vesk
