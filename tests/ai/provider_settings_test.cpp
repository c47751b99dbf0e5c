// Provider settings: keys, hidden built-ins, refreshes and menu marks, custom providers and the
// start model, against the provider stand-in with the file credential store.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "ai/provider_settings.h"
#include "ai/provider_standin.h"
#include "base/files.h"
#include "base/json_record.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

// Each settings() call builds a new providerSettings over the one shared store. Tests therefore
// check state kept in the config file and keychain, not in any object. The callback keeps every
// announced provider list as JSON text, under mu because announcements can come from other
// threads.
class ProviderSettingsTest : public test::ProviderStandinTest {
protected:
    providerSettings settings() {
        // Receives the merged list after a change. Its text is kept so tests can check that no key
        // text leaks into it.
        return providerSettings(store.get(), [this](const std::vector<Provider>& list) {
            std::lock_guard lock(mu);
            announced.push_back(dumpJson(rec::encode(list)));
        });
    }
    // Returns a default Provider with an empty id when the id is not in the merged list, as for a
    // hidden built-in.
    Provider find(const std::string& id) {
        for (auto& p : settings().GetProviders())
            if (p.id == id) return p;
        return {};
    }
    std::vector<std::string> providerIDs() {
        std::vector<std::string> out;
        for (auto& p : settings().GetProviders()) out.push_back(p.id);
        return out;
    }
    // A custom provider on the stand-in ("Stand In", id stand-in) with a key and its models.
    void addStandin(std::string style = kStyleOpenAIResponses, std::string path = "/v1") {
        Provider p;
        p.name = "Stand In";
        p.baseUrl = up + path;
        p.style = style;
        ASSERT_TRUE(settings().AddCustomProvider(p).has_value());
        auto r = settings().SetProviderAPIKey("stand-in", "test-key");
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    // The codex provider takes its token from this sign-in file under the temp home, not from the
    // keychain.
    void writeCodexAuth(std::string_view text) {
        ASSERT_TRUE(ensureDir(home() + "/.codex").has_value());
        test::writeFile(home() + "/.codex/auth.json", text);
    }
    std::string configText() { return test::readFile(dataDir() + "/config.json"); }

    // Guards announced against the callback running on another thread, as during the held refresh
    // below.
    std::mutex mu;
    std::vector<std::string> announced;
};

} // namespace

// Ids come from lowercased names. Spaces and underscores become dashes one for one, É is dropped,
// and dashes are trimmed from both ends. Nothing left gives "provider". A taken id gets -2, -3 and
// so on. Built-in ids count as taken even when they are absent from the list passed in.
TEST(CustomProviderID, FromNames) {
    auto named = [](std::vector<std::string> ids) {
        std::vector<Provider> list;
        for (auto& id : ids) list.push_back(Provider{.id = id});
        return list;
    };
    struct Case {
        const char* name;
        std::vector<std::string> taken;
        std::string want;
    };
    const Case cases[] = {
        {"My Gateway", {}, "my-gateway"},
        {"My Gateway", {"my-gateway"}, "my-gateway-2"},
        {"My Gateway", {"my-gateway", "my-gateway-2"}, "my-gateway-3"},
        {"?!.", {}, "provider"},
        {"  --Émile_Zola  v2-- ", {}, "mile-zola--v2"},
        {"OpenAI", {"openai"}, "openai-2"},
        // A hidden built-in is not in the merged list; its id stays taken all the same.
        {"OpenAI", {}, "openai-2"},
        {"Anthropic", {}, "anthropic-2"},
    };
    for (const auto& c : cases) EXPECT_EQ(customProviderID(c.name, named(c.taken)), c.want) << c.name;
}

