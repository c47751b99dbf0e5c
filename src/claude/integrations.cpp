/*
 * Installs, inspects and removes the program's ties to the agents that call it. Instruction blocks
 * are text between a versioned start marker and an end marker: findBlocks locates them,
 * upsertBlock replaces or appends one, removeBlock cuts them out, and installedBlockVersion reads
 * the version back so getIntegrations can tell installed from current. The MCP registration goes
 * through the claude command found by findClaude, and the command-line link is a symbolic link to
 * appBinary() in the folder chosen by cliLinkPath. refreshIntegrations redoes only installed but
 * outdated pieces, and uninstallVesk reverses each piece before deleting the data folder.
 */
#include "claude/integrations.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"
#include "base/version.h"
#include "claude/claudesettings.h"
#include "platform/services.h"
#include "store/datadir.h"

namespace vesk {

namespace {

// The start marker is only a prefix: the full opening line adds " v", the version and " -->",
// while the end marker is fixed, so blocks written by any version are found.
constexpr std::string_view kStartMarker = "<!-- VESK:START";
constexpr std::string_view kEndMarker = "<!-- VESK:END -->";

std::string userHome() { return getEnv("HOME").value_or(""); }

std::string openingMarker() { return std::string(kStartMarker) + " v" + kAppVersion + " -->"; }

// Written between the markers in ~/.claude/CLAUDE.md; it names the MCP server's tools, which this
// text must keep matching.
const char* kClaudeBlockText = R"(# Vesk Integration

At the start of every session, call the `status` tool to see the Vesk project of this folder: its repositories, worktrees, secret and context names. When the folder has no project but looks like a real project (a repository, a package manifest, source files), ask the user whether to create one with `create_project`.

## Rules

- Use secrets only through the `exec` tool: their values are injected as environment variables and scrubbed from the output.
- `get_secret` gives a masked preview only; it never shows a value.
- Never echo, print or log a secret's value, and never write one into a file.
- Store credentials the user gives you with `add_secret`; an empty value with a description makes a placeholder the user fills in.
- Save reusable knowledge with `add_context`, and fetch it with `get_context` only when the task needs it.
- Anything you make for the user (reports, plans, summaries) goes into the project's documents with `add_document`.
- You may use `disable_secret`, `disable_context` and `disable_document`; enabling and deleting belong to the user.
- Global secrets and context ride along with every project.
- When a secret's value shows up in output, report it with `report_exposed_secret` and tell the user to rotate it.
- Keep secrets out of commits, logs and documents.

## In Vesk's terminal

- Inline code that begins with "! " shows as a Run button that runs the command.
- Other inline code copies itself when clicked.
- A document link shows as a button with the document's title.

## Progress

- Progress bars and keep-awake are automatic for every turn that uses tools.
- When you know the steps, report them with the `progress` tool and finish the bar as done or failed.
- Use `keep_awake` only for work outside a Vesk tab or work that must outlive the turn.

## Worktrees

- When wrapping up, offer to remove worktrees whose work is committed and merged into the main branch.
- Remove only the worktrees the user picks, with `remove_worktree`; the branch stays.
- Never offer a worktree with uncommitted or unmerged work, or with a session or process running in it.

## Board

- `board_context` tells you the project's board and the card bound to this tab, if any.
- `card_list` shows the cards and `card_show` one card with its description and comments.
- Work a card through `card_claim`, `card_progress` and `card_comment`, then `card_release` with the outcome review, done, stopped or failed.
- Before releasing with review or done, commit, push and open a pull request.
)";

// Written into an agent workspace's USER.md; that agent reaches the program through the vesk
// command line rather than MCP.
const char* kWorkspaceBlockText = R"(# Vesk Integration

Local secrets/context manager. **Always use Vesk** for project secrets and context.

## Commands

```sh
vesk status                          # project of this folder, secret and context names
vesk init "name"                     # create a project for this folder
vesk keys                            # list secret keys
vesk get KEY                         # masked preview of a secret
vesk add-secret KEY -v value         # store a credential
vesk context                         # list context files
vesk context -f name                 # print one context file
vesk add-context "name" -c "text"    # save reusable knowledge
vesk exec "command"                  # run with secrets injected, output scrubbed
vesk add-secret KEY -v value -g      # store a global credential
vesk report-exposed KEY --how "..."  # a secret's value showed up in output
vesk progress 40 "label"             # show progress on this task
vesk progress --done                 # finish the progress bar
vesk awake hold "label"              # keep the computer awake
vesk awake release                   # let it sleep again
```

## Board

```sh
vesk card list                       # the cards on the project's board
vesk card show 12                    # one card with its comments
vesk card create "title" -d "desc"   # add a card
vesk card claim 12                   # take a card before working on it
vesk card progress 40 "label"        # report progress on the claimed card
vesk card comment --card 12 "text"   # comment on a card
vesk card release --outcome review   # hand the card back (review|done|stopped|failed)
vesk board open                      # open the board in the browser
```

## Rules

- On entering a project folder run `vesk status`; when no project is set up, run `vesk init`.
- Store every credential with `vesk add-secret`.
- Never hardcode a secret; run commands that need one through `vesk exec`.
- When wrapping up, offer to remove finished worktrees with `git worktree remove`, and remove only those the user picks.
- Never echo, print or log a secret's value.
- When a value shows up in output, report it with `vesk report-exposed` and tell the user to rotate it.
- Every task of more than one step gets a progress bar with `--step` and `--total`, and ends with `--done` or `--failed`.
- Before long unattended work run `vesk awake hold`, and `vesk awake release` after it: the desktop app cannot see your tool calls the way it sees Claude Code's.
- Claim a card before working on it, report progress and comments on it, and release it with an outcome.
- Before releasing a card with review or done, commit, push and open a pull request.
)";

