// The command line's one-pass flag parser: a fixed set of exact words are boolean flags, any
// other word beginning with "-" that has a following word is a value flag, the rest are
// positional; flags may stand anywhere.
#pragma once

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct CliArgs {
    std::vector<std::string> positional;          // the command word first
    std::map<std::string, std::string> values;    // name (leading dashes removed) -> value
    std::set<std::string, std::less<>> booleans;  // names of the boolean flags given

    // The value of the first of names given as a value flag (even when empty); "" otherwise.
    std::string flagValue(std::initializer_list<std::string_view> names) const;
    bool has(std::string_view name) const { return booleans.contains(name); }
    // The positional word at i, or "".
    std::string word(size_t i) const { return i < positional.size() ? positional[i] : std::string(); }
    // The positional words from i on, joined with single spaces.
    std::string wordsFrom(size_t i) const;
};

// words: every argument after the program path.
CliArgs parseCliArgs(const std::vector<std::string>& words);

} // namespace vesk
