// Input records of the MCP board tools; their field lists are the tools' input schemas.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"

namespace vesk {

// These shared descriptions keep project, directory, card, session and board worded alike in every
// tool that takes them.
inline constexpr const char* kDescBoardProject = "Project name or id. Defaults to the project of the directory.";
inline constexpr const char* kDescBoardDirectory =
    "Directory to resolve to a project. Defaults to the current working directory.";
inline constexpr const char* kDescBoardCard =
    "Card number (12 or #12) or card id. Defaults to the card this terminal tab is bound to.";
inline constexpr const char* kDescBoardSession =
    "Claim session. Defaults to the Vesk tab this agent runs in, or this shell.";
inline constexpr const char* kDescBoardBoard = "Board name or id. Defaults to the project's first board.";

// Both fields are optional. An omitted one keeps its empty default, which is the case the
// descriptions give a fallback for.
struct boardContextIn {
    std::string project, directory;
};
// Overloading on a pointer to the record type picks this field list. req marks a field the schema
// requires, opt one it may leave out.
inline auto recordFields(const boardContextIn*) {
    using R = boardContextIn;
    return rec::fields(rec::opt("project", &R::project, kDescBoardProject),
                       rec::opt("directory", &R::directory, kDescBoardDirectory));
}

// archived defaults to false, so a call that leaves it out gets the off-by-default listing its
// description promises.
struct cardListIn {
    std::string project, directory, board;
    bool archived = false;
};
inline auto recordFields(const cardListIn*) {
    using R = cardListIn;
    return rec::fields(rec::opt("project", &R::project, kDescBoardProject),
                       rec::opt("directory", &R::directory, kDescBoardDirectory),
                       rec::opt("board", &R::board, kDescBoardBoard),
                       rec::opt("archived", &R::archived, "Include archived cards. Off by default."));
}

// Every field is optional; an empty card stands for the card bound to the tab, as its description
// says.
struct cardShowIn {
    std::string card, project, directory;
};
inline auto recordFields(const cardShowIn*) {
    using R = cardShowIn;
    return rec::fields(rec::opt("card", &R::card, kDescBoardCard), rec::opt("project", &R::project, kDescBoardProject),
                       rec::opt("directory", &R::directory, kDescBoardDirectory));
}

// title is the only required field. Board and column fall back as their descriptions say, and
// priority is plain text whose accepted words are named only in its description.
struct cardCreateIn {
    std::string title, description, project, directory, board, column, priority;
};
inline auto recordFields(const cardCreateIn*) {
    using R = cardCreateIn;
    return rec::fields(
        rec::req("title", &R::title, "The card's title."),
        rec::opt("description", &R::description, "Markdown body of the card."),
        rec::opt("project", &R::project, kDescBoardProject), rec::opt("directory", &R::directory, kDescBoardDirectory),
        rec::opt("board", &R::board,
                 "Board name or id. Defaults to the project's first board; with no board at all one named Board is "
                 "created."),
        rec::opt("column", &R::column,
                 "Column name, kind (backlog, todo, in_progress, review, done) or id. Defaults to the board's backlog."),
        rec::opt("priority", &R::priority, "urgent, high, medium or low."));
}

// The strings cannot tell an omitted field from an empty one. archived is an optional<bool>, so
// omitted, true and false stay three distinct inputs, and only an explicit value archives or
// restores.
struct cardUpdateIn {
    std::string card, title, description, priority;
    std::optional<bool> archived;
    std::string project, directory;
};
inline auto recordFields(const cardUpdateIn*) {
    using R = cardUpdateIn;
    return rec::fields(rec::opt("card", &R::card, kDescBoardCard),
                       rec::opt("title", &R::title, "New title. Omit to keep the current one."),
                       rec::opt("description", &R::description, "New markdown body. Omit to keep the current one."),
                       rec::opt("priority", &R::priority, "urgent, high, medium, low, or none to clear it."),
                       rec::opt("archived", &R::archived, "true archives the card, false restores it."),
                       rec::opt("project", &R::project, kDescBoardProject),
                       rec::opt("directory", &R::directory, kDescBoardDirectory));
}

// All three fields are optional and keep empty defaults when left out.
struct columnListIn {
    std::string board, project, directory;
};
inline auto recordFields(const columnListIn*) {
    using R = columnListIn;
    return rec::fields(rec::opt("board", &R::board, kDescBoardBoard), rec::opt("project", &R::project, kDescBoardProject),
                       rec::opt("directory", &R::directory, kDescBoardDirectory));
}

// wipLimit is an optional integer: absent means no limit. columnUpdateIn instead takes it as text
// so that "none" can clear it.
struct columnAddIn {
    std::string name, kind, board, after;
    std::optional<int64_t> wipLimit;
    std::string project, directory;
};
inline auto recordFields(const columnAddIn*) {
    using R = columnAddIn;
    return rec::fields(
        rec::req("name", &R::name, "The column's name, as it reads on the board."),
        rec::opt("kind", &R::kind,
                 "backlog, todo, in_progress, review, done or custom. The kind drives the automatic moves a claim and a "
                 "release make. Defaults to custom."),
        rec::opt("board", &R::board, kDescBoardBoard),
        rec::opt("after", &R::after,
                 "Put the new column right after this one (its name, kind or id). Defaults to the end of the board."),
        rec::opt("wipLimit", &R::wipLimit,
                 "Work in progress limit. It only marks a lane as over its limit; it never refuses a card."),
        rec::opt("project", &R::project, kDescBoardProject), rec::opt("directory", &R::directory, kDescBoardDirectory));
}

struct columnUpdateIn {
    // Every field is a string, wipLimit included, so one input can carry either a number or the
    // word none, and after can carry first. Only column is required.
    std::string column, name, kind, wipLimit, after, board, project, directory;
};
inline auto recordFields(const columnUpdateIn*) {
    using R = columnUpdateIn;
    return rec::fields(
        rec::req("column", &R::column,
                 "The column to change: its name, its kind (backlog, todo, in_progress, review, done) or its id."),
        rec::opt("name", &R::name, "New name. Omit to keep the current one."),
        rec::opt("kind", &R::kind,
                 "New kind: backlog, todo, in_progress, review, done or custom. Omit to keep the current one."),
        rec::opt("wipLimit", &R::wipLimit,
                 "New work in progress limit, or none to clear it. Omit to keep the current one."),
        rec::opt("after", &R::after,
                 "Move the column to sit right after this one (its name, kind or id), or first to put it at the front."),
        rec::opt("board", &R::board, kDescBoardBoard), rec::opt("project", &R::project, kDescBoardProject),
        rec::opt("directory", &R::directory, kDescBoardDirectory));
}

// Only column is required; board, project and directory narrow where it is looked up.
struct columnRemoveIn {
    std::string column, board, project, directory;
};
inline auto recordFields(const columnRemoveIn*) {
    using R = columnRemoveIn;
    return rec::fields(
        rec::req("column", &R::column,
                 "The column to remove: its name, its kind (backlog, todo, in_progress, review, done) or its id."),
        rec::opt("board", &R::board, kDescBoardBoard), rec::opt("project", &R::project, kDescBoardProject),
        rec::opt("directory", &R::directory, kDescBoardDirectory));
}

// column is required and card is optional. Here board names the target of the move, which defaults
// to the card's current board.
struct cardMoveIn {
    std::string card, column, board, project, directory;
};
inline auto recordFields(const cardMoveIn*) {
    using R = cardMoveIn;
    return rec::fields(
        rec::opt("card", &R::card, kDescBoardCard),
        rec::req("column", &R::column,
                 "Target column: its name, its kind (backlog, todo, in_progress, review, done) or its id."),
        rec::opt("board", &R::board, "Board to move the card to. Defaults to the board the card is on."),
        rec::opt("project", &R::project, kDescBoardProject), rec::opt("directory", &R::directory, kDescBoardDirectory));
}

// force defaults to false. An empty session lets the default described for sessions apply.
struct cardClaimIn {
    std::string card, session;
    bool force = false;
    std::string project, directory;
};
inline auto recordFields(const cardClaimIn*) {
    using R = cardClaimIn;
    return rec::fields(rec::opt("card", &R::card, kDescBoardCard), rec::opt("session", &R::session, kDescBoardSession),
                       rec::opt("force", &R::force, "Take the card over from another holder."),
                       rec::opt("project", &R::project, kDescBoardProject),
                       rec::opt("directory", &R::directory, kDescBoardDirectory));
}

// outcome is required and passed as text naming one of the listed results. directory carries its
// own description because its fallback first tries the card's worktree before the current
// directory.
struct cardReleaseIn {
    std::string card, outcome, summary, session;
    bool force = false;
    std::string project, directory;
};
inline auto recordFields(const cardReleaseIn*) {
    using R = cardReleaseIn;
    return rec::fields(
        rec::opt("card", &R::card, kDescBoardCard),
        rec::req("outcome", &R::outcome,
                 "review when the work is ready for a human, done when nothing is left, waiting when you need an answer "
                 "from a person before you can carry on, stopped when it was put down, failed when it could not be "
                 "finished."),
        rec::opt("summary", &R::summary, "One line about what was done. It is stored on the card's history."),
        rec::opt("session", &R::session, kDescBoardSession),
        rec::opt("force", &R::force,
                 "Release a card held by another session, and release review or done over a dirty worktree."),
        rec::opt("project", &R::project, kDescBoardProject),
        rec::opt("directory", &R::directory,
                 "Directory of the worktree the work happened in. Defaults to the card's worktree, then the current "
                 "directory."));
}

// Only the comment body is required; the card defaults to the bound one.
struct cardCommentIn {
    std::string body, card, project, directory;
};
inline auto recordFields(const cardCommentIn*) {
    using R = cardCommentIn;
    return rec::fields(rec::req("body", &R::body, "The comment, markdown."), rec::opt("card", &R::card, kDescBoardCard),
                       rec::opt("project", &R::project, kDescBoardProject),
                       rec::opt("directory", &R::directory, kDescBoardDirectory));
}

struct cardProgressIn {
    std::string label;
    // percent is optional so that 0 stays a real value, distinct from unknown. step and total are
    // plain integers defaulting to 0, so leaving them out reads as 0.
    std::optional<int64_t> percent;
    int64_t step = 0, total = 0;
    std::string state, card, session, project, directory;
};
inline auto recordFields(const cardProgressIn*) {
    using R = cardProgressIn;
    return rec::fields(
        rec::opt("label", &R::label, "Short description of the current step, e.g. \"Running tests\"."),
        rec::opt("percent", &R::percent, "Overall completion, 0-100. Omit when unknown; step and total derive it."),
        rec::opt("step", &R::step, "Current step (1-based) when the task has a known number of steps."),
        rec::opt("total", &R::total, "Total number of steps."),
        rec::opt("state", &R::state, "running (default), done or failed."), rec::opt("card", &R::card, kDescBoardCard),
        rec::opt("session", &R::session, kDescBoardSession), rec::opt("project", &R::project, kDescBoardProject),
        rec::opt("directory", &R::directory, kDescBoardDirectory));
}

} // namespace vesk
