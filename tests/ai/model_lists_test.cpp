// Model lists: cleaning a reply, prices, and fetching each dialect from the provider stand-in.
#include <gtest/gtest.h>

#include "ai/models.h"
#include "ai/provider_standin.h"
#include "base/json_record.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

// Builds an entry that carries only an id, so each case sets just the fields it checks.
modelListEntry entry(std::string id) {
    modelListEntry e;
    e.id = std::move(id);
    return e;
}

// Reduces a cleaned list to its ids in order, so a single EXPECT_EQ checks both which ids stayed
// and their order.
std::vector<std::string> ids(const std::vector<ProviderModel>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
}

class ModelListTest : public test::ProviderStandinTest {};

} // namespace

// Each case turns reply ids into entries, runs them through cleanModelList and compares the ids
// that stay. A trailing date suffix, dashed or eight digits, drops an id only when its undated
// alias is also in the reply. Non-chat families are dropped by a case-sensitive pattern. Empty ids
// go. Duplicates and order are kept.
TEST(ModelListClean, WhichIdsStay) {
    struct Case {
        const char* name;
        std::vector<std::string> reply;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"a dated snapshot of a listed alias goes", {"gpt-4o", "gpt-4o-2024-08-06"}, {"gpt-4o"}},
        {"a dated snapshot alone stays", {"gpt-4o-2024-08-06"}, {"gpt-4o-2024-08-06"}},
        {"eight digits count as a date", {"claude-sonnet-4-5-20250929", "claude-sonnet-4-5"}, {"claude-sonnet-4-5"}},
        {"non-chat models go",
         {"text-embedding-3-large", "gpt-4o-mini-tts", "dall-e-3", "gpt-4o-realtime-preview", "gpt-4o-search-preview",
          "whisper-1", "o3"},
         {"o3"}},
        {"the pattern is case-sensitive", {"Text-Embedding-Large"}, {"Text-Embedding-Large"}},
        {"empty ids go, repeats and order stay", {"b", "", "a", "b"}, {"b", "a", "b"}},
        {"a date must end the id", {"m", "m-2024-08-06-x"}, {"m", "m-2024-08-06-x"}},
    };
    for (const auto& c : cases) {
        std::vector<modelListEntry> entries;
        for (const auto& id : c.reply) entries.push_back(entry(id));
        // The case name goes into the failure message so that a failing row can be told apart from
        // the others.
        EXPECT_EQ(ids(cleanModelList(entries)), c.kept) << c.name;
    }
}

// Traces how names, context and prices are chosen. A blank displayName falls back to listName. A
// zero maxInputTokens falls back to contextLength, while a nonzero one wins over it (200000 over
// 5). An entry with no names gets its id as the name. A fresh entry is not in the menu.
TEST(ModelListClean, NamesContextAndPrices) {
    modelListEntry a = entry("a");
    a.displayName = "  ";
    a.listName = "List name";
    a.maxInputTokens = 0;
    a.contextLength = 131072;
    a.promptPrice = "0.000003";
    a.completionPrice = "-1";
    modelListEntry b = entry(" b ");
    b.displayName = "Display";
    b.maxInputTokens = 200000;
    b.contextLength = 5;
    auto list = cleanModelList({a, b, entry("c")});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "List name");
    EXPECT_EQ(list[0].context, 131072);
    // The per-token price text 0.000003 times 1,000,000 gives 3, the price per million tokens.
    EXPECT_DOUBLE_EQ(list[0].inputPrice, 3);
    // A negative price text gives 0 instead of being kept.
    EXPECT_EQ(list[0].outputPrice, 0);
    EXPECT_FALSE(list[0].inMenu);
    EXPECT_EQ(list[1].name, "Display");
    EXPECT_EQ(list[1].context, 200000);
    EXPECT_EQ(list[2].name, "c");
    // A price of 0 is left out of the stored JSON.
    EXPECT_FALSE(rec::encode(list[0]).contains("outputPrice"));
}

// Each text is parsed and scaled to a per-million price, with surrounding spaces allowed ("
// 0.00001 " gives 10). Empty, negative, non-numeric, NaN, infinite or trailing-garbage text gives
// 0 instead of an error.
TEST(ModelListClean, PerMillion) {
    const std::pair<const char*, double> cases[] = {
        {"0.000003", 3}, {" 0.00001 ", 10}, {"0", 0}, {"-1", 0}, {"", 0}, {"free", 0}, {"nan", 0}, {"inf", 0}, {"1e-6x", 0},
    };
    for (auto [text, want] : cases) EXPECT_DOUBLE_EQ(perMillion(text), want) << text;
}

