// The provider settings operations the page calls on App, announced with `vesk:providers`.
#include "ai/provider_settings.h"
#include "base/json_record.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"

namespace vesk {

namespace {

// Builds a new providerSettings over the app's config for each bound operation. The callback it
// passes sends the whole provider list to the page under `vesk:providers` whenever
// providerSettings calls it with a list.
providerSettings settingsOf(App& app) {
    return providerSettings(app.config.get(), [&app](const std::vector<Provider>& list) {
        app.emit("vesk:providers", rec::encode(list));
    });
}

Json listJson(const std::vector<Provider>& list) { return rec::encode(list); }

} // namespace

void bindProviders(BoundTable& t) {
    // Lists go back to the page through listJson, the same rec::encode used by the announcement,
    // so a reply and an event carry the same shape.
    t.add("GetProviders", [](App& app) { return listJson(settingsOf(app).GetProviders()); });
    t.add("GetStartModel", [](App& app) { return settingsOf(app).GetStartModel(); });
    t.add("SetStartModel", [](App& app, std::string model) { return settingsOf(app).SetStartModel(model); });
    t.add("SetProviderAPIKey", [](App& app, std::string id, std::string key) {
        return settingsOf(app).SetProviderAPIKey(id, key);
    });
    t.add("RemoveProviderAPIKey", [](App& app, std::string id) { return settingsOf(app).RemoveProviderAPIKey(id); });
    t.add("HiddenProviders", [](App& app) { return listJson(settingsOf(app).HiddenProviders()); });
    t.add("SetProviderHidden", [](App& app, std::string id, bool hidden) {
        return settingsOf(app).SetProviderHidden(id, hidden);
    });
    t.add("RefreshProviderModels", [](App& app, std::string id) { return settingsOf(app).RefreshProviderModels(id); });
    t.add("SetModelInMenu", [](App& app, std::string id, std::string model, bool inMenu) {
        return settingsOf(app).SetModelInMenu(id, model, inMenu);
    });
    // The page sends the provider as a raw record, which is read in checked mode with "provider"
    // as its label. TRY returns the read error before anything is added, so a malformed record
    // changes no settings.
    t.add("AddCustomProvider", [](App& app, Json record) -> Result<void> {
        Provider p;
        TRY(rec::read(record, p, rec::Mode::checked, "provider"));
        return settingsOf(app).AddCustomProvider(std::move(p));
    });
    t.add("RemoveCustomProvider", [](App& app, std::string id) { return settingsOf(app).RemoveCustomProvider(id); });
}

} // namespace vesk