// Setting a key on a custom provider stores it in the keychain under provider-<id>-api-key and
// fetches the models at once. The key text must appear neither in any announcement nor in
// config.json.
TEST_F(ProviderSettingsTest, KeyOnACustomProviderListsItsModels) {
    addStandin();
    Provider p = find("stand-in");
    EXPECT_TRUE(p.hasKey);
    EXPECT_TRUE(p.custom);
    EXPECT_GT(p.fetchedAt, 0);
    ASSERT_EQ(p.models.size(), 1u);
    EXPECT_EQ(p.models[0].id, "gpt-test");
    // Announced once with the key, once with the models; no key text anywhere.
    EXPECT_GE(announced.size(), 3u);
    for (const auto& a : announced) EXPECT_EQ(a.find("test-key"), std::string::npos);
    EXPECT_EQ(configText().find("test-key"), std::string::npos);
    EXPECT_EQ(keychainRead("provider-stand-in-api-key").value_or(""), "test-key");
}

// Only a model marked for the menu can be the start model. A refresh that drops a model clears its
// mark and any start model on it. Models still served keep their marks, in the order of the new
// reply. An empty start model clears it.
TEST_F(ProviderSettingsTest, MarksStartModelAndRefresh) {
    setLists({{"openai", Json::array({{{"id", "a"}}, {{"id", "b"}}, {{"id", "c"}}})}});
    addStandin();
    auto s = settings();
    // a is served but not yet marked for the menu, so it is refused.
    EXPECT_EQ(s.SetStartModel("stand-in/a").error().message(), "that model is not one of yours");
    ASSERT_TRUE(s.SetModelInMenu("stand-in", "a", true).has_value());
    ASSERT_TRUE(s.SetModelInMenu("stand-in", "b", true).has_value());
    ASSERT_TRUE(s.SetStartModel("stand-in/b").has_value());
    EXPECT_EQ(s.GetStartModel(), "stand-in/b");

    // b is no longer served: its mark and the start model on it go; a keeps its mark.
    setLists({{"openai", Json::array({{{"id", "c"}}, {{"id", "a"}}, {{"id", "d"}}})}});
    ASSERT_TRUE(s.RefreshProviderModels("stand-in").has_value());
    auto models = find("stand-in").models;
    ASSERT_EQ(models.size(), 3u);
    EXPECT_EQ(models[0].id, "c");
    EXPECT_FALSE(models[0].inMenu);
    // models[1] is a, and it kept the mark it had before the refresh.
    EXPECT_TRUE(models[1].inMenu);
    EXPECT_EQ(s.GetStartModel(), "");

    ASSERT_TRUE(s.SetStartModel("stand-in/a").has_value());
    ASSERT_TRUE(s.SetStartModel("").has_value());
    EXPECT_EQ(s.GetStartModel(), "");
}

// A key the endpoint refuses is still saved (hasKey) and the refusal text is returned. Nothing is
// stored under fetched for the provider.
TEST_F(ProviderSettingsTest, RefusedKeyIsKeptAndTheRefusalReturned) {
    Provider p;
    p.name = "Picky";
    p.baseUrl = up;
    p.style = kStyleAnthropic;
    ASSERT_TRUE(settings().AddCustomProvider(p).has_value());
    auto r = settings().SetProviderAPIKey("picky", "wrong-key");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Picky refused the model list (401)");
    Provider got = find("picky");
    EXPECT_TRUE(got.hasKey);
    EXPECT_TRUE(got.models.empty());
    EXPECT_FALSE(providers(*store).fetched.contains("picky"));
}

// When the only model in the reply is filtered out as non-chat, the key call fails instead of
// leaving an empty model list.
TEST_F(ProviderSettingsTest, EmptyListIsRefused) {
    setLists({{"openai", Json::array({{{"id", "text-embedding-3-large"}}})}});
    Provider p;
    p.name = "Embedder";
    p.baseUrl = up + "/v1";
    p.style = kStyleOpenAI;
    ASSERT_TRUE(settings().AddCustomProvider(p).has_value());
    auto r = settings().SetProviderAPIKey("embedder", "test-key");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Embedder returned no usable models");
}

