/*
 * Builds the provider catalogue from a fixed built-in list plus the custom entries stored as JSON
 * text in the configuration's providers field, and gives each its fetched models, refresh time and
 * whether a key can be read right now. Keys come from the credential store under an item name
 * derived from the id, except for keyFrom "codex", whose token is read from ~/.codex/auth.json.
 * readyProviders narrows the catalogue to what menus may offer, and fullModelID and findModelByID
 * turn those models into client-facing ids and back. Every read of the stored section goes through
 * decodeStored, which yields an empty record for missing or unreadable text.
 */
#include "ai/providers.h"

#include <pwd.h>
#include <set>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/services.h"
#include "store/config.h"
#include "store/keyring.h"

namespace vesk {

namespace {

constexpr const char* kNoKey = "no API key saved for this provider. Add one in Settings, under AI & Agents.";
constexpr const char* kCodexSignedOut = "Codex is not signed in. Run `codex login` in a terminal.";
constexpr const char* kCodexNoToken = "Codex is signed in but no token was found. Run `codex login` again.";
constexpr std::string_view kOneMillionSuffix = "[1m]";
constexpr size_t kMaxAuthFile = 1 << 20;

// A non-empty HOME wins; otherwise the current user's password-database entry is used, and a null
// or blank pw_dir counts as missing.
Result<std::string> homeDir() {
    if (auto h = getEnv("HOME"); h && !h->empty()) return *h;
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0]) return std::string(pw->pw_dir);
    return fail("$HOME is not defined");
}

// Empty or non-JSON text quietly yields an empty record. JSON that fails the checked read is
// logged and also yields an empty record, so one bad field discards the whole section rather than
// leaving it partly filled.
ProvidersStored decodeStored(const std::string& text) {
    ProvidersStored out;
    if (text.empty()) return out;
    auto j = parseJson(text);
    if (!j) return out;
    if (auto r = rec::read(*j, out, rec::Mode::checked, "providers"); !r) {
        logf("providers", "ignoring the stored section: %s", r.error().message().c_str());
        return ProvidersStored{};
    }
    return out;
}

} // namespace

VendorHosts vendorHosts() {
    VendorHosts h;
    // Overrides apply only when serviceOverridesAllowed() permits them, and one host replaces all
    // eight vendor bases at once; builtinProviders still appends its path suffixes to it.
    if (serviceOverridesAllowed()) {
        if (auto host = getEnv("VESK_VENDOR_HOST"); host && !host->empty()) {
            for (std::string* v : {&h.anthropic, &h.minimax, &h.zai, &h.moonshot, &h.openai, &h.chatgpt,
                                   &h.openrouter, &h.deepseek})
                *v = *host;
        }
    }
    return h;
}

// Calls vendorHosts every time, so the override is read anew on each call. Only the Codex entry
// sets keyFrom, which routes its key through codexToken.
std::vector<Provider> builtinProviders() {
    const VendorHosts h = vendorHosts();
    auto make = [](const char* id, const char* name, const char* style, std::string base) {
        Provider p;
        p.id = id;
        p.name = name;
        p.style = style;
        p.baseUrl = std::move(base);
        return p;
    };
    std::vector<Provider> list;
    list.push_back(make("anthropic", "Anthropic", kStyleAnthropic, h.anthropic));
    list.back().brand = "Claude";
    list.push_back(make("minimax", "MiniMax", kStyleAnthropic, h.minimax + "/anthropic"));
    list.push_back(make("zai", "Z.ai", kStyleAnthropic, h.zai + "/api/anthropic"));
    list.push_back(make("moonshot", "Moonshot Kimi", kStyleAnthropic, h.moonshot + "/anthropic"));
    list.back().env = {{"ENABLE_TOOL_SEARCH", "false"}};
    list.push_back(make("openai", "OpenAI", kStyleOpenAIResponses, h.openai + "/v1"));
    list.push_back(make("codex", "OpenAI Codex", kStyleOpenAIResponses, h.chatgpt + "/backend-api/codex"));
    list.back().omitMaxTokens = list.back().omitTemperature = list.back().streamOnly = true;
    list.back().keyFrom = "codex";
    list.push_back(make("openrouter", "OpenRouter", kStyleOpenAI, h.openrouter + "/api/v1"));
    list.back().chatReasoningEffort = true;
    list.push_back(make("deepseek", "DeepSeek", kStyleOpenAI, h.deepseek + "/v1"));
    return list;
}

// Copies the text inside the read callback and decodes it after read returns.
ProvidersStored providers(const configStore& store) {
    std::string text;
    store.read([&](const Config& c) { text = c.providers; });
    return decodeStored(text);
}

// Encodes before entering change and always reports a change, so the whole section is replaced
// with this value whatever is stored at that moment.
Result<void> setProviders(configStore& store, const ProvidersStored& stored) {
    std::string text = dumpJson(rec::encode(stored));
    return store.change([&](Config& c) -> Result<bool> {
        c.providers = text;
        return true;
    });
}

// Decodes from the Config handed to the change callback, not from an earlier read, so fn sees the
// current section. An error from fn leaves TRY before anything is assigned, and text is re-encoded
// only when fn reports a change.
Result<void> changeProviders(configStore& store, const std::function<Result<bool>(ProvidersStored&)>& fn) {
    return store.change([&](Config& c) -> Result<bool> {
        ProvidersStored stored = decodeStored(c.providers);
        bool changed = TRY(fn(stored));
        if (changed) c.providers = dumpJson(rec::encode(stored));
        return changed;
    });
}

// Example: "deepseek" maps to "provider-deepseek-api-key", while the Anthropic key keeps its own
// fixed item name.
std::string providerKeyItem(std::string_view id) {
    if (id == "anthropic") return "anthropic-api-key";
    return "provider-" + std::string(id) + "-api-key";
}

