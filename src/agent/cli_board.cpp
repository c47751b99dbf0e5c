// `vesk card`, `vesk column` and `vesk board`: words to board-tool arguments, the results as text.
#include "agent/cli_board.h"

#include <charconv>

#include "agent/cli_run.h"
#include "base/text.h"
#include "boards/tools.h"

namespace vesk {

namespace {

// Printed whenever the card subcommand is missing or unknown.
constexpr const char* kCardUsage =
    "usage: vesk card list | show | create | update | move | claim | release | comment | progress\n"
    "  vesk card list [--board NAME] [--archived]\n"
    "  vesk card show [CARD]\n"
    "  vesk card create \"title\" [-d description] [--board NAME] [--column NAME] [--priority P]\n"
    "  vesk card update [CARD] [--title T] [-d description] [--priority P|none] [--archive|--unarchive]\n"
    "  vesk card move [CARD] --column NAME [--board NAME]\n"
    "  vesk card claim [CARD] [--force] [--session ID]\n"
    "  vesk card release [CARD] --outcome review|done|stopped|failed [--summary \"text\"] [--force]\n"
    "  vesk card comment [#CARD] \"text\"\n"
    "  vesk card progress [#CARD] [PERCENT] \"label\" [--step N --total M] [--done|--failed]\n"
    "CARD is a card number (12, or '#12' quoted) or a card id; without it the card\n"
    "this Vesk tab is bound to is used. --card REF names it explicitly. A bare\n"
    "number is the card for show, create, update, move, claim and release; for\n"
    "comment and progress write '#12' or --card 12, because a bare number there\n"
    "belongs to the text or the percent.";

// Same joining as CliArgs::wordsFrom, but over any word list. Here that list is a subcommand's
// remaining words after the card word may have been taken out.
std::string joined(const std::vector<std::string>& words, size_t from) {
    std::string out;
    for (size_t i = from; i < words.size(); ++i) out += (i > from ? " " : "") + words[i];
    return out;
}

// A whole number with an optional sign.
std::optional<int64_t> wholeNumber(std::string_view s) {
    // from_chars does not accept a leading '+', so one is dropped first. "+7" gives 7 and "-3"
    // gives -3, while "7x" or "" give nullopt because the whole text must be consumed.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Pads on the right to width and never truncates. A ref longer than the width pushes the title
// along instead.
std::string pad(const std::string& s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

template <class T>
std::string joinWith(const std::vector<T>& items, const char* sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

// The card word of a subcommand: --card/-c, else the first remaining word when it looks like a
// card (taken out of the words when `consume`).
std::string cardWord(const boardValues& value, std::vector<std::string>& rest, bool allowBare, bool consume) {
    // An explicit --card or -c always wins over the words. allowBare is passed through to
    // looksLikeCardArg. Only comment and progress pass false, matching the usage text, so a bare
    // number there stays part of the text or the percent.
    std::string given = value({"card", "c"});
    if (!given.empty()) return given;
    if (!rest.empty() && looksLikeCardArg(rest.front(), allowBare)) {
        std::string w = rest.front();
        if (consume) rest.erase(rest.begin());
        return w;
    }
    return "";
}

} // namespace

// Second member false means the text is not valid. "" gives {0,true}, "4" gives {4,true}, and "-1"
// or "abc" give {0,false}.
std::pair<int64_t, bool> cliCount(const std::string& text) {
    if (text.empty()) return {0, true};
    auto v = wholeNumber(text);
    if (!v || *v < 0) return {0, false};
    return {*v, true};
}

// Builds the bracketed tail of a list line from whichever of these are present. For example,
// archived, priority "high", tags a and b, and a claim by user "dev" with agent "bot" on device
// "mac" give "  [archived, high, a b, dev bot on mac]". trimSpace removes the stray space when the
// user or agent is empty.
std::string cardListSuffix(const cardBriefOut& c) {
    std::vector<std::string> parts;
    if (c.archived) parts.push_back("archived");
    if (!c.priority.empty()) parts.push_back(c.priority);
    if (!c.tags.empty()) parts.push_back(joinWith(c.tags, " "));
    if (c.claim) {
        std::string who(trimSpace(c.claim->user + (c.claim->agent.empty() ? "" : " " + c.claim->agent)));
        if (!c.claim->device.empty()) who += " on " + c.claim->device;
        parts.push_back(std::string(trimSpace(who)));
    }
    if (c.progress && !c.progress->label.empty()) parts.push_back(c.progress->label);
    if (parts.empty()) return "";
    return "  [" + joinWith(parts, ", ") + "]";
}

// An empty board name is taken as "no board yet" and gets a hint instead of a listing.
std::string printCardList(const cardListOut& r) {
    if (r.board.empty())
        return r.project + ": this project has no board yet. Run `vesk card create \"title\"` to make one with the "
                           "default columns.\n";
    std::string out = format("%s, board %s (%zu cards)\n", r.project.c_str(), r.board.c_str(), r.cards.size());
    for (const auto& col : r.columns) {
        // The count in brackets is the column's own cards field, not the number of cards printed
        // below it.
        out += format("  %s (%lld)\n", col.name.c_str(), static_cast<long long>(col.cards));
        // Cards are grouped by matching columnId, one pass over all cards per column. A card whose
        // column is not in r.columns is not printed.
        for (const auto& c : r.cards)
            if (c.columnId == col.id) out += "    " + pad(c.ref, 5) + " " + c.title + cardListSuffix(c) + "\n";
    }
    // With fewer than two boards the line is left out.
    if (r.boards.size() >= 2) out += "Other boards: " + joinWith(r.boards, ", ") + "\n";
    return out;
}

std::string printCardFull(const cardFullOut& c) {
    std::string out = c.ref + " " + c.title + "\n";
    // The board, when known, is printed with its column; otherwise the column is printed alone if
    // there is one.
    if (!c.board.empty()) out += "  " + c.board + ", " + c.column + "\n";
    else if (!c.column.empty()) out += "  " + c.column + "\n";
    if (!c.priority.empty()) out += "  priority: " + c.priority + "\n";
    if (!c.tags.empty()) out += "  tags: " + joinWith(c.tags, ", ") + "\n";
    if (c.archived) out += "  archived\n";
    if (c.claim) out += "  claimed by " + std::string(trimSpace(c.claim->user + " " + c.claim->agent)) + "\n";
    if (c.progress) {
        std::string label = c.progress->label;
        // With percent 40, label "tests" and state "running", the line reads "progress: 40% tests
        // running". The trims keep a missing label or state from leaving double spaces.
        if (c.progress->percent) label = std::to_string(*c.progress->percent) + "% " + label;
        out += "  progress: " + std::string(trimSpace(std::string(trimSpace(label)) + " " + c.progress->state)) + "\n";
    }
    if (c.work && !c.work->branch.empty()) out += "  branch: " + c.work->branch + "\n";
    if (c.work && !c.work->prUrl.empty()) out += "  pull request: " + c.work->prUrl + "\n";
    if (!c.description.empty()) out += "\n" + c.description + "\n";
    for (const auto& item : c.checklist) out += std::string("  [") + (item.done ? "x" : " ") + "] " + item.text + "\n";
    for (const auto& link : c.links) out += "  " + link.label + ": " + link.url + "\n";
    if (!c.comments.empty()) {
        out += "\ncomments:\n";
        for (const auto& cm : c.comments) {
            std::string who(trimSpace(cm.author + " " + cm.agent));
            if (who.empty()) who = "someone";
            if (cm.new_for_you) who = "NEW FOR YOU, " + who;
            std::string body;
            // Each newline inside a comment body is followed by four spaces, so later lines stay
            // indented under the author line.
            for (char ch : cm.body) body += ch == '\n' ? std::string("\n    ") : std::string(1, ch);
            out += "  " + who + ", " + cm.at + ":\n    " + body + "\n";
        }
    }
    out += "\n" + c.url + "\n";
    return out;
}

// The percent takes precedence over step/total. The state is shown in brackets only when something
// else was printed and it is not "running". Percent 50, label "build", state "done" give "50%
// build (done)". Step 3, total 10 and state "running" give "step 3 of 10". Nothing but state
// "failed" gives "failed".
std::string cardProgressSummary(const cardProgressedOut& r) {
    std::vector<std::string> parts;
    if (r.percent) parts.push_back(std::to_string(*r.percent) + "%");
    else if (r.total > 0) parts.push_back(format("step %lld of %lld", static_cast<long long>(r.step),
                                                 static_cast<long long>(r.total)));
    if (!r.label.empty()) parts.push_back(r.label);
    if (!parts.empty() && r.state != "running") parts.push_back("(" + r.state + ")");
    if (parts.empty()) parts.push_back(r.state);
    return joinWith(parts, " ");
}

namespace {

std::string printColumnList(const columnListOut& r) {
    std::string out = r.project + " · " + r.board + "\n";
    for (const auto& c : r.columns) {
        out += "  " + pad(c.name, 24) + " " + pad(c.kind, 12) + " " + std::to_string(c.cards) + " " +
               (c.cards == 1 ? "card" : "cards");
        if (c.archived > 0) out += format(" (+%lld archived)", static_cast<long long>(c.archived));
        if (c.wipLimit) out += format(" · limit %lld", static_cast<long long>(*c.wipLimit));
        out += "\n";
    }
    if (!r.url.empty()) out += r.url + "\n";
    return out;
}

std::string releaseText(const cardReleasedOut& r) {
    std::string out = "Released " + r.card.ref + " as " + r.outcome;
    if (r.moved && !r.card.column.empty()) out += ", now in " + r.card.column;
    out += ".\n";
    if (r.work && !r.work->branch.empty()) {
        out += "Recorded branch " + r.work->branch;
        if (!r.work->prUrl.empty()) out += " and " + r.work->prUrl;
        out += ".\n";
    }
    return out;
}

// Prints the result of a successful operation, or its error as one line; the exit code.
template <class T, class Print>
int finish(const Result<T>& r, Print print) {
    // Every subcommand returns through here. A failed Result goes to cliFail and its return value
    // becomes the exit code; success prints and returns 0.
    if (!r) return cliFail(r.error());
    cliOut(print(*r));
    return 0;
}

// Usage goes to cliErr, and its return value is the exit code.
int usage(std::string_view text) { return cliErr(text); }

} // namespace

int runCardCLI(configStore& config, const std::vector<std::string>& words, const boardValues& value,
               const std::set<std::string, std::less<>>& flags) {
    // words[0] is the command word ("card"), words[1] the subcommand, and rest everything after
    // it. The min keeps begin()+2 inside the vector when fewer than two words were given.
    std::string sub = words.size() > 1 ? words[1] : "";
    std::vector<std::string> rest(words.begin() + std::min<size_t>(2, words.size()), words.end());
    std::string project = value({"project", "p"}), dir = value({"dir", "directory"});
    bool force = flags.contains("force");
    boardTools tools(&config);

    if (sub == "list")
        return finish(tools.list(project, dir, value({"board", "b"}), flags.contains("archived")), printCardList);
    // Show, update, move, claim and release read the card word without consuming it, because
    // nothing after it reads rest again.
    if (sub == "show") return finish(tools.show(cardWord(value, rest, true, false), project, dir), printCardFull);
    if (sub == "create") {
        std::string title = joined(rest, 0);
        if (trimSpace(title).empty())
            return usage("usage: vesk card create \"title\" [-d description] [--board NAME] [--column NAME] "
                         "[--priority P]");
        return finish(tools.create(title, value({"d", "description"}), project, dir, value({"board", "b"}),
                                   value({"column"}), value({"priority"})),
                      [](const cardBriefOut& c) {
                          return "Created " + c.ref + " " + c.title + " in " + c.column + ".\n" + c.url + "\n";
                      });
    }
    if (sub == "update") {
        std::optional<bool> archived;
        // When both flags are given, --archive wins. With neither, archived stays empty, which
        // leaves the archive state out of the update.
        if (flags.contains("archive")) archived = true;
        else if (flags.contains("unarchive")) archived = false;
        return finish(tools.update(cardWord(value, rest, true, false), value({"title"}), value({"d", "description"}),
                                   value({"priority"}), archived, project, dir),
                      [](const cardBriefOut& c) { return "Updated " + c.ref + " " + c.title + ".\n"; });
    }
    if (sub == "move")
        return finish(tools.move(cardWord(value, rest, true, false), value({"column"}), value({"board", "b"}), project,
                                 dir),
                      [](const cardBriefOut& c) { return "Moved " + c.ref + " " + c.title + " to " + c.column + ".\n"; });
    if (sub == "claim")
        return finish(tools.claim(cardWord(value, rest, true, false), value({"session"}), force, project, dir),
                      [](const cardClaimedOut& r) {
                          std::string out = "Claimed " + r.card.ref + " " + r.card.title + " in " +
                                            (r.card.column.empty() ? "the board" : r.card.column) + ", session " +
                                            r.session + ".\n";
                          if (r.bound) out += "This tab now reports its progress on the card.\n";
                          return out;
                      });
    if (sub == "release")
        return finish(tools.release({}, cardWord(value, rest, true, false), value({"outcome"}), value({"summary"}),
                                    value({"session"}), force, project, dir),
                      releaseText);
    if (sub == "comment") {
        // The card word is taken out of rest before the text is joined, so `comment '#12' looks
        // good` comments "looks good" on #12.
        std::string card = cardWord(value, rest, false, true);
        std::string text = joined(rest, 0);
        if (trimSpace(text).empty()) return usage("usage: vesk card comment [CARD] \"text\"");
        return finish(tools.comment(text, card, project, dir),
                      [](const cardCommentedOut& r) { return "Commented on " + r.cardRef + ".\n"; });
    }
    if (sub == "progress") {
        std::string card = cardWord(value, rest, false, true);
        std::optional<int64_t> percent;
        // Only the first remaining word can be the percent, with an optional trailing '%'.
        // `progress '#12' 40% running tests` gives card "#12", percent 40 and label "running
        // tests". A non-number first word stays in the label.
        if (!rest.empty()) {
            std::string w = rest.front();
            if (w.ends_with('%')) w.pop_back();
            if (auto n = wholeNumber(w)) {
                percent = *n;
                rest.erase(rest.begin());
            }
        }
        std::string label = joined(rest, 0);
        auto [step, stepOK] = cliCount(value({"step"}));
        auto [total, totalOK] = cliCount(value({"total"}));
        // A bad --step or --total rejects the whole command before anything is sent.
        if (!stepOK || !totalOK)
            return usage("usage: vesk card progress [CARD] [PERCENT] \"label\" [--step N --total M] [--done|--failed]");
        // --done wins over --failed. With neither, the state is passed as "".
        std::string state = flags.contains("done") ? "done" : flags.contains("failed") ? "failed" : "";
        return finish(tools.progress(label, percent, step, total, state, card, value({"session"}), project, dir),
                      [](const cardProgressedOut& r) { return r.cardRef + ": " + cardProgressSummary(r) + "\n"; });
    }
    return usage(kCardUsage);
}

int runColumnCLI(configStore& config, const std::vector<std::string>& words, const boardValues& value) {
    std::string sub = words.size() > 1 ? words[1] : "";
    std::vector<std::string> rest(words.begin() + std::min<size_t>(2, words.size()), words.end());
    std::string project = value({"project", "p"}), dir = value({"dir", "directory"}), board = value({"board", "b"});
    boardTools tools(&config);

    // No subcommand means list.
    if (sub.empty() || sub == "list") return finish(tools.columnList(board, project, dir), printColumnList);
    if (sub == "add") {
        std::string limitText = value({"limit", "wip"});
        std::optional<int64_t> limit;
        // Only --limit is checked here, so "0", "-2" or "x" are refused before anything is sent.
        // An absent limit leaves it unset.
        if (!limitText.empty()) {
            auto n = wholeNumber(limitText);
            if (!n || *n < 1) return cliFail("--limit takes a whole number of 1 or more");
            limit = *n;
        }
        std::string name = joined(rest, 0);
        if (trimSpace(name).empty())
            return usage("usage: vesk column add \"name\" [--kind KIND] [--after NAME] [--limit N] [--board NAME]");
        return finish(tools.columnAdd(name, value({"kind", "k"}), board, value({"after"}), limit, project, dir),
                      [](const columnOut& c) { return "Added " + c.name + " (" + c.kind + ") to " + c.board + ".\n"; });
    }
    if (sub == "rename") {
        if (rest.size() < 2) return usage("usage: vesk column rename OLD \"new name\" [--board NAME]");
        return finish(tools.columnUpdate(rest[0], joined(rest, 1), "", "", "", board, project, dir),
                      [](const columnOut& c) { return "Renamed to " + c.name + " on " + c.board + ".\n"; });
    }
    if (sub == "update") {
        if (rest.empty())
            return usage("usage: vesk column update NAME [--name N] [--kind K] [--limit N|none] [--after NAME|first] "
                         "[--board NAME]");
        // Unlike add, update passes the --limit text unchecked, which lets the usage's "none"
        // reach the board tool.
        return finish(tools.columnUpdate(rest[0], value({"name"}), value({"kind", "k"}), value({"limit", "wip"}),
                                         value({"after"}), board, project, dir),
                      [](const columnOut& c) { return "Updated " + c.name + " on " + c.board + ".\n"; });
    }
    if (sub == "remove" || sub == "rm" || sub == "delete") {
        if (rest.empty()) return usage("usage: vesk column remove NAME [--board NAME]");
        // Remove joins all remaining words into the name, so a multi-word column name needs no
        // quotes here. Update takes only rest[0].
        return finish(tools.columnRemove(joined(rest, 0), board, project, dir), [](const columnRemoveOut& r) {
            return "Removed " + r.removed + " from " + r.board + ".\n";
        });
    }
    return usage("usage: vesk column list | add | rename | update | remove");
}

int runBoardCLI(configStore& config, const std::vector<std::string>& words, const boardValues& value) {
    std::string sub = words.size() > 1 ? words[1] : "";
    if (sub != "open") return usage("usage: vesk board open [-p project]");
    boardTools tools(&config);
    return finish(tools.openBoardURL(value({"project", "p"}), value({"dir", "directory"})),
                  [](const std::string& url) { return "Opening " + url + "\n"; });
}

int cmdCard(CliRun& run) {
    // The lambda adapts CliArgs::flagValue to the boardValues signature. It captures run by
    // reference, which holds because runCardCLI finishes before cmdCard returns.
    return runCardCLI(*run.config, run.args.positional, [&](auto names) { return run.args.flagValue(names); },
                      run.args.booleans);
}

int cmdColumn(CliRun& run) {
    return runColumnCLI(*run.config, run.args.positional, [&](auto names) { return run.args.flagValue(names); });
}

int cmdBoard(CliRun& run) {
    return runBoardCLI(*run.config, run.args.positional, [&](auto names) { return run.args.flagValue(names); });
}

} // namespace vesk
