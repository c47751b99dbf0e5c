// The provider catalogue: the stored section, keys, the merge and the model lookup.
#include <gtest/gtest.h>

#include "ai/providers.h"
#include "base/files.h"
#include "base/json_record.h"
#include "store/config.h"
#include "store/keyring.h"
#include "support/test_env.h"

using namespace vesk;
using vesk::test::readFile;
using vesk::test::writeFile;

namespace {

// Each test gets a temp home, a reset keychain and its own config store. On teardown the store is
// dropped before the keychain reset.
class ProvidersTest : public vesk::test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        resetKeychainForTests();
        auto s = newConfigStore();
        ASSERT_TRUE(s.has_value()) << s.error().message();
        store = std::move(*s);
    }
    void TearDown() override {
        store.reset();
        resetKeychainForTests();
        TempHomeTest::TearDown();
    }
    std::string configText() { return readFile(dataDir() + "/config.json"); }
    void writeCodexAuth(std::string_view text) {
        ASSERT_TRUE(ensureDir(home() + "/.codex").has_value());
        writeFile(home() + "/.codex/auth.json", text);
    }
    std::unique_ptr<configStore> store;
};

// The name is derived from the id so that stored JSON can be checked exactly. Models are in the
// menu unless told otherwise.
ProviderModel model(std::string id, int64_t context = 0, bool inMenu = true) {
    ProviderModel m;
    m.id = id;
    m.name = "Name of " + id;
    m.context = context;
    m.inMenu = inMenu;
    return m;
}

std::vector<std::string> ids(const std::vector<Provider>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.id);
    return out;
}

} // namespace

// Eight built-ins come back in a fixed order, with vendor-specific flags on codex and openrouter.
// Each call returns a new copy, so editing one list's env does not reach the next call.
TEST_F(ProvidersTest, BuiltinTableInOrderAndFreshCopies) {
    auto list = builtinProviders();
    EXPECT_EQ(ids(list), (std::vector<std::string>{"anthropic", "minimax", "zai", "moonshot", "openai", "codex",
                                                   "openrouter", "deepseek"}));
    EXPECT_TRUE(list[1].baseUrl.ends_with("/anthropic"));
    EXPECT_TRUE(list[2].baseUrl.ends_with("/api/anthropic"));
    EXPECT_TRUE(list[5].baseUrl.ends_with("/backend-api/codex"));
    EXPECT_TRUE(list[5].streamOnly && list[5].omitMaxTokens && list[5].omitTemperature);
    EXPECT_EQ(list[5].keyFrom, "codex");
    EXPECT_TRUE(list[6].chatReasoningEffort);
    list[3].env["ENABLE_TOOL_SEARCH"] = "true";
    EXPECT_EQ(builtinProviders()[3].env.at("ENABLE_TOOL_SEARCH"), "false");
}

// With nothing stored there is no providers section. After setProviders the record round-trips
// through config.json and through a second store. The key goes only to the keychain, trimmed of
// surrounding whitespace. Zero fields are left out, and an empty record writes an empty object.
TEST_F(ProvidersTest, StoredSectionRoundTripsWithoutKeys) {
    EXPECT_EQ(configText().find("\"providers\""), std::string::npos);
    ProvidersStored s = providers(*store);
    EXPECT_TRUE(s.custom.empty() && s.fetched.empty() && s.startModel.empty());

    Provider custom;
    custom.id = "my-gateway";
    custom.name = "My Gateway";
    custom.style = kStyleOpenAI;
    custom.baseUrl = "http://127.0.0.1:9/v1";
    s.custom.push_back(custom);
    s.fetched["openai"] = {model("gpt-5", 400000)};
    s.fetched["openai"][0].inputPrice = 1.25;
    s.fetchedAt["openai"] = 1700000000;
    s.hidden = {"zai"};
    s.startModel = "openai/gpt-5";
    ASSERT_TRUE(setProviders(*store, s).has_value());
    ASSERT_TRUE(setProviderKey("openai", "  sk-secret-value \n").has_value());

    std::string text = configText();
    EXPECT_EQ(text.find("sk-secret"), std::string::npos);
    Json section = parseJson(text).value()["providers"];
    // models is null and custom and hasKey are false in the stored custom entry. Merging
    // recomputes these instead of reading them from the file.
    EXPECT_EQ(dumpJson(section["custom"][0]),
              R"({"id":"my-gateway","name":"My Gateway","style":"openai","baseUrl":"http://127.0.0.1:9/v1",)"
              R"("models":null,"custom":false,"hasKey":false})");
    EXPECT_EQ(dumpJson(section["fetched"]),
              R"({"openai":[{"id":"gpt-5","name":"Name of gpt-5","context":400000,"inMenu":true,"inputPrice":1.25}]})");

    // Another store (another process) reads the same record back.
    auto other = newConfigStore().value();
    ProvidersStored back = providers(*other);
    EXPECT_EQ(back.custom.size(), 1u);
    EXPECT_EQ(back.fetched.at("openai")[0].inputPrice, 1.25);
    EXPECT_EQ(back.fetchedAt.at("openai"), 1700000000);
    EXPECT_EQ(back.hidden, std::vector<std::string>{"zai"});
    EXPECT_EQ(back.startModel, "openai/gpt-5");
    EXPECT_EQ(providerKey("openai").value(), "sk-secret-value");

    // An empty record leaves an empty section.
    ASSERT_TRUE(setProviders(*store, ProvidersStored{}).has_value());
    EXPECT_EQ(dumpJson(parseJson(configText()).value()["providers"]), "{}");
}

