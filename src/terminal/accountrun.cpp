// `vesk account-run <id> [claude arguments]`: the account command scripts end here. Kept apart
// from the account operations so this mode links nothing it does not use.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/ids.h"
#include "claude/accountprofile.h"
#include "claude/integrations.h"
#include "store/config.h"
#include "terminal/accounts.h"

extern char** environ;

namespace vesk {

namespace {

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

} // namespace

int runAccountCommand(const std::vector<std::string>& args) {
    if (args.empty()) {
        say("usage: vesk account-run <account id> [claude arguments]");
        return 2;
    }
    auto store = newConfigStore();
    if (!store) {
        say("vesk: " + store.error().message());
        return 1;
    }
    std::optional<ClaudeAccountConfig> account;
    for (const auto& a : (*store)->claudeAccounts())
        if (a.id == args[0]) account = a;
    // An id that is not of the form Vesk makes names no folder: treated as removed.
    if (!account || account->dir().empty()) {
        say("vesk: this Claude account was removed from Vesk. Remove the command or add the account again in Settings, "
            "AI & Agents, Claude Code.");
        return 1;
    }
    std::string profile = account->dir();
    if (auto r = prepareProfile(profile); !r) say("vesk: " + r.error().message());
    std::string claude = findClaude();
    if (claude.empty()) {
        say("vesk: Claude Code was not found on this computer.");
        return 1;
    }
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (!std::string_view(*e).starts_with("CLAUDE_CONFIG_DIR=")) env.emplace_back(*e);
    env.push_back("CLAUDE_CONFIG_DIR=" + profile);
    std::vector<std::string> argv = {"claude"};
    argv.insert(argv.end(), args.begin() + 1, args.end());

    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::fflush(nullptr);
    ::execve(claude.c_str(), cargv.data(), cenv.data());
    say("vesk: " + std::string(std::strerror(errno)));
    return 1;
}

} // namespace vesk
