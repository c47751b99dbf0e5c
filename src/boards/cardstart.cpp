/*
 * Starts work on a board card on this computer. startCard checks the card and project, and reuses
 * a tab already open for the card. Otherwise it takes the single-start guard, claims the card
 * under a temporary session, picks a repo (asking the page when needed) and prepares a branch
 * worktree. It then opens a tab with a brief, re-claims under the tab and records the work on the
 * card. Every failure between the claim and the opened tab releases the claim. askCardRepo and
 * PickCardRepo meet through a token-keyed slot in the runtime.
 */
#include "boards/cardstart.h"

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/json_record.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "boards/summary.h"
#include "cloud/account.h"
#include "store/git.h"
#include "store/gitflow.h"
#include "store/gitops.h"
#include "terminal/term.h"

namespace vesk {

const char* const kDesktopAgent = "claude-code";

namespace {

const char* const kCouldNotRead = "The card could not be read on that computer.";

// The start guard, given back however the start ends.
struct startGuard {
    // Built only after startBusy succeeded, so the destructor gives back this start's busy flag on
    // every return path and never clears another start's flag.
    boardRuntime& rt;
    ~startGuard() { rt.startDone(); }
};

// Releases as "stopped" under the session that claimed. Failure is only logged because the caller
// is already returning an error.
void releaseAfterFailure(const std::string& cardID, const std::string& session) {
    auto r = cardRelease(boardClient(), cardID, session, "stopped", "", std::nullopt, false, Json::object());
    if (!r) logLine("boards", "card start: releasing the claim: " + r.error().message());
}

} // namespace

// Decodes two- and three-byte UTF-8 by hand. A lead byte with too few bytes after it is taken as
// one byte. Every run of other characters becomes one dash, and none is added at the start.
// Example: "Fix Login bug!" builds "fix-login-bug-", then trims to "fix-login-bug".
std::string cardSlug(std::string_view title) {
    std::string out;
    size_t i = 0;
    while (i < title.size()) {
        unsigned char c = static_cast<unsigned char>(title[i]);
        uint32_t cp = c;
        size_t len = 1;
        if (c >= 0xC0 && c < 0xE0 && i + 1 < title.size()) {
            cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(title[i + 1]) & 0x3Fu);
            len = 2;
        } else if (c >= 0xE0 && c < 0xF0 && i + 2 < title.size()) {
            cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(title[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(title[i + 2]) & 0x3Fu);
            len = 3;
        } else if (c >= 0xF0 && i + 3 < title.size()) {
            // A four-byte sequence is skipped whole. Its value stays the lead byte, which is
            // neither letter nor digit, so it yields a dash.
            len = 4;
        }
        i += len;
        // Lower-casing: the two letters outside ASCII whose lower case is an ASCII letter.
        if (cp == 0x212A) cp = 'k';
        else if (cp == 0x0130) cp = 'i';
        else if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
        if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) out += static_cast<char>(cp);
        else if (!out.empty() && out.back() != '-') out += '-';
    }
    auto trimDashes = [](std::string& s) {
        size_t a = s.find_first_not_of('-');
        if (a == std::string::npos) {
            s.clear();
            return;
        }
        s = s.substr(a, s.find_last_not_of('-') - a + 1);
    };
    trimDashes(out);
    // A slug over 40 characters is cut to 40, and a dash left at the cut is trimmed; a result of
    // 39 or fewer characters is possible.
    if (out.size() > 40) {
        out.resize(40);
        trimDashes(out);
    }
    return out;
}

// Example: prefix "ab/", number 12 and title "Fix bug" give "ab/12-fix-bug"; a title with no
// letters or digits gives "ab/12".
std::string cardBranch(std::string_view prefix, int64_t number, std::string_view title) {
    std::string branch = std::string(prefix) + std::to_string(number);
    if (auto slug = cardSlug(title); !slug.empty()) branch += "-" + slug;
    return branch;
}

