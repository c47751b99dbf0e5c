// The records the board tools answer with: cards, columns and boards as agents see them (plain
// text, card references, names in place of ids). Their field lists are also the MCP tools'
// output schemas.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "boards/records.h"

namespace vesk {

// A claim on a card as an agent sees it, filled by claimOut in tools.cpp. The claimant's session
// comes from claimed_by when that is set and non-empty, else from the row. mine is true only when
// the caller's session is non-empty and equal to that session.
struct cardClaimOut {
    std::string user, agent, device, session, at;
    bool mine = false;
};
inline auto recordFields(const cardClaimOut*) {
    using R = cardClaimOut;
    return rec::fields(rec::opt("user", &R::user), rec::opt("agent", &R::agent), rec::opt("device", &R::device),
                       rec::opt("session", &R::session), rec::opt("at", &R::at), rec::opt("mine", &R::mine));
}

// percent is optional, so "no percent" stays distinct from 0. boardScope::progressOutOf fills this
// only when the row carries some progress. at is empty when the row has no update time.
struct cardProgressOut {
    std::optional<int64_t> percent;
    std::string state, label, at;
};
inline auto recordFields(const cardProgressOut*) {
    using R = cardProgressOut;
    return rec::fields(rec::opt("percent", &R::percent), rec::opt("state", &R::state), rec::opt("label", &R::label),
                       rec::opt("at", &R::at));
}

// Where the work on a card lives. workOut copies it from cardWork, and cardFullOut and
// cardReleasedOut carry it only when the work is not empty.
struct cardWorkOut {
    std::string repo, branch, worktree, commit, prUrl;
};
inline auto recordFields(const cardWorkOut*) {
    using R = cardWorkOut;
    return rec::fields(rec::opt("repo", &R::repo), rec::opt("branch", &R::branch), rec::opt("worktree", &R::worktree),
                       rec::opt("commit", &R::commit), rec::opt("prUrl", &R::prUrl));
}
// Aggregate initialisation by position: the argument order must match the field order repo,
// branch, worktree, commit, prUrl. Reordering either struct would swap values without a compile
// error.
inline cardWorkOut workOut(const cardWork& w) { return {w.repo, w.branch, w.worktree, w.commit, w.pr_url}; }

// The short form of a card, used in listings, in the bound card and in claim and release answers.
// board, column, columnId and columnKind are filled together, and only when the card's board and
// column are both found in the index. Otherwise all four stay empty.
struct cardBriefOut {
    std::string id, ref;
    int64_t seq = 0;
    // column is the column's decrypted display name. columnId and columnKind come straight from
    // the column row.
    std::string title, board, column, columnId, columnKind, priority;
    std::vector<std::string> tags;
    bool archived = false;
    std::optional<cardClaimOut> claim;
    std::optional<cardProgressOut> progress;
    std::string url;
};
inline auto recordFields(const cardBriefOut*) {
    using R = cardBriefOut;
    return rec::fields(rec::req("id", &R::id), rec::req("ref", &R::ref), rec::req("seq", &R::seq),
                       rec::req("title", &R::title), rec::opt("board", &R::board), rec::opt("column", &R::column),
                       rec::opt("columnId", &R::columnId), rec::opt("columnKind", &R::columnKind),
                       rec::opt("priority", &R::priority), rec::opt("tags", &R::tags),
                       rec::opt("archived", &R::archived), rec::opt("claim", &R::claim),
                       rec::opt("progress", &R::progress), rec::opt("url", &R::url));
}

// new_for_you marks a comment addressed to an agent that was not yet delivered. boardScope::full
// puts all such comments before the rest. Its JSON key keeps the snake_case spelling, unlike the
// camelCase keys elsewhere.
struct cardCommentOut {
    std::string id, author, agent, at, body;
    bool new_for_you = false;
};
inline auto recordFields(const cardCommentOut*) {
    using R = cardCommentOut;
    return rec::fields(rec::req("id", &R::id), rec::opt("author", &R::author), rec::opt("agent", &R::agent),
                       rec::req("at", &R::at), rec::req("body", &R::body), rec::opt("new_for_you", &R::new_for_you));
}

// One entry of a card's recent activity. actor is empty when the actor has no display name among
// the project members.
struct cardActivityOut {
    std::string type, at, actor, agent, label;
    Json data; // null when the entry's data is not a non-empty object
};
inline auto recordFields(const cardActivityOut*) {
    using R = cardActivityOut;
    return rec::fields(rec::req("type", &R::type), rec::req("at", &R::at), rec::opt("actor", &R::actor),
                       rec::opt("agent", &R::agent), rec::opt("label", &R::label),
                       rec::opt("data", &R::data).as<rec::JsonUnlessNull>());
}

// The whole card. boardScope::full copies the brief's fields and adds the decrypted description,
// checklist and links, the due date, the assignee's display name, comments and activity.
struct cardFullOut {
    std::string id, ref;
    int64_t seq = 0;
    std::string title, description;
    std::vector<checklistItem> checklist;
    std::vector<cardLink> links;
    std::string board, column, columnKind, priority;
    std::vector<std::string> tags;
    std::string dueAt;
    bool archived = false;
    std::string assignee;
    std::optional<cardClaimOut> claim;
    std::optional<cardProgressOut> progress;
    std::optional<cardWorkOut> work;
    std::vector<cardCommentOut> comments;
    std::vector<cardActivityOut> activity;
    // Copied unchanged from the card row's content_version and work_version counters.
    int64_t contentVersion = 0, workVersion = 0;
    std::string url;
};
inline auto recordFields(const cardFullOut*) {
    using R = cardFullOut;
    return rec::fields(rec::req("id", &R::id), rec::req("ref", &R::ref), rec::req("seq", &R::seq),
                       rec::req("title", &R::title), rec::opt("description", &R::description),
                       rec::opt("checklist", &R::checklist), rec::opt("links", &R::links),
                       rec::opt("board", &R::board), rec::opt("column", &R::column),
                       rec::opt("columnKind", &R::columnKind), rec::opt("priority", &R::priority),
                       rec::opt("tags", &R::tags), rec::opt("dueAt", &R::dueAt), rec::opt("archived", &R::archived),
                       rec::opt("assignee", &R::assignee), rec::opt("claim", &R::claim),
                       rec::opt("progress", &R::progress), rec::opt("work", &R::work),
                       rec::opt("comments", &R::comments), rec::opt("activity", &R::activity),
                       rec::req("contentVersion", &R::contentVersion), rec::req("workVersion", &R::workVersion),
                       rec::opt("url", &R::url));
}

// A column in the board context: its id, decrypted name and kind.
struct contextColumn {
    std::string id, name, kind;
};
inline auto recordFields(const contextColumn*) {
    using R = contextColumn;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("kind", &R::kind));
}
// isDefault is set by boardTools::boardContextOf on the first unarchived board in index order
// only. That is the same board boardIndex::board picks when no board is named.
struct contextBoardOut {
    std::string id, name;
    bool archived = false;
    std::vector<contextColumn> columns;
    bool isDefault = false;
};
inline auto recordFields(const contextBoardOut*) {
    using R = contextBoardOut;
    // isDefault is written under the JSON key "default", not its member name.
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::opt("archived", &R::archived),
                       rec::opt("columns", &R::columns), rec::opt("default", &R::isDefault));
}
// A project member by display name and project role.
struct contextMemberOut {
    std::string name, role;
};
inline auto recordFields(const contextMemberOut*) {
    using R = contextMemberOut;
    return rec::fields(rec::req("name", &R::name), rec::req("role", &R::role));
}
// One of the account's devices and whether it is online.
struct contextDeviceOut {
    std::string name;
    bool online = false;
};
inline auto recordFields(const contextDeviceOut*) {
    using R = contextDeviceOut;
    return rec::fields(rec::req("name", &R::name), rec::req("online", &R::online));
}
// The caller's whole view of a project. user stays empty when the caller's user id is not among
// the members. hint is set only when the project has no board. boundCard is filled only when this
// shell's tab is bound to a card that can still be looked up.
struct boardContextOut {
    std::string project, cloudProjectId, role, user, agent, session, deviceId;
    std::optional<cardBriefOut> boundCard;
    std::vector<std::string> myClaims;
    std::vector<contextBoardOut> boards;
    std::vector<contextMemberOut> members;
    std::vector<contextDeviceOut> devices;
    std::string url, hint;
};
inline auto recordFields(const boardContextOut*) {
    using R = boardContextOut;
    return rec::fields(rec::req("project", &R::project), rec::req("cloudProjectId", &R::cloudProjectId),
                       rec::req("role", &R::role), rec::opt("user", &R::user), rec::req("agent", &R::agent),
                       rec::req("session", &R::session), rec::opt("deviceId", &R::deviceId),
                       rec::opt("boundCard", &R::boundCard), rec::opt("myClaims", &R::myClaims),
                       rec::opt("boards", &R::boards), rec::opt("members", &R::members),
                       rec::opt("devices", &R::devices), rec::req("url", &R::url), rec::opt("hint", &R::hint));
}

