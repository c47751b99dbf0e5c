// Input and output records of the MCP tools; their field lists are the tools' schemas.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/snapshot.h"
#include "base/record.h"
#include "store/awakehold.h"

namespace vesk {

// Shared schema descriptions, so each tool that resolves a project explains the directory and
// project fallback in the same words. Editing one of these strings changes the schema text of
// every record that uses it.
inline constexpr const char* kDescDirectoryResolve = "Directory to resolve to a project. Defaults to the current working directory.";
inline constexpr const char* kDescProjectOverride = "Project name or id, overrides directory lookup.";
inline constexpr const char* kDescProjectDefault = "Project name or id. Defaults to the project owning the current directory.";
inline constexpr const char* kDescDirectoryForProject = "Directory used to resolve the project when project is not given.";
// Used by both addSecretIn and addContextIn. The flag goes to targetProject together with project
// and directory, and targetProject decides where the item is stored.
inline constexpr const char* kDescGlobal = "Store in the Global project, shared with every project.";

// Every tool that only reports what it did.
struct okOut {
    std::string message;
};
// The pointer parameter is unnamed, so it is never read. It only picks this overload by type. The
// string keys given to rec::req and rec::opt, not the member names, are the field names agents
// send and receive.
inline auto recordFields(const okOut*) { return rec::fields(rec::req("message", &okOut::message)); }

// ---- projects and worktrees ----

struct statusIn {
    std::string directory;
    std::string project;
};
inline auto recordFields(const statusIn*) {
    return rec::fields(rec::opt("directory", &statusIn::directory, kDescDirectoryResolve),
                       rec::opt("project", &statusIn::project, kDescProjectOverride));
}

// The tool takes no arguments, so its field list is empty.
struct listProjectsIn {};
inline auto recordFields(const listProjectsIn*) { return rec::fields(); }

// The keys mix snake_case (branch_prefix) and camelCase (repoPath, newBranch) across records.
// Renaming a member leaves the schema unchanged, but renaming a key breaks existing callers.
struct createProjectIn {
    std::string name;
    std::string description;
    std::string repo;
    std::string branch_prefix;
};
inline auto recordFields(const createProjectIn*) {
    return rec::fields(
        rec::req("name", &createProjectIn::name, "Project name."),
        rec::opt("description", &createProjectIn::description, "Optional short description."),
        rec::opt("repo", &createProjectIn::repo, "Optional git repository path to add to the new project."),
        rec::opt("branch_prefix", &createProjectIn::branch_prefix,
                 "Prefix for auto-generated worktree branch names (defaults to a slug of the project name)."));
}

struct addRepoIn {
    std::string path;
    std::string project;
    std::string directory;
};
inline auto recordFields(const addRepoIn*) {
    return rec::fields(rec::req("path", &addRepoIn::path, "Absolute path of the git repository to add."),
                       rec::opt("project", &addRepoIn::project, kDescProjectDefault),
                       rec::opt("directory", &addRepoIn::directory, kDescDirectoryForProject));
}

// path is optional on purpose. Leaving it empty clears the project icon instead of setting one.
struct setIconIn {
    std::string path;
    std::string project;
    std::string directory;
};
inline auto recordFields(const setIconIn*) {
    return rec::fields(rec::opt("path", &setIconIn::path, "Image file to use as the project logo. Omit to clear the icon."),
                       rec::opt("project", &setIconIn::project, kDescProjectDefault),
                       rec::opt("directory", &setIconIn::directory, kDescDirectoryForProject));
}

// Both flags default to false. A call that names only branch therefore checks out an existing
// branch and copies no .env file.
struct createWorktreeIn {
    std::string branch;
    std::string repoPath;
    std::string path;
    bool newBranch = false;
    std::string baseRef;
    bool copyEnv = false;
};
inline auto recordFields(const createWorktreeIn*) {
    return rec::fields(
        rec::req("branch", &createWorktreeIn::branch, "Branch to check out in the new worktree."),
        rec::opt("repoPath", &createWorktreeIn::repoPath, "Repository path. Defaults to the repo containing the current directory."),
        rec::opt("path", &createWorktreeIn::path, "Where to create the worktree. Defaults to <repoParent>/<repoName>-worktrees/<branch>."),
        rec::opt("newBranch", &createWorktreeIn::newBranch, "Create the branch instead of checking out an existing one."),
        rec::opt("baseRef", &createWorktreeIn::baseRef, "Base ref for a new branch. Defaults to current HEAD."),
        rec::opt("copyEnv", &createWorktreeIn::copyEnv, "Copy .env from the main worktree into the new one."));
}

// force defaults to false, so removal of a worktree with uncommitted changes is refused unless the
// caller asks for it.
struct removeWorktreeIn {
    std::string worktreePath;
    std::string repoPath;
    bool force = false;
};
inline auto recordFields(const removeWorktreeIn*) {
    return rec::fields(
        rec::req("worktreePath", &removeWorktreeIn::worktreePath, "Path of the worktree to remove."),
        rec::opt("repoPath", &removeWorktreeIn::repoPath, "Repository the worktree belongs to. Defaults to the repo containing the worktree."),
        rec::opt("force", &removeWorktreeIn::force, "Remove even if the worktree has uncommitted changes."));
}

struct worktreeOut {
    std::string repoPath;
    std::string path;
    std::string branch;
};
inline auto recordFields(const worktreeOut*) {
    return rec::fields(rec::req("repoPath", &worktreeOut::repoPath), rec::req("path", &worktreeOut::path),
                       rec::req("branch", &worktreeOut::branch));
}

// A secret's key or a context file's name; never a value or content.
struct itemHeader {
    std::string name;
    std::string description;
};
inline auto recordFields(const itemHeader*) {
    return rec::fields(rec::req("name", &itemHeader::name), rec::opt("description", &itemHeader::description));
}

// The project as an agent sees it.
struct projectOut {
    std::string id;
    std::string name;
    std::string description;
    bool hasIcon = false;
    std::vector<RepoState> repos;
};
inline auto recordFields(const projectOut*) {
    return rec::fields(rec::req("id", &projectOut::id), rec::req("name", &projectOut::name),
                       rec::opt("description", &projectOut::description), rec::req("hasIcon", &projectOut::hasIcon),
                       rec::req("repos", &projectOut::repos).nullWhenEmpty().plainSchema());
}

// Secrets and context of the project are kept apart from those of the Global project. This lets an
// agent tell which items are shared with every project.
struct statusOut {
    projectOut project;
    std::vector<itemHeader> secrets;
    std::vector<itemHeader> context;
    std::vector<itemHeader> global_secrets;
    std::vector<itemHeader> global_context;
};
inline auto recordFields(const statusOut*) {
    using R = statusOut;
    return rec::fields(rec::embed(&R::project), rec::req("secrets", &R::secrets).nullWhenEmpty(),
                       rec::req("context", &R::context).nullWhenEmpty(),
                       rec::req("global_secrets", &R::global_secrets).nullWhenEmpty(),
                       rec::req("global_context", &R::global_context).nullWhenEmpty());
}

struct listProjectsOut {
    std::vector<projectOut> projects;
};
inline auto recordFields(const listProjectsOut*) {
    return rec::fields(rec::req("projects", &listProjectsOut::projects).nullWhenEmpty());
}

// ---- secrets, context and exec ----

struct getSecretIn {
    std::string key;
    std::string project;
    std::string directory;
};
inline auto recordFields(const getSecretIn*) {
    return rec::fields(rec::req("key", &getSecretIn::key, "Secret key (environment variable name)."),
                       rec::opt("project", &getSecretIn::project, kDescProjectDefault),
                       rec::opt("directory", &getSecretIn::directory, kDescDirectoryForProject));
}

// An empty value is allowed. putSecret still stores the key, and the reply asks the user to fill
// the placeholder in the Vesk app instead of saying "stored".
struct addSecretIn {
    std::string key;
    std::string value;
    std::string description;
    bool global = false;
    std::string project;
    std::string directory;
};
inline auto recordFields(const addSecretIn*) {
    return rec::fields(rec::req("key", &addSecretIn::key, "Secret key (environment variable name)."),
                       rec::opt("value", &addSecretIn::value, "Secret value. Empty creates/keeps a placeholder for the user to fill."),
                       rec::opt("description", &addSecretIn::description, "What this secret is for."),
                       rec::opt("global", &addSecretIn::global, kDescGlobal),
                       rec::opt("project", &addSecretIn::project, kDescProjectDefault),
                       rec::opt("directory", &addSecretIn::directory, kDescDirectoryForProject));
}

// directory does two jobs. It resolves the project, and it is the child's working directory. When
// empty, execWithSecrets falls back to workingDir(). Which secrets are injected is worked out from
// the command's bytes by execSecrets.
struct execIn {
    std::string command;
    std::string project;
    std::string directory;
};
inline auto recordFields(const execIn*) {
    return rec::fields(
        rec::req("command", &execIn::command,
                 "Shell command to run. Project secrets are injected as environment variables — reference them as $KEY."),
        rec::opt("project", &execIn::project, kDescProjectDefault),
        rec::opt("directory", &execIn::directory, "Working directory for the command; also resolves the project when project is not given."));
}

// Shared by disableSecret and disableContext, so key names either a secret or a context file. The
// project is tried first, then the Global project. When both fail, the project's error is
// returned, not the Global one.
struct disableIn {
    std::string key;
    std::string project;
    std::string directory;
};
inline auto recordFields(const disableIn*) {
    return rec::fields(rec::req("key", &disableIn::key, "Secret key or context file name to disable."),
                       rec::opt("project", &disableIn::project, kDescProjectDefault),
                       rec::opt("directory", &disableIn::directory, kDescDirectoryForProject));
}

// how is free text stored with the report and should never hold the value. The directory, or the
// working directory when it is empty, is also passed to reportExposure along with the project and
// Global ids.
struct reportExposedIn {
    std::string key;
    std::string how;
    std::string project;
    std::string directory;
};
inline auto recordFields(const reportExposedIn*) {
    return rec::fields(
        rec::req("key", &reportExposedIn::key, "The secret's key, as the project's secrets name it."),
        rec::opt("how", &reportExposedIn::how,
                 "One line on where its value showed up, e.g. printed by curl -v in a deploy check. Never the value itself."),
        rec::opt("project", &reportExposedIn::project, kDescProjectDefault),
        rec::opt("directory", &reportExposedIn::directory, kDescDirectoryForProject));
}

// Reusing an existing name updates that file and keeps its previous version. On such an update,
// description is applied only when it is non-empty and differs from the stored one. A failure to
// update it is ignored.
struct addContextIn {
    std::string name;
    std::string content;
    std::string description;
    bool global = false;
    std::string project;
    std::string directory;
};
inline auto recordFields(const addContextIn*) {
    return rec::fields(rec::req("name", &addContextIn::name, "Context file name, e.g. deployment-notes."),
                       rec::req("content", &addContextIn::content, "Full content of the context file (markdown encouraged)."),
                       rec::opt("description", &addContextIn::description, "One-line summary of what this file contains."),
                       rec::opt("global", &addContextIn::global, kDescGlobal),
                       rec::opt("project", &addContextIn::project, kDescProjectDefault),
                       rec::opt("directory", &addContextIn::directory, kDescDirectoryForProject));
}

// getContext looks in the project, then in the Global project. A disabled file yields an error
// instead of its content. When neither lookup succeeds, an authentication failure is reported in
// preference to a plain miss.
struct getContextIn {
    std::string name;
    std::string project;
    std::string directory;
};
inline auto recordFields(const getContextIn*) {
    return rec::fields(rec::req("name", &getContextIn::name, "Context file name."),
                       rec::opt("project", &getContextIn::project, kDescProjectDefault),
                       rec::opt("directory", &getContextIn::directory, kDescDirectoryForProject));
}

// When exists is false, getSecret leaves preview and description empty and disabled false, and key
// echoes the request. When exists is true, preview is the stored preview from listSecrets, never
// the value.
struct secretOut {
    std::string key;
    bool exists = false;
    std::string preview;
    std::string description;
    bool disabled = false;
};
inline auto recordFields(const secretOut*) {
    return rec::fields(rec::req("key", &secretOut::key), rec::req("exists", &secretOut::exists),
                       rec::opt("preview", &secretOut::preview), rec::opt("description", &secretOut::description),
                       rec::opt("disabled", &secretOut::disabled));
}

// output begins with one "vesk: " line for each secret left out of the environment, followed by
// the command's own output. exitCode is -1 for a child ended by a signal. A child that could not
// start fails the call, so no execOut is returned for it.
struct execOut {
    std::string output;
    int exitCode = 0;
};
inline auto recordFields(const execOut*) {
    return rec::fields(rec::req("output", &execOut::output), rec::req("exitCode", &execOut::exitCode));
}

struct contextOut {
    std::string name;
    std::string description;
    std::string content;
};
inline auto recordFields(const contextOut*) {
    return rec::fields(rec::req("name", &contextOut::name), rec::opt("description", &contextOut::description),
                       rec::req("content", &contextOut::content));
}

// ---- databases ----

struct listDatabasesIn {
    std::string directory;
    std::string project;
};
inline auto recordFields(const listDatabasesIn*) {
    return rec::fields(rec::opt("directory", &listDatabasesIn::directory, kDescDirectoryResolve),
                           rec::opt("project", &listDatabasesIn::project, kDescProjectOverride));
}

// Describes a saved connection without any of the sealed values: no password, SSH password or key
// passphrase. ssh says only whether a tunnel is configured, not its settings.
struct databaseOut {
    std::string project;
    std::string name;
    std::string engine;
    std::string host;
    int port = 0;
    std::string database;
    std::string username;
    bool ssh = false;
    bool readOnly = false;
};
inline auto recordFields(const databaseOut*) {
    return rec::fields(rec::req("project", &databaseOut::project), rec::req("name", &databaseOut::name),
                           rec::req("engine", &databaseOut::engine), rec::opt("host", &databaseOut::host),
                           rec::opt("port", &databaseOut::port), rec::opt("database", &databaseOut::database),
                           rec::opt("username", &databaseOut::username), rec::opt("ssh", &databaseOut::ssh),
                           rec::opt("readOnly", &databaseOut::readOnly));
}

struct listDatabasesOut {
    std::vector<databaseOut> databases;
};
inline auto recordFields(const listDatabasesOut*) { return rec::fields(rec::req("databases", &listDatabasesOut::databases).nullWhenEmpty()); }

// Callers give either name, looked up in the project and then the Global project, or file, a local
// sqlite path. Both are optional here.
struct openDatabaseIn {
    std::string directory;
    std::string project;
    std::string name;
    std::string file;
};
inline auto recordFields(const openDatabaseIn*) {
    return rec::fields(
        rec::opt("directory", &openDatabaseIn::directory, kDescDirectoryResolve),
        rec::opt("project", &openDatabaseIn::project, kDescProjectOverride),
        rec::opt("name", &openDatabaseIn::name,
                 "Saved connection name to open (looked up in the project, then the Global project)."),
        rec::opt("file", &openDatabaseIn::file, "Local sqlite file path to open instead of a saved connection."));
}

// Reported back so the agent knows which connection was actually opened.
struct openDatabaseOut {
    std::string opened;
};
inline auto recordFields(const openDatabaseOut*) { return rec::fields(rec::req("opened", &openDatabaseOut::opened)); }

// name is unique per project, so saving an existing name updates that connection instead of adding
// a second one. created in addDatabaseOut tells the two cases apart.
struct addDatabaseIn {
    std::string directory;
    std::string project;
    std::string name;
    std::string engine;
    std::string host;
    // 0 stands for the engine's default port. The same convention holds for ssh_port, where 0
    // means 22.
    int port = 0;
    std::string database;
    std::string username;
    // All three secret fields (password, ssh_password, ssh_key_passphrase) follow one rule. An
    // empty string keeps the stored value on update rather than clearing it.
    std::string password;
    std::string tls_mode;
    std::string ca_cert_path;
    bool read_only = false;
    // Setting ssh_host is what turns tunnelling on. The other ssh_ fields matter only when it is
    // set.
    std::string ssh_host;
    int ssh_port = 0;
    std::string ssh_user;
    std::string ssh_auth;
    std::string ssh_key_path;
    std::string ssh_password;
    std::string ssh_key_passphrase;
    // By default the connection is tested after it is saved, and the outcome goes into
    // addDatabaseOut::test.
    bool skip_test = false;
};
inline auto recordFields(const addDatabaseIn*) {
    using A = addDatabaseIn;
    return rec::fields(
        rec::opt("directory", &A::directory, kDescDirectoryResolve),
        rec::opt("project", &A::project, kDescProjectOverride),
        rec::req("name", &A::name, "Connection name, unique per project — an existing connection with this name is updated."),
        rec::req("engine", &A::engine, "postgres | mysql | mariadb | sqlite | mssql"),
        rec::opt("host", &A::host, "Server host. Not used for sqlite."),
        rec::opt("port", &A::port, "Server port; 0 uses the engine default."),
        rec::opt("database", &A::database, "Database name; for sqlite the database file path."),
        rec::opt("username", &A::username),
        rec::opt("password", &A::password,
                 "Sealed into the vault. Empty keeps the stored password when updating, or leaves a placeholder for the user."),
        rec::opt("tls_mode", &A::tls_mode, "disable | prefer | require | verify-ca | verify-full. Empty = engine default."),
        rec::opt("ca_cert_path", &A::ca_cert_path, "CA certificate file for verify-ca / verify-full."),
        rec::opt("read_only", &A::read_only, "Block edits and write statements over this connection."),
        rec::opt("ssh_host", &A::ssh_host, "Set to tunnel the connection through an SSH jump host."),
        rec::opt("ssh_port", &A::ssh_port, "SSH port; 0 = 22."),
        rec::opt("ssh_user", &A::ssh_user),
        rec::opt("ssh_auth", &A::ssh_auth, "key | agent | password. Default key."),
        rec::opt("ssh_key_path", &A::ssh_key_path, "Private key file for ssh_auth=key."),
        rec::opt("ssh_password", &A::ssh_password, "Sealed into the vault; empty keeps the stored one."),
        rec::opt("ssh_key_passphrase", &A::ssh_key_passphrase, "Sealed into the vault; empty keeps the stored one."),
        rec::opt("skip_test", &A::skip_test, "Skip the connection test after saving."));
}

// saved starts as true. note explains why stored secrets were dropped, and stays empty when none
// were.
struct addDatabaseOut {
    bool saved = true;
    bool created = false;
    std::string name;
    std::string project;
    std::string test;
    std::string note; // why stored secrets were dropped, when they were
};
inline auto recordFields(const addDatabaseOut*) {
    return rec::fields(rec::req("saved", &addDatabaseOut::saved), rec::req("created", &addDatabaseOut::created),
                           rec::req("name", &addDatabaseOut::name), rec::req("project", &addDatabaseOut::project),
                           rec::opt("test", &addDatabaseOut::test), rec::opt("note", &addDatabaseOut::note));
}

// ---- progress and keep-awake ----

struct progressIn {
    // percent is optional, so an explicit 0 can be told apart from an omitted value. When it is
    // omitted, step and total are meant to supply the completion instead.
    std::string label;
    std::optional<int> percent;
    int step = 0;
    int total = 0;
    // "clear" removes the bar without leaving a finished state behind, unlike "done" or "failed".
    // An empty state means running.
    std::string state;
    std::string session;
    std::string directory;
};
inline auto recordFields(const progressIn*) {
    return rec::fields(
        rec::opt("label", &progressIn::label, "Short description of the current step, e.g. \"Running tests\"."),
        rec::opt("percent", &progressIn::percent, "Overall completion, 0-100. Omit when unknown; step and total derive it."),
        rec::opt("step", &progressIn::step, "Current step (1-based) when the task has a known number of steps."),
        rec::opt("total", &progressIn::total, "Total number of steps."),
        rec::opt("state", &progressIn::state, "running (default), done or failed. clear removes the bar without a finished state."),
        rec::opt("session", &progressIn::session,
                 "Vesk terminal session id to show the bar on. Defaults to the session this agent runs in (VESK_TERMINAL_SESSION)."),
        rec::opt("directory", &progressIn::directory,
                 "Directory whose worktree carries the bar in the project view. Defaults to the current directory."));
}

struct progressOut {
    // target and state are required in the answer, so they are always present. percent starts at
    // -1, outside the 0-100 range the input describes.
    std::string target;
    std::string session;
    std::string path;
    std::string label;
    int percent = -1;
    std::string state;
};
inline auto recordFields(const progressOut*) {
    return rec::fields(rec::req("target", &progressOut::target), rec::opt("session", &progressOut::session),
                       rec::opt("path", &progressOut::path), rec::opt("label", &progressOut::label),
                       rec::req("percent", &progressOut::percent), rec::req("state", &progressOut::state));
}

// release_after_minutes is optional so that omitting it (use the user's setting) stays distinct
// from 0 (release right away). ttl_minutes is a plain int, so an omitted value and an explicit 0
// look alike here.
struct keepAwakeIn {
    std::string action;
    std::string label;
    std::optional<int> release_after_minutes;
    int ttl_minutes = 0;
    // An empty session refers to the session the agent runs in, named by VESK_TERMINAL_SESSION.
    std::string session;
};
inline auto recordFields(const keepAwakeIn*) {
    return rec::fields(
        rec::req("action", &keepAwakeIn::action, "hold, release or status."),
        rec::opt("label", &keepAwakeIn::label, "What the hold is for, e.g. \"Running the release build\". Shown to the user."),
        rec::opt("release_after_minutes", &keepAwakeIn::release_after_minutes,
                 "On release: minutes the hold lingers before the computer may sleep. Omit for the user's setting; 0 releases right away."),
        rec::opt("ttl_minutes", &keepAwakeIn::ttl_minutes,
                 "On hold: minutes the hold lasts without renewal (default 120, max 1440). Call hold again to renew."),
        rec::opt("session", &keepAwakeIn::session,
                 "Vesk terminal session id the hold belongs to. Defaults to the session this agent runs in (VESK_TERMINAL_SESSION)."));
}

// hold is a single optional AwakeHold and holds is a list, so one answer can carry one hold,
// several holds, or neither. Both use plainSchema like projectOut::repos.
struct keepAwakeOut {
    std::string state;
    std::optional<AwakeHold> hold;
    std::vector<AwakeHold> holds;
};
inline auto recordFields(const keepAwakeOut*) {
    return rec::fields(rec::req("state", &keepAwakeOut::state), rec::opt("hold", &keepAwakeOut::hold).plainSchema(),
                       rec::opt("holds", &keepAwakeOut::holds).plainSchema());
}

} // namespace vesk
