// Claude account status: whether Claude Code is signed in on an account (asked of Claude Code
// itself), the usage it last cached there, and signing an account out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace vesk {

class configStore;
struct ClaudeAccountConfig;

struct ClaudeUsageWindow {
    int percent = 0;
    std::string resetsAt;
};
inline auto recordFields(const ClaudeUsageWindow*) {
    using R = ClaudeUsageWindow;
    return rec::fields(rec::req("percent", &R::percent), rec::req("resetsAt", &R::resetsAt));
}

struct ClaudeAccountStatus {
    std::string id;      // empty for the default account
    std::string alias;   // empty for the default account
    std::string command; // "claude" for the default account
    bool isDefault = false;
    bool loggedIn = false;
    std::string email;
    std::string plan;
    std::string org;
    bool commandInstalled = false;
    std::optional<ClaudeUsageWindow> fiveHour;
    std::optional<ClaudeUsageWindow> sevenDay;
    int64_t usageFetchedAt = 0; // Unix seconds
    std::string error;
};
inline auto recordFields(const ClaudeAccountStatus*) {
    using R = ClaudeAccountStatus;
    return rec::fields(rec::req("id", &R::id), rec::req("alias", &R::alias), rec::req("command", &R::command),
                       rec::req("default", &R::isDefault), rec::req("loggedIn", &R::loggedIn),
                       rec::req("email", &R::email), rec::req("plan", &R::plan), rec::req("org", &R::org),
                       rec::req("commandInstalled", &R::commandInstalled), rec::opt("fiveHour", &R::fiveHour),
                       rec::opt("sevenDay", &R::sevenDay), rec::req("usageFetchedAt", &R::usageFetchedAt),
                       rec::opt("error", &R::error));
}

extern const Error errClaudeNotFound; // "Claude Code was not found on this computer"

// How long each question to Claude Code may take before its process group is killed.
struct ClaudeTimeouts {
    std::chrono::milliseconds status{20000};
    std::chrono::milliseconds logout{30000};
};

// `claude auth status --json` on a configuration folder (empty: the default account): fills
// loggedIn, email, plan and org.
Result<void> authStatus(const std::string& configDir, ClaudeAccountStatus& into,
                        std::chrono::milliseconds timeout = ClaudeTimeouts{}.status);
// `claude auth logout` on a configuration folder (empty: the default account).
Result<void> logoutClaudeAccount(const std::string& configDir,
                                 std::chrono::milliseconds timeout = ClaudeTimeouts{}.logout);
// The usage Claude Code cached in a .claude.json; unreadable data leaves the status as it is.
void cachedUsage(const std::string& claudeJSON, ClaudeAccountStatus& into);
// The entry of the default account and of a configured one, before their sign-in is asked.
ClaudeAccountStatus defaultAccountEntry();
ClaudeAccountStatus accountEntry(const ClaudeAccountConfig& a);
// Asks the sign-in of a configuration folder (a failure goes into error) and, when signed in,
// reads the usage of its .claude.json.
void fillAccountStatus(ClaudeAccountStatus& s, const std::string& configDir, const std::string& claudeJSON,
                       std::chrono::milliseconds timeout = ClaudeTimeouts{}.status);
// The default account first, then every configured account, each asked on a thread of its own.
std::vector<ClaudeAccountStatus> claudeAccountStatuses(configStore& store, const ClaudeTimeouts& t = {});

} // namespace vesk
