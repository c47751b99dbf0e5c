// The signed-in Claude e-mail address per configuration folder, each kept 5 minutes, so that
// looking one up does not run Claude Code every time.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"

namespace vesk {

class claudeEmailCache {
public:
    explicit claudeEmailCache(const Clock& clock = systemClock()) : clock_(clock) {}
    // The address kept for the folder (empty: the default account), unless it is older than 5 minutes.
    std::optional<std::string> get(const std::string& configDir) const;
    void put(const std::string& configDir, const std::string& email);
    // Drops the folder's address, so the next look-up asks Claude Code again.
    void forget(const std::string& configDir);

private:
    struct Entry {
        std::string email;
        SysTime at;
    };
    const Clock& clock_;
    mutable std::mutex mu_;
    std::map<std::string, Entry> entries_;
};

} // namespace vesk
