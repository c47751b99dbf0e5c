/*
 * Reads and writes the application's settings held in configStore's cfg_. Each getter takes mu_
 * and returns a copy of one field, with a default when it is unset. Each setter hands change() a
 * lambda that edits the Config and returns true for a change, or false, in the setters that
 * compare, when the value is already there. Window and keep-awake preferences are clamped both
 * when stored and when read. The pinned key and address maps hold normalised keys: base64 text for
 * keys, trimmed lower-case addresses.
 */
#include "store/settings.h"

#include <algorithm>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/text.h"
#include "store/config.h"
#include "store/datadir.h"

namespace vesk {

namespace {

int clampInt(int v, int lo, int hi) { return std::clamp(v, lo, hi); }

// Clamps each field to its WindowBounds range, so values from the UI or an edited config file end
// up in range.
WindowPrefs clampWindow(WindowPrefs p) {
    using B = WindowBounds;
    p.opacity = clampInt(p.opacity, B::minOpacity, B::maxOpacity);
    p.blur = clampInt(p.blur, B::minBlur, B::maxBlur);
    p.width = clampInt(p.width, B::minWidth, B::maxWidth);
    p.height = clampInt(p.height, B::minHeight, B::maxHeight);
    return p;
}

KeepAwakePrefs clampKeepAwake(KeepAwakePrefs p) {
    using B = KeepAwakeBounds;
    p.agentMode = clampInt(p.agentMode, B::minAgentMode, B::maxAgentMode);
    p.graceMinutes = clampInt(p.graceMinutes, B::minGraceMinutes, B::maxGraceMinutes);
    return p;
}


} // namespace

WindowPrefs configStore::windowPrefs() const {
    std::lock_guard lk(mu_);
    // Clamping on read means an unset or out-of-range stored value still comes back in range; an
    // unset one starts from WindowPrefs{} defaults.
    return clampWindow(cfg_.window.value_or(WindowPrefs{}));
}

Result<void> configStore::setWindowPrefs(const WindowPrefs& prefs) {
    return change([&](Config& c) -> Result<bool> {
        c.window = clampWindow(prefs);
        return true;
    });
}

KeepAwakePrefs configStore::keepAwakePrefs() const {
    std::lock_guard lk(mu_);
    return clampKeepAwake(cfg_.keepAwake.value_or(KeepAwakePrefs{}));
}

Result<void> configStore::setKeepAwakePrefs(const KeepAwakePrefs& prefs) {
    return change([&](Config& c) -> Result<bool> {
        c.keepAwake = clampKeepAwake(prefs);
        return true;
    });
}

bool configStore::secretScanEnabled() const {
    std::lock_guard lk(mu_);
    // The secret scan is on unless the config explicitly turns it off.
    return cfg_.secretScan.value_or(true);
}

Result<void> configStore::setSecretScanEnabled(bool on) {
    return change([&](Config& c) -> Result<bool> {
        c.secretScan = on;
        return true;
    });
}

bool configStore::mirrorEnabled() const {
    std::lock_guard lk(mu_);
    // Mirroring is on by default as well.
    return cfg_.mirror.value_or(true);
}

Result<void> configStore::setMirrorEnabled(bool on) {
    return change([&](Config& c) -> Result<bool> {
        c.mirror = on;
        return true;
    });
}

ChatPrefsStored configStore::chatPrefs() const {
    std::lock_guard lk(mu_);
    return cfg_.chat.value_or(ChatPrefsStored{});
}

Result<void> configStore::setChatPrefs(std::string_view ownKeyProvider, std::string_view defaultModel) {
    return change([&](Config& c) -> Result<bool> {
        c.chat = ChatPrefsStored{std::string(ownKeyProvider), std::string(defaultModel)};
        return true;
    });
}

std::vector<ChatModel> configStore::chatServedModels() const {
    std::lock_guard lk(mu_);
    return cfg_.chatServedModels;
}

Result<void> configStore::setChatServedModels(const std::vector<ChatModel>& models) {
    return change([&](Config& c) -> Result<bool> {
        c.chatServedModels = models;
        return true;
    });
}

std::string configStore::cloudDeviceID() const {
    std::lock_guard lk(mu_);
    return cfg_.cloudDeviceId;
}

Result<void> configStore::setCloudDeviceID(std::string_view id) {
    return change([&](Config& c) -> Result<bool> {
        // Returning false when the id is unchanged reports to change() that nothing was modified.
        if (c.cloudDeviceId == id) return false;
        c.cloudDeviceId = std::string(id);
        return true;
    });
}

std::string configStore::cloudEmail() const {
    std::lock_guard lk(mu_);
    return cfg_.cloudEmail;
}

Result<void> configStore::setCloudEmail(std::string_view email) {
    return change([&](Config& c) -> Result<bool> {
        if (c.cloudEmail == email) return false;
        c.cloudEmail = std::string(email);
        return true;
    });
}

std::optional<CloudSignInLost> configStore::cloudSignInLost() const {
    std::lock_guard lk(mu_);
    return cfg_.cloudSignInLost;
}

Result<void> configStore::setCloudSignInLost(const std::optional<CloudSignInLost>& marker) {
    return change([&](Config& c) -> Result<bool> {
        // Clearing a marker that is already clear counts as no change, while setting any marker
        // counts as a change even when it equals the stored one.
        if (!marker && !c.cloudSignInLost) return false;
        c.cloudSignInLost = marker;
        return true;
    });
}

std::optional<CloudSignInPending> configStore::cloudSignInPending() const {
    std::lock_guard lk(mu_);
    return cfg_.cloudSignInPending;
}

Result<void> configStore::setCloudSignInPending(const std::optional<CloudSignInPending>& pending) {
    return change([&](Config& c) -> Result<bool> {
        if (!pending && !c.cloudSignInPending) return false;
        c.cloudSignInPending = pending;
        return true;
    });
}

std::optional<std::string> configStore::pinnedKey(std::string_view userID) const {
    std::lock_guard lk(mu_);
    auto it = cfg_.pinnedKeys.find(std::string(userID));
    if (it == cfg_.pinnedKeys.end()) return std::nullopt;
    // Keys are stored as base64 text; an entry that does not decode is reported as not pinned.
    auto key = base64Decode(it->second);
    if (!key) return std::nullopt;
    return *key;
}

Result<void> configStore::setPinnedKey(std::string_view userID, std::string_view key) {
    // Empty user or key is refused before the config is touched, and the key is encoded once
    // outside the lambda.
    if (userID.empty() || key.empty()) return fail("pinning a key needs the user and the key");
    std::string text = base64Encode(key);
    return change([&](Config& c) -> Result<bool> {
        // try_emplace inserts a new entry; an existing entry with the same text is left alone and
        // reports no change, and a different one is overwritten.
        auto [it, added] = c.pinnedKeys.try_emplace(std::string(userID), text);
        if (!added && it->second == text) return false;
        it->second = text;
        return true;
    });
}

namespace {
std::string addressKey(std::string_view email) { return toLowerAscii(std::string(trimSpace(email))); }
} // namespace

std::optional<std::string> configStore::pinnedAddress(std::string_view email) const {
    std::lock_guard lk(mu_);
    auto it = cfg_.pinnedAddresses.find(addressKey(email));
    // An entry with an empty user counts as not pinned.
    if (it == cfg_.pinnedAddresses.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

Result<void> configStore::setPinnedAddress(std::string_view email, std::string_view userID) {
    std::string addr = addressKey(email);
    if (addr.empty() || userID.empty()) return fail("pinning an address needs the address and the user");
    return change([&](Config& c) -> Result<bool> {
        auto [it, added] = c.pinnedAddresses.try_emplace(addr, std::string(userID));
        if (!added && it->second == userID) return false;
        it->second = std::string(userID);
        return true;
    });
}

bool configStore::isCloudExcluded(std::string_view cloudProjectID) const {
    std::lock_guard lk(mu_);
    return std::find(cfg_.cloudExcluded.begin(), cfg_.cloudExcluded.end(), cloudProjectID) != cfg_.cloudExcluded.end();
}

Result<void> configStore::setCloudExcluded(std::string_view cloudProjectID, bool excluded) {
    // An empty project id is ignored and reports success.
    if (cloudProjectID.empty()) return {};
    return change([&](Config& c) -> Result<bool> {
        // Erasing before appending keeps each id in the list at most once; the lambda reports a
        // change even when the list ends up as it was.
        std::erase(c.cloudExcluded, cloudProjectID);
        if (excluded) c.cloudExcluded.emplace_back(cloudProjectID);
        return true;
    });
}

std::vector<ClaudeAccountConfig> configStore::claudeAccounts() const {
    std::lock_guard lk(mu_);
    return cfg_.claudeAccounts;
}

Result<void> configStore::setClaudeAccounts(const std::vector<ClaudeAccountConfig>& accounts) {
    return change([&](Config& c) -> Result<bool> {
        c.claudeAccounts = accounts;
        return true;
    });
}

std::string claudeAccountsDir() { return joinPath(dataDir(), "claude-accounts"); }

std::string ClaudeAccountConfig::dir() const {
    // Only an id of 12 lower-case hex characters yields a folder; any other id gives an empty
    // path, which claudeAccountForDir skips.
    if (!isLowerHex(id, 12)) return "";
    return joinPath(claudeAccountsDir(), id);
}

std::optional<ClaudeAccountConfig> configStore::claudeAccountForDir(std::string_view folder) const {
    if (folder.empty()) return std::nullopt;
    // Both paths go through cleanPath before comparing; the argument is cleaned before mu_ is
    // taken, and the first matching account is returned.
    std::string want = cleanPath(folder);
    std::lock_guard lk(mu_);
    for (const auto& a : cfg_.claudeAccounts) {
        std::string d = a.dir();
        if (!d.empty() && cleanPath(d) == want) return a;
    }
    return std::nullopt;
}

} // namespace vesk
