/*
 * Keeps the chat's back-end choice and default model consistent with the configuration store and
 * the keychain. chatPrefs reads the stored values and repairs them on the way out against the
 * active list. That list is the fixed own-key list when the provider is set; otherwise it comes
 * from servedModels, which returns the cached cloud list or a fallback filtered from the own-key
 * list. storeChatAPIKey and removeChatAPIKey each pair a keychain write or delete with a provider
 * switch and keep the stored default model. anthropicKey is the one place that reads the key, so
 * hasOwnKey and the chat turns agree on what counts as a saved key.
 */
#include "ai/chat/chat_prefs.h"

#include "ai/chat/anthropic_client.h"
#include "ai/providers.h"
#include "base/json_record.h"
#include "base/text.h"
#include "store/config.h"
#include "store/keyring.h"

namespace vesk {

const Error errConfigUnavailable = Error::make("config unavailable");
const Error errUnknownProvider = Error::make("unknown provider");
const Error errUnknownModel = Error::make("unknown model");
const Error errNoOwnKey = Error::make("No Anthropic API key saved. Add yours in Settings, under AI.");
const Error errEnterKeyFirst = Error::make("enter an API key first");
const Error errKeyRejected = Error::make("Anthropic rejected this API key. Check it and try again.");

// Lenient, as the page sends it; a member of the wrong type throws the JSON library's own error.
void from_json(const Json& j, ChatPrefs& v) {
    // Missing members become empty or false instead of an error, so a partial object from the page
    // still converts.
    v.ownKeyProvider = j.value("ownKeyProvider", std::string());
    v.defaultModel = j.value("defaultModel", std::string());
    v.hasOwnKey = j.value("hasOwnKey", false);
}

namespace {

// Limits the one-model listing used to check a new key. A timeout is not a 401 or 403, so the key
// is then stored unchecked.
constexpr auto kValidateTimeout = std::chrono::seconds(10);

// Only selects from ownKeyModels; an id here with no entry there never appears in the fallback
// list.
const char* const kServedSet[] = {"claude-haiku-4-5", "claude-sonnet-5", "claude-opus-5"};

std::string ownKeyItem() { return providerKeyItem(kOwnKeyProvider); }

} // namespace

const std::vector<ChatModel>& ownKeyModels() {
    static const std::vector<ChatModel> list = {
        {"claude-opus-5", "Claude Opus 5"},
        {"claude-sonnet-5", "Claude Sonnet 5"},
        {"claude-haiku-4-5", "Claude Haiku 4.5"},
        {"claude-fable-5", "Claude Fable 5"},
    };
    return list;
}

bool hasChatModel(const std::vector<ChatModel>& list, std::string_view id) {
    for (const auto& m : list)
        if (m.id == id) return true;
    return false;
}

// A non-empty cached list wins. Otherwise the result follows the own-key order, not this set's:
// opus, sonnet, haiku, with fable left out.
std::vector<ChatModel> servedModels(const configStore* store) {
    if (store) {
        auto cached = store->chatServedModels();
        if (!cached.empty()) return cached;
    }
    std::vector<ChatModel> out;
    for (const auto& m : ownKeyModels())
        for (const char* id : kServedSet)
            if (m.id == id) out.push_back(m);
    return out;
}

bool cacheServedModels(configStore* store, const std::vector<ChatModel>& list) {
    if (list.empty() || !store) return false;
    auto stored = store->chatServedModels();
    bool same = stored.size() == list.size();
    // Compares id and name position by position, so the same models in another order count as a
    // change and are saved.
    for (size_t i = 0; same && i < list.size(); i++) same = stored[i].id == list[i].id && stored[i].name == list[i].name;
    if (same) return false;
    return store->setChatServedModels(list).has_value();
}

Result<std::string> anthropicKey() {
    auto v = keychainRead(ownKeyItem());
    // A failed read and a whitespace-only key are both treated as no key.
    if (!v) return fail(errNoOwnKey);
    std::string key(trimSpace(*v));
    if (key.empty()) return fail(errNoOwnKey);
    return key;
}

ChatPrefs chatPrefs(const configStore* store) {
    ChatPrefsStored stored = store ? store->chatPrefs() : ChatPrefsStored{};
    ChatPrefs p;
    // Any stored provider other than the own-key one reads as the served chat.
    p.ownKeyProvider = stored.ownKeyProvider == kOwnKeyProvider ? kOwnKeyProvider : "";
    p.defaultModel = stored.defaultModel;
    if (!p.ownKeyProvider.empty()) {
        if (!hasChatModel(ownKeyModels(), p.defaultModel)) p.defaultModel = kFallbackChatModel;
    } else {
        auto served = servedModels(store);
        // Example: a stored "claude-fable-5" is not in the default served list, so it becomes the
        // fallback. If the cached list lacks the fallback, its first entry is taken; an empty list
        // leaves the stored model unchanged.
        if (!hasChatModel(served, p.defaultModel)) {
            if (hasChatModel(served, kFallbackChatModel)) p.defaultModel = kFallbackChatModel;
            else if (!served.empty()) p.defaultModel = served.front().id;
        }
    }
    // Reports only whether a non-blank key is saved, whichever back end is active.
    p.hasOwnKey = anthropicKey().has_value();
    return p;
}

std::vector<ChatModel> chatModels(const configStore* store, const ChatPrefs& prefs) {
    return prefs.ownKeyProvider.empty() ? servedModels(store) : ownKeyModels();
}

std::vector<ChatModel> chatModels(const configStore* store) { return chatModels(store, chatPrefs(store)); }

Result<void> storeChatPrefs(configStore* store, const ChatPrefs& prefs) {
    if (!store) return fail(errConfigUnavailable);
    if (!prefs.ownKeyProvider.empty() && prefs.ownKeyProvider != kOwnKeyProvider) return fail(errUnknownProvider);
    // An empty model passes; any other must be an own-key id, whichever back end is chosen.
    if (!prefs.defaultModel.empty() && !hasChatModel(ownKeyModels(), prefs.defaultModel)) return fail(errUnknownModel);
    return store->setChatPrefs(prefs.ownKeyProvider, prefs.defaultModel);
}

Result<void> storeChatAPIKey(configStore* store, std::string_view key) {
    std::string clean(trimSpace(key));
    if (clean.empty()) return fail(errEnterKeyFirst);
    // Only a 401 or 403 refuses the key. A timeout, a network failure or any other status falls
    // through, and the key is saved.
    if (auto checked = anthropicListModels(clean, 1, kValidateTimeout); !checked) {
        const auto* api = anthropicAPIErrorOf(checked.error());
        if (api && (api->status == 401 || api->status == 403)) return fail(errKeyRejected);
    }
    // The key is written before the provider switch, so a failing settings save leaves the key
    // saved with the old provider.
    TRY(keychainWrite(ownKeyItem(), clean));
    if (store) TRY(store->setChatPrefs(kOwnKeyProvider, store->chatPrefs().defaultModel));
    return {};
}

Result<void> removeChatAPIKey(configStore* store) {
    // The delete's outcome is ignored, so removing an absent key still switches to the served
    // chat.
    keychainDelete(ownKeyItem());
    if (store) TRY(store->setChatPrefs("", store->chatPrefs().defaultModel));
    return {};
}

} // namespace vesk
