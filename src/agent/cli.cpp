/*
 * Runs the command-line tool. runCLI parses the arguments, opens the configuration and, for every
 * command except the claude launcher, the vault into a CliRun, then looks up the first positional
 * word in kCommands and calls its handler. kCommands also drives usageText, which prints each
 * entry's usage lines in table order, so a row added there is both dispatched and documented.
 * cliErr and cliFail return 1, so a handler can return them directly as its exit status.
 */
#include "agent/cli.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <span>
#include <unistd.h>

#include "agent/cli_run.h"
#include "ai/launcher.h"
#include "base/files.h"
#include "base/version.h"
#include "store/config.h"
#include "store/vault.h"

namespace vesk {

void cliOut(std::string_view text) {
    // Loops because write may accept fewer bytes than asked; an EINTR is retried, but any other
    // error or a zero-byte write stops silently and leaves the rest unwritten.
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

int cliErr(std::string_view line) {
    // The newline is added before the single fwrite so that the line and its end go out in one
    // call.
    std::string s(line);
    s += '\n';
    std::fwrite(s.data(), 1, s.size(), stderr);
    return 1;
}

// Example: cliFail("no configuration") prints "vesk: no configuration" to stderr and returns 1.
int cliFail(std::string_view text) { return cliErr("vesk: " + std::string(text)); }

namespace {

// One line of the usage text: the synopsis is padded to 32 columns before its description,
// unless the line asks for a fixed gap.
struct UsageLine {
    std::string_view synopsis;
    std::string_view description = {};
    // Zero pads the synopsis to column 32; a positive value is the exact number of spaces placed
    // before the description.
    int gap = 0;
};

using Handler = int (*)(CliRun&);

// The dispatch table: command word, handler (none: the word is not a command of this table),
// and the command's lines in the usage text, in the order printed.
struct Command {
    std::string_view name;
    // A null handler keeps the row's usage lines in the help but never dispatches its word.
    Handler run;
    // An empty span dispatches the word but prints nothing in the usage, as the version and help
    // aliases do.
    std::span<const UsageLine> usage;
};

int cmdVersion(CliRun&) {
    cliOut(std::string("vesk ") + kAppVersion + "\n");
    return 0;
}

// Declared ahead so that kCommands can name it; it is defined after the table.
int cmdHelp(CliRun& run);

constexpr UsageLine uStatus[] = {{"status", "project info + secrets/context headers"}};
constexpr UsageLine uInit[] = {{"init \"name\" [-d desc]", "create project (maps enclosing repo)"}};
constexpr UsageLine uKeys[] = {{"keys", "list secret keys"}};
constexpr UsageLine uGet[] = {{"get KEY [--unmask]", "secret (masked by default)"}};
// With no description, the synopsis is printed alone with no padding.
constexpr UsageLine uAddSecret[] = {{"add-secret KEY -v val [--description d] [-g]"}};
constexpr UsageLine uReportExposed[] = {
    {"report-exposed KEY [--how \"...\"]", "a secret's value showed up in output: warn the user", 2}};
constexpr UsageLine uContext[] = {{"context [-f name]", "list context files / print one"}};
constexpr UsageLine uAddContext[] = {{"add-context \"name\" -c text [--description d] [-g]"}};
constexpr UsageLine uExec[] = {{"exec \"command\"", "run with secrets injected (output scrubbed)"}};
constexpr UsageLine uClaude[] = {{"claude [--model ALIAS]", "start Claude Code on a chosen provider"},
                                 {"claude --list", "the providers and models configured"}};
constexpr UsageLine uDb[] = {{"db list", "list a project's database connections"},
                             {"db add \"name\" -e engine ...", "connect a database (--password-stdin, --test)"}};
constexpr UsageLine uCard[] = {
    {"card list [--board NAME]", "the cards on the project's board"},
    {"card show 12", "one card with its description and comments"},
    {"card create \"title\" [-d desc]", "add a card to the board"},
    {"card update 12 --title T", "change a card's title, description or priority"},
    {"card move 12 --column review", "move a card to another column"},
    {"card claim 12", "take a card before working on it"},
    {"card progress 40 \"label\"", "report progress on the claimed card"},
    {"card comment --card 12 \"text\"", "write a comment on a card"},
    {"card release --outcome review", "hand the card back (review|done|stopped|failed)"},
};
constexpr UsageLine uColumn[] = {
    {"column list", "the board's columns, with their card counts"},
    {"column add \"name\" [--kind K]", "add a column (--after NAME, --limit N)"},
    {"column rename OLD \"new name\"", "rename a column"},
    {"column update NAME [--kind K]", "change kind, --limit N|none, --after NAME|first"},
    {"column remove NAME", "remove an empty column"},
};
constexpr UsageLine uBoard[] = {{"board open", "open the project's board in the browser"}};
constexpr UsageLine uProgress[] = {
    {"progress 40 \"label\"", "report a task's progress (a bar on this Vesk tab)"},
    {"progress --step 3 --total 7 \"label\" | --done | --failed | --clear", "(no arguments: list)", 3},
};
constexpr UsageLine uAwake[] = {{"awake hold [\"label\"]", "keep the computer awake while this task runs"},
                                {"awake release [--in MIN]", "let it sleep again (after the grace period)"}};
constexpr UsageLine uMcp[] = {{"mcp", "serve the MCP server over stdio"}};

// "claude" is taken before dispatch only as the very first argument, and "mcp" by the mode
// choice; as command words here they match nothing.
constexpr Command kCommands[] = {
    {"status", cmdStatus, uStatus},
    {"init", cmdInit, uInit},
    {"keys", cmdKeys, uKeys},
    {"get", cmdGet, uGet},
    {"add-secret", cmdAddSecret, uAddSecret},
    {"report-exposed", cmdReportExposed, uReportExposed},
    {"context", cmdContext, uContext},
    {"add-context", cmdAddContext, uAddContext},
    {"exec", cmdExec, uExec},
    {"claude", nullptr, uClaude},
    {"db", cmdDb, uDb},
    {"card", cmdCard, uCard},
    {"column", cmdColumn, uColumn},
    {"board", cmdBoard, uBoard},
    {"progress", cmdProgress, uProgress},
    {"awake", cmdAwake, uAwake},
    {"mcp", nullptr, uMcp},
    {"version", cmdVersion, {}},
    {"--version", cmdVersion, {}},
    {"-v", cmdVersion, {}},
    {"help", cmdHelp, {}},
    {"--help", cmdHelp, {}},
};

int cmdHelp(CliRun& run) {
    cliOut(usageText(run.program));
    return 0;
}

} // namespace

std::string usageText(std::string_view program) {
    std::string out = std::string(program) + "\n\nusage:\n";
    for (auto& cmd : kCommands)
        for (auto& line : cmd.usage) {
            out += "  ";
            out += program;
            out += ' ';
            out += line.synopsis;
            if (!line.description.empty()) {
                // Example: "keys" is 4 characters, so 28 spaces follow it; a synopsis of 32 or
                // more characters gets one space unless the line sets its own gap.
                size_t gap = line.gap > 0 ? static_cast<size_t>(line.gap)
                                          : (line.synopsis.size() < 32 ? 32 - line.synopsis.size() : 1);
                out.append(gap, ' ');
                out += line.description;
            }
            out += '\n';
        }
    return out;
}

int runCLI(const std::vector<std::string>& args) {
    CliRun run;
    // The name shown in the usage text; "vesk" when no arguments were passed at all.
    run.program = args.empty() ? "vesk" : baseName(args[0]);
    // Drops the program word before parsing, and copies nothing when args is empty.
    run.args = parseCliArgs(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));

    auto config = newConfigStore();
    // A configuration that cannot be opened ends the run before any command, including help.
    if (!config) return cliFail(config.error());
    run.config = config->get();
    // Claude Code's launcher takes every word after it as its own.
    if (args.size() >= 2 && args[1] == "claude")
        return runClaudeLaunch(*run.config, std::vector<std::string>(args.begin() + 2, args.end()));
    // Every other run opens the vault first (so each run also makes its backup copy); only the
    // commands that need it report a failure.
    if (auto vault = openVault({.backupInBackground = true})) run.vault = *vault;
    else run.vaultError = vault.error();

    // With no command word the usage is printed and the run succeeds with status 0.
    if (run.args.positional.empty()) return cmdHelp(run);
    const std::string& word = run.args.positional[0];
    for (auto& cmd : kCommands)
        if (cmd.name == word && cmd.run) return cmd.run(run);
    // An unknown word, or a row without a handler, prints the usage on stdout and ends with status
    // 1.
    cliOut(usageText(run.program));
    return 1;
}

} // namespace vesk
