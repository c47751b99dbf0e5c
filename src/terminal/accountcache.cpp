/*
 * Keeps the signed-in e-mail of each configuration folder for 5 minutes, with a mutex guarding the
 * map. claudeAccount tries get, asks on a miss, then puts the answer. Two misses at once both ask,
 * and the later put wins.
 */
#include "terminal/accountcache.h"

#include "terminal/accountstatus.h"

namespace vesk {

namespace {

// `claude auth status --json` with the folder's environment, 20 s at most.
std::string askClaudeCode(const std::string& configDir) {
    ClaudeAccountStatus s;
    // A failed run and a signed-out folder both give "", and that "" is cached like any address.
    if (!authStatus(configDir, s) || !s.loggedIn) return "";
    return s.email;
}

} // namespace

claudeEmailCache::claudeEmailCache(const Clock& clock, Asker ask)
    : clock_(clock), ask_(ask ? std::move(ask) : Asker(askClaudeCode)) {}

std::string claudeEmailCache::claudeAccount(const std::string& configDir) {
    if (auto kept = get(configDir)) return *kept;
    std::string email = ask_(configDir);
    put(configDir, email);
    return email;
}

std::optional<std::string> claudeEmailCache::get(const std::string& configDir) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(configDir);
    // An entry exactly 5 minutes old already counts as expired.
    if (it == entries_.end() || clock_.now() - it->second.at >= std::chrono::minutes(5)) return std::nullopt;
    return it->second.email;
}

void claudeEmailCache::put(const std::string& configDir, const std::string& email) {
    std::lock_guard lock(mu_);
    entries_[configDir] = Entry{email, clock_.now()};
}

void claudeEmailCache::forget(const std::string& configDir) {
    std::lock_guard lock(mu_);
    entries_.erase(configDir);
}

} // namespace vesk
