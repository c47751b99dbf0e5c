// The chat's back ends and models: the own Anthropic key (shared with the provider "anthropic")
// or the cloud's served chat, the fixed own-key model list, the served list the cloud last
// reported, and the default model. Pure rules over the configuration store; the bound methods
// that emit `vesk:chat-prefs` are in ai/bound/chat.cpp.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "store/settings.h"

namespace vesk {

class configStore;

struct ChatPrefs {
    std::string ownKeyProvider; // "anthropic" while the own key is the active back end, else ""
    std::string defaultModel;   // always one of the active list
    bool hasOwnKey = false;
};
inline auto recordFields(const ChatPrefs*) {
    using R = ChatPrefs;
    return rec::fields(rec::always("ownKeyProvider", &R::ownKeyProvider),
                       rec::always("defaultModel", &R::defaultModel), rec::always("hasOwnKey", &R::hasOwnKey));
}
void from_json(const Json& j, ChatPrefs& v);

struct ChatUsageInfo {
    bool byo = false;
    bool configured = false;
    double percentUsed = 0;
    std::string renewsAt; // RFC 3339; left out when empty
};
inline auto recordFields(const ChatUsageInfo*) {
    using R = ChatUsageInfo;
    return rec::fields(rec::always("byo", &R::byo), rec::always("configured", &R::configured),
                       rec::always("percentUsed", &R::percentUsed), rec::opt("renewsAt", &R::renewsAt));
}

inline constexpr const char* kOwnKeyProvider = "anthropic";
inline constexpr const char* kFallbackChatModel = "claude-sonnet-5";

// Sentences of the preferences, word for word.
extern const Error errConfigUnavailable; // "config unavailable"
extern const Error errUnknownProvider;   // "unknown provider"
extern const Error errUnknownModel;      // "unknown model"
extern const Error errNoOwnKey;          // "No Anthropic API key saved. Add yours in Settings, under AI."
extern const Error errEnterKeyFirst;     // "enter an API key first"
extern const Error errKeyRejected;       // "Anthropic rejected this API key. Check it and try again."

// The own-key models, in their order.
const std::vector<ChatModel>& ownKeyModels();
bool hasChatModel(const std::vector<ChatModel>& list, std::string_view id);

// The list the cloud last reported, else the own-key list filtered by the served-model set.
std::vector<ChatModel> servedModels(const configStore* store);
// Stores a non-empty list that differs from the stored one; true when it did (the caller then
// emits `vesk:chat-prefs`). A failed save is silent.
bool cacheServedModels(configStore* store, const std::vector<ChatModel>& list);

// The trimmed own key, or errNoOwnKey.
Result<std::string> anthropicKey();

// The preferences as the page sees them (nothing is written back).
ChatPrefs chatPrefs(const configStore* store);
// The active list: the own-key list with the own key, else the served list.
std::vector<ChatModel> chatModels(const configStore* store, const ChatPrefs& prefs);
std::vector<ChatModel> chatModels(const configStore* store);

// Checks and stores the provider and default model (SetChatPrefs without its event).
Result<void> storeChatPrefs(configStore* store, const ChatPrefs& prefs);
// Checks the key with the API (only a 401 or 403 refuses it), stores it and switches to it.
Result<void> storeChatAPIKey(configStore* store, std::string_view key);
// Deletes the key and switches to the served chat.
Result<void> removeChatAPIKey(configStore* store);

} // namespace vesk
