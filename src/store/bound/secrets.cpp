// The secrets and context operations the page calls on App: thin layers over the vault that add
// the vault check, the fixed sources and limits, and the `secrets:exposed` signal.
#include "base/text.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"
#include "store/secretactivity.h"
#include "store/secretexposure.h"
#include "store/secrets.h"
#include "store/vault.h"

namespace vesk {

namespace {

// The number of activity entries SecretActivity asks the vault for.
constexpr int kActivityShown = 100;
constexpr const char* kExposedEvent = "secrets:exposed";

// Runs fn with the vault, or answers errVaultUnavailable.
template <class F>
auto withVault(App& app, F fn) -> decltype(fn(std::declval<Vault&>())) {
    // The return type is that of fn, so fn must return a Result for TRY to hand back the vault's
    // error in its place.
    Vault* v = TRY(app.needVault());
    return fn(*v);
}

Result<std::vector<SecretMeta>> ListSecrets(App& app, const std::string& project) {
    return withVault(app, [&](Vault& v) -> Result<std::vector<SecretMeta>> {
        // Each listed secret is annotated with its use and any open exposures before it reaches
        // the page.
        auto list = TRY(listSecrets(v, project, true));
        annotateSecretUse(v, list);
        annotateExposures(v, list);
        return list;
    });
}

Result<std::string> RevealSecret(App& app, const std::string& id) {
    return withVault(app, [&](Vault& v) -> Result<std::string> {
        auto value = TRY(secretValue(v, id));
        // A reveal is recorded as a read by "you" from "app" only after the value was read; a
        // failed lookup records nothing.
        recordSecretRead(v, "reveal", "app", "you", id);
        return value;
    });
}

Result<void> MarkSecretExposed(App& app, const std::string& id, const std::string& note) {
    TRY(withVault(app, [&](Vault& v) -> Result<void> {
        // An empty or all-space note is replaced by the default text.
        std::string how(trimSpace(note));
        TRY(recordExposure(v, {id, how.empty() ? "You marked it as exposed." : how, "you", "you", "", "", 0}));
        return {};
    }));
    // The signal is emitted only after the exposure was stored, since TRY returns earlier on
    // failure. The same holds for dismissal.
    app.emit(kExposedEvent);
    return {};
}

Result<void> DismissSecretExposure(App& app, const std::string& id) {
    TRY(withVault(app, [&](Vault& v) { return dismissExposure(v, id); }));
    app.emit(kExposedEvent);
    return {};
}

// Without a configuration, scanning counts as enabled; the setter below fails instead.
bool SecretScanEnabled(App& app) { return !app.config || app.config->secretScanEnabled(); }

Result<void> SetSecretScanEnabled(App& app, bool on) {
    if (!app.config) return fail("the configuration is not loaded yet");
    return app.config->setSecretScanEnabled(on);
}

} // namespace

void bindSecrets(BoundTable& t) {
    t.add("ListSecrets", [](App& app, std::string project) { return ListSecrets(app, project); });
    t.add("RevealSecret", [](App& app, std::string id) { return RevealSecret(app, id); });
    // The wrapper drops putSecret's result value and returns only success or failure;
    // AddContextFile does the same.
    t.add("PutSecret", [](App& app, std::string project, std::string key, std::string value, std::string description) {
        return withVault(app, [&](Vault& v) -> Result<void> {
            TRY(putSecret(v, project, key, value, description));
            return {};
        });
    });
    t.add("SetSecretDisabled", [](App& app, std::string id, bool disabled) {
        return withVault(app, [&](Vault& v) { return setSecretDisabled(v, id, disabled); });
    });
    t.add("DeleteSecret", [](App& app, std::string id) {
        return withVault(app, [&](Vault& v) { return deleteSecret(v, id); });
    });
    t.add("SecretActivity", [](App& app, std::string project) {
        return withVault(app, [&](Vault& v) { return secretActivity(v, project, kActivityShown); });
    });
    t.add("ListSecretExposures", [](App& app) {
        return withVault(app, [&](Vault& v) { return openExposures(v, ""); });
    });
    t.add("MarkSecretExposed", [](App& app, std::string id, std::string note) { return MarkSecretExposed(app, id, note); });
    t.add("DismissSecretExposure", [](App& app, std::string id) { return DismissSecretExposure(app, id); });
    t.add("SecretScanEnabled", [](App& app) { return SecretScanEnabled(app); });
    t.add("SetSecretScanEnabled", [](App& app, bool on) { return SetSecretScanEnabled(app, on); });

    t.add("ListContextFiles", [](App& app, std::string project) {
        return withVault(app, [&](Vault& v) { return listContexts(v, project, true); });
    });
    t.add("GetContextContent", [](App& app, std::string id) {
        return withVault(app, [&](Vault& v) { return contextContent(v, id); });
    });
    t.add("SaveContextContent", [](App& app, std::string id, std::string content) {
        // Saves made from the page are attributed to "app".
        return withVault(app, [&](Vault& v) { return saveContext(v, id, content, "app"); });
    });
    t.add("AddContextFile", [](App& app, std::string project, std::string name, std::string content, std::string description) {
        return withVault(app, [&](Vault& v) -> Result<void> {
            TRY(addContext(v, project, name, content, description));
            return {};
        });
    });
    t.add("UpdateContextMeta", [](App& app, std::string id, std::string name, std::string description) {
        return withVault(app, [&](Vault& v) { return updateContextMeta(v, id, name, description); });
    });
    t.add("SetContextDisabled", [](App& app, std::string id, bool disabled) {
        return withVault(app, [&](Vault& v) { return setContextDisabled(v, id, disabled); });
    });
    t.add("DeleteContextFile", [](App& app, std::string id) {
        return withVault(app, [&](Vault& v) { return deleteContext(v, id); });
    });
}

} // namespace vesk