TEST(ModelListClean, DecodeRefusesWrongTypes) {
    // A minimal valid reply, and an object with no data key, both decode.
    EXPECT_TRUE(decodeModelList(R"({"data":[{"id":"a","pricing":{"prompt":"1"}}]})").has_value());
    EXPECT_TRUE(decodeModelList(R"({})").has_value());
    // Each bad reply has one field of the wrong type, a top-level array, or non-JSON text, and
    // must be refused rather than coerced.
    for (const char* bad : {R"({"data":[{"id":1}]})", R"({"data":{}})", R"([])", "<html>",
                            R"({"data":[{"id":"a","context_length":"big"}]})", R"({"data":[{"pricing":[]}]})"})
        EXPECT_FALSE(decodeModelList(bad).has_value()) << bad;
}

TEST_F(ModelListTest, AnthropicStyleSendsItsHeadersAndReadsOnePage) {
    auto list = fetchProviderModels({}, "test-key", custom("mine", kStyleAnthropic, up + "/"));
    ASSERT_TRUE(list.has_value()) << list.error().message();
    EXPECT_EQ(ids(*list), std::vector<std::string>{"claude-test-4-5"});
    EXPECT_EQ((*list)[0].name, "Claude Test 4.5");
    EXPECT_EQ((*list)[0].context, 200000);
    Json r = records().back();
    EXPECT_EQ(r["path"], "/v1/models");
    EXPECT_EQ(r["query"], "?limit=100");
    EXPECT_EQ(r["headers"]["x-api-key"], "test-key");
    EXPECT_EQ(r["headers"]["anthropic-version"], "2023-06-01");
}

// The OpenAI responses style appends models to a base ending in /v1/ and sends the key as a Bearer
// token. Per-token prices from the reply come back per million: 1.25 input and 10 output.
TEST_F(ModelListTest, OpenAIStyleUsesBearerAndKeepsPrices) {
    auto list = fetchProviderModels({}, "test-key", custom("mine", kStyleOpenAIResponses, up + "/v1/"));
    ASSERT_TRUE(list.has_value()) << list.error().message();
    EXPECT_EQ(ids(*list), std::vector<std::string>{"gpt-test"});
    EXPECT_DOUBLE_EQ((*list)[0].inputPrice, 1.25);
    EXPECT_DOUBLE_EQ((*list)[0].outputPrice, 10);
    EXPECT_EQ(records().back()["headers"]["authorization"], "Bearer test-key");
}