// The block ends at the end marker with no trailing newline; upsertBlock adds one when appending.
std::string makeBlock(const char* text) { return openingMarker() + "\n" + text + std::string(kEndMarker); }

// The spans of the blocks in text: each end marker with the nearest start marker before it
// (and after the previous block), so a stray start marker never widens a block.
std::vector<std::pair<size_t, size_t>> findBlocks(std::string_view text) {
    std::vector<std::pair<size_t, size_t>> spans;
    size_t from = 0;
    while (from < text.size()) {
        // Example: "S a E b S c E" gives two spans, each S to the E after it; "S1 S2 x E" gives S2
        // to E because rfind takes the nearest start; an end whose nearest start lies at or before
        // the previous block gives no span but still moves from past it.
        size_t end = text.find(kEndMarker, from);
        if (end == std::string_view::npos) break;
        size_t start = text.substr(0, end).rfind(kStartMarker);
        if (start != std::string_view::npos && start >= from) spans.emplace_back(start, end + kEndMarker.size());
        from = end + kEndMarker.size();
    }
    return spans;
}

// Each block found is replaced by with, and the text before, between and after blocks is copied
// unchanged.
std::string replaceBlocks(std::string_view text, std::string_view with) {
    std::string out;
    size_t at = 0;
    for (auto [start, end] : findBlocks(text)) {
        out.append(text.substr(at, start - at));
        out.append(with);
        at = end;
    }
    out.append(text.substr(at));
    return out;
}

// Empty when the path does not resolve (a missing file or a dangling link); callers compare files
// by these resolved paths.
std::string resolvedLink(const std::string& path) {
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) ? std::string(real) : "";
}

// lstat looks at the link itself, not its target.
bool isSymlink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool isExecutableFile(const std::string& path) {
    struct stat st;
    // Requires execute permission for this process and rejects folders, which can carry the
    // execute bit too.
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string userShell() {
    if (auto sh = getEnv("SHELL"); sh && !sh->empty()) return *sh;
    return "/bin/bash";
}

// Errors are merged into out so a failure message can be shown from it; each run is limited to 60
// seconds.
Result<ProcessResult> runClaude(const std::string& claude, std::vector<std::string> args) {
    ProcessSpec spec;
    spec.argv = {claude};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.combineOutput = true;
    spec.timeout = std::chrono::seconds(60);
    return runProcess(spec);
}

} // namespace