// A column in a card listing, with cards as the number of cards counted in it.
struct cardColumnOut {
    std::string id, name, kind;
    int64_t cards = 0;
};
inline auto recordFields(const cardColumnOut*) {
    using R = cardColumnOut;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("kind", &R::kind),
                       rec::req("cards", &R::cards));
}
// A card listing. cards is the only required list. board, boards and columns are optional.
struct cardListOut {
    std::string project, board, boardId;
    std::vector<std::string> boards;
    std::vector<cardColumnOut> columns;
    std::vector<cardBriefOut> cards;
    std::string url, hint;
};
inline auto recordFields(const cardListOut*) {
    using R = cardListOut;
    return rec::fields(rec::req("project", &R::project), rec::opt("board", &R::board), rec::opt("boardId", &R::boardId),
                       rec::opt("boards", &R::boards), rec::opt("columns", &R::columns), rec::req("cards", &R::cards),
                       rec::opt("url", &R::url), rec::opt("hint", &R::hint));
}

// A column's full row. position is a double, so the order is by value rather than by index.
// wipLimit is absent when no limit is set. cards and archived are counts.
struct columnOut {
    std::string id, board, boardId, name, kind;
    double position = 0;
    std::optional<int64_t> wipLimit;
    int64_t cards = 0, archived = 0;
};
inline auto recordFields(const columnOut*) {
    using R = columnOut;
    return rec::fields(rec::req("id", &R::id), rec::req("board", &R::board), rec::req("boardId", &R::boardId),
                       rec::req("name", &R::name), rec::req("kind", &R::kind), rec::req("position", &R::position),
                       rec::opt("wipLimit", &R::wipLimit), rec::req("cards", &R::cards),
                       rec::opt("archived", &R::archived));
}
// All columns of one board, named both by board name and by boardId.
struct columnListOut {
    std::string project, board, boardId;
    std::vector<columnOut> columns;
    std::string url;
};
inline auto recordFields(const columnListOut*) {
    using R = columnListOut;
    return rec::fields(rec::req("project", &R::project), rec::req("board", &R::board), rec::req("boardId", &R::boardId),
                       rec::req("columns", &R::columns), rec::opt("url", &R::url));
}
// The answer to removing a column: the removed column and the board and project it was on.
struct columnRemoveOut {
    std::string removed, board, project;
};
inline auto recordFields(const columnRemoveOut*) {
    using R = columnRemoveOut;
    return rec::fields(rec::req("removed", &R::removed), rec::req("board", &R::board), rec::req("project", &R::project));
}

