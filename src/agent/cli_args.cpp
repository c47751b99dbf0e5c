/*
 * Splits the argument words in one pass into boolean flags, value flags and positional words, then
 * answers lookups on the result. parseCliArgs fills a CliArgs. flagValue tries several spellings
 * of one option in order, and wordsFrom joins the trailing positional words back into one text.
 */
#include "agent/cli_args.h"

#include <array>

namespace vesk {

namespace {

// Only these exact spellings are booleans. "-g" and "--global" are stored under different names,
// "g" and "global".
constexpr std::array<std::string_view, 13> kBooleanFlags = {
    "--unmask", "-g",         "--global",  "--password-stdin", "--read-only", "--test",  "--done",
    "--failed", "--clear",    "--archived", "--archive",       "--unarchive", "--force",
};

std::string stripDashes(std::string_view word) {
    size_t i = word.find_first_not_of('-');
    return std::string(i == std::string_view::npos ? std::string_view() : word.substr(i));
}

} // namespace

std::string CliArgs::flagValue(std::initializer_list<std::string_view> names) const {
    for (auto name : names) {
        auto it = values.find(std::string(name));
        if (it != values.end()) return it->second;
    }
    return {};
}

std::string CliArgs::wordsFrom(size_t i) const {
    std::string out;
    for (size_t k = i; k < positional.size(); ++k) {
        if (k > i) out += ' ';
        out += positional[k];
    }
    return out;
}

CliArgs parseCliArgs(const std::vector<std::string>& words) {
    CliArgs out;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        bool isBoolean = false;
        for (auto flag : kBooleanFlags)
            if (w == flag) isBoolean = true;
        if (isBoolean) {
            out.booleans.insert(stripDashes(w));
        } else if (!w.empty() && w[0] == '-' && i + 1 < words.size()) {
            out.values[stripDashes(w)] = words[i + 1];
            ++i;
        } else {
            out.positional.push_back(w);
        }
    }
    return out;
}

} // namespace vesk