// A key that is absent or only whitespace counts as no key and gets the same message.
Result<std::string> providerKey(std::string_view id) {
    auto v = keychainRead(providerKeyItem(id));
    if (!v) return fail(kNoKey);
    std::string key(trimSpace(*v));
    if (key.empty()) return fail(kNoKey);
    return key;
}

// Reads at most kMaxAuthFile (1 MiB) bytes. A failed read counts as signed out, while malformed
// JSON or a missing or blank tokens.access_token counts as signed in without a token. The token is
// returned untrimmed.
Result<std::string> codexToken() {
    std::string home = TRY(homeDir());
    auto text = readFileCapped(joinPath(joinPath(home, ".codex"), "auth.json"), kMaxAuthFile);
    if (!text) return fail(kCodexSignedOut);
    auto j = parseJson(*text);
    if (!j || !j->is_object()) return fail(kCodexNoToken);
    auto tokens = j->find("tokens");
    if (tokens == j->end() || !tokens->is_object()) return fail(kCodexNoToken);
    auto token = tokens->find("access_token");
    if (token == tokens->end() || !token->is_string()) return fail(kCodexNoToken);
    const auto& value = token->get_ref<const std::string&>();
    if (trimSpace(value).empty()) return fail(kCodexNoToken);
    return value;
}

Result<std::string> providerKeyFor(const Provider& p) {
    if (p.keyFrom == "codex") return codexToken();
    return providerKey(p.id);
}

Result<void> setProviderKey(std::string_view id, std::string_view key) {
    return keychainWrite(providerKeyItem(id), trimSpace(key));
}

void removeProviderKey(std::string_view id) { keychainDelete(providerKeyItem(id)); }

// The hidden set filters built-ins only. hasKey calls providerKeyFor for every provider, so each
// call reaches the credential store or the Codex file.
std::vector<Provider> allProviders(const ProvidersStored& stored) {
    std::set<std::string, std::less<>> hidden(stored.hidden.begin(), stored.hidden.end());
    auto complete = [&](Provider& p, bool custom) {
        p.custom = custom;
        auto f = stored.fetched.find(p.id);
        p.models = f == stored.fetched.end() ? std::vector<ProviderModel>{} : f->second;
        p.hasKey = providerKeyFor(p).has_value();
        auto at = stored.fetchedAt.find(p.id);
        p.fetchedAt = at == stored.fetchedAt.end() ? 0 : at->second;
    };
    std::vector<Provider> list;
    for (auto& p : builtinProviders()) {
        if (hidden.contains(p.id)) continue;
        complete(p, false);
        list.push_back(std::move(p));
    }
    for (Provider p : stored.custom) {
        complete(p, true);
        list.push_back(std::move(p));
    }
    return list;
}

// A provider with a key but no menu-marked model is left out, and each copy keeps only its marked
// models in fetched order.
std::vector<Provider> readyProviders(const std::vector<Provider>& list) {
    std::vector<Provider> ready;
    for (const auto& p : list) {
        if (!p.hasKey) continue;
        Provider r = p;
        r.models.clear();
        for (const auto& m : p.models)
            if (m.inMenu) r.models.push_back(m);
        if (!r.models.empty()) ready.push_back(std::move(r));
    }
    return ready;
}

// Example: provider "openrouter" and model "x" with 1000000 tokens give "openrouter/x[1m]". At
// 999999 no suffix is added, and an id already ending in "[1m]" gets no second one.
std::string fullModelID(const Provider& p, const ProviderModel& m) {
    std::string id = p.id + "/" + m.id;
    if (m.context > 999999 && !id.ends_with(kOneMillionSuffix)) id += kOneMillionSuffix;
    return id;
}

// The first pass compares whole full ids, suffix included. The second pass strips one trailing
// "[1m]" and accepts the bare model id or "<provider>/<model>", so "openrouter/x[1m]",
// "openrouter/x" and "x" all find the same entry. For a bare id, the first provider in list order
// wins.
ModelMatch findModelByID(const std::vector<Provider>& list, std::string_view id) {
    id = trimSpace(id);
    for (const auto& p : list)
        for (const auto& m : p.models)
            if (fullModelID(p, m) == id) return {m, p, true};
    if (id.ends_with(kOneMillionSuffix)) id.remove_suffix(kOneMillionSuffix.size());
    for (const auto& p : list) {
        for (const auto& m : p.models) {
            if (m.id == id) return {m, p, true};
            // The length check together with the prefix, slash and suffix tests matches exactly
            // "<provider id>/<model id>" without building that string.
            if (id.size() == p.id.size() + 1 + m.id.size() && id.starts_with(p.id) && id[p.id.size()] == '/' &&
                id.ends_with(m.id))
                return {m, p, true};
        }
    }
    return {};
}

// Example: brand "Claude" and name "Claude Sonnet" give "Sonnet"; a name that does not start with
// the brand and a space is kept whole.
std::string modelLabel(const Provider& p, const ProviderModel& m) {
    if (!p.brand.empty()) {
        std::string prefix = p.brand + " ";
        if (m.name.starts_with(prefix)) return m.name.substr(prefix.size());
    }
    return m.name;
}

std::string encodeProviders(const std::vector<Provider>& list) {
    Json a = Json::array();
    for (const auto& p : list) a.push_back(rec::encode(p));
    return dumpJson(a);
}

// Unlike decodeStored, a parse or field error is returned to the caller instead of becoming an
// empty list.
Result<std::vector<Provider>> decodeProviders(std::string_view text) {
    Json j = TRY(parseJson(text));
    std::vector<Provider> list;
    TRY(rec::read(j, list, rec::Mode::checked, "providers"));
    return list;
}

} // namespace vesk
