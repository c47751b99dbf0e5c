// The provider settings operations the page calls on App, announced with `vesk:providers`.
#include "ai/provider_settings.h"
#include "agent/mcp_record.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"

namespace vesk {

namespace {

// Builds a fresh providerSettings over the app's config for each call; the callback handed to it
// encodes a provider list and emits it to the page as `vesk:providers`. The callback captures app
// by reference, so the object must not outlive the call it serves.
providerSettings settingsOf(App& app) {
    return providerSettings(app.config.get(), [&app](const std::vector<Provider>& list) {
        app.emit("vesk:providers", mcp::encode(list));
    });
}

Json listJson(const std::vector<Provider>& list) { return mcp::encode(list); }

} // namespace

VESK_BOUND(GetProviders, [](App& app) { return listJson(settingsOf(app).GetProviders()); });
VESK_BOUND(GetStartModel, [](App& app) { return settingsOf(app).GetStartModel(); });
VESK_BOUND(SetStartModel, [](App& app, std::string model) { return settingsOf(app).SetStartModel(model); });
VESK_BOUND(SetProviderAPIKey, [](App& app, std::string id, std::string key) {
    return settingsOf(app).SetProviderAPIKey(id, key);
});
VESK_BOUND(RemoveProviderAPIKey, [](App& app, std::string id) { return settingsOf(app).RemoveProviderAPIKey(id); });
VESK_BOUND(HiddenProviders, [](App& app) { return listJson(settingsOf(app).HiddenProviders()); });
VESK_BOUND(SetProviderHidden, [](App& app, std::string id, bool hidden) {
    return settingsOf(app).SetProviderHidden(id, hidden);
});
VESK_BOUND(RefreshProviderModels, [](App& app, std::string id) { return settingsOf(app).RefreshProviderModels(id); });
VESK_BOUND(SetModelInMenu, [](App& app, std::string id, std::string model, bool inMenu) {
    return settingsOf(app).SetModelInMenu(id, model, inMenu);
});
// The record arrives as raw JSON and is decoded into a Provider first; a decode failure goes back
// to the page through TRY and nothing is added.
VESK_BOUND(AddCustomProvider, [](App& app, Json record) -> Result<void> {
    Provider p;
    TRY(mcp::decode(record, p, "provider"));
    return settingsOf(app).AddCustomProvider(std::move(p));
});
VESK_BOUND(RemoveCustomProvider, [](App& app, std::string id) { return settingsOf(app).RemoveCustomProvider(id); });

} // namespace vesk