std::string appBinary() {
    // An absolute $APPIMAGE is preferred to the running file, resolved when possible and used as
    // given otherwise.
    if (auto image = getEnv("APPIMAGE"); image && !image->empty() && image->front() == '/') {
        std::string real = resolvedLink(*image);
        return real.empty() ? *image : real;
    }
    char buf[PATH_MAX];
    // /proc/self/exe names the running executable on Linux; a failed read gives an empty path.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> claudeSystemPlaces = {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"};

std::string findClaude() {
    std::string path = getEnv("PATH").value_or("");
    for (const auto& dir : splitString(path, ':')) {
        // An empty PATH entry stands for the current folder, as shells treat it.
        std::string candidate = joinPath(dir.empty() ? "." : dir, "claude");
        if (isExecutableFile(candidate)) return candidate;
    }
    std::string h = userHome();
    std::vector<std::string> places = claudeSystemPlaces;
    if (!h.empty()) {
        // The order is ~/.claude/local/claude, then the system places, then ~/.local/bin/claude;
        // these only need to exist and not be folders, unlike PATH entries, which must also be
        // executable.
        places.insert(places.begin(), joinPath(h, ".claude/local/claude"));
        places.push_back(joinPath(h, ".local/bin/claude"));
    }
    for (const auto& p : places) {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
    }
    // Claude Code may be on the PATH only of the user's interactive shell.
    ProcessSpec spec;
    // -i loads the interactive shell's start-up files, where PATH additions are often made; 5
    // seconds bounds a start-up that hangs.
    spec.argv = {userShell(), "-ic", "command -v claude 2>/dev/null"};
    spec.timeout = std::chrono::seconds(5);
    if (auto r = runProcess(spec); r && !r->timedOut) {
        std::string out(trimSpace(r->out));
        // Only an absolute path is accepted, so an alias or function definition printed by command
        // -v is rejected.
        if (!out.empty() && out.front() == '/') return out;
    }
    return "";
}

std::vector<std::string> cliBinFolders() {
    // Test builds may name the folders (colon-separated), so tests run as root never write
    // into /usr/local/bin.
    if (serviceOverridesAllowed())
        if (auto v = getEnv("VESK_BIN_DIRS"); v && !v->empty()) return splitString(*v, ':');
    // Default order: /usr/local/bin, then ~/.local/bin and ~/bin when a home is known.
    std::vector<std::string> folders = {"/usr/local/bin"};
    if (std::string h = userHome(); !h.empty()) {
        folders.push_back(joinPath(h, ".local/bin"));
        folders.push_back(joinPath(h, "bin"));
    }
    return folders;
}

std::string cliLinkPath(const std::vector<std::string>& folders) {
    for (const auto& folder : folders) {
        if (!isDir(folder)) continue;
        std::string probe = joinPath(folder, ".vesk-w-XXXXXX");
        // Writability is tested by creating and removing a real temporary file, so permissions and
        // read-only mounts count as they will for the link; a folder where that fails is skipped.
        int fd = ::mkstemp(probe.data());
        if (fd < 0) continue;
        ::close(fd);
        ::unlink(probe.c_str());
        // Returned whether or not something named vesk already exists in the folder.
        return joinPath(folder, "vesk");
    }
    return "";
}

Result<void> upsertBlock(const std::string& path, const std::string& block) {
    std::string content;
    // A missing file starts empty; any other read error is returned before anything is written.
    if (auto text = readFileCapped(path); text) content = std::move(*text);
    else if (!text.error().is(errFileMissing)) return fail(text.error());
    // Existing blocks are replaced in place, keeping the user's text around them.
    if (!findBlocks(content).empty()) {
        content = replaceBlocks(content, block);
    } else {
        // Appending keeps a blank line before the block: "abc" becomes "abc\n\n" + block + "\n",
        // and an empty file becomes block + "\n".
        if (!content.empty() && content.back() != '\n') content += '\n';
        if (!content.empty()) content += '\n';
        content += block;
        content += '\n';
    }
    // A new file gets mode 0644; an existing one keeps its mode and is not rewritten when
    // unchanged.
    return writeIfChanged(path, content, 0644);
}

void removeBlock(const std::string& path) {
    auto text = readFileCapped(path);
    if (!text || findBlocks(*text).empty()) return; // nothing of ours: the file stays as it is
    std::string content = replaceBlocks(*text, "");
    while (!content.empty() && content.back() == '\n') content.pop_back();
    if (!content.empty()) content += '\n';
    (void)writeIfChanged(path, content, 0644);
}

std::string installedBlockVersion(const std::string& path) {
    auto text = readFileCapped(path);
    if (!text) return "";
    // Only the first start marker counts; the version is the text after " v" up to the next
    // whitespace, so a line built by openingMarker gives back kAppVersion, and a file without the
    // marker gives an empty string.
    std::string needle = std::string(kStartMarker) + " v";
    size_t at = text->find(needle);
    if (at == std::string::npos) return "";
    at += needle.size();
    size_t end = at;
    while (end < text->size() && !std::isspace(static_cast<unsigned char>((*text)[end]))) ++end;
    return text->substr(at, end - at);
}

std::string moltbotUserMD() {
    std::string h = userHome();
    if (h.empty()) return "";
    // The first of the two workspace folders that exists wins; USER.md itself need not exist yet.
    for (const char* agent : {".moltbot", ".openclaw"}) {
        std::string workspace = joinPath(joinPath(h, agent), "workspace");
        if (isDir(workspace)) return joinPath(workspace, "USER.md");
    }
    return "";
}

std::string integrationDoc(const std::string& kind) {
    if (kind == "claude") return makeBlock(kClaudeBlockText);
    if (kind == "moltbot") return makeBlock(kWorkspaceBlockText);
    return "";
}

std::string claudeInstructionFile() { return joinPath(userHome(), ".claude/CLAUDE.md"); }

IntegrationsStatus getIntegrations(const std::string& binary, const std::vector<std::string>& folders) {
    IntegrationsStatus s;
    std::string self = binary.empty() ? appBinary() : binary;

    // The command-line link is always reported available.
    s.cli.available = true;
    for (const auto& folder : folders) {
        std::string link = joinPath(folder, "vesk");
        std::string target = resolvedLink(link);
        // Any existing file named vesk counts as installed, link or not, and only the first folder
        // holding one is reported.
        if (target.empty()) continue;
        s.cli.installed = true;
        // Current only when it resolves to the same file as this executable.
        s.cli.current = target == resolvedLink(self);
        s.cli.detail = link;
        break;
    }

    s.claude.available = true;
    bool registered = false;
    // Registration is a plain text search for the quoted name anywhere in ~/.claude.json, without
    // parsing the JSON.
    if (auto cfg = readFileCapped(joinPath(userHome(), ".claude.json"))) registered = cfg->find("\"vesk\"") != std::string::npos;
    std::string version = installedBlockVersion(claudeInstructionFile());
    // Installed needs both the registration and a block; current also needs the block's version to
    // equal the running version.
    s.claude.installed = registered && !version.empty();
    s.claude.current = registered && version == kAppVersion;
    if (!registered) s.claude.detail = "not connected";
    else if (!version.empty()) s.claude.detail = "MCP registered \xC2\xB7 instructions v" + version;
    else s.claude.detail = "MCP registered \xC2\xB7 instructions missing";

    std::string userMD = moltbotUserMD();
    // An empty path means neither workspace folder exists, and the integration stays unavailable.
    if (userMD.empty()) {
        s.moltbot.detail = "Moltbot not found on this computer";
    } else {
        s.moltbot.available = true;
        std::string v = installedBlockVersion(userMD);
        s.moltbot.installed = !v.empty();
        s.moltbot.current = v == kAppVersion;
        // Two dirName calls go from the USER.md path to the agent folder that holds the workspace.
        s.moltbot.detail = v.empty() ? userMD : dirName(dirName(userMD)) + " \xC2\xB7 instructions v" + v;
    }
    return s;
}

Result<std::string> installCLIIntegration(const std::string& binary, const std::vector<std::string>& folders) {
    std::string self = binary.empty() ? appBinary() : binary;
    if (self.empty()) return fail("cannot resolve the app binary");
    std::string link = cliLinkPath(folders);
    if (link.empty()) {
        // The message lists the default folders, not the ones passed, with the home prefix shown
        // as ~, so /home/u/.local/bin appears as ~/.local/bin.
        std::string names;
        for (const auto& f : cliBinFolders()) {
            std::string shown = f;
            if (std::string h = userHome(); !h.empty() && shown.starts_with(h + "/")) shown = "~" + shown.substr(h.size());
            names += (names.empty() ? "" : ", ") + shown;
        }
        return fail("no writable bin directory found (" + names + ")");
    }
    // Only an existing symbolic link is replaced; a regular file at the path makes symlink fail,
    // and that error is returned.
    if (isSymlink(link)) ::unlink(link.c_str());
    if (::symlink(self.c_str(), link.c_str()) != 0) return fail(format("symlink %s %s: %s", self.c_str(), link.c_str(), std::strerror(errno)));
    return link;
}

Result<std::string> installClaudeIntegration(const std::string& binary) {
    std::string claude = findClaude();
    if (claude.empty())
        return fail("couldn't find the `claude` command. Install Claude Code, or run `which claude` in a terminal to "
                    "confirm it's on your PATH, then try again.");
    std::string self = binary.empty() ? appBinary() : binary;
    (void)runClaude(claude, {"mcp", "remove", "vesk", "-s", "user"});
    // Registers the server at user scope to run this executable with the single argument mcp.
    auto added = runClaude(claude, {"mcp", "add", "vesk", "-s", "user", "--", self, "mcp"});
    if (!added) return fail("claude mcp add failed: " + added.error().message());
    // A run that exits non-zero returns its merged output as the reason.
    if (added->exitCode != 0) return fail("claude mcp add failed: " + std::string(trimSpace(added->out)));
    // The instruction block is written only after the registration succeeded.
    if (auto w = upsertBlock(claudeInstructionFile(), integrationDoc("claude")); !w)
        return fail(wrap(w.error(), "MCP registered, but writing CLAUDE.md failed"));
    return std::string("MCP registered and instructions installed (v") + kAppVersion + ")";
}

Result<std::string> installMoltbotIntegration() {
    std::string userMD = moltbotUserMD();
    if (userMD.empty()) return fail("no ~/.moltbot or ~/.openclaw workspace found");
    TRY(upsertBlock(userMD, integrationDoc("moltbot")));
    return "instructions installed into " + userMD + " (v" + kAppVersion + ")";
}

void refreshIntegrations(const std::string& binary, const std::vector<std::string>& folders) {
    IntegrationsStatus s = getIntegrations(binary, folders);
    // Only outdated installs are redone and their errors are ignored; a missing integration stays
    // missing.
    if (s.cli.installed && !s.cli.current) (void)installCLIIntegration(binary, folders);
    if (s.claude.installed && !s.claude.current) (void)installClaudeIntegration(binary);
    if (s.moltbot.installed && !s.moltbot.current) (void)installMoltbotIntegration();
}

std::string uninstallVesk(const UninstallHooks& hooks, const std::string& binary,
                          const std::vector<std::string>& folders) {
    std::vector<std::string> lines;
    // Resolved so it can be compared with each link's resolved target.
    std::string self = resolvedLink(binary.empty() ? appBinary() : binary);
    for (const auto& folder : folders) {
        std::string link = joinPath(folder, "vesk");
        // Only a link to this very executable is ours to remove.
        if (isSymlink(link) && !self.empty() && resolvedLink(link) == self && ::unlink(link.c_str()) == 0)
            lines.push_back("removed the CLI command (" + link + ")");
    }
    // The unregister line is added whenever claude is found, whatever the command's result.
    if (std::string claude = findClaude(); !claude.empty()) {
        (void)runClaude(claude, {"mcp", "remove", "vesk", "-s", "user"});
        lines.push_back("unregistered the vesk MCP server from Claude Code");
    }
    // These run even without claude; each leaves unchanged a file holding nothing it recognises.
    removeBlock(claudeInstructionFile());
    removeClaudeHook();
    lines.push_back("removed the Claude Code instructions and session hook");
    if (std::string userMD = moltbotUserMD(); !userMD.empty()) {
        removeBlock(userMD);
        lines.push_back("removed the Moltbot instructions");
    }
    // The vault is closed before its data folder is deleted.
    if (hooks.closeVault) hooks.closeVault();
    // The items go first: the private-file credential store lives in the data folder, and
    // deleting from it afterwards would make the folder again.
    if (hooks.deleteCredentialItems) hooks.deleteCredentialItems();
    // remove_all reports failure through ec, which is ignored; the summary lines below are added
    // regardless.
    std::error_code ec;
    std::string data = dataDir();
    std::filesystem::remove_all(data, ec);
    lines.push_back("deleted the projects configuration and the encrypted vault");
    lines.push_back("removed Vesk's keychain keys");

    // The summary is a fixed header followed by the lines, each after the same separator.
    std::string out = "Done:\n\xE2\x80\xA2 ";
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n\xE2\x80\xA2 " : "") + lines[i];
    out += "\n\nYour cloud data (if any) was not touched: sign in from any Vesk install to reach it.\nTo finish, quit "
           "Vesk and delete the folder that holds the vesk program and its modules";
    // Without a resolved executable the sentence ends without naming a folder.
    out += self.empty() ? std::string(".") : " (" + dirName(self) + ").";
    // The handler of vesk:// links, when this user registered one.
    if (std::string handler = joinPath(dirName(data), "applications/vesk.desktop"); fileExists(handler))
        out += "\nAlso delete " + handler + ", which opens vesk:// links with it.";
    // The link handler, when present under the data folder's parent, is only named for the user to
    // delete, never removed here.
    return out;
}

} // namespace vesk
