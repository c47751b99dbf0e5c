/*
 * Carries out the settings-page changes to providers. Each mutating method checks its input, then
 * runs one closure through change, which wraps changeProviders so the stored section is read,
 * altered and written in a single step. The new provider list is announced only when that closure
 * reports a change. Keys live in the credential store rather than in the section, so key changes
 * write there first and then announce or refresh. A model-list refresh fetches before entering
 * change and merges its result with whatever is stored at write time, and changes that can take
 * models away re-check the start model through clearMissingStartModel.
 */
#include "ai/provider_settings.h"

#include <algorithm>
#include <set>

#include "base/clock.h"
#include "base/text.h"
#include "store/config.h"

namespace vesk {

namespace {

constexpr const char* kNoConfig = "config unavailable";
constexpr const char* kNoSuchProvider = "no such provider";

// Drops both the fetched list and its refresh time, so a removed or key-less provider shows
// neither stale models nor a stale timestamp; erasing an absent id does nothing.
void forgetFetched(ProvidersStored& s, const std::string& id) {
    s.fetched.erase(id);
    s.fetchedAt.erase(id);
}

} // namespace

// Worked example: "My Proxy_2!" lowers to "my proxy_2!" and maps to "my-proxy-2", with the "!"
// dropped; if that id is taken the loop tries "my-proxy-2-2", then "my-proxy-2-3", and so on.
std::string customProviderID(std::string_view name, const std::vector<Provider>& list) {
    std::string id;
    for (char c : toLowerAscii(name)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) id += c;
        else if (c == ' ' || c == '-' || c == '_') id += '-';
    }
    // Strips leading and trailing dashes only, while inner runs stay: " -a b- " becomes "a-b" and
    // "a  b" becomes "a--b". A name with no usable character falls back to "provider".
    size_t b = id.find_first_not_of('-');
    id = b == std::string::npos ? "" : id.substr(b, id.find_last_not_of('-') - b + 1);
    if (id.empty()) id = "provider";
    // Built-in ids stay taken while their provider is hidden: a custom provider under such an
    // id would be handed the built-in's key, and removing it would delete that key.
    std::set<std::string, std::less<>> taken;
    for (const auto& p : list) taken.insert(p.id);
    for (const auto& p : builtinProviders()) taken.insert(p.id);
    if (!taken.contains(id)) return id;
    // The loop has no upper bound and ends because the taken set is finite, so some numbered
    // suffix is always free.
    for (int n = 2;; n++) {
        std::string candidate = id + "-" + std::to_string(n);
        if (!taken.contains(candidate)) return candidate;
    }
}

// Looks the model up among ready providers only, so a model that still exists but has lost its key
// or its menu mark also clears it; allProviders reads the keys again on each call.
void clearMissingStartModel(ProvidersStored& stored) {
    if (stored.startModel.empty()) return;
    if (!findModelByID(readyProviders(allProviders(stored)), stored.startModel).found) stored.startModel.clear();
}

std::vector<Provider> providerSettings::GetProviders() const {
    if (!store_) return {};
    return allProviders(providers(*store_));
}

std::string providerSettings::GetStartModel() const { return store_ ? providers(*store_).startModel : ""; }

void providerSettings::emitProviders() const {
    if (announce_) announce_(GetProviders());
}

// The closure's bool is copied out of the changeProviders callback, so the announcement comes only
// after the store has saved. It does not come at all when fn fails or reports no change, and since
// emitProviders reads the store again, listeners see the written state.
Result<void> providerSettings::change(const std::function<Result<bool>(ProvidersStored&)>& fn) {
    if (!store_) return fail(kNoConfig);
    bool changed = false;
    TRY(changeProviders(*store_, [&](ProvidersStored& s) -> Result<bool> {
        changed = TRY(fn(s));
        return changed;
    }));
    if (changed) emitProviders();
    return {};
}

Result<void> providerSettings::knownProvider(const std::string& id) const {
    if (!store_) return fail(kNoConfig);
    if (!providerByID(id).second) return fail(kNoSuchProvider);
    return {};
}

// Searches the visible list from GetProviders, so a hidden built-in is not found; an unknown id
// gives an empty Provider and false.
std::pair<Provider, bool> providerSettings::providerByID(const std::string& id) const {
    for (auto& p : GetProviders())
        if (p.id == id) return {std::move(p), true};
    return {Provider{}, false};
}

Result<void> providerSettings::SetStartModel(const std::string& model) {
    return change([&](ProvidersStored& s) -> Result<bool> {
        if (!model.empty() && !findModelByID(readyProviders(allProviders(s)), model).found)
            return fail("that model is not one of yours");
        s.startModel = model;
        return true;
    });
}

// Order matters here: the key is written to the credential store and announced before the refresh,
// which reads it back through providerKeyFor. A failed fetch is returned even though the key stays
// saved.
Result<void> providerSettings::SetProviderAPIKey(const std::string& id, const std::string& key) {
    if (trimSpace(key).empty()) return fail("enter an API key first");
    TRY(knownProvider(id));
    auto [p, found] = providerByID(id);
    // A provider with a keyFrom source is refused, because providerKeyFor reads the Codex token
    // for keyFrom "codex" and would never look at a stored key.
    if (!p.keyFrom.empty()) return fail(p.name + " signs in through the Codex CLI, not with a key here.");
    TRY(setProviderKey(id, key));
    emitProviders();
    return RefreshProviderModels(id);
}

