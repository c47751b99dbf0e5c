// Shared by the command line's commands: the run's state and its output conventions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/cli_args.h"
#include "store/config.h"
#include "base/error.h"

namespace vesk {

class Vault;

struct CliRun {
    std::string program; // base name of the program path, for the usage text
    CliArgs args;
    configStore* config = nullptr;
    std::shared_ptr<Vault> vault; // empty when it did not open
    std::optional<Error> vaultError;
};

// Standard output, unbuffered and whole.
void cliOut(std::string_view text);
// One line on standard error; returns 1 (the failing exit code).
int cliErr(std::string_view line);
// "vesk: <text>" on standard error; returns 1.
int cliFail(std::string_view text);
inline int cliFail(const Error& err) { return cliFail(err.message()); }

// The current working folder; "" when it cannot be read.
std::string currentDir();
// The project named (name ignoring case, or id) or, for "", the project of the current folder.
std::optional<Project> cliProject(CliRun& run, std::string_view name);
// The project of -p/--project, else of the current folder.
std::optional<Project> projectByFlagOrFolder(CliRun& run);
// The global project with -g/--global, else projectByFlagOrFolder.
std::optional<Project> projectGlobalFirst(CliRun& run);
// The global project's id when it exists and is not project itself.
std::optional<std::string> globalCompanion(CliRun& run, const Project& project);
// "vesk: no project here"; returns 1.
int noProject();
// False (after saying why on standard error) when the vault did not open at the start.
bool vaultReady(CliRun& run);

// The commands; each returns the process's exit code.
int cmdStatus(CliRun& run);
int cmdInit(CliRun& run);
int cmdKeys(CliRun& run);
int cmdGet(CliRun& run);
int cmdAddSecret(CliRun& run);
int cmdReportExposed(CliRun& run);
int cmdContext(CliRun& run);
int cmdAddContext(CliRun& run);
int cmdExec(CliRun& run);
int cmdProgress(CliRun& run);
int cmdAwake(CliRun& run);
int cmdDb(CliRun& run);
int cmdCard(CliRun& run);
int cmdColumn(CliRun& run);
int cmdBoard(CliRun& run);

} // namespace vesk
