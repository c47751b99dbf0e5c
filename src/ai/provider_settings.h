// The provider settings the page changes: keys, hidden built-ins, model lists and menu marks,
// custom providers and the start model of `vesk claude`. Every change is one read–change–write
// of the stored section under the configuration store's locks; a model-list refresh fetches
// outside them and then applies only its own change, so a change made meanwhile is kept.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/models.h"
#include "ai/providers.h"
#include "base/error.h"

namespace vesk {

class configStore;

// An id for a new custom provider named `name`: its letters and digits, spaces, "-" and "_"
// as "-", never one of `list` nor a built-in id (hidden or not), else "-2", "-3", ….
std::string customProviderID(std::string_view name, const std::vector<Provider>& list);

// Clears the start model when no ready provider serves it (keys are read now).
void clearMissingStartModel(ProvidersStored& stored);

class providerSettings {
public:
    // store may be null (no configuration): the methods then answer "config unavailable".
    // announce receives the new provider list after each change.
    providerSettings(configStore* store, std::function<void(const std::vector<Provider>&)> announce,
                     FetchContext fetch = {})
        : store_(store), announce_(std::move(announce)), fetch_(std::move(fetch)) {}

    std::vector<Provider> GetProviders() const;
    std::string GetStartModel() const;
    Result<void> SetStartModel(const std::string& model);
    Result<void> SetProviderAPIKey(const std::string& id, const std::string& key);
    Result<void> RemoveProviderAPIKey(const std::string& id);
    std::vector<Provider> HiddenProviders() const;
    Result<void> SetProviderHidden(const std::string& id, bool hidden);
    Result<void> RefreshProviderModels(const std::string& id);
    Result<void> SetModelInMenu(const std::string& id, const std::string& model, bool inMenu);
    Result<void> AddCustomProvider(Provider p);
    Result<void> RemoveCustomProvider(const std::string& id);

private:
    Result<void> knownProvider(const std::string& id) const;
    std::pair<Provider, bool> providerByID(const std::string& id) const;
    // One read–change–write; announces when fn changed something.
    Result<void> change(const std::function<Result<bool>(ProvidersStored&)>& fn);
    void emitProviders() const;

    configStore* store_;
    std::function<void(const std::vector<Provider>&)> announce_;
    FetchContext fetch_;
};

} // namespace vesk
