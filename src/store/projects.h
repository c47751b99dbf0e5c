// Projects: name rules and the mapping from a folder to the project that owns it.
// The operations themselves are methods of configStore (store/config.h).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

// An absolute form of the path: relative paths are taken from the current folder and cleaned;
// absolute paths are returned unchanged.
std::string absolutePath(std::string_view path);

// The name lower-cased over all of Unicode (names are sorted by this).
std::string lowerName(std::string_view name);
// Two names equal without regard to case (Unicode case folding).
bool sameName(std::string_view a, std::string_view b);
// The name with every character case-folded as sameName folds it: two names are the same name
// exactly when their folded forms are equal (for grouping names by that rule).
std::string foldedName(std::string_view name);

// The main repository root (the main worktree's folder) of the git repository holding dir,
// also when dir is inside a linked worktree. An empty dir means the current folder.
Result<std::string> repoFromDirectory(std::string_view dir);

} // namespace vesk