// changeProviders reads the file again before applying its edit. A write made meanwhile by another
// store is kept rather than overwritten.
TEST_F(ProvidersTest, ChangeProvidersKeepsAChangeMadeMeanwhile) {
    auto other = newConfigStore().value();
    ProvidersStored a;
    a.startModel = "x/one";
    ASSERT_TRUE(setProviders(*other, a).has_value());
    // This store has not read the file since; the change still starts from the file.
    ASSERT_TRUE(changeProviders(*store, [](ProvidersStored& s) -> Result<bool> {
                    s.hidden.push_back("zai");
                    return true;
                }).has_value());
    ProvidersStored back = providers(*newConfigStore().value());
    EXPECT_EQ(back.startModel, "x/one");
    EXPECT_EQ(back.hidden, std::vector<std::string>{"zai"});
}

// A blank key counts as no key. The anthropic id uses the chat's item, and other ids use
// provider-<id>-api-key.
TEST_F(ProvidersTest, KeysAndTheirErrors) {
    const std::string noKey = "no API key saved for this provider. Add one in Settings, under AI & Agents.";
    EXPECT_EQ(providerKey("deepseek").error().message(), noKey);
    ASSERT_TRUE(setProviderKey("deepseek", "   ").has_value());
    EXPECT_EQ(providerKey("deepseek").error().message(), noKey);
    ASSERT_TRUE(setProviderKey("anthropic", "sk-ant").has_value());
    // The anthropic provider shares the chat's item.
    EXPECT_EQ(keychainRead("anthropic-api-key").value(), "sk-ant");
    EXPECT_EQ(providerKeyItem("my-gateway"), "provider-my-gateway-api-key");
}

// No file means signed out. Unparsable JSON, or a blank or non-string access_token, means signed
// in without a token. Otherwise the token is returned untrimmed. The cases run in order over one
// file, so each write replaces the one before.
TEST_F(ProvidersTest, CodexTokenFollowsTheSignInFile) {
    struct Case {
        const char* file; // nullptr: no file
        const char* want; // token, or the error text
        bool ok;
    };
    const Case cases[] = {
        {nullptr, "Codex is not signed in. Run `codex login` in a terminal.", false},
        {"not json", "Codex is signed in but no token was found. Run `codex login` again.", false},
        {R"({"tokens":{"access_token":"  "}})", "Codex is signed in but no token was found. Run `codex login` again.", false},
        {R"({"tokens":{"access_token":7}})", "Codex is signed in but no token was found. Run `codex login` again.", false},
        {R"({"tokens":{"access_token":" tok-1 "}})", " tok-1 ", true},
    };
    auto codex = builtinProviders()[5];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        if (c.file) writeCodexAuth(c.file);
        auto t = codexToken();
        EXPECT_EQ(t.has_value(), c.ok);
        EXPECT_EQ(t ? *t : t.error().message(), c.want);
        // The merge sees the file as it is now.
        auto list = allProviders(ProvidersStored{});
        EXPECT_EQ(list[5].hasKey, c.ok);
        EXPECT_EQ(providerKeyFor(codex).has_value(), c.ok);
    }
}