Result<void> providerSettings::RemoveProviderAPIKey(const std::string& id) {
    TRY(knownProvider(id));
    removeProviderKey(id);
    (void)changeProviders(*store_, [&](ProvidersStored& s) -> Result<bool> {
        forgetFetched(s, id);
        clearMissingStartModel(s);
        return true;
    });
    emitProviders();
    return {};
}

std::vector<Provider> providerSettings::HiddenProviders() const {
    std::vector<Provider> out;
    if (!store_) return out;
    ProvidersStored s = providers(*store_);
    for (auto& p : builtinProviders())
        if (std::ranges::find(s.hidden, p.id) != s.hidden.end()) out.push_back(std::move(p));
    return out;
}

// Erasing first keeps the hidden list free of duplicates for both hiding and unhiding. Only hiding
// can take models out of the ready set, so only then is the start model re-checked.
Result<void> providerSettings::SetProviderHidden(const std::string& id, bool hidden) {
    return change([&](ProvidersStored& s) -> Result<bool> {
        std::erase(s.hidden, id);
        if (hidden) {
            s.hidden.push_back(id);
            clearMissingStartModel(s);
        }
        return true;
    });
}

Result<void> providerSettings::RefreshProviderModels(const std::string& id) {
    if (!store_) return fail(kNoConfig);
    auto [p, found] = providerByID(id);
    if (!found) return fail(kNoSuchProvider);
    std::string key = TRY(providerKeyFor(p));
    auto fetched = TRY(fetchProviderModels(fetch_, key, p));
    if (fetched.empty()) return fail(p.name + " returned no usable models");
    // The marks and the record are those of the moment of writing: a change made while the
    // provider answered is kept.
    return change([&](ProvidersStored& s) -> Result<bool> {
        // The provider may have been hidden or removed while the fetch ran, so the current section
        // is checked before a list is stored for it.
        bool listed = false;
        for (const auto& q : allProviders(s)) listed = listed || q.id == id;
        if (!listed) return fail(kNoSuchProvider);
        // Menu marks carry over by model id from the list stored at write time, and a new model
        // starts off the menu. Example: stored {a on, b off} and fetched {a, c} gives a on and c
        // off, while b is gone.
        std::map<std::string, bool> marks;
        if (auto old = s.fetched.find(id); old != s.fetched.end())
            for (const auto& m : old->second) marks.emplace(m.id, m.inMenu);
        for (auto& m : fetched) {
            auto it = marks.find(m.id);
            m.inMenu = it != marks.end() && it->second;
        }
        s.fetched[id] = fetched;
        s.fetchedAt[id] = nowUnix();
        clearMissingStartModel(s);
        return true;
    });
}

// Only lists already fetched can be marked. Turning a model off may leave the start model
// unserved, hence the re-check.
Result<void> providerSettings::SetModelInMenu(const std::string& id, const std::string& model, bool inMenu) {
    return change([&](ProvidersStored& s) -> Result<bool> {
        auto list = s.fetched.find(id);
        if (list == s.fetched.end()) return fail("refresh this provider's models first");
        auto m = std::ranges::find(list->second, model, &ProviderModel::id);
        if (m == list->second.end()) return fail("no such model");
        m->inMenu = inMenu;
        clearMissingStartModel(s);
        return true;
    });
}

// Fields the caller cannot set are reset: models come only from refreshes, while hasKey and
// fetchedAt are computed by allProviders.
Result<void> providerSettings::AddCustomProvider(Provider p) {
    if (!store_) return fail(kNoConfig);
    p.name = std::string(trimSpace(p.name));
    p.baseUrl = std::string(trimSpace(p.baseUrl));
    if (p.name.empty()) return fail("give the provider a name");
    if (p.baseUrl.empty()) return fail("give the provider a base URL");
    if (!p.baseUrl.starts_with("http://") && !p.baseUrl.starts_with("https://"))
        return fail("the base URL has to start with https://");
    if (p.style != kStyleAnthropic && p.style != kStyleOpenAI && p.style != kStyleOpenAIResponses)
        return fail("choose which API this endpoint speaks");
    p.custom = true;
    p.models.clear();
    // Where a key comes from is the catalogue's choice, never the caller's: a custom address
    // must not be handed the Codex sign-in.
    p.keyFrom.clear();
    p.hasKey = false;
    p.fetchedAt = 0;
    return change([&](ProvidersStored& s) -> Result<bool> {
        // The id is chosen inside the closure, so it is checked against the providers present at
        // write time, and any id the caller passed is replaced.
        p.id = customProviderID(p.name, allProviders(s));
        s.custom.push_back(p);
        return true;
    });
}

// Only custom entries are erased, so a built-in id fails with kNoSuchProvider, which is detected
// by erase_if removing nothing. The key is deleted only after the section has been saved.
Result<void> providerSettings::RemoveCustomProvider(const std::string& id) {
    if (!store_) return fail(kNoConfig);
    TRY(changeProviders(*store_, [&](ProvidersStored& s) -> Result<bool> {
        if (std::erase_if(s.custom, [&](const Provider& p) { return p.id == id; }) == 0) return fail(kNoSuchProvider);
        forgetFetched(s, id);
        clearMissingStartModel(s);
        return true;
    }));
    removeProviderKey(id);
    emitProviders();
    return {};
}

} // namespace vesk