// An existing worktree is reused when its branch matches or its cleaned path equals the default
// target, provided that directory still exists. Otherwise one is created at the default path.
Result<std::string> cardWorktree(const std::string& repo, const std::string& branch) {
    auto list = TRY(listWorktreeEntries(repo));
    std::string target = defaultWorktreePath(repo, branch);
    std::string cleanTarget = cleanPath(target);
    for (const auto& wt : list) {
        std::error_code ec;
        if ((wt.branch == branch || cleanPath(wt.path) == cleanTarget) && std::filesystem::is_directory(wt.path, ec))
            return wt.path;
    }
    // show-ref with --verify --quiet succeeds only for an existing local branch, and any git
    // failure counts as absent. A missing branch is created from the repo's default branch; an
    // existing one gets no base.
    bool exists = git(repo, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch}).has_value();
    std::string base = exists ? "" : repoDefaultBranch(repo);
    TRY(createWorktree(repo, target, branch, !exists, base, true));
    return target;
}

// Example: {"a","b","c"} gives "a, b and c", with no comma before "and".
std::string joinRepoNames(const std::vector<std::string>& names) {
    if (names.empty()) return "";
    if (names.size() == 1) return names[0];
    std::string out;
    for (size_t i = 0; i + 1 < names.size(); i++) out += (i ? ", " : "") + names[i];
    return out + " and " + names.back();
}

// Compares full paths but returns base names.
std::vector<std::string> otherRepos(const std::string& repo, const Project& p) {
    std::vector<std::string> names;
    for (const auto& r : p.repos)
        if (r != repo) names.push_back(baseName(r));
    return names;
}

std::string cardBrief(std::string_view projectKey, int64_t number, std::string_view title, std::string_view repoName,
                      const std::vector<std::string>& otherNames) {
    std::string ref = cardRef(projectKey, number);
    std::string brief =
        "You are working on Vesk board card " + ref + ": " + std::string(title) +
        ".\nRun the Vesk card_show tool (or `vesk card show`) for the full description and comments.\n"
        "Report progress with card_progress, discuss with card_comment, and finish with card_release\n"
        "(outcome review when the work is ready for a human, done when nothing is left).\n"
        "If you need an answer from a person before you can carry on, ask here in this terminal and wait\n"
        "for it: the card shows that you are waiting, and they answer here. Comments marked Ready for agent\n"
        "may be waiting on the card: check it before you finish.\n"
        "Before releasing with outcome review or done: commit your work, push the branch, and open a\n"
        "pull request when the repo has a remote you can open one for; release records the branch and PR on the "
        "card.\nPut " +
        ref + " in your commit messages and in the pull request title, so the work shows up on the card by itself.";
    // The paragraph about other repos is added only when the project holds more than the card's
    // repo.
    if (!otherNames.empty())
        brief += "\nThis tab's worktree is in the " + std::string(repoName) + " repo; the project also holds " +
                 joinRepoNames(otherNames) +
                 ".\nIf the work belongs in one of those, create a worktree there on a branch of your own with the\n"
                 "Vesk create_worktree tool, work in it, and give its directory to card_release.";
    return brief;
}

// Blocks the calling thread for up to repoPickWait. The slot is registered before the page is
// asked, so an answer that arrives at once still finds it.
Result<std::string> askCardRepo(boardApp& b, const std::vector<std::string>& repos, const std::string& ref) {
    std::string token = randomHex(16);
    auto slot = b.rt.addPick(token, repos);
    Json choices = Json::array();
    for (const auto& r : repos) choices.push_back({{"path", r}, {"name", baseName(r)}});
    if (b.host.focusMainWindow) b.host.focusMainWindow();
    if (b.host.emit) b.host.emit("vesk:pick-card-repo", Json{{"token", token}, {"repos", choices}, {"cardRef", ref}});
    std::optional<std::string> answer;
    {
        std::unique_lock lock(slot->mu);
        // The predicate covers an answer set before the wait begins and spurious wakeups.
        slot->cv.wait_for(lock, b.repoPickWait, [&] { return slot->value.has_value(); });
        answer = slot->value;
    }
    b.rt.takePick(token); // a late answer finds nothing waiting
    if (!answer) return fail("nobody picked a repo for the card");
    if (trimSpace(*answer).empty()) return fail("the repo choice was cancelled");
    // Only a repository that was offered is taken: the answer becomes a folder git runs in.
    for (const auto& r : repos)
        if (r == *answer) return *answer;
    return fail("that repo was not one of the choices");
}

