#include "terminal/accountcache.h"

namespace vesk {

std::optional<std::string> claudeEmailCache::get(const std::string& configDir) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(configDir);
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