// The hidden list removes built-ins only: "not-a-builtin" and the custom "mine" listed there are
// ignored. A custom provider's stored models and hasKey are replaced by its fetched list and the
// keychain. Since hiding touches only the hidden list, clearing it restores key, models, marks and
// refresh time.
TEST_F(ProvidersTest, MergeHidesBuiltinsAndReplacesCustomModels) {
    ProvidersStored s;
    Provider custom;
    custom.id = "mine";
    custom.name = "Mine";
    custom.style = kStyleAnthropic;
    custom.baseUrl = "http://127.0.0.1:1";
    custom.models = {model("stored-own")};
    custom.hasKey = true; // recomputed
    s.custom = {custom};
    s.fetched["mine"] = {model("fetched-1")};
    s.fetched["zai"] = {model("glm", 0, true)};
    s.fetchedAt["zai"] = 42;
    s.hidden = {"zai", "not-a-builtin", "mine"};
    ASSERT_TRUE(setProviderKey("zai", "k").has_value());

    auto list = allProviders(s);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"anthropic", "minimax", "moonshot", "openai", "codex",
                                                   "openrouter", "deepseek", "mine"}));
    const Provider& mine = list.back();
    EXPECT_TRUE(mine.custom);
    EXPECT_FALSE(mine.hasKey);
    ASSERT_EQ(mine.models.size(), 1u);
    EXPECT_EQ(mine.models[0].id, "fetched-1");
    EXPECT_FALSE(findModelByID(list, "zai/glm").found);

    // Shown again, the key, the models, the marks and the refresh time come back.
    s.hidden.clear();
    list = allProviders(s);
    ASSERT_EQ(list[2].id, "zai");
    EXPECT_TRUE(list[2].hasKey);
    EXPECT_EQ(list[2].fetchedAt, 42);
    ASSERT_EQ(list[2].models.size(), 1u);
    EXPECT_TRUE(list[2].models[0].inMenu);
    EXPECT_TRUE(findModelByID(list, "zai/glm").found);
}

// Only providers with a key and at least one menu model are kept, with their models cut down to
// the marked ones. deepseek has a key but no mark, and minimax has a mark but no key.
TEST_F(ProvidersTest, ReadyListKeepsKeyedProvidersAndMenuModels) {
    ProvidersStored s;
    s.fetched["openai"] = {model("a", 0, false), model("b"), model("c")};
    s.fetched["deepseek"] = {model("d", 0, false)};
    s.fetched["minimax"] = {model("m")};
    ASSERT_TRUE(setProviderKey("openai", "k").has_value());
    ASSERT_TRUE(setProviderKey("deepseek", "k").has_value());
    auto ready = readyProviders(allProviders(s));
    ASSERT_EQ(ids(ready), std::vector<std::string>{"openai"});
    EXPECT_EQ(ready[0].models.size(), 2u);
    EXPECT_EQ(ready[0].models[0].id, "b");
}

// fullModelID adds "[1m]" when the context is at least 1,000,000 and the id does not already end
// with it. findModelByID trims the input and matches provider ids case-sensitively. It tries the
// id as given, then with one trailing "[1m]" removed. A bare model id takes the first provider in
// list order that has it.
TEST(ProviderModels, FullModelIDAndLookup) {
    Provider openai = builtinProviders()[4];
    Provider openrouter = builtinProviders()[6];
    Provider custom;
    custom.id = "mine";
    openai.models = {model("gpt-5", 200000), model("shared")};
    openrouter.models = {model("big", 2000000), model("exact", 1000000), model("below", 999999),
                         model("own[1m]", 1000000)};
    custom.models = {model("shared")};
    const std::vector<Provider> list = {openai, openrouter, custom};

    EXPECT_EQ(fullModelID(openrouter, openrouter.models[1]), "openrouter/exact[1m]");
    EXPECT_EQ(fullModelID(openrouter, openrouter.models[2]), "openrouter/below");
    EXPECT_EQ(fullModelID(openrouter, openrouter.models[3]), "openrouter/own[1m]");

    struct Case {
        const char* id;
        const char* provider; // "" when not found
        const char* model;
    };
    const Case cases[] = {
        {"openrouter/big[1m]", "openrouter", "big"}, // first pass
        {"openrouter/big", "openrouter", "big"},     // second pass
        {"big[1m]", "openrouter", "big"},
        {"openai/gpt-5[1m]", "openai", "gpt-5"}, // suffix dropped, then found
        {"shared", "openai", "shared"},          // bare id: the earlier provider
        {"mine/shared", "mine", "shared"},
        {"  openai/gpt-5 \t", "openai", "gpt-5"},
        {"OpenAI/gpt-5", "", ""},
        {"openai/", "", ""},
        {"gpt-5[1m][1m]", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto m = findModelByID(list, c.id);
        EXPECT_EQ(m.found, c.provider[0] != 0);
        EXPECT_EQ(m.provider.id, c.provider);
        EXPECT_EQ(m.model.id, c.model);
    }
}

// Provider lists survive encodeProviders and decodeProviders with env, models, hasKey and
// streamOnly intact. A numeric id is refused.
TEST(ProviderModels, ProviderListsCrossAsJSONText) {
    auto list = builtinProviders();
    list[3].models = {model("kimi", 256000)};
    list[3].hasKey = true;
    auto back = decodeProviders(encodeProviders(list));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_EQ(back->size(), 8u);
    EXPECT_EQ((*back)[3].env.at("ENABLE_TOOL_SEARCH"), "false");
    EXPECT_EQ((*back)[3].models[0].context, 256000);
    EXPECT_TRUE((*back)[3].hasKey);
    EXPECT_TRUE((*back)[5].streamOnly);
    EXPECT_FALSE(decodeProviders(R"([{"id":5}])").has_value());
}
