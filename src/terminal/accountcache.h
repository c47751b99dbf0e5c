// The signed-in Claude e-mail address per configuration folder, each kept 5 minutes, so that
// looking one up does not run Claude Code every time.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"

namespace vesk {

class claudeEmailCache {
public:
    // Asks Claude Code which e-mail is signed in on a configuration folder ("" for none).
    using Asker = std::function<std::string(const std::string& configDir)>;
    explicit claudeEmailCache(const Clock& clock = systemClock(), Asker ask = nullptr);
    // The signed-in e-mail of the folder: the kept answer while it is younger than 5 minutes,
    // else Claude Code is asked (without the lock held) and its answer kept, an empty one too.
    std::string claudeAccount(const std::string& configDir);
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
    Asker ask_;
    mutable std::mutex mu_;
    std::map<std::string, Entry> entries_;
};

} // namespace vesk
