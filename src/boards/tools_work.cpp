// The work arc of the board tools: claim, release (with the dirty check and the work record),
// comments and progress.
#include <sys/stat.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"
#include "boards/tools.h"
#include "store/git.h"
#include "store/progress.h"

namespace vesk {

namespace {

// Exact match against the five outcomes. Only review and done trigger the dirty check below.
bool isOutcome(const std::string& o) {
    return o == "review" || o == "done" || o == "stopped" || o == "failed" || o == "waiting";
}

// Text after the last '/'. "/src/app" gives "app". A trailing slash gives an empty string.
std::string pathTail(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Each field of `over` that is set, over `base`.
cardWork mergeWork(cardWork base, const cardWork& over) {
    if (!over.repo.empty()) base.repo = over.repo;
    if (!over.branch.empty()) base.branch = over.branch;
    if (!over.worktree.empty()) base.worktree = over.worktree;
    if (!over.commit.empty()) base.commit = over.commit;
    if (!over.pr_url.empty()) base.pr_url = over.pr_url;
    return base;
}

} // namespace

std::string dirtyWorktreeError::text() const {
    std::string shown;
    // At most ten paths are listed. With 13 paths the message shows ten, then " and 3 more".
    for (size_t i = 0; i < Paths.size() && i < 10; ++i) shown += (i ? ", " : "") + Paths[i];
    std::string more = Paths.size() > 10 ? format(" and %zu more", Paths.size() - 10) : "";
    return "DIRTY_WORKTREE: " + Dir + " still holds uncommitted work: " + shown + more +
           ". Commit and push it first, or release with force.";
}

// Returns the typed payload that dirtyRefusal attaches, or null for any other error.
const dirtyWorktreeError* dirtyWorktreeErrorOf(const Error& err) { return err.find<dirtyWorktreeError>(); }

Result<std::vector<std::string>> worktreeDirtyPaths(const std::string& folder) {
    // Porcelain lines are two status letters, a space, then the path. Lines under 4 characters are
    // skipped. For a rename like "R  old -> new", only the new path is kept.
    auto out = TRY(gitStdout(folder, {"status", "--porcelain"}));
    std::vector<std::string> paths;
    for (const auto& line : splitString(out, '\n')) {
        if (line.size() < 4) continue;
        std::string rest(trimSpace(std::string_view(line).substr(2)));
        if (auto arrow = rest.find(" -> "); arrow != std::string::npos) rest = rest.substr(arrow + 4);
        if (!rest.empty()) paths.push_back(std::move(rest));
    }
    return paths;
}

Result<void> dirtyRefusal(const std::string& folder, const std::string& outcome, bool force) {
    // The check is skipped when no worktree was found, when forced, or for stopped, failed and
    // waiting.
    if (folder.empty() || force || (outcome != "review" && outcome != "done")) return {};
    auto paths = worktreeDirtyPaths(folder);
    // A check that could not run must not pass for a clean worktree.
    if (!paths)
        return fail("could not check " + folder + " for uncommitted work (" + paths.error().message() +
                    "). Fix the worktree, or release with force to hand it over unchecked.");
    if (paths->empty()) return {};
    // The paths are carried in a typed error so callers can read them through dirtyWorktreeErrorOf
    // instead of parsing the text.
    dirtyWorktreeError e{folder, std::move(*paths)};
    std::string text = e.text();
    return fail(Error::typed(std::move(text), std::move(e)));
}

// Order of choice: the given directory's worktree root, then the recorded worktree if it still
// exists, then the current directory if it is a git repo. An empty result skips both the dirty
// check and work collection.
std::string releaseWorktree(const std::string& directory, const cardWork& work) {
    std::string dir(trimSpace(directory));
    if (!dir.empty()) return worktreeRoot(dir);
    if (!work.worktree.empty() && isDir(work.worktree)) return work.worktree;
    // A failed getcwd, including a path longer than the buffer, gives an empty cwd and the
    // fallback to "".
    char buf[4096];
    std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "";
    if (!cwd.empty() && isGitRepo(cwd)) return worktreeRoot(cwd);
    return "";
}

// Each git and gh query stands alone. A failed query just leaves its field empty, so the result is
// never an error.
cardWork collectCardWork(std::stop_token stop, const std::string& folder) {
    cardWork w;
    if (folder.empty()) return w;
    w.worktree = folder;
    if (isGitRepo(folder))
        if (auto common = gitStdout(folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"})) {
            std::string dir = cleanGitPath(trimSpace(*common));
            auto slash = dir.rfind('/');
            // A common dir directly under "/" keeps "/" as the root. pathTail then gives an empty
            // repo name.
            std::string root = slash == std::string::npos ? dir : slash == 0 ? "/" : dir.substr(0, slash);
            w.repo = pathTail(root);
        }
    if (auto branch = gitStdout(folder, {"rev-parse", "--abbrev-ref", "HEAD"})) {
        std::string b(trimSpace(*branch));
        // A detached HEAD prints "HEAD", which leaves the branch empty.
        if (!b.empty() && b != "HEAD") w.branch = b;
    }
    if (auto commit = gitStdout(folder, {"rev-parse", "HEAD"})) w.commit = std::string(trimSpace(*commit));
    // The pr_url comes from gh only if gh is on PATH. Prompts and update notices are off. The run
    // is cut off after 8 seconds or when stop is requested. Any failure, timeout or output not
    // starting with "http" leaves pr_url empty.
    if (auto gh = lookPath("gh")) {
        ProcessSpec spec;
        spec.argv = {*gh, "pr", "view", "--json", "url", "-q", ".url"};
        spec.dir = folder;
        spec.env = environWith({{"GH_PROMPT_DISABLED", "1"}, {"GH_NO_UPDATE_NOTIFIER", "1"}}, {});
        spec.timeout = std::chrono::seconds(8);
        spec.stop = stop;
        spec.drainAfterExit = std::chrono::milliseconds(0);
        if (auto res = runProcess(spec); res && res->exitCode == 0 && !res->timedOut && !res->stopped) {
            std::string url(trimSpace(res->out));
            if (url.starts_with("http")) w.pr_url = url;
        }
    }
    return w;
}

Result<void> boardTools::writeWork(boardScope& sc, cardRow& row, cardWork work) {
    // At most two attempts. The second runs only after a VERSION_CONFLICT on the first.
    for (int attempt = 0;; ++attempt) {
        Json body = {{"work", Json(work)}, {"if_work_version", row.work_version}};
        auto written = cardPatch(*sc.c, row.id, attributed(std::move(body)));
        if (written) {
            row = std::move(*written);
            return {};
        }
        // On the retry, any failure is returned, including a second conflict.
        if (attempt > 0 || !hasCloudCode(written.error(), "VERSION_CONFLICT")) return fail(boardToolError(written.error()));
        // The card is re-read by id so the next attempt carries the current work version.
        auto fresh = TRY(sc.card(row.id));
        auto freshWork = TRY(sc.work(fresh.card));
        row = std::move(fresh.card);
        // The fresh record, with what this release brings in place of its fields.
        work = mergeWork(freshWork, work);
    }
}

Result<cardClaimedOut> boardTools::claim(const std::string& card, const std::string& session, bool force,
                                         const std::string& project, const std::string& directory) {
    auto sc = TRY(scope(project, directory));
    auto detail = TRY(sc.card(card));
    std::string sess = boardToolSession(session);
    std::string agent = boardAgentName();
    // The claim sends this device's cloud id along with the session and agent name.
    auto claimed = cardClaim(*sc.c, detail.card.id, sess, agent, config->cloudDeviceID(), force);
    if (!claimed) return fail(boardToolError(claimed.error()));
    // The tab is bound only after the service accepts the claim. If binding fails, an error is
    // returned while the card stays claimed on the service.
    auto bound = bindTabToCard(claimed->id, cardRef(claimed->project_key, claimed->seq), sc.cloudID);
    if (!bound) return fail(wrap(bound.error(), "recording the card on this tab"));
    auto idx = TRY(sc.index());
    cardClaimedOut out;
    out.card = TRY(sc.brief(idx, sess, *claimed));
    out.session = sess;
    out.agent = agent;
    // bound is false outside a tab, where bindTabToCard writes nothing.
    out.bound = *bound;
    return out;
}

Result<cardReleasedOut> boardTools::release(std::stop_token stop, const std::string& card,
                                            const std::string& outcome, const std::string& summary,
                                            const std::string& session, bool force, const std::string& project,
                                            const std::string& directory) {
    // The outcome is checked before any request is made.
    if (!isOutcome(outcome))
        return fail("outcome must be review, done, stopped, failed or waiting (got " + goQuote(outcome) + ")");
    auto sc = TRY(scope(project, directory));
    auto detail = TRY(sc.card(card));
    cardRow row = std::move(detail.card);
    auto current = TRY(sc.work(row));
    std::string folder = releaseWorktree(directory, current);
    // The dirty check runs before any write, so a refused release changes nothing on the service.
    TRY(dirtyRefusal(folder, outcome, force));
    cardWork merged = mergeWork(current, collectCardWork(stop, folder));
    // The work record is written only when collection added or changed a field.
    if (merged != current) TRY(writeWork(sc, row, merged));
    std::string sess = boardToolSession(session);
    std::string sum(trimSpace(summary));
    // The release is sent after the work record is written, so the service sees the updated record
    // first.
    auto released = cardRelease(*sc.c, row.id, sess, outcome, sum, std::nullopt, force, attributed(Json::object()));
    if (!released) return fail(boardToolError(released.error()));
    cardReleasedOut out;
    out.outcome = outcome;
    out.moved = released->moved;
    // A card released for review stays bound to the tab. Other outcomes unbind it, but only when
    // the tab's binding names this card.
    if (outcome != "review") out.unbound = unbindTabFromCard(released->id);
    // The merged record is reported even when nothing new was written.
    if (!merged.empty()) out.work = workOut(merged);
    auto idx = TRY(sc.index());
    out.card = TRY(sc.brief(idx, sess, *released));
    return out;
}

Result<cardCommentedOut> boardTools::comment(const std::string& body, const std::string& card,
                                             const std::string& project, const std::string& directory) {
    std::string text(trimSpace(body));
    if (text.empty()) return fail("a comment needs a body");
    auto sc = TRY(scope(project, directory));
    auto detail = TRY(sc.card(card));
    auto made = commentCreate(*sc.c, detail.card.id, newClientID(), text, attributed(Json::object()));
    if (!made) return fail(boardToolError(made.error()));
    cardCommentedOut out;
    out.id = made->id;
    out.card = detail.card.id;
    out.cardRef = cardRef(detail.card.project_key, detail.card.seq);
    out.at = made->created_at;
    out.url = sc.cardWebURL(detail.card.seq);
    return out;
}

Result<cardProgressedOut> boardTools::progress(const std::string& label, std::optional<int64_t> percent,
                                               int64_t step, int64_t total, const std::string& state,
                                               const std::string& card, const std::string& session,
                                               const std::string& project, const std::string& directory) {
    // An empty state means "running".
    std::string st = state.empty() ? "running" : state;
    if (st != "running" && st != "done" && st != "failed")
        return fail("state must be running, done or failed (got " + goQuote(state) + ")");
    // Percent is optional. When given, it must lie from 0 to 100 inclusive.
    if (percent && (*percent < 0 || *percent > 100)) return fail("percent must be between 0 and 100");
    if (step < 0 || total < 0) return fail("step and total must not be negative");
    auto sc = TRY(scope(project, directory));
    auto detail = TRY(sc.card(card));
    std::string sess = boardToolSession(session);
    std::string l(trimSpace(label));
    // A step or total of 0 is not sent at all, so 0 cannot be reported as a real value.
    auto sent = cardProgress(*sc.c, detail.card.id, sess, percent, step > 0 ? std::optional<int64_t>(step) : std::nullopt,
                             total > 0 ? std::optional<int64_t>(total) : std::nullopt, attributed(Json::object()), st, l);
    if (!sent) return fail(boardToolError(sent.error()));
    cardProgressedOut out;
    out.card = detail.card.id;
    out.cardRef = cardRef(detail.card.project_key, detail.card.seq);
    out.state = st;
    out.percent = percent;
    // Step and total are echoed as given, including zeros that were not sent.
    out.step = step;
    out.total = total;
    out.label = l;
    out.session = sess;
    return out;
}

} // namespace vesk