TEST_F(ModelListTest, Failures) {
    struct Case {
        const char* name;
        Provider p;
        std::string key;
        std::string want;
    };
    Provider codex;
    for (auto& b : builtinProviders())
        if (b.id == "codex") codex = b;
    // Nothing is expected to listen on loopback port 1, which gives the "connection refused" text.
    Provider closed = custom("Closed", kStyleOpenAI, "http://127.0.0.1:1/v1");
    const Case cases[] = {
        {"no base address", custom("Blank", kStyleOpenAI, " / "), "k", "Blank has no base URL to ask"},
        {"no key", custom("Keyless", kStyleOpenAI, up), "  ", "Keyless needs an API key before its models can be listed"},
        {"no list", custom("Quiet", kStyleOpenAI, up + "/nolist/v1"), "test-key",
         "Quiet does not publish a model list, so its models cannot be discovered."},
        {"key refused", custom("Picky", kStyleAnthropic, up), "wrong", "Picky refused the model list (401)"},
        {"codex sign-in refused", codex, "expired", "Codex rejected the saved sign-in. Run `codex login` again."},
        {"unreachable", closed, "k", "reaching Closed: GET http://127.0.0.1:1/v1/models: connection refused"},
        {"moved for good", custom("Moved", kStyleOpenAI, up + "/moved-301/v1"), "test-key",
         "reaching Moved: GET " + up + "/moved-301/v1/models: the server answered 301 Moved Permanently, a redirect, "
         "which is not followed"},
        {"moved for now", custom("Away", kStyleAnthropic, up + "/moved-307"), "test-key",
         "reaching Away: GET " + up + "/moved-307/v1/models: the server answered 307 Temporary Redirect, a redirect, "
         "which is not followed"},
    };
    for (const auto& c : cases) {
        auto r = fetchProviderModels({}, c.key, c.p);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
}

// The codex list comes from a first request with a client_version query and a JSON accept header.
// Its context windows come from a second request to the public list, which carries no
// authorization header. Public ids match on the openai vendor prefix regardless of case, so both
// openai entries apply and the later 400000 wins. The anthropic-prefixed entry is ignored.
TEST_F(ModelListTest, CodexListGetsOpenAIContextWindows) {
    setLists({{"public", Json::array({{{"id", "OpenAI/GPT-Test-Codex"}, {"context_length", 272000}},
                                      {{"id", "openai/gpt-test-codex"}, {"context_length", 400000}},
                                      {{"id", "anthropic/gpt-test-codex"}, {"context_length", 1}}})}});
    auto list = fetchCodexModels({}, up + "/backend-api/codex", "test-key");
    ASSERT_TRUE(list.has_value()) << list.error().message();
    ASSERT_EQ(ids(*list), std::vector<std::string>{"gpt-test-codex"});
    EXPECT_EQ((*list)[0].name, "gpt-test-codex");
    EXPECT_EQ((*list)[0].context, 400000) << "a later entry of the same id wins";
    Json all = records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["query"], "?client_version=0.153.4");
    EXPECT_EQ(all[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(all[1]["path"], "/api/v1/models");
    EXPECT_FALSE(all[1]["headers"].contains("authorization"));
}

// A built-in anthropic provider takes windows from the public list for ids found there: 200000 for
// claude-test-4-5 and 0 for an unknown id. A custom provider of the same style makes only its own
// list request. addContextWindows asks nothing when every model already has a context.
TEST_F(ModelListTest, ContextWindowsOnlyForVendorsOfThePrefixTable) {
    setLists({{"anthropic", Json::array({{{"id", "claude-test-4-5"}}, {{"id", "unknown-model"}}})}});
    Provider anthropic = builtinProviders()[0];
    auto list = fetchProviderModels({}, "test-key", anthropic);
    ASSERT_TRUE(list.has_value()) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].context, 200000);
    EXPECT_EQ((*list)[1].context, 0);

    post("/_standin/reset", "{}");
    setLists({{"anthropic", Json::array({{{"id", "claude-test-4-5"}}})}});
    list = fetchProviderModels({}, "test-key", custom("mine", kStyleAnthropic, up));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*list)[0].context, 0);
    EXPECT_EQ(records().size(), 1u) << "a custom provider never asks the public list";

    post("/_standin/reset", "{}");
    // A model with a nonzero context needs no window, so no request is expected.
    std::vector<ProviderModel> known(1);
    known[0].id = "x";
    known[0].context = 5;
    addContextWindows({}, known, anthropic);
    EXPECT_EQ(records().size(), 0u) << "nothing to fill, nothing asked";
}

TEST_F(ModelListTest, OneDeadlineCoversListAndWindows) {
    // The list takes at least 600 ms of the 2 s; the window request gets only the rest (at most
    // 1.4 s), too little for the public list's 1.7 s, and the refresh still succeeds with windows
    // left at 0. A window request given a deadline of its own (2 s) would get its answer. A busy
    // machine only makes the list slower, which leaves the windows less time still.
    setLists({{"anthropic", Json::array({{{"id", "claude-test-4-5"}}})}, {"publicDelayMs", 1700}});
    Provider anthropic = builtinProviders()[0];
    anthropic.baseUrl = up + "/slow-600";
    FetchContext ctx;
    // stepLimit is one deadline for the whole fetch, shared by the list request and the window
    // request.
    ctx.stepLimit = 2000ms;
    auto list = fetchProviderModels(ctx, "test-key", anthropic);
    ASSERT_TRUE(list.has_value()) << list.error().message();
    EXPECT_EQ((*list)[0].context, 0);
    // The window request was made, and given up.
    Json asked = records();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1]["path"], "/api/v1/models");
    EXPECT_TRUE(test::eventually([&] { return !records()[1]["closedAt"].is_null(); }));

    // A 5000 ms list delay outlasts the 2 s limit, so the fetch itself fails instead of only the
    // windows.
    anthropic.baseUrl = up + "/slow-5000";
    auto late = fetchProviderModels(ctx, "test-key", anthropic);
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().message().starts_with("reaching Anthropic: ")) << late.error().message();
    // is() checks that the error keeps the http timeout as its cause, not just the matching text.
    EXPECT_TRUE(late.error().is(http::errTimedOut)) << late.error().message();
}
