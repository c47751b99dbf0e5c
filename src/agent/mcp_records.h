// Input and output records of the MCP tools; their field lists are the tools' schemas.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/awakehold.h"
#include "agent/mcp_record.h"
#include "shell/snapshot.h"

namespace vesk {

inline constexpr const char* kDescDirectoryResolve = "Directory to resolve to a project. Defaults to the current working directory.";
inline constexpr const char* kDescProjectOverride = "Project name or id, overrides directory lookup.";
inline constexpr const char* kDescProjectDefault = "Project name or id. Defaults to the project owning the current directory.";
inline constexpr const char* kDescDirectoryForProject = "Directory used to resolve the project when project is not given.";
inline constexpr const char* kDescGlobal = "Store in the Global project, shared with every project.";

// Every tool that only reports what it did.
struct okOut {
    std::string message;
};
inline auto mcpFields(const okOut*) { return std::make_tuple(mcp::req("message", &okOut::message)); }

// ---- projects and worktrees ----

struct statusIn {
    std::string directory;
    std::string project;
};
inline auto mcpFields(const statusIn*) {
    return std::make_tuple(mcp::opt("directory", &statusIn::directory, kDescDirectoryResolve),
                           mcp::opt("project", &statusIn::project, kDescProjectOverride));
}

struct listProjectsIn {};
inline auto mcpFields(const listProjectsIn*) { return std::tuple<>(); }

struct createProjectIn {
    std::string name;
    std::string description;
    std::string repo;
    std::string branch_prefix;
};
inline auto mcpFields(const createProjectIn*) {
    return std::make_tuple(
        mcp::req("name", &createProjectIn::name, "Project name."),
        mcp::opt("description", &createProjectIn::description, "Optional short description."),
        mcp::opt("repo", &createProjectIn::repo, "Optional git repository path to add to the new project."),
        mcp::opt("branch_prefix", &createProjectIn::branch_prefix,
                 "Prefix for auto-generated worktree branch names (defaults to a slug of the project name)."));
}

struct addRepoIn {
    std::string path;
    std::string project;
    std::string directory;
};
inline auto mcpFields(const addRepoIn*) {
    return std::make_tuple(mcp::req("path", &addRepoIn::path, "Absolute path of the git repository to add."),
                           mcp::opt("project", &addRepoIn::project, kDescProjectDefault),
                           mcp::opt("directory", &addRepoIn::directory, kDescDirectoryForProject));
}

struct setIconIn {
    std::string path;
    std::string project;
    std::string directory;
};
inline auto mcpFields(const setIconIn*) {
    return std::make_tuple(mcp::opt("path", &setIconIn::path, "Image file to use as the project logo. Omit to clear the icon."),
                           mcp::opt("project", &setIconIn::project, kDescProjectDefault),
                           mcp::opt("directory", &setIconIn::directory, kDescDirectoryForProject));
}

struct createWorktreeIn {
    std::string branch;
    std::string repoPath;
    std::string path;
    bool newBranch = false;
    std::string baseRef;
    bool copyEnv = false;
};
inline auto mcpFields(const createWorktreeIn*) {
    return std::make_tuple(
        mcp::req("branch", &createWorktreeIn::branch, "Branch to check out in the new worktree."),
        mcp::opt("repoPath", &createWorktreeIn::repoPath, "Repository path. Defaults to the repo containing the current directory."),
        mcp::opt("path", &createWorktreeIn::path, "Where to create the worktree. Defaults to <repoParent>/<repoName>-worktrees/<branch>."),
        mcp::opt("newBranch", &createWorktreeIn::newBranch, "Create the branch instead of checking out an existing one."),
        mcp::opt("baseRef", &createWorktreeIn::baseRef, "Base ref for a new branch. Defaults to current HEAD."),
        mcp::opt("copyEnv", &createWorktreeIn::copyEnv, "Copy .env from the main worktree into the new one."));
}

struct removeWorktreeIn {
    std::string worktreePath;
    std::string repoPath;
    bool force = false;
};
inline auto mcpFields(const removeWorktreeIn*) {
    return std::make_tuple(
        mcp::req("worktreePath", &removeWorktreeIn::worktreePath, "Path of the worktree to remove."),
        mcp::opt("repoPath", &removeWorktreeIn::repoPath, "Repository the worktree belongs to. Defaults to the repo containing the worktree."),
        mcp::opt("force", &removeWorktreeIn::force, "Remove even if the worktree has uncommitted changes."));
}

struct worktreeOut {
    std::string repoPath;
    std::string path;
    std::string branch;
};
inline auto mcpFields(const worktreeOut*) {
    return std::make_tuple(mcp::req("repoPath", &worktreeOut::repoPath), mcp::req("path", &worktreeOut::path),
                           mcp::req("branch", &worktreeOut::branch));
}

// A secret's key or a context file's name; never a value or content.
struct itemHeader {
    std::string name;
    std::string description;
};
inline auto mcpFields(const itemHeader*) {
    return std::make_tuple(mcp::req("name", &itemHeader::name), mcp::opt("description", &itemHeader::description));
}

// The project as an agent sees it.
struct projectOut {
    std::string id;
    std::string name;
    std::string description;
    bool hasIcon = false;
    std::vector<RepoState> repos;
};
inline auto mcpFields(const projectOut*) {
    return std::make_tuple(mcp::req("id", &projectOut::id), mcp::req("name", &projectOut::name),
                           mcp::opt("description", &projectOut::description), mcp::req("hasIcon", &projectOut::hasIcon),
                           mcp::req("repos", &projectOut::repos));
}

struct statusOut {
    projectOut project;
    std::vector<itemHeader> secrets;
    std::vector<itemHeader> context;
    std::vector<itemHeader> global_secrets;
    std::vector<itemHeader> global_context;
};
inline auto mcpFields(const statusOut*) {
    return std::make_tuple(mcp::embed(&statusOut::project), mcp::req("secrets", &statusOut::secrets),
                           mcp::req("context", &statusOut::context), mcp::req("global_secrets", &statusOut::global_secrets),
                           mcp::req("global_context", &statusOut::global_context));
}

struct listProjectsOut {
    std::vector<projectOut> projects;
};
inline auto mcpFields(const listProjectsOut*) { return std::make_tuple(mcp::req("projects", &listProjectsOut::projects)); }

// ---- secrets, context and exec ----

struct getSecretIn {
    std::string key;
    std::string project;
    std::string directory;
};
inline auto mcpFields(const getSecretIn*) {
    return std::make_tuple(mcp::req("key", &getSecretIn::key, "Secret key (environment variable name)."),
                           mcp::opt("project", &getSecretIn::project, kDescProjectDefault),
                           mcp::opt("directory", &getSecretIn::directory, kDescDirectoryForProject));
}

struct addSecretIn {
    std::string key;
    std::string value;
    std::string description;
    bool global = false;
    std::string project;
    std::string directory;
};
inline auto mcpFields(const addSecretIn*) {
    return std::make_tuple(mcp::req("key", &addSecretIn::key, "Secret key (environment variable name)."),
                           mcp::opt("value", &addSecretIn::value, "Secret value. Empty creates/keeps a placeholder for the user to fill."),
                           mcp::opt("description", &addSecretIn::description, "What this secret is for."),
                           mcp::opt("global", &addSecretIn::global, kDescGlobal),
                           mcp::opt("project", &addSecretIn::project, kDescProjectDefault),
                           mcp::opt("directory", &addSecretIn::directory, kDescDirectoryForProject));
}

struct execIn {
    std::string command;
    std::string project;
    std::string directory;
};
inline auto mcpFields(const execIn*) {
    return std::make_tuple(
        mcp::req("command", &execIn::command,
                 "Shell command to run. Project secrets are injected as environment variables — reference them as $KEY."),
        mcp::opt("project", &execIn::project, kDescProjectDefault),
        mcp::opt("directory", &execIn::directory, "Working directory for the command; also resolves the project when project is not given."));
}

struct disableIn {
    std::string key;
    std::string project;
    std::string directory;
};
inline auto mcpFields(const disableIn*) {
    return std::make_tuple(mcp::req("key", &disableIn::key, "Secret key or context file name to disable."),
                           mcp::opt("project", &disableIn::project, kDescProjectDefault),
                           mcp::opt("directory", &disableIn::directory, kDescDirectoryForProject));
}

struct reportExposedIn {
    std::string key;
    std::string how;
    std::string project;
    std::string directory;
};
inline auto mcpFields(const reportExposedIn*) {
    return std::make_tuple(
        mcp::req("key", &reportExposedIn::key, "The secret's key, as the project's secrets name it."),
        mcp::opt("how", &reportExposedIn::how,
                 "One line on where its value showed up, e.g. printed by curl -v in a deploy check. Never the value itself."),
        mcp::opt("project", &reportExposedIn::project, kDescProjectDefault),
        mcp::opt("directory", &reportExposedIn::directory, kDescDirectoryForProject));
}

struct addContextIn {
    std::string name;
    std::string content;
    std::string description;
    bool global = false;
    std::string project;
    std::string directory;
};
inline auto mcpFields(const addContextIn*) {
    return std::make_tuple(mcp::req("name", &addContextIn::name, "Context file name, e.g. deployment-notes."),
                           mcp::req("content", &addContextIn::content, "Full content of the context file (markdown encouraged)."),
                           mcp::opt("description", &addContextIn::description, "One-line summary of what this file contains."),
                           mcp::opt("global", &addContextIn::global, kDescGlobal),
                           mcp::opt("project", &addContextIn::project, kDescProjectDefault),
                           mcp::opt("directory", &addContextIn::directory, kDescDirectoryForProject));
}

struct getContextIn {
    std::string name;
    std::string project;
    std::string directory;
};
inline auto mcpFields(const getContextIn*) {
    return std::make_tuple(mcp::req("name", &getContextIn::name, "Context file name."),
                           mcp::opt("project", &getContextIn::project, kDescProjectDefault),
                           mcp::opt("directory", &getContextIn::directory, kDescDirectoryForProject));
}

struct secretOut {
    std::string key;
    bool exists = false;
    std::string preview;
    std::string description;
    bool disabled = false;
};
inline auto mcpFields(const secretOut*) {
    return std::make_tuple(mcp::req("key", &secretOut::key), mcp::req("exists", &secretOut::exists),
                           mcp::opt("preview", &secretOut::preview), mcp::opt("description", &secretOut::description),
                           mcp::opt("disabled", &secretOut::disabled));
}

struct execOut {
    std::string output;
    int exitCode = 0;
};
inline auto mcpFields(const execOut*) {
    return std::make_tuple(mcp::req("output", &execOut::output), mcp::req("exitCode", &execOut::exitCode));
}

struct contextOut {
    std::string name;
    std::string description;
    std::string content;
};
inline auto mcpFields(const contextOut*) {
    return std::make_tuple(mcp::req("name", &contextOut::name), mcp::opt("description", &contextOut::description),
                           mcp::req("content", &contextOut::content));
}

// ---- databases ----

struct listDatabasesIn {
    std::string directory;
    std::string project;
};
inline auto mcpFields(const listDatabasesIn*) {
    return std::make_tuple(mcp::opt("directory", &listDatabasesIn::directory, kDescDirectoryResolve),
                           mcp::opt("project", &listDatabasesIn::project, kDescProjectOverride));
}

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
inline auto mcpFields(const databaseOut*) {
    return std::make_tuple(mcp::req("project", &databaseOut::project), mcp::req("name", &databaseOut::name),
                           mcp::req("engine", &databaseOut::engine), mcp::opt("host", &databaseOut::host),
                           mcp::opt("port", &databaseOut::port), mcp::opt("database", &databaseOut::database),
                           mcp::opt("username", &databaseOut::username), mcp::opt("ssh", &databaseOut::ssh),
                           mcp::opt("readOnly", &databaseOut::readOnly));
}

struct listDatabasesOut {
    std::vector<databaseOut> databases;
};
inline auto mcpFields(const listDatabasesOut*) { return std::make_tuple(mcp::req("databases", &listDatabasesOut::databases)); }

struct openDatabaseIn {
    std::string directory;
    std::string project;
    std::string name;
    std::string file;
};
inline auto mcpFields(const openDatabaseIn*) {
    return std::make_tuple(
        mcp::opt("directory", &openDatabaseIn::directory, kDescDirectoryResolve),
        mcp::opt("project", &openDatabaseIn::project, kDescProjectOverride),
        mcp::opt("name", &openDatabaseIn::name,
                 "Saved connection name to open (looked up in the project, then the Global project)."),
        mcp::opt("file", &openDatabaseIn::file, "Local sqlite file path to open instead of a saved connection."));
}

struct openDatabaseOut {
    std::string opened;
};
inline auto mcpFields(const openDatabaseOut*) { return std::make_tuple(mcp::req("opened", &openDatabaseOut::opened)); }

struct addDatabaseIn {
    std::string directory;
    std::string project;
    std::string name;
    std::string engine;
    std::string host;
    int port = 0;
    std::string database;
    std::string username;
    std::string password;
    std::string tls_mode;
    std::string ca_cert_path;
    bool read_only = false;
    std::string ssh_host;
    int ssh_port = 0;
    std::string ssh_user;
    std::string ssh_auth;
    std::string ssh_key_path;
    std::string ssh_password;
    std::string ssh_key_passphrase;
    bool skip_test = false;
};
inline auto mcpFields(const addDatabaseIn*) {
    using A = addDatabaseIn;
    return std::make_tuple(
        mcp::opt("directory", &A::directory, kDescDirectoryResolve),
        mcp::opt("project", &A::project, kDescProjectOverride),
        mcp::req("name", &A::name, "Connection name, unique per project — an existing connection with this name is updated."),
        mcp::req("engine", &A::engine, "postgres | mysql | mariadb | sqlite | mssql"),
        mcp::opt("host", &A::host, "Server host. Not used for sqlite."),
        mcp::opt("port", &A::port, "Server port; 0 uses the engine default."),
        mcp::opt("database", &A::database, "Database name; for sqlite the database file path."),
        mcp::opt("username", &A::username),
        mcp::opt("password", &A::password,
                 "Sealed into the vault. Empty keeps the stored password when updating, or leaves a placeholder for the user."),
        mcp::opt("tls_mode", &A::tls_mode, "disable | prefer | require | verify-ca | verify-full. Empty = engine default."),
        mcp::opt("ca_cert_path", &A::ca_cert_path, "CA certificate file for verify-ca / verify-full."),
        mcp::opt("read_only", &A::read_only, "Block edits and write statements over this connection."),
        mcp::opt("ssh_host", &A::ssh_host, "Set to tunnel the connection through an SSH jump host."),
        mcp::opt("ssh_port", &A::ssh_port, "SSH port; 0 = 22."),
        mcp::opt("ssh_user", &A::ssh_user),
        mcp::opt("ssh_auth", &A::ssh_auth, "key | agent | password. Default key."),
        mcp::opt("ssh_key_path", &A::ssh_key_path, "Private key file for ssh_auth=key."),
        mcp::opt("ssh_password", &A::ssh_password, "Sealed into the vault; empty keeps the stored one."),
        mcp::opt("ssh_key_passphrase", &A::ssh_key_passphrase, "Sealed into the vault; empty keeps the stored one."),
        mcp::opt("skip_test", &A::skip_test, "Skip the connection test after saving."));
}

struct addDatabaseOut {
    bool saved = true;
    bool created = false;
    std::string name;
    std::string project;
    std::string test;
    std::string note; // why stored secrets were dropped, when they were
};
inline auto mcpFields(const addDatabaseOut*) {
    return std::make_tuple(mcp::req("saved", &addDatabaseOut::saved), mcp::req("created", &addDatabaseOut::created),
                           mcp::req("name", &addDatabaseOut::name), mcp::req("project", &addDatabaseOut::project),
                           mcp::opt("test", &addDatabaseOut::test), mcp::opt("note", &addDatabaseOut::note));
}

// ---- progress and keep-awake ----

struct progressIn {
    std::string label;
    std::optional<int> percent;
    int step = 0;
    int total = 0;
    std::string state;
    std::string session;
    std::string directory;
};
inline auto mcpFields(const progressIn*) {
    return std::make_tuple(
        mcp::opt("label", &progressIn::label, "Short description of the current step, e.g. \"Running tests\"."),
        mcp::opt("percent", &progressIn::percent, "Overall completion, 0-100. Omit when unknown; step and total derive it."),
        mcp::opt("step", &progressIn::step, "Current step (1-based) when the task has a known number of steps."),
        mcp::opt("total", &progressIn::total, "Total number of steps."),
        mcp::opt("state", &progressIn::state, "running (default), done or failed. clear removes the bar without a finished state."),
        mcp::opt("session", &progressIn::session,
                 "Vesk terminal session id to show the bar on. Defaults to the session this agent runs in (VESK_TERMINAL_SESSION)."),
        mcp::opt("directory", &progressIn::directory,
                 "Directory whose worktree carries the bar in the project view. Defaults to the current directory."));
}

struct progressOut {
    std::string target;
    std::string session;
    std::string path;
    std::string label;
    int percent = -1;
    std::string state;
};
inline auto mcpFields(const progressOut*) {
    return std::make_tuple(mcp::req("target", &progressOut::target), mcp::opt("session", &progressOut::session),
                           mcp::opt("path", &progressOut::path), mcp::opt("label", &progressOut::label),
                           mcp::req("percent", &progressOut::percent), mcp::req("state", &progressOut::state));
}

struct keepAwakeIn {
    std::string action;
    std::string label;
    std::optional<int> release_after_minutes;
    int ttl_minutes = 0;
    std::string session;
};
inline auto mcpFields(const keepAwakeIn*) {
    return std::make_tuple(
        mcp::req("action", &keepAwakeIn::action, "hold, release or status."),
        mcp::opt("label", &keepAwakeIn::label, "What the hold is for, e.g. \"Running the release build\". Shown to the user."),
        mcp::opt("release_after_minutes", &keepAwakeIn::release_after_minutes,
                 "On release: minutes the hold lingers before the computer may sleep. Omit for the user's setting; 0 releases right away."),
        mcp::opt("ttl_minutes", &keepAwakeIn::ttl_minutes,
                 "On hold: minutes the hold lasts without renewal (default 120, max 1440). Call hold again to renew."),
        mcp::opt("session", &keepAwakeIn::session,
                 "Vesk terminal session id the hold belongs to. Defaults to the session this agent runs in (VESK_TERMINAL_SESSION)."));
}

struct keepAwakeOut {
    std::string state;
    std::optional<AwakeHold> hold;
    std::vector<AwakeHold> holds;
};
inline auto mcpFields(const keepAwakeOut*) {
    return std::make_tuple(mcp::req("state", &keepAwakeOut::state), mcp::opt("hold", &keepAwakeOut::hold),
                           mcp::opt("holds", &keepAwakeOut::holds));
}

} // namespace vesk
