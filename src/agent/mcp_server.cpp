/*
 * Builds the MCP endpoint an agent talks to and the project lookup its tool handlers share.
 * mcpInstructions assembles the text sent at initialisation, and server() registers each mcpServer
 * handler through the local addTool wrapper, in a fixed order, followed by the board group and,
 * when hosting is set, the hosting group. needVault, resolveProject, projectAndGlobal and
 * targetProject turn a tool's project and directory arguments into a Project, calling
 * reloadIfChanged on the configuration before they read it. openMcpServer builds the server in
 * order: configuration, then board tools bound to it, then the vault. A vault that fails to open
 * leaves the server running without one.
 */
#include "agent/mcp_server.h"

#include "agent/mcp_hosting_tools.h"

#include <climits>
#include <unistd.h>

#include "base/text.h"
#include "store/awakehold.h"
#include "store/projects.h"
#include "store/vault.h"

namespace vesk {

namespace {

// Sent as the endpoint's instructions. It ends on the "Call status" line with no trailing line
// feed, so any hosting paragraph appended by mcpInstructions has to bring its own leading line
// feed.
constexpr const char* kInstructions =
    "Vesk is the project manager the user works in.\n"
    "- Inside a Vesk terminal, a progress bar for every Claude Code turn that uses tools, and keep-awake "
    "while it runs, are automatic. When you know a task's steps, call progress (a label plus step N of M, "
    "or a percent, finishing with done or failed) so the bar names the step instead of the word "
    "\"Working\".\n"
    "- Outside a Vesk terminal nothing is automatic: call progress at each milestone and keep_awake "
    "(hold, then release) around long unattended work.\n"
    "- Whatever you make for the user to look at (review sheets, screenshots, generated images and "
    "videos, reports) goes into the project's Documents with add_document, not into loose folders, and "
    "the user gets the vesk:// link it returns.\n"
    "- If a secret's value ever shows up in your output, call report_exposed_secret and tell the user to "
    "rotate it. Vesk warns about it until they dismiss the warning.\n"
    "- Boards are the team's shared cards. Working from one: claim it (card_claim), report with "
    "card_progress, ask with card_comment, and finish with card_release (outcome review when a human "
    "should look, done when nothing is left). A tab opened from a card is already bound to it, so the "
    "card tools need no argument.\n"
    "- When wrapping up, offer to remove the project's worktrees whose work is all committed and merged, "
    "and remove only those the user picks (remove_worktree; the branch stays). A worktree can hold more "
    "than one piece of work, so never remove one on your own, nor one a session or process still runs in, "
    "your own included.\n"
    "Call status on session start to find the Vesk project for the directory.";

// Registers a handler method of the server as a typed tool (see Endpoint::addTool for givenUp).
template <class In, class Out>
void addTool(mcp::Endpoint& ep, mcpServer* srv, const char* name, const char* description,
             Result<Out> (mcpServer::*handler)(mcp::CallContext&, const In&), std::string Out::*givenUp = nullptr) {
    // The lambda copies the server pointer and the member pointer, so the mcpServer has to outlive
    // the endpoint that holds it. Each call forwards the context and the parsed input to
    // srv->*handler unchanged. givenUp passes straight through, and its nullptr default means the
    // tool names no such field.
    ep.addTool<In, Out>(
        name, description, [srv, handler](mcp::CallContext& ctx, const In& in) { return (srv->*handler)(ctx, in); },
        givenUp);
}

// The longer descriptions are kept as named constants and handed over verbatim. Agents read them
// as the tool's contract, so a limit or behaviour stated in one of them has to match the handler
// it describes.
constexpr const char* kAddDocumentDescription =
    "Keep something you made for the user to look at (a review sheet, a screenshot, a generated image or video, a PDF, "
    "a report) in the project's Documents, where the user opens it in Vesk. Pass path to copy in a local file of any "
    "type, or content for text or Markdown, with a name and a one-line description. A file can be up to 25 MB. "
    "Every call adds a new document; nothing is overwritten. It returns a vesk:// link: give it to the user, it "
    "shows the document in Vesk.";

constexpr const char* kReportExposedDescription =
    "Report that a secret's value was exposed: it showed up in your output, a log, a commit, a message or anywhere "
    "else it should never be. Vesk shows a warning on the secret and its project until the user dismisses it. Then "
    "tell the user to rotate it. Never pass the value itself.";

constexpr const char* kOpenDatabaseDescription =
    "Open a database in Vesk's browser window: a saved connection by name, or any local sqlite file by path. A "
    "SwiftData / Core Data store from an iOS simulator works too: Vesk shows its entity names and hides the framework "
    "tables.";

constexpr const char* kAddDatabaseDescription =
    "Connect a database to a Vesk project, or update the connection with the same name. The password is sealed in the "
    "vault and never echoed back; an empty password keeps the stored one (or serves as a placeholder for the user to "
    "fill in the app). Unless skipped, the connection is test-pinged and the result reported.";

// The bar has two targets: the Vesk session the agent runs in, or else the worktree of the
// directory. Percent and step/total are the two forms a progress report can take.
constexpr const char* kProgressDescription =
    "Report a long task's progress. Vesk shows a bar on the terminal session this agent runs in (or on the worktree "
    "of the directory when there is no Vesk session). Call it at milestones of multi-step work, at most once per "
    "step, never for quick single-step tasks. Pass a short label plus percent, or step and total; finish with state "
    "done or failed.";

// The minute count of release_after_minutes replaces the user's grace period for that release
// only. A value of 0 releases the hold at once.
constexpr const char* kKeepAwakeDescription =
    "Keep the computer awake while a long task runs, so it never sleeps mid-build or mid-test. Action hold takes (or "
    "renews) this agent's hold; release lets it sleep again after a grace period the user set (release_after_minutes "
    "overrides it, 0 = right away); status lists the holds. Holds release on their own when the agent's turn or "
    "session ends: take one at the start of long work, release it when done. The user's own keep-awake choice is "
    "never changed.";

} // namespace

// Copies the constant so the hosting paragraph can be appended without touching it. With hosting
// false the result is exactly kInstructions.
std::string mcpInstructions(bool hosting) {
    std::string text = kInstructions;
    // The hosting paragraph follows the closing line, beginning with its own line feed.
    if (hosting) text += hostingInstructions();
    return text;
}

// Adds the fourteen board tools in the order written here. server() calls this after keep_awake,
// so the board tools always follow the core tools and come before any hosting tools.
void mcpServer::registerBoardTools(mcp::Endpoint& ep) {
    addTool(ep, this, "board_context",
            "Show what this agent can do on a project's board: the account and role it acts as, the boards and their "
            "columns, the cards it already holds, the team and their computers. Call it once before the first card "
            "call.",
            &mcpServer::boardContextTool);
    addTool(ep, this, "card_list",
            "List a board's cards by column, with who holds each card and what it is doing. Archived cards are left "
            "out unless asked for.",
            &mcpServer::cardList);
    addTool(ep, this, "card_show",
            "Read one card in full: description, checklist, links, the branch it is worked on, comments and history. "
            "Without a card it shows the one this terminal tab is bound to.",
            &mcpServer::cardShow);
    addTool(ep, this, "card_create",
            "Add a card to a board. With no board in the project one is created with the default columns (Backlog, "
            "In progress, Review, Done).",
            &mcpServer::cardCreate);
    addTool(ep, this, "card_update",
            "Change a card's title, description or priority, or archive and restore it. Other people's edits are "
            "never overwritten: the update is refused when the card changed meanwhile.",
            &mcpServer::cardUpdate);
    addTool(ep, this, "column_list",
            "List a board's columns in board order, with the kind, the work in progress limit and what each one "
            "holds: cards is what shows on the board, archived is the rest. Both keep a column from being removed.",
            &mcpServer::columnList);
    addTool(ep, this, "column_add",
            "Add a column to a board, at the end or right after a named one. The kind (backlog, todo, in_progress, "
            "review, done, custom) is what drives the automatic moves a claim and a release make.",
            &mcpServer::columnAdd);
    addTool(ep, this, "column_update",
            "Rename a column, change its kind or its work in progress limit, or move it along the board. Only what "
            "the call names is changed.",
            &mcpServer::columnUpdate);
    addTool(ep, this, "column_remove",
            "Remove an empty column from a board. A column that still holds cards is refused and the error says how "
            "many: move them with card_move first, then remove it.",
            &mcpServer::columnRemove);
    addTool(ep, this, "card_move",
            "Move a card to another column, on its board or on another board of the project. A claim, a release and "
            "their column moves happen on their own; use this for the moves they do not cover.",
            &mcpServer::cardMove);
    addTool(ep, this, "card_claim",
            "Take a card before working on it, so the team sees who is on it and Vesk shows this tab's progress on "
            "the card. It moves the card into the board's in progress column.",
            &mcpServer::cardClaim);
    addTool(ep, this, "card_release",
            "Hand a card back when the work is over: outcome review when a human should look at it, done when "
            "nothing is left, stopped when it was put down, failed when it could not be finished. It records the "
            "branch, the commit and the pull request, and refuses review or done while the worktree still holds "
            "uncommitted work.",
            &mcpServer::cardRelease);
    addTool(ep, this, "card_comment",
            "Write a comment on a card. It is how an agent asks a question or reports what it found; everyone on the "
            "project reads it, on the web and in Vesk.",
            &mcpServer::cardComment);
    addTool(ep, this, "card_progress",
            "Report where the work on a claimed card stands: a short label plus percent, or step and total. Finish "
            "with state done or failed. Only the session holding the claim can report.",
            &mcpServer::cardProgress);
}

mcp::Endpoint mcpServer::server() {
    // The hosting flag is read here and again at the end. It must be set before server() runs, or
    // neither the hosting paragraph nor the hosting tools appear.
    mcp::Endpoint ep(kMcpServerName, kMcpServerVersion, mcpInstructions(hosting));
    // The registry, in its fixed order; the document, database, board and hosting tools come with
    // their own subsystems, in their places.
    addTool(ep, this, "status",
            "Show the Vesk project for a directory (defaults to cwd): its repos, worktrees, git state and live Claude "
            "Code activity.",
            &mcpServer::status);
    // The short descriptions sit inline. The tools whose descriptions carry rules an agent must
    // follow use the named constants above.
    addTool(ep, this, "list_projects", "List all Vesk projects with their repos.", &mcpServer::listProjects);
    addTool(ep, this, "create_project", "Create a new Vesk project.", &mcpServer::createProject);
    addTool(ep, this, "add_repo", "Add a git repository to a Vesk project.", &mcpServer::addRepo);
    addTool(ep, this, "set_project_icon",
            "Set a Vesk project's logo from an image file (png/jpg/gif). Omit path to clear the icon back to the "
            "monogram.",
            &mcpServer::setProjectIcon);
    addTool(ep, this, "get_secret",
            "Check whether a secret exists in a project. Returns a MASKED preview, never the value — use the exec tool "
            "to consume secrets.",
            &mcpServer::getSecret);
    addTool(ep, this, "add_secret",
            "Store or update a secret in a project. Pass an empty value with a description to create a placeholder for "
            "the user to fill in.",
            &mcpServer::addSecret);
    // exec is the only registration in this list that passes a givenUp field, naming
    // execOut::output.
    addTool(ep, this, "exec",
            "Run a shell command with the project's secrets injected as environment variables. Secret values are "
            "scrubbed from the output.",
            &mcpServer::execWithSecrets, &execOut::output);
    // Each removal tool is worded so an agent can only disable. The descriptions say enabling and
    // deleting stay in the app.
    addTool(ep, this, "disable_secret",
            "Disable a secret so it is no longer injected or listed. Disabling is the ONLY removal an assistant may "
            "perform — enabling and deleting happen in the Vesk app.",
            &mcpServer::disableSecret);
    addTool(ep, this, "report_exposed_secret", kReportExposedDescription, &mcpServer::reportExposedSecret);
    addTool(ep, this, "disable_context",
            "Disable a context file so it can no longer be fetched. Disabling is the ONLY removal an assistant may "
            "perform — enabling and deleting happen in the Vesk app.",
            &mcpServer::disableContext);
    addTool(ep, this, "add_context",
            "Store a context/document file in a project (project docs, deployment notes). Overwrites an existing file "
            "of the same name, versioned.",
            &mcpServer::addContext);
    addTool(ep, this, "get_context", "Fetch the full content of a project's context file by name.",
            &mcpServer::getContext);
    addTool(ep, this, "add_document", kAddDocumentDescription, &mcpServer::addDocument);
    addTool(ep, this, "list_documents",
            "List a project's Documents: what agents added, files the user dropped, and the Claude Docs and pages that "
            "Claude made in the project's sessions. Newest first, each with its id, title, description, files and "
            "vesk:// link. Documents turned off for agents are left out.",
            &mcpServer::listDocuments);
    addTool(ep, this, "get_document",
            "Read one of a project's Documents by its id, its vesk:// link or its title (the newest by that title): its "
            "metadata and, for each file, a local path to an opened copy (there until Vesk restarts) plus the text of a "
            "text file up to 100 KB.",
            &mcpServer::getDocument);
    addTool(ep, this, "disable_document",
            "Turn a document off for agents, so it is no longer listed or read. Turning off is the ONLY removal an "
            "assistant may perform: turning it back on and deleting happen in the Vesk app.",
            &mcpServer::disableDocument);
    addTool(ep, this, "list_databases",
            "List the database connections of a Vesk project (metadata only — credentials never leave the vault).",
            &mcpServer::listDatabases);
    addTool(ep, this, "open_database", kOpenDatabaseDescription, &mcpServer::openDatabase);
    addTool(ep, this, "add_database", kAddDatabaseDescription, &mcpServer::addDatabase);
    addTool(ep, this, "create_worktree",
            "Create a git worktree in a repo. Defaults: repo from the current directory, path under "
            "<repo>-worktrees/<branch>.",
            &mcpServer::createWorktree);
    addTool(ep, this, "remove_worktree",
            "Remove a git worktree; the branch itself stays. Refuses dirty worktrees unless force is set. Only for "
            "worktrees the user picked, never one a session or process still runs in, your own included.",
            &mcpServer::removeWorktree);
    addTool(ep, this, "progress", kProgressDescription, &mcpServer::progress);
    addTool(ep, this, "keep_awake", kKeepAwakeDescription, &mcpServer::keepAwake);
    // The board tools come after keep_awake. The hosting tools are added last, and only when
    // hosting is set, so a server without hosting exposes the core and board tools alone.
    registerBoardTools(ep);
    if (hosting) registerHostingTools(ep, this);
    return ep;
}

// The single error value needVault returns. Callers can recognise it by identity rather than by
// matching its text.
const Error errMcpVaultUnavailable = Error::make("vault unavailable (keychain access failed)");

// If getcwd fails, for instance because the folder was removed or its path exceeds PATH_MAX, the
// result falls back to ".", a relative path, instead of failing the call.
std::string workingDir() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// Returns a non-owning pointer. It stays valid while the server keeps its shared_ptr, which
// openMcpServer leaves empty when the vault did not open.
Result<Vault*> mcpServer::needVault() {
    if (!vault) return fail(errMcpVaultUnavailable);
    return vault.get();
}

// An explicit project wins over the directory. It is matched against the freshly reloaded list in
// configuration order, by sameName on the name or by exact id, and the first hit is returned. Only
// when project is empty is the directory used, falling back to the process's working folder.
Result<Project> mcpServer::resolveProject(const std::string& project, const std::string& directory) {
    config->reloadIfChanged();
    if (!project.empty()) {
        for (auto& p : config->projects())
            if (sameName(p.name, project) || p.id == project) return p;
        // A named project that matches nothing is an error, even when the directory lies inside
        // some project.
        return fail("no project named " + goQuote(project));
    }
    std::string dir = directory.empty() ? workingDir() : directory;
    if (auto p = config->projectForDirectory(dir)) return *p;
    // The error tells the agent both ways out: naming the project or creating one.
    return fail("no Vesk project contains " + dir + "; pass project explicitly or create one with create_project");
}

// Trace of the cases. With project "web" and no match, the call fails. With no project named and a
// directory outside every project, it returns the global project with an empty id when one is
// configured, else the original error. When the resolved project is itself the global one, the
// second value is empty, so callers never see the same project twice.
Result<std::pair<Project, std::string>> mcpServer::projectAndGlobal(const std::string& project,
                                                                    const std::string& directory) {
    auto p = resolveProject(project, directory);
    // Read after resolveProject, so it comes from the configuration that call just reloaded.
    auto global = config->globalProject();
    if (!p) {
        if (!project.empty() || !global) return fail(p.error());
        return std::pair<Project, std::string>{*global, ""};
    }
    std::string globalId = global && global->id != p->id ? global->id : "";
    return std::pair<Project, std::string>{std::move(*p), std::move(globalId)};
}

// With global set, project and directory are ignored entirely. The configuration is reloaded here
// because resolveProject, which would normally do it, is skipped.
Result<Project> mcpServer::targetProject(bool global, const std::string& project, const std::string& directory) {
    if (global) {
        config->reloadIfChanged();
        if (auto g = config->globalProject()) return *g;
        return fail("no global project configured");
    }
    return resolveProject(project, directory);
}

// Delegates to the configuration reader. The header states the fallback for an unreadable
// configuration.
std::chrono::seconds mcpServer::awakeGrace() { return newAwakeGraceFromConfig(); }

// The configuration comes first, because boardTools keeps a raw pointer to it. Both live in the
// server, and members are destroyed in reverse declaration order, so boards goes before config. A
// configuration failure returns through TRY before anything else is built.
Result<std::unique_ptr<mcpServer>> openMcpServer() {
    auto srv = std::make_unique<mcpServer>();
    srv->config = TRY(newConfigStore());
    srv->boards = std::make_unique<boardTools>(srv->config.get());
    // A vault error is dropped on purpose: the server still starts, and every vault tool later
    // fails through needVault. hosting is left false here.
    if (auto v = openVault({.backupInBackground = true})) srv->vault = std::move(*v);
    return srv;
}

} // namespace vesk