// The codex provider refuses a typed key, and its hasKey follows the sign-in file. Removing its
// key clears its fetched models and the start model on them. The file still counts as a sign-in
// afterwards.
TEST_F(ProviderSettingsTest, Codex) {
    auto s = settings();
    EXPECT_EQ(s.SetProviderAPIKey("codex", "sk-x").error().message(),
              "OpenAI Codex signs in through the Codex CLI, not with a key here.");
    EXPECT_FALSE(find("codex").hasKey) << "no ~/.codex/auth.json";

    writeCodexAuth(R"({"tokens":{"access_token":"test-key"}})");
    ASSERT_TRUE(s.RefreshProviderModels("codex").has_value());
    ASSERT_TRUE(s.SetModelInMenu("codex", "gpt-test-codex", true).has_value());
    ASSERT_TRUE(s.SetStartModel("codex/gpt-test-codex").has_value());

    ASSERT_TRUE(s.RemoveProviderAPIKey("codex").has_value());
    Provider c = find("codex");
    EXPECT_TRUE(c.hasKey) << "the sign-in file still holds a token";
    EXPECT_TRUE(c.models.empty());
    EXPECT_EQ(s.GetStartModel(), "");
}

// Hiding a built-in drops it from the merged list and clears the start model on it.
// HiddenProviders shows it without key or models, and calls naming it fail as unknown. Showing it
// again brings back its key, models and menu marks, but not the start model.
TEST_F(ProviderSettingsTest, HidingAndShowingBuiltIns) {
    setLists({{"openai", Json::array({{{"id", "gpt-test"}}, {{"id", "gpt-other"}}})}});
    auto s = settings();
    ASSERT_TRUE(s.SetProviderAPIKey("openai", "test-key").has_value());
    ASSERT_TRUE(s.SetModelInMenu("openai", "gpt-other", true).has_value());
    ASSERT_TRUE(s.SetStartModel("openai/gpt-other").has_value());

    ASSERT_TRUE(s.SetProviderHidden("openai", true).has_value());
    EXPECT_EQ(s.GetStartModel(), "");
    EXPECT_EQ(std::ranges::count(providerIDs(), "openai"), 0);
    auto hidden = s.HiddenProviders();
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].id, "openai");
    EXPECT_TRUE(hidden[0].models.empty());
    EXPECT_FALSE(hidden[0].hasKey);
    EXPECT_EQ(s.RefreshProviderModels("openai").error().message(), "no such provider");
    EXPECT_EQ(s.RemoveProviderAPIKey("openai").error().message(), "no such provider");

    // Back with its key and marks; the start model is not.
    ASSERT_TRUE(s.SetProviderHidden("openai", false).has_value());
    Provider back = find("openai");
    EXPECT_TRUE(back.hasKey);
    ASSERT_EQ(back.models.size(), 2u);
    EXPECT_TRUE(back.models[1].inMenu);
    EXPECT_EQ(s.GetStartModel(), "");
    EXPECT_TRUE(s.HiddenProviders().empty());
}