// Checks the answer only while the question is open. An unknown or expired token skips the check
// and fails at takePick.
Result<void> PickCardRepo(boardApp& b, const std::string& token, const std::string& path) {
    // Blank cancels; anything else must be one of the offered folders, and the question stays open.
    if (auto open = b.rt.findPick(token); open && !trimSpace(path).empty() &&
                                          std::find(open->offered.begin(), open->offered.end(), path) ==
                                              open->offered.end())
        return fail("that repo was not one of the choices");
    // takePick removes the slot, so a second answer for the same token fails.
    auto slot = b.rt.takePick(token);
    if (!slot) return fail("that card start is no longer waiting for a repo");
    std::lock_guard lock(slot->mu);
    slot->value = path;
    slot->cv.notify_all();
    return {};
}

// Chooses in this order: no repo is an error, a single repo is used, then the repo the card
// records (matched by base name). A start from a command takes the first repo without asking; only
// a start at this screen asks.
Result<std::string> cardRepo(boardApp& b, bool fromCommand, const Project& p, const cachedCard& card) {
    if (p.repos.empty()) {
        if (fromCommand && b.host.notify) b.host.notify(p.name, "Add a repo to start cards from the board");
        return fail(makeCardStartError("no_repo", "The project has no repo on that computer.",
                                       Error::make(format("add a repo to %s to start cards from the board",
                                                          p.name.c_str()))));
    }
    if (p.repos.size() == 1) return p.repos[0];
    if (!card.work.repo.empty())
        for (const auto& r : p.repos)
            if (baseName(r) == card.work.repo) return r;
    if (fromCommand) return p.repos[0];
    auto picked = askCardRepo(b, p.repos, cardRef(card.projectKey, card.seq));
    if (!picked) return fail(makeCardStartError("cancelled", "The start was cancelled on that computer.", picked.error()));
    return *picked;
}

