// The provider catalogue: built-in and custom AI providers, their stored choices in
// config.json (`providers`), their keys in the credential store, and the model lookup shared
// by the launcher, the gateway and the settings methods.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace vesk {

class configStore;

// The API a provider speaks.
inline constexpr const char* kStyleAnthropic = "anthropic";
inline constexpr const char* kStyleOpenAI = "openai";
inline constexpr const char* kStyleOpenAIResponses = "openai-responses";

struct ProviderModel {
    std::string id;
    std::string name;
    int64_t context = 0; // tokens; 0 when unknown
    bool inMenu = false;
    double inputPrice = 0;  // US dollars per million tokens
    double outputPrice = 0;
};
inline auto recordFields(const ProviderModel*) {
    using R = ProviderModel;
    return rec::fields(rec::always("id", &R::id), rec::always("name", &R::name), rec::opt("context", &R::context),
                       rec::always("inMenu", &R::inMenu), rec::opt("inputPrice", &R::inputPrice),
                       rec::opt("outputPrice", &R::outputPrice));
}

struct Provider {
    std::string id;
    std::string name;
    std::string style; // kStyle…
    std::string baseUrl;
    std::vector<ProviderModel> models;
    bool custom = false;
    std::map<std::string, std::string> env; // given to Claude Code while the provider is ready
    std::string brand;                      // the word model names begin with
    bool chatReasoningEffort = false;
    bool omitMaxTokens = false;
    bool omitTemperature = false;
    bool streamOnly = false;
    std::string keyFrom; // "codex", or empty for the credential store
    bool hasKey = false;
    int64_t fetchedAt = 0; // Unix seconds of the last model-list refresh
};
inline auto recordFields(const Provider*) {
    using R = Provider;
    return rec::fields(rec::always("id", &R::id), rec::always("name", &R::name), rec::always("style", &R::style),
                       rec::always("baseUrl", &R::baseUrl), rec::always("models", &R::models).nullWhenEmpty(),
                       rec::always("custom", &R::custom), rec::opt("env", &R::env), rec::opt("brand", &R::brand),
                       rec::opt("chatReasoningEffort", &R::chatReasoningEffort),
                       rec::opt("omitMaxTokens", &R::omitMaxTokens), rec::opt("omitTemperature", &R::omitTemperature),
                       rec::opt("streamOnly", &R::streamOnly), rec::opt("keyFrom", &R::keyFrom),
                       rec::always("hasKey", &R::hasKey), rec::opt("fetchedAt", &R::fetchedAt));
}

// The `providers` section of config.json.
struct ProvidersStored {
    std::vector<Provider> custom;                                // in the order added
    std::map<std::string, std::vector<ProviderModel>> fetched;   // provider id -> last fetched list
    std::map<std::string, int64_t> fetchedAt;                    // provider id -> Unix seconds
    std::vector<std::string> hidden;                             // hidden built-in ids
    std::string startModel;
};
inline auto recordFields(const ProvidersStored*) {
    using R = ProvidersStored;
    return rec::fields(rec::opt("custom", &R::custom), rec::opt("fetched", &R::fetched),
                       rec::opt("fetchedAt", &R::fetchedAt), rec::opt("hidden", &R::hidden),
                       rec::opt("startModel", &R::startModel));
}

// Vendor endpoints of the built-in providers. Test builds point every one of them at the
// address in VESK_VENDOR_HOST when it is set (the provider stand-in).
struct VendorHosts {
    std::string anthropic = "https://api.anthropic.com";
    std::string minimax = "https://api.minimax.io";
    std::string zai = "https://api.z.ai";
    std::string moonshot = "https://api.moonshot.ai";
    std::string openai = "https://api.openai.com";
    std::string chatgpt = "https://chatgpt.com";
    std::string openrouter = "https://openrouter.ai";
    std::string deepseek = "https://api.deepseek.com";
};
VendorHosts vendorHosts();

// The eight built-in providers, a fresh copy on every call.
std::vector<Provider> builtinProviders();

// The stored section (an empty record when config.json has none or it cannot be read).
ProvidersStored providers(const configStore& store);
// Replaces the stored section and saves config.json.
Result<void> setProviders(configStore& store, const ProvidersStored& stored);
// Reads, changes and saves the section in one step under the store's locks, so that a change
// made meanwhile by another caller or process is never overwritten. fn returns whether it
// changed anything (nothing is saved otherwise) or an error (nothing is saved).
Result<void> changeProviders(configStore& store, const std::function<Result<bool>(ProvidersStored&)>& fn);

// The credential-store item of a provider's key.
std::string providerKeyItem(std::string_view id);
// The trimmed stored key of a provider id.
Result<std::string> providerKey(std::string_view id);
// The Codex command-line tool's access token, read from ~/.codex/auth.json on every call.
Result<std::string> codexToken();
// codexToken() for providers whose key comes from Codex, else providerKey of the id.
Result<std::string> providerKeyFor(const Provider& p);
// Stores the trimmed key under the id's item.
Result<void> setProviderKey(std::string_view id, std::string_view key);
// Deletes the id's item (for "anthropic" also the chat's own key, the same item).
void removeProviderKey(std::string_view id);

// Built-in providers (less the hidden ones), then custom ones, with their fetched models,
// refresh times and whether a key is available now.
std::vector<Provider> allProviders(const ProvidersStored& stored);
// Providers with a key, each with its models in the menu, without the ones left empty.
std::vector<Provider> readyProviders(const std::vector<Provider>& list);
// "<provider>/<model>", with "[1m]" for models of more than 999999 tokens of context.
std::string fullModelID(const Provider& p, const ProviderModel& m);

struct ModelMatch {
    ProviderModel model;
    Provider provider;
    bool found = false;
};
// The model a client names: by full model id first, then (without a "[1m]" suffix) by its
// own id or "<provider>/<id>".
ModelMatch findModelByID(const std::vector<Provider>& list, std::string_view id);

// A model's display name without the provider's brand word in front.
std::string modelLabel(const Provider& p, const ProviderModel& m);

// JSON text of provider lists (what crosses into the gateway module).
std::string encodeProviders(const std::vector<Provider>& list);
Result<std::vector<Provider>> decodeProviders(std::string_view text);

} // namespace vesk