// Name and base URL are trimmed, and keyFrom and models given by the caller are dropped. The id
// avoids built-in ids even while that built-in is hidden, so adding "OpenAI" twice gives openai-2
// and then openai-3.
TEST_F(ProviderSettingsTest, CustomProviders) {
    auto s = settings();
    Provider p;
    p.name = "  OpenAI ";
    p.baseUrl = " " + up + "/v1 ";
    p.style = kStyleOpenAI;
    p.keyFrom = "codex"; // never taken from the caller
    p.models.push_back(ProviderModel{.id = "planted"});
    ASSERT_TRUE(s.SetProviderHidden("openai", true).has_value());
    ASSERT_TRUE(s.AddCustomProvider(p).has_value());
    ASSERT_TRUE(s.AddCustomProvider(p).has_value());
    ProvidersStored stored = providers(*store);
    ASSERT_EQ(stored.custom.size(), 2u);
    EXPECT_EQ(stored.custom[0].id, "openai-2");
    EXPECT_EQ(stored.custom[1].id, "openai-3");
    EXPECT_EQ(stored.custom[0].name, "OpenAI");
    EXPECT_EQ(stored.custom[0].baseUrl, up + "/v1");
    EXPECT_EQ(stored.custom[0].keyFrom, "");
    EXPECT_TRUE(stored.custom[0].models.empty());

    writeCodexAuth(R"({"tokens":{"access_token":"codex-token"}})");
    // A custom provider never gets keyFrom, so the codex sign-in file gives it no key.
    EXPECT_FALSE(find("openai-2").hasKey) << "the Codex sign-in is not this provider's key";

    // Removing one deletes its key and models, not the built-in's key.
    ASSERT_TRUE(setProviderKey("openai", "builtin-key").has_value());
    ASSERT_TRUE(s.SetProviderAPIKey("openai-2", "test-key").has_value());
    ASSERT_TRUE(s.RemoveCustomProvider("openai-2").has_value());
    EXPECT_FALSE(keychainRead("provider-openai-2-api-key").has_value());
    EXPECT_EQ(keychainRead("provider-openai-api-key").value_or(""), "builtin-key");
    EXPECT_FALSE(providers(*store).fetched.contains("openai-2"));
    EXPECT_EQ(s.RemoveCustomProvider("openai-2").error().message(), "no such provider");
    EXPECT_EQ(s.RemoveCustomProvider("anthropic").error().message(), "no such provider");
}