Result<cardStarted> startCard(boardApp& b, const std::string& cloudID, const std::string& cardID,
                              const std::string& commandID) {
    if (cloudID.empty() || cardID.empty())
        return fail(makeCardStartError("no_project", kCouldNotRead,
                                       Error::make("a card start needs the project and the card")));
    cloudClient c = boardClient();
    auto detail = cardGet(c, cardID);
    if (!detail) return fail(makeCardStartError("no_project", kCouldNotRead, detail.error()));
    // A card of another project than the one named is never started under that project's name.
    if (!detail->card.project_id.empty() && detail->card.project_id != cloudID)
        return fail(makeCardStartError("no_project", kCouldNotRead,
                                       Error::make("that card belongs to another project")));
    cachedCard card = cardFromRow(b.boardKeyFunc(cloudID), detail->card);

    // An unsynced project asks the host to refresh device capabilities before failing.
    auto p = b.boardProjectFor(cloudID);
    if (!p || !p->cloudSync) {
        if (b.host.refreshDeviceCaps) b.host.refreshDeviceCaps();
        return fail(makeCardStartError("not_synced", "The project is not synced on that computer.",
                                       Error::make("this project is not synced on this computer")));
    }
    if (p->role == "viewer")
        return fail(makeCardStartError("no_project", "That computer may only view this board.",
                                       Error::make(kViewerRefusal)));
    const std::string deviceID = b.deviceID();

    // When a tab already holds the card, that tab is focused and re-claimed. "already_open" is
    // returned even when that claim fails, which is only logged.
    if (termManager* terms = b.terms())
        if (auto tab = terms->tabForCard(cardID)) {
            if (b.host.focusMainWindow) b.host.focusMainWindow();
            if (b.host.focusSession) b.host.focusSession(*tab);
            if (auto r = cardClaim(c, cardID, *tab, kDesktopAgent, deviceID, false); !r)
                logLine("boards", format("card start: claiming for the open tab %s: %s", tab->c_str(),
                                         r.error().message().c_str()));
            else
                b.rt.noteCardMirror(cardID, *tab, *tab);
            return cardStarted{*tab, "already_open"};
        }

    // Fails when another start is under way on this computer.
    if (!b.rt.startBusy())
        return fail(makeCardStartError("busy", "That computer is already starting a card.",
                                       Error::make("this computer is already starting a card")));
    startGuard guard{b.rt};

    // The temporary session is "cmd:" plus the command ID for starts from a device command,
    // otherwise "start:" plus random hex.
    std::string session = commandID.empty() ? "start:" + randomHex(16) : "cmd:" + commandID;
    auto claimed = cardClaim(c, cardID, session, kDesktopAgent, deviceID, false);
    if (!claimed) {
        if (hasCloudCode(claimed.error(), "CARD_CLAIMED"))
            return fail(makeCardStartError("card_claimed", "The card is already started somewhere else.",
                                           claimed.error()));
        return fail(makeCardStartError("no_project", "The card could not be claimed on that computer.",
                                       claimed.error()));
    }

    auto repo = cardRepo(b, !commandID.empty(), *p, card);
    if (!repo) {
        releaseAfterFailure(cardID, session);
        return fail(repo.error());
    }
    std::string prefix = !p->branchPrefix.empty() ? p->branchPrefix : defaultBranchPrefix(p->name);
    // The branch uses the project's prefix, or a default built from its name when none is set.
    std::string branch = cardBranch(prefix, card.seq, card.title);
    auto folder = cardWorktree(*repo, branch);
    if (!folder) {
        releaseAfterFailure(cardID, session);
        return fail(makeCardStartError("git_failed", "Vesk could not prepare the branch on that computer.",
                                       folder.error()));
    }
    if (b.host.refreshWorkspace) b.host.refreshWorkspace();

    std::string ref = cardRef(card.projectKey, card.seq);
    std::string repoName = baseName(*repo);
    std::string brief = cardBrief(card.projectKey, card.seq, card.title, repoName, otherRepos(*repo, *p));
    // Someone elsewhere started this: the person at this screen learns of it before the tab opens.
    if (!commandID.empty() && b.host.notify)
        b.host.notify("Starting " + ref + " from the board", card.title + " (" + p->name + ")");
    // Starts as an error, so a host without requestCardTab counts as a failed tab and the claim is
    // released.
    Result<std::string> tab = fail("no window to open the card's tab in");
    if (b.host.requestCardTab) tab = b.host.requestCardTab(cardTabAsk{cardID, ref, cloudID, *folder, brief, commandID});
    if (!tab) {
        releaseAfterFailure(cardID, session);
        const char* msg = tab.error().is(errWindowNotOpen) ? "Vesk window is not open"
                                                           : "Vesk could not open a tab for the card.";
        return fail(makeCardStartError("tab_failed", msg, tab.error()));
    }

    cardRow reply = *claimed;
    // Moves the claim from the temporary session to the tab ID. If this fails, the claim stays
    // under the temporary session, and the mirror records that session so progress and
    // reportAgentGone still match the holder.
    if (auto again = cardClaim(c, cardID, *tab, kDesktopAgent, deviceID, false); !again) {
        logLine("boards", format("card start: re-claiming for tab %s: %s", tab->c_str(), again.error().message().c_str()));
    } else {
        session = *tab;
        reply = *again;
    }
    b.rt.noteCardMirror(cardID, *tab, session);

    cardWork work = card.work;
    work.repo = repoName;
    work.branch = branch;
    work.worktree = *folder;
    // The version comes from the latest claim reply. A patch failure is only logged because the
    // tab is already open.
    Json body = {{"work", Json(work)}, {"if_work_version", reply.work_version}};
    if (auto r = cardPatch(c, cardID, body); !r)
        logLine("boards", "card start: recording the work on the card: " + r.error().message());
    if (auto r = b.boardPull(*p); !r) logLine("boards", "card start: pulling the board: " + r.error().message());
    return cardStarted{*tab, ""};
}

// The local project ID is turned into its synced project, and viewers are refused before any cloud
// call. The tab startCard opened is not passed back.
Result<void> StartCardLocally(boardApp& b, cloudState& st, const std::string& localID, const std::string& cardID) {
    Project p = TRY(cloudSyncedProject(st, localID));
    if (p.role == "viewer") return fail(kViewerRefusal);
    TRY(startCard(b, p.cloudProjectId, cardID, ""));
    return {};
}

} // namespace vesk
