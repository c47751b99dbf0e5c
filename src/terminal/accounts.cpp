/*
 * Manages the configured Claude accounts. It checks alias and command names and writes the small
 * sh scripts in the command-line link's folder that exec `vesk account-run <id>`. Its add, update
 * and remove steps keep the profile folder, the script and the config store in step.
 * addClaudeAccount prepares the folder, then installs the script, then commits to the store,
 * undoing the earlier steps when a later one fails. A file is only overwritten or deleted when it
 * carries the marker, so scripts that are not Vesk's are left alone.
 */
#include "terminal/accounts.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unicode.h"
#include "claude/accountprofile.h"
#include "claude/integrations.h"
#include "store/projects.h"
#include "terminal/accountstatus.h"

namespace vesk {

namespace {

// Byte cap for both the marker test and the exact-content comparison of a script.
constexpr size_t kScriptLimit = 4096;

const char* const kAliasRuleText = "an alias is up to 40 letters, digits, spaces, dots and dashes";
const char* const kCommandRuleText =
    "a command name is letters, digits, dots, dashes and underscores, starting with a letter or digit";

Result<std::string> scriptPath(const ClaudeAccountConfig& a) {
    // A hand-edited configuration must not make a script elsewhere, nor one naming another id.
    if (!validAccountCommand(a.command)) return fail(kCommandRuleText);
    // Twelve lower-case hex characters: the form addClaudeAccount gives an id, taken from
    // vaultID().
    if (!isLowerHex(a.id, 12)) return fail("this account's id is not one Vesk made");
    std::string dir = TRY(accountCommandDir());
    return joinPath(dir, a.command);
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow a symlink, so a link at the path counts as existing even when its
    // target is gone.
    return ::lstat(path.c_str(), &st) == 0;
}

// The alias as a comment may show it: one line.
std::string commentText(std::string_view alias) {
    // Bytes below 32 and DEL become spaces, so a newline in the alias cannot end the comment and
    // start a shell line. Bytes of 128 and above are kept, so UTF-8 letters survive.
    std::string out(alias);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
    return out;
}

// The pointer points into the caller's vector and is valid only while that vector lives and is not
// changed.
const ClaudeAccountConfig* findAccount(const std::vector<ClaudeAccountConfig>& accounts, std::string_view id) {
    for (const auto& a : accounts)
        if (a.id == id) return &a;
    return nullptr;
}

} // namespace

// Counts code points, not bytes. "Ab 1" is 4 characters and passes. "-x" fails because a separator
// cannot come first. Invalid UTF-8, an empty alias and a 41st character all fail.
bool validAccountAlias(std::string_view alias) {
    // A letter or digit (any script), then letters, digits, spaces, dots, underscores or dashes:
    // 40 characters at most.
    size_t pos = 0, chars = 0;
    while (pos < alias.size()) {
        char32_t c = 0;
        if (!nextCodePoint(alias, pos, c)) return false;
        bool word = isUnicodeLetter(c) || isUnicodeNumber(c);
        if (!word && (chars == 0 || (c != ' ' && c != '.' && c != '_' && c != '-'))) return false;
        if (++chars > 40) return false;
    }
    return chars > 0;
}

// ASCII only, 1 to 64 bytes, starting with a letter or digit: "work-2.x" passes, "_a" fails. With
// no slash allowed, joinPath cannot leave the bin folder.
bool validAccountCommand(std::string_view command) {
    auto word = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (command.empty() || command.size() > 64 || !word(command[0])) return false;
    return std::all_of(command.begin(), command.end(),
                       [&](char c) { return word(c) || c == '.' || c == '_' || c == '-'; });
}

// When there is no link path, the error lists the candidate folders with the home prefix
// shortened: HOME "/home/u" turns "/home/u/.local/bin" into "~/.local/bin".
Result<std::string> accountCommandDir() {
    std::string link = cliLinkPath();
    if (link.empty()) {
        std::string names;
        std::string h = getEnv("HOME").value_or("");
        for (auto f : cliBinFolders()) {
            if (!h.empty() && f.starts_with(h + "/")) f = "~" + f.substr(h.size());
            names += (names.empty() ? "" : ", ") + f;
        }
        return fail("no writable bin directory found (" + names + ")");
    }
    return dirName(link);
}

// The id goes in unquoted after account-run. "$@" passes the script's own arguments on to
// account-run unchanged.
std::string accountCommandScript(const ClaudeAccountConfig& a) {
    // The path is single-quoted for sh: inside double quotes a $(…) or backquote would run.
    return "#!/bin/sh\n" + std::string(kAccountCommandMarker) + ": " + commentText(a.alias) + "\nexec " +
           shellQuote(appBinary()) + " account-run " + a.id + " \"$@\"\n";
}

bool isVeskAccountCommand(const std::string& file) {
    // The marker may appear anywhere in the bytes read.
    auto text = readSmallFile(file, kScriptLimit);
    return text && text->find(kAccountCommandMarker) != std::string::npos;
}

Result<void> installAccountCommand(const ClaudeAccountConfig& a) {
    std::string path = TRY(scriptPath(a));
    // A file without the marker blocks the install; one with it is rewritten. The file is written
    // atomically with mode 0755 so it can be executed.
    if (exists(path) && !isVeskAccountCommand(path))
        return fail(format("%s already exists and is not a Vesk account command", path.c_str()));
    return writeFileAtomic(path, accountCommandScript(a), 0755);
}

void removeAccountCommand(const ClaudeAccountConfig& a) {
    auto path = scriptPath(a);
    // Does nothing when the path cannot be formed or the file is not a Vesk script.
    if (path && isVeskAccountCommand(*path)) ::unlink(path->c_str());
}

bool accountCommandInstalled(const ClaudeAccountConfig& a) {
    auto path = scriptPath(a);
    if (!path) return false;
    auto text = readSmallFile(*path, kScriptLimit);
    // An exact comparison: a changed alias or app binary path makes the script count as outdated,
    // so refreshAccountCommands rewrites it.
    return text && *text == accountCommandScript(a);
}

void refreshAccountCommands(configStore& store) {
    for (const auto& a : store.claudeAccounts())
        if (!accountCommandInstalled(a)) (void)installAccountCommand(a);
}

// Checks run in this order: syntax, the other accounts (the account with ownID is skipped), the
// two reserved names, a file in the bin folder, then a PATH lookup. If the bin folder cannot be
// found, the file check is skipped. A PATH hit that is itself a Vesk script, such as the account's
// current one, is accepted.
Result<void> checkCommandName(std::string_view command, std::string_view ownID,
                              const std::vector<ClaudeAccountConfig>& accounts) {
    if (!validAccountCommand(command)) return fail(kCommandRuleText);
    for (const auto& a : accounts)
        if (a.id != ownID && a.command == command)
            return fail(format("%.*s is already the command of %s", int(command.size()), command.data(), a.alias.c_str()));
    if (command == "claude" || command == "vesk") return fail(format("%.*s is taken", int(command.size()), command.data()));
    if (auto dir = accountCommandDir()) {
        std::string path = joinPath(*dir, command);
        if (exists(path) && !isVeskAccountCommand(path))
            return fail(format("%s already exists and is not a Vesk account command", path.c_str()));
    }
    if (std::string found = lookPath(command).value_or(""); !found.empty() && !isVeskAccountCommand(found))
        return fail(format("%.*s is already a command on this computer (%s)", int(command.size()), command.data(),
                           found.c_str()));
    return {};
}

Result<ClaudeAccountConfig> addClaudeAccount(configStore& store, std::string_view aliasIn, std::string_view commandIn) {
    // Both inputs are trimmed first, so " work " is checked and stored as "work".
    std::string alias(trimSpace(aliasIn)), command(trimSpace(commandIn));
    if (!validAccountAlias(alias)) return fail(kAliasRuleText);
    auto accounts = store.claudeAccounts();
    for (const auto& a : accounts)
        if (sameName(a.alias, alias)) return fail(format("there is already an account called %s", a.alias.c_str()));
    // An empty ownID means no account's command is exempt.
    TRY(checkCommandName(command, "", accounts));

    // The id is the first 12 characters of vaultID(). scriptPath requires those to be lower-case
    // hex.
    ClaudeAccountConfig account{vaultID().substr(0, 12), alias, command, nowUnix()};
    std::string profile = account.dir();
    // The profile is prepared before the script, so a script is only written for an id whose
    // folder was set up.
    if (auto r = prepareProfile(profile); !r) {
        (void)removeProfileDir(profile); // a new folder: nothing in it is the user's yet
        return fail(r.error());
    }
    if (auto r = installAccountCommand(account); !r) {
        (void)removeProfileDir(profile);
        return fail(r.error());
    }
    // Appended under the store's lock, checked again against what another call may have added.
    auto saved = store.change([&](Config& c) -> Result<bool> {
        for (const auto& a : c.claudeAccounts) {
            if (sameName(a.alias, alias)) return fail(format("there is already an account called %s", a.alias.c_str()));
            if (a.command == command)
                return fail(format("%s is already the command of %s", command.c_str(), a.alias.c_str()));
        }
        c.claudeAccounts.push_back(account);
        return true;
    });
    // An alias-only clash still removes the new script. The profile folder is removed in both
    // cases.
    if (!saved) {
        // The other account's script has the same name: leave it.
        bool clash = false;
        for (const auto& a : store.claudeAccounts()) clash = clash || a.command == command;
        if (!clash) removeAccountCommand(account);
        (void)removeProfileDir(profile);
        return fail(saved.error());
    }
    return account;
}

// The new alias must be unique among the other accounts. The command is only checked when it
// changes. The new script goes in before the old one is removed, and the store is changed last.
Result<void> updateClaudeAccount(configStore& store, std::string_view id, std::string_view aliasIn,
                                 std::string_view commandIn) {
    std::string alias(trimSpace(aliasIn)), command(trimSpace(commandIn));
    if (!validAccountAlias(alias)) return fail(kAliasRuleText);
    auto accounts = store.claudeAccounts();
    const ClaudeAccountConfig* target = nullptr;
    for (const auto& a : accounts) {
        if (a.id == id) target = &a;
        else if (sameName(a.alias, alias)) return fail(format("there is already an account called %s", a.alias.c_str()));
    }
    if (!target) return fail("no such account");
    ClaudeAccountConfig old = *target;
    if (command != old.command) TRY(checkCommandName(command, id, accounts));
    ClaudeAccountConfig next = old;
    next.alias = alias;
    next.command = command;
    // If the install fails, the old script and the config are still as they were.
    TRY(installAccountCommand(next));
    if (command != old.command) removeAccountCommand(old);
    // Fails with "no such account" if another call removed the account in the meantime.
    return store.change([&](Config& c) -> Result<bool> {
        for (auto& a : c.claudeAccounts) {
            if (a.id != id) continue;
            a.alias = alias;
            a.command = command;
            return true;
        }
        return fail("no such account");
    });
}

// Signs the account out first. Only a missing Claude Code is tolerated; any other logout failure
// returns before anything has changed. Then the script, the store entry and the folder go, in that
// order.
Result<void> removeClaudeAccount(configStore& store, std::string_view id) {
    auto accounts = store.claudeAccounts();
    const ClaudeAccountConfig* found = findAccount(accounts, id);
    if (!found) return fail("no such account");
    ClaudeAccountConfig account = *found;
    std::string profile = account.dir();
    // Without a folder of its own, signing out would sign out the default account.
    if (!profile.empty()) {
        if (auto r = logoutClaudeAccount(profile); !r && !r.error().is(errClaudeNotFound))
            return fail(format("logging %s out: %s", account.alias.c_str(), r.error().message().c_str()));
    }
    removeAccountCommand(account);
    TRY(store.change([&](Config& c) -> Result<bool> {
        // True only when an entry with this id was actually erased.
        return std::erase_if(c.claudeAccounts, [&](const ClaudeAccountConfig& a) { return a.id == id; }) > 0;
    }));
    // The folder goes last, once the store no longer names it.
    if (!profile.empty()) TRY(removeProfileDir(profile));
    return {};
}

} // namespace vesk