// A providerSettings with a null store and null callback refuses every change with "config
// unavailable" and reads as empty. The rest cover a blank key, an unknown id, a refresh without a
// key or sign-in, a mark before any refresh, and bad custom providers. An ftp or upper-case scheme
// is refused.
TEST_F(ProviderSettingsTest, RefusedCalls) {
    auto s = settings();
    providerSettings none(nullptr, nullptr);
    // Passes every check, so each custom-provider case changes exactly one field.
    Provider good{.name = "Good", .style = kStyleOpenAI, .baseUrl = "https://example.invalid"};
    auto with = [&](auto edit) {
        Provider p = good;
        edit(p);
        return p;
    };
    struct Case {
        const char* name;
        std::function<Result<void>()> call;
        std::string want;
    };
    const Case cases[] = {
        {"no store: start model", [&] { return none.SetStartModel(""); }, "config unavailable"},
        {"no store: key", [&] { return none.SetProviderAPIKey("openai", "k"); }, "config unavailable"},
        {"no store: hide", [&] { return none.SetProviderHidden("openai", true); }, "config unavailable"},
        {"no store: refresh", [&] { return none.RefreshProviderModels("openai"); }, "config unavailable"},
        {"no store: mark", [&] { return none.SetModelInMenu("openai", "m", true); }, "config unavailable"},
        {"no store: add", [&] { return none.AddCustomProvider(good); }, "config unavailable"},
        {"no store: remove", [&] { return none.RemoveCustomProvider("x"); }, "config unavailable"},
        {"no store: remove key", [&] { return none.RemoveProviderAPIKey("openai"); }, "config unavailable"},
        {"blank key", [&] { return s.SetProviderAPIKey("openai", " \t"); }, "enter an API key first"},
        {"unknown provider", [&] { return s.SetProviderAPIKey("nope", "k"); }, "no such provider"},
        {"refresh without key", [&] { return s.RefreshProviderModels("deepseek"); },
         "no API key saved for this provider. Add one in Settings, under AI & Agents."},
        {"codex signed out", [&] { return s.RefreshProviderModels("codex"); },
         "Codex is not signed in. Run `codex login` in a terminal."},
        {"mark before refresh", [&] { return s.SetModelInMenu("openai", "m", true); },
         "refresh this provider's models first"},
        {"no name", [&] { return s.AddCustomProvider(with([](Provider& p) { p.name = " "; })); },
         "give the provider a name"},
        {"no address", [&] { return s.AddCustomProvider(with([](Provider& p) { p.baseUrl = ""; })); },
         "give the provider a base URL"},
        {"not http", [&] { return s.AddCustomProvider(with([](Provider& p) { p.baseUrl = "ftp://x"; })); },
         "the base URL has to start with https://"},
        {"scheme in capitals", [&] { return s.AddCustomProvider(with([](Provider& p) { p.baseUrl = "HTTPS://x"; })); },
         "the base URL has to start with https://"},
        {"unknown style", [&] { return s.AddCustomProvider(with([](Provider& p) { p.style = "grpc"; })); },
         "choose which API this endpoint speaks"},
    };
    for (const auto& c : cases) {
        auto r = c.call();
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
    EXPECT_TRUE(none.GetProviders().empty());
    EXPECT_EQ(none.GetStartModel(), "");
    EXPECT_TRUE(none.HiddenProviders().empty());
    // None of the refused adds stored anything.
    EXPECT_TRUE(providers(*store).custom.empty()) << "a refused change stores nothing";

    addStandin();
    EXPECT_EQ(s.SetModelInMenu("stand-in", "nope", true).error().message(), "no such model");
}

// The anthropic provider's key is the chat's own keychain item anthropic-api-key. A key written
// there shows as hasKey, and removing the provider key deletes it.
TEST_F(ProviderSettingsTest, RemovingTheAnthropicKeyRemovesTheChatKey) {
    ASSERT_TRUE(keychainWrite("anthropic-api-key", "chat-key").has_value());
    EXPECT_TRUE(find("anthropic").hasKey);
    ASSERT_TRUE(settings().RemoveProviderAPIKey("anthropic").has_value());
    EXPECT_FALSE(keychainRead("anthropic-api-key").has_value());
    EXPECT_FALSE(find("anthropic").hasKey);
}

TEST_F(ProviderSettingsTest, ChangesDuringARefreshAreKept) {
    addStandin();
    auto s = settings();
    // The refresh's list request is held at the stand-in while the changes are made.
    post("/_standin/hold", "{}");
    size_t asked = records().size();
    std::thread refresh([&] { EXPECT_TRUE(settings().RefreshProviderModels("stand-in").has_value()); });
    bool inFlight = test::eventually([&] { return records().size() > asked; });
    EXPECT_TRUE(inFlight) << "the refresh never asked for the list";
    EXPECT_TRUE(s.SetModelInMenu("stand-in", "gpt-test", true).has_value());
    EXPECT_TRUE(s.SetProviderHidden("deepseek", true).has_value());
    post("/_standin/release", "{}");
    refresh.join();
    EXPECT_TRUE(find("stand-in").models.at(0).inMenu);
    EXPECT_EQ(providers(*store).hidden, std::vector<std::string>{"deepseek"});
}

TEST_F(ProviderSettingsTest, TwoAddsOfOneNameAtOnceGetTwoIds) {
    // In each round two threads add the same name at once. Every stored id must be distinct, and
    // there must be two per round, so choosing the id and storing it act as one change.
    for (int round = 0; round < test::raceRounds(20); round++) {
        Provider p{.name = "Twin " + std::to_string(round), .style = kStyleOpenAI, .baseUrl = "https://x.invalid"};
        std::thread a([&] { EXPECT_TRUE(settings().AddCustomProvider(p).has_value()); });
        std::thread b([&] { EXPECT_TRUE(settings().AddCustomProvider(p).has_value()); });
        a.join();
        b.join();
    }
    std::set<std::string> seen;
    for (const auto& p : providers(*store).custom) EXPECT_TRUE(seen.insert(p.id).second) << p.id;
    EXPECT_EQ(seen.size(), 2u * test::raceRounds(20));
}
