// The one runner of the outside git program, and the repository questions asked through it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk {

// Runs "git -C folder args..." and returns standard output and error together, untrimmed.
// A failed start or a non-zero exit is the error "git <args>: <output, trimmed>".
// git never prompts (GIT_TERMINAL_PROMPT=0), takes no optional locks, and ignores inherited
// variables that point it at another repository (GIT_DIR and the like).
Result<std::string> git(const std::string& folder, const std::vector<std::string>& args);
// The same with a time limit, for runs that reach the network.
Result<std::string> git(const std::string& folder, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout);

// The same, reading standard output alone (standard error only goes into the error text), for
// answers parsed line by line where a warning on standard error must not pass for data.
Result<std::string> gitStdout(const std::string& folder, const std::vector<std::string>& args);

// True when the folder is inside a git work tree.
bool isGitRepo(const std::string& folder);

// The root folder of the main worktree of the repository holding folder (also when folder is
// in a linked worktree): the parent of git's absolute common git folder, cleaned.
Result<std::string> mainRepoRoot(const std::string& folder);

// Refuses a value from outside (a folder, branch or revision) that git would read as an option.
// `what` names the value in the message: `branch "-f" must not begin with "-"`.
Result<void> refuseOptionLike(std::string_view what, std::string_view value);

// Lexical cleaning of a POSIX path: repeated and trailing slashes, "." and ".." removed where
// the text allows it ("" becomes ".").
std::string cleanGitPath(std::string_view path);

} // namespace vesk