// bound tells whether this shell's tab was bound to the claimed card. bindTabToCard returns false,
// and writes nothing, when no tab session is set in the environment.
struct cardClaimedOut {
    cardBriefOut card;
    std::string session, agent;
    bool bound = false;
};
inline auto recordFields(const cardClaimedOut*) {
    using R = cardClaimedOut;
    return rec::fields(rec::req("card", &R::card), rec::req("session", &R::session), rec::req("agent", &R::agent),
                       rec::req("bound", &R::bound));
}
// moved tells whether the release moved the card to another column. unbound tells whether the
// tab's binding to this card was removed. unbindTabFromCard leaves a binding to any other card
// untouched.
struct cardReleasedOut {
    cardBriefOut card;
    std::string outcome;
    bool moved = false;
    std::optional<cardWorkOut> work;
    bool unbound = false;
};
inline auto recordFields(const cardReleasedOut*) {
    using R = cardReleasedOut;
    return rec::fields(rec::req("card", &R::card), rec::req("outcome", &R::outcome), rec::req("moved", &R::moved),
                       rec::opt("work", &R::work), rec::opt("unbound", &R::unbound));
}
// The new comment's id and time, with the card by id and, optionally, by reference.
struct cardCommentedOut {
    std::string id, card, cardRef, at, url;
};
inline auto recordFields(const cardCommentedOut*) {
    using R = cardCommentedOut;
    return rec::fields(rec::req("id", &R::id), rec::req("card", &R::card), rec::opt("cardRef", &R::cardRef),
                       rec::req("at", &R::at), rec::opt("url", &R::url));
}
// step and total describe the progress as a count of steps. percent stays optional, so it can be
// absent next to them.
struct cardProgressedOut {
    std::string card, cardRef, state;
    std::optional<int64_t> percent;
    int64_t step = 0, total = 0;
    std::string label, session;
};
inline auto recordFields(const cardProgressedOut*) {
    using R = cardProgressedOut;
    return rec::fields(rec::req("card", &R::card), rec::opt("cardRef", &R::cardRef), rec::req("state", &R::state),
                       rec::opt("percent", &R::percent), rec::opt("step", &R::step), rec::opt("total", &R::total),
                       rec::opt("label", &R::label), rec::req("session", &R::session));
}

} // namespace vesk
