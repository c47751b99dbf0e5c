// The chat: its vault tables, the preferences and own key, the bound methods, and turns against
// the provider stand-in (own key) and the cloud stand-in (served).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <stdlib.h>
#include <thread>

#include "../shell/fake_shell.h"
#include "ai/chat/chat_prefs.h"
#include "ai/chat/chat_store.h"
#include "ai/chat/chat_turn.h"
#include "ai/chat/anthropic_client.h"
#include "base/json_record.h"
#include "base/text.h"
#include "cloud/client.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"
#include "store/keyring.h"
#include "store/vault.h"
#include "support/cloud_standin.h"
#include "support/test_env.h"

using namespace vesk;
using namespace std::chrono_literals;
using test::FakeShell;

namespace {

// ---- the tables ----

class ChatStoreTest : public test::TempHomeTest {
protected:
    // The keychain is reset so no key from another test leaks in. The vault gets the fake clock,
    // so updatedAt values can be checked against nowUnix(clock).
    void SetUp() override {
        TempHomeTest::SetUp();
        resetKeychainForTests();
        auto v = openVault({.dir = dataDir(), .clock = &clock});
        ASSERT_TRUE(v) << v.error().message();
        vault = *v;
    }
    // The vault is released before the keychain and temporary home are torn down, since it lives
    // in that home's data directory.
    void TearDown() override {
        vault.reset();
        resetKeychainForTests();
        TempHomeTest::TearDown();
    }
    FakeClock clock;
    std::shared_ptr<Vault> vault;
};

// Chats are listed newest updatedAt first, and only a new message bumps updatedAt. a is made at t
// and b at t+10, so the list is b, a. Renaming a and changing its model at t+20 leave it b, a. A
// message in a at t+20 makes it a, b.
TEST_F(ChatStoreTest, ListOrderFollowsMessagesNotTitlesOrModels) {
    auto a = createChat(*vault, "claude-opus-5");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->title, "");
    EXPECT_EQ(a->updatedAt, nowUnix(clock));
    clock.advance(10s);
    auto b = createChat(*vault, "claude-sonnet-5");
    ASSERT_TRUE(b);
    auto ids = [&] {
        std::vector<std::string> out;
        auto list = listChats(*vault);
        for (auto& m : *list) out.push_back(m.id);
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{b->id, a->id}));
    clock.advance(10s);
    ASSERT_TRUE(setChatTitle(*vault, a->id, "Renamed"));
    ASSERT_TRUE(setChatModel(*vault, a->id, "claude-haiku-4-5"));
    EXPECT_EQ(ids(), (std::vector<std::string>{b->id, a->id}));
    auto meta = chatMeta(*vault, a->id);
    EXPECT_EQ(meta->title, "Renamed");
    EXPECT_EQ(meta->model, "claude-haiku-4-5");
    EXPECT_EQ(meta->updatedAt, a->updatedAt);
    ASSERT_TRUE(addChatMessage(*vault, a->id, "user", "hi"));
    EXPECT_EQ(ids(), (std::vector<std::string>{a->id, b->id}));
    EXPECT_EQ(chatMeta(*vault, a->id)->updatedAt, nowUnix(clock));
}

// The clock never advances, so all 12 messages share one second. They must still come back in
// insertion order, so ordering cannot rest on the timestamp alone.
TEST_F(ChatStoreTest, MessagesOfOneSecondComeBackInTheOrderStored) {
    auto c = createChat(*vault, "m");
    std::vector<std::string> ids;
    for (int i = 0; i < 12; i++)
        ids.push_back(addChatMessage(*vault, c->id, i % 2 ? "assistant" : "user", "m" + std::to_string(i))->id);
    auto got = chatMessages(*vault, c->id);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), ids.size());
    for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ((*got)[i].id, ids[i]);
}

// Deleting a chat removes its messages too. A later write to it fails with "no such chat" instead
// of creating orphan rows. Deleting an unknown id succeeds.
TEST_F(ChatStoreTest, DeletingRemovesMessagesAndLaterWritesAddNothing) {
    auto c = createChat(*vault, "m");
    ASSERT_TRUE(addChatMessage(*vault, c->id, "user", "one"));
    ASSERT_TRUE(deleteChat(*vault, c->id));
    EXPECT_EQ(chatMeta(*vault, c->id).error().message(), "no such chat");
    // A reply that ends after the delete stores nothing.
    EXPECT_EQ(addChatMessage(*vault, c->id, "assistant", "late").error().message(), "no such chat");
    EXPECT_EQ(vault->db().query("SELECT COUNT(*) FROM chat_messages")->at(0).integer(0), 0);
    EXPECT_TRUE(deleteChat(*vault, "no-such-id"));
}

TEST_F(ChatStoreTest, BodiesAndTitlesAreSealedAndABrokenBodyReadsEmpty) {
    auto c = createChat(*vault, "m");
    ASSERT_TRUE(setChatTitle(*vault, c->id, "zebra title"));
    auto kept = addChatMessage(*vault, c->id, "user", "zebra body");
    auto broken = addChatMessage(*vault, c->id, "assistant", "gone");
    ASSERT_TRUE(kept && broken);
    // Overwrites one sealed body with a short raw blob that cannot be opened. Listing still
    // succeeds: that body reads as empty and the other stays intact.
    ASSERT_TRUE(vault->db().exec("UPDATE chat_messages SET content = ? WHERE id = ?", {blob("short"), broken->id}));
    auto got = chatMessages(*vault, c->id);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    std::map<std::string, std::string> byId;
    for (auto& m : *got) byId[m.id] = m.content;
    EXPECT_EQ(byId[kept->id], "zebra body");
    EXPECT_EQ(byId[broken->id], "");
    EXPECT_EQ(chatMeta(*vault, c->id)->title, "zebra title");
    // The vault is closed first so its files can be read raw. Neither the title nor the body word
    // may appear in the database file or its WAL.
    vault->close();
    std::string raw;
    for (const char* f : {"/vault.db", "/vault.db-wal"}) raw += test::readFile(dataDir() + f);
    EXPECT_EQ(raw.find("zebra"), std::string::npos);
}

// ---- rules without a back end ----

TEST(ChatRules, Titles) {
    std::string cps48;
    for (int i = 0; i < 48; i++) cps48 += "é";
    struct { std::string in, want; } cases[] = {
        {"  Hello there  ", "Hello there"},
        {"first line\nsecond line", "first line"},
        {"\n\nafter blank", ""},
        {cps48, cps48},
        {cps48 + "x", cps48 + "…"},
        {std::string(49, 'a'), std::string(48, 'a') + "…"},
        {"  " + std::string(60, 'b') + "\nmore", std::string(48, 'b') + "…"},
    };
    for (auto& c : cases) EXPECT_EQ(chatTitleFrom(c.in), c.want) << c.in;
}

// Empty bodies are dropped. Only the exact role "assistant" stays assistant: "system" and
// "Assistant" are sent as user. The new message is appended last as user. anthropicHistory wraps
// each body in a text content list.
TEST(ChatRules, HistoryLeavesOutEmptyBodiesAndKeepsTwoRoles) {
    std::vector<ChatMessage> stored = {
        {"1", "user", "q1", 1}, {"2", "assistant", "a1", 2}, {"3", "assistant", "", 3},
        {"4", "system", "odd role", 4}, {"5", "Assistant", "case", 5},
    };
    auto h = chatHistory(stored, "q2");
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& t : h) got.emplace_back(t.role, t.content);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"user", "q1"}, {"assistant", "a1"}, {"user", "odd role"}, {"user", "case"}, {"user", "q2"}}));
    EXPECT_EQ(dumpJson(anthropicHistory({{"user", "hi"}})),
              R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])");
}

TEST(ChatRules, ErrorSentences) {
    // An error that carries only an HTTP status, so the sentence depends on the status alone. A
    // plain error's message passes through unchanged.
    auto api = [](int status) { return Error::typed("x", anthropicAPIError{status, "", ""}); };
    struct { Error err; std::string want; } own[] = {
        {api(401), "The Anthropic API key was rejected (401). Check ANTHROPIC_API_KEY in Global Vesk."},
        {api(429), "Rate limited by the Anthropic API (429). Try again in a moment."},
        {api(529), "The Anthropic API is overloaded (529). Try again in a moment."},
        {api(500), "Anthropic API error (500)."},
        {Error::make("POST http://x/v1/messages: connection refused"), "POST http://x/v1/messages: connection refused"},
    };
    for (auto& c : own) EXPECT_EQ(chatErrMessage(c.err), c.want);

    // Counts calls to the usage lookup. The allowance case must ask exactly once to build its
    // renewal sentence.
    int asked = 0;
    // Three days ahead in local time, so the sentence goes past "tomorrow".
    std::string renews = rfc3339Local(std::chrono::system_clock::now() + 3 * 24h);
    auto usage = [&]() -> Result<ChatUsageInfo> {
        asked++;
        return ChatUsageInfo{false, true, 100, renews};
    };
    auto body = [](std::string code, std::string message = "") {
        return dumpJson(Json{{"error", Json{{"code", code}, {"message", message}}}});
    };
    std::string exceeded = servedChatErrMessage(429, body("ALLOWANCE_EXCEEDED"), usage);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(exceeded.starts_with("You have used this week's included AI. It renews on ")) << exceeded;
    // Known codes map to fixed sentences, and an unknown code with a message uses that message. A
    // body that is not JSON, or that has an empty message, falls back to "returned" plus the
    // status.
    struct { int status; std::string body, want; } served[] = {
        {401, body("UNAUTHORIZED"), "Sign in to Vesk Cloud from Settings to use quick chat."},
        {401, body("INVALID_SESSION"), "Sign in to Vesk Cloud from Settings to use quick chat."},
        {503, body("NOT_CONFIGURED"), "AI chat is not available right now. You can use your own API key from Settings."},
        {429, body("TOO_MANY_REQUESTS"), "Too many chats at once. Wait for the other replies to finish."},
        {400, body("UNKNOWN_MODEL", "no such model"), "no such model"},
        {500, "not json", "Vesk Cloud returned 500."},
        {502, body("BAD", ""), "Vesk Cloud returned 502."},
    };
    for (auto& c : served) EXPECT_EQ(servedChatErrMessage(c.status, c.body, usage), c.want) << c.body;
    // When the usage lookup fails, the allowance sentence drops its renewal part instead of
    // failing.
    auto noUsage = []() -> Result<ChatUsageInfo> { return fail("offline"); };
    EXPECT_EQ(servedChatErrMessage(429, body("ALLOWANCE_EXCEEDED"), noUsage), "You have used this week's included AI.");
}

TEST(ChatRules, RenewalPhrases) {
    // A fixed local zone, so day boundaries are known.
    const char* oldTZ = std::getenv("TZ");
    // getenv's pointer may not survive the setenv below, so the old value is copied first and
    // restored at the end.
    std::string saved = oldTZ ? oldTZ : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    SysTime now = fromUnix(1'765'800'000); // Monday 2025-12-15 12:00 UTC
    // Cases from the Monday noon start. +11h and +12h fall either side of midnight: "later today"
    // and "tomorrow". 518400 s is exactly six days and still gives "on Sunday", while one second
    // more gives "next Sunday". Eight days reaches the following Tuesday.
    struct { SysTime at; std::string want; } cases[] = {
        {now + 11h, "later today"},
        {now + 12h, "tomorrow"},
        {now + 35h, "tomorrow"},
        {now + 3 * 24h, "on Thursday"},
        {now + 518400s, "on Sunday"},
        {now + 518401s, "next Sunday"},
        {now + 8 * 24h, "next Tuesday"},
    };
    for (auto& c : cases) EXPECT_EQ(renewsPhrase(c.at, now), c.want) << unixSeconds(c.at);
    if (oldTZ) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

// ---- the application ----

class ChatAppTest : public test::TempHomeTest {
protected:
    // One local provider server serves the whole suite and accepts two keys. The first line it
    // prints is JSON with its port, which becomes the base address.
    static void SetUpTestSuite() {
        standin = new test::ServerProcess;
        std::string line = standin->start({"node", std::string(VESK_SOURCE_DIR) + "/tests/standins/provider/server.js",
                                           "--key", "test-key,other-key"});
        auto j = parseJson(line);
        ASSERT_TRUE(j && j->contains("port")) << "stand-in: " << line;
        base = "http://127.0.0.1:" + std::to_string((*j)["port"].get<int>());
    }
    static void TearDownTestSuite() {
        delete standin;
        standin = nullptr;
    }
    // The base address is set before the App starts, because its threads read the environment.
    // Startup events are cleared so each test sees only its own.
    void SetUp() override {
        TempHomeTest::SetUp();
        resetKeychainForTests();
        ::setenv("VESK_ANTHROPIC_API_BASE", base.c_str(), 1);
        start();
        {
            std::lock_guard lock(shell.mu);
            shell.events.clear();
        }
    }
    void TearDown() override {
        // The App's threads read the environment: they end before it changes.
        stop();
        ::unsetenv("VESK_ANTHROPIC_API_BASE");
        resetKeychainForTests();
        TempHomeTest::TearDown();
    }
    // waitTasks lets startup's background tasks end before the test begins.
    void start() {
        app.emplace(&shell);
        ASSERT_TRUE(app->ServiceStartup());
        app->waitTasks();
    }
    // Running turns must end before the App is destroyed, hence the wait before reset.
    void stop() {
        if (app) app->waitTasks();
        app.reset();
    }
    // Bound methods are found by the fnv1a32 hash of "App." plus the name, with the arguments
    // passed as a JSON array.
    Result<Json> call(const std::string& name, Json args = Json::array()) {
        return callBound(*app, fnv1a32("App." + name), args);
    }
    // Folds a call's outcome into one string, "ok" or the error message, so cases compare a single
    // value.
    std::string err(const std::string& name, Json args = Json::array()) {
        auto r = call(name, std::move(args));
        return r ? "ok" : r.error().message();
    }
    // The own key stored as it is, without asking the stand-in, and made active.
    void useOwnKey(const std::string& key = "test-key") {
        ASSERT_TRUE(keychainWrite("anthropic-api-key", key));
        ASSERT_TRUE(app->config->setChatPrefs("anthropic", ""));
    }
    std::string newChat(const std::string& model = "claude-sonnet-5") {
        auto c = call("CreateChat", {model});
        EXPECT_TRUE(c) << c.error().message();
        return c ? (*c)["id"].get<std::string>() : "";
    }
    std::vector<Json> events(const std::string& name) {
        std::vector<Json> out;
        // Events without data become null Json. Any data present is unwrapped as JSON unchecked.
        for (auto& e : shell.eventsNamed(name)) out.push_back(e.data ? *parseJson(*e.data) : Json());
        return out;
    }
    // Joins the streamed text of one chat's delta events, leaving out other chats running at the
    // same time.
    std::string deltas(const std::string& chat) {
        std::string out;
        for (auto& e : events("chat:delta"))
            if (e["chatId"] == chat) out += e["text"].get<std::string>();
        return out;
    }
    // Waits until fn holds (20 s at most).
    bool waitFor(const std::function<bool()>& fn) {
        for (int i = 0; i < 2000; i++) {
            if (fn()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return fn();
    }
    // Expects exactly one such event. On a mismatch it still returns the last one, or null, so the
    // test can go on.
    Json only(const std::string& name) {
        auto list = events(name);
        EXPECT_EQ(list.size(), 1u) << name;
        return list.empty() ? Json() : list.back();
    }

    static inline test::ServerProcess* standin = nullptr;
    static inline std::string base;
    FakeShell shell;
    std::optional<App> app;
};

// An unknown provider becomes empty. A stored key counts even with surrounding spaces. With a key,
// claude-fable-5 is kept, but without one it falls back to claude-sonnet-5 unless the served list
// has it. With a served list, an empty model takes its first entry and a listed one is kept.
TEST_F(ChatAppTest, PrefsAreNormalised) {
    struct { const char* provider; const char* model; bool key; std::vector<ChatModel> served; std::string want; } cases[] = {
        {"anthropic", "claude-fable-5", true, {}, R"({"ownKeyProvider":"anthropic","defaultModel":"claude-fable-5","hasOwnKey":true})"},
        {"anthropic", "gpt-9", true, {}, R"({"ownKeyProvider":"anthropic","defaultModel":"claude-sonnet-5","hasOwnKey":true})"},
        {"openai", "claude-opus-5", true, {}, R"({"ownKeyProvider":"","defaultModel":"claude-opus-5","hasOwnKey":true})"},
        {"", "claude-fable-5", false, {}, R"({"ownKeyProvider":"","defaultModel":"claude-sonnet-5","hasOwnKey":false})"},
        {"", "", false, {{"m-a", "A"}, {"m-b", "B"}}, R"({"ownKeyProvider":"","defaultModel":"m-a","hasOwnKey":false})"},
        {"", "m-b", false, {{"m-a", "A"}, {"m-b", "B"}}, R"({"ownKeyProvider":"","defaultModel":"m-b","hasOwnKey":false})"},
    };
    for (auto& c : cases) {
        if (c.key) ASSERT_TRUE(keychainWrite("anthropic-api-key", "  k  "));
        else keychainDelete("anthropic-api-key");
        ASSERT_TRUE(app->config->setChatPrefs(c.provider, c.model));
        ASSERT_TRUE(app->config->setChatServedModels(c.served));
        EXPECT_EQ(dumpJson(*call("GetChatPrefs")), c.want) << c.provider << " " << c.model;
    }
    // The served list before the service ever answered.
    ASSERT_TRUE(app->config->setChatServedModels({}));
    keychainDelete("anthropic-api-key");
    EXPECT_EQ(dumpJson(*call("ChatModels")),
              R"([{"id":"claude-opus-5","name":"Claude Opus 5"},{"id":"claude-sonnet-5","name":"Claude Sonnet 5"},{"id":"claude-haiku-4-5","name":"Claude Haiku 4.5"}])");
}

TEST_F(ChatAppTest, SetChatPrefsChecksAndTellsThePage) {
    // Rejected preferences are not stored and send no event to the page. The accepted call sends
    // exactly one, carrying the new default.
    EXPECT_EQ(err("SetChatPrefs", {Json{{"ownKeyProvider", "openai"}}}), "unknown provider");
    EXPECT_EQ(err("SetChatPrefs", {Json{{"defaultModel", "m-served-only"}}}), "unknown model");
    EXPECT_TRUE(events("vesk:chat-prefs").empty());
    EXPECT_EQ(err("SetChatPrefs", {Json{{"ownKeyProvider", ""}, {"defaultModel", "claude-haiku-4-5"}, {"hasOwnKey", true}}}), "ok");
    EXPECT_EQ(only("vesk:chat-prefs")["defaultModel"], "claude-haiku-4-5");
    auto stored = app->config->chatPrefs();
    EXPECT_EQ(stored.defaultModel, "claude-haiku-4-5");
    EXPECT_EQ(stored.ownKeyProvider, "");
}

TEST_F(ChatAppTest, TheOwnKeyIsCheckedStoredAndRemoved) {
    // Blank input is refused before any request is made. Keys the server answers 401 or 403 are
    // not stored. A valid key is stored trimmed and makes the own-key provider active.
    EXPECT_EQ(err("SetChatAPIKey", {"   "}), "enter an API key first");
    // 401 and 403 refuse the key; nothing is stored.
    for (const char* bad : {"wrong-key", "forbidden-key"}) {
        EXPECT_EQ(err("SetChatAPIKey", {bad}), "Anthropic rejected this API key. Check it and try again.");
        EXPECT_FALSE(keychainRead("anthropic-api-key"));
    }
    EXPECT_EQ(err("SetChatAPIKey", {"  test-key \n"}), "ok");
    EXPECT_EQ(*keychainRead("anthropic-api-key"), "test-key");
    EXPECT_EQ(only("vesk:chat-prefs")["ownKeyProvider"], "anthropic");
    // ChatUsage with the own key asks nobody.
    EXPECT_EQ(dumpJson(*call("ChatUsage")), R"({"byo":true,"configured":true,"percentUsed":0.0})");
    EXPECT_EQ(err("RemoveChatAPIKey"), "ok");
    EXPECT_FALSE(keychainRead("anthropic-api-key"));
    EXPECT_EQ(app->config->chatPrefs().ownKeyProvider, "");
    // One prefs event for storing the key and one for removing it.
    EXPECT_EQ(events("vesk:chat-prefs").size(), 2u);
    // Without a connection the key is stored all the same (the App starts again on an address
    // where nothing listens: its threads read the environment).
    stop();
    ::setenv("VESK_ANTHROPIC_API_BASE", "http://127.0.0.1:1", 1);
    // Port 1 on the local host gives a refused connection. The key is then stored unchecked and
    // still becomes active.
    start();
    EXPECT_EQ(err("SetChatAPIKey", {"offline-key"}), "ok");
    EXPECT_EQ(*keychainRead("anthropic-api-key"), "offline-key");
    EXPECT_EQ(app->config->chatPrefs().ownKeyProvider, "anthropic");
}

TEST_F(ChatAppTest, ChatsAndTheirModels) {
    useOwnKey();
    // An unknown model at creation is replaced by the default, not refused.
    auto outside = call("CreateChat", {"gpt-9"});
    ASSERT_TRUE(outside);
    EXPECT_EQ((*outside)["model"], "claude-sonnet-5");
    std::string id = newChat("claude-fable-5");
    EXPECT_EQ((*call("GetChat", {id}))["model"], "claude-fable-5");
    // Either list, whatever the back end.
    ASSERT_TRUE(call("RemoveChatAPIKey"));
    EXPECT_EQ(err("SetChatModel", {id, "claude-fable-5"}), "ok");
    EXPECT_EQ(err("SetChatModel", {id, "gpt-9"}), "unknown model");
    EXPECT_EQ(err("DeleteChat", {id}), "ok");
    EXPECT_EQ(err("GetChat", {id}), "no such chat");
    // After the vault is dropped, listing fails with the shared vault-unavailable error.
    app->dropVault();
    EXPECT_EQ(err("ListChats"), errVaultUnavailable.message());
}

TEST_F(ChatAppTest, OneChatWindow) {
    // The second call opens nothing new, only a focus request for the open chat window.
    ASSERT_TRUE(call("OpenChatWindow"));
    ASSERT_TRUE(call("OpenChatWindow"));
    ASSERT_EQ(shell.opened.size(), 1u);
    const auto& o = shell.opened[0];
    EXPECT_EQ(o.name, "chat");
    EXPECT_EQ(o.title, "Quick Chat");
    EXPECT_EQ(o.url, "/?win=chat");
    EXPECT_EQ(std::tie(o.width, o.height, o.minWidth, o.minHeight), std::make_tuple(820, 640, 520, 400));
    EXPECT_EQ(shell.windowCalls, (std::vector<std::string>{"focus chat"}));
    EXPECT_FALSE(shell.chromes.empty());
}

TEST_F(ChatAppTest, AnOwnKeyTurnStreamsAndStoresTheReply) {
    useOwnKey();
    std::string id = newChat();
    EXPECT_EQ(err("SendChatMessage", {id, " \n\t "}), "empty message");
    // The message is stored trimmed. The server answers with "echo: " plus the text, and the same
    // text arrives as deltas and in chat:done. Two chat:changed events follow, and the title comes
    // from the first line.
    auto sent = call("SendChatMessage", {id, "  hello\nworld  "});
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ((*sent)["role"], "user");
    EXPECT_EQ((*sent)["content"], "hello\nworld");
    app->waitTasks();
    auto done = only("chat:done");
    EXPECT_EQ(done["message"]["content"], "echo: hello\nworld");
    EXPECT_EQ(deltas(id), "echo: hello\nworld");
    EXPECT_TRUE(events("chat:error").empty());
    EXPECT_EQ(events("chat:changed").size(), 2u);
    auto chat = *call("GetChat", {id});
    EXPECT_EQ(chat["title"], "hello");
    ASSERT_EQ(chat["messages"].size(), 2u);
    EXPECT_EQ(chat["messages"][1]["role"], "assistant");
    // What reached the stand-in: the key in x-api-key, the model, 64000 tokens, no system prompt.
    auto reqs = parseJson(http::send({.url = base + "/_standin/requests"})->body);
    const Json& last = reqs->back();
    EXPECT_EQ(last["headers"]["x-api-key"], "test-key");
    EXPECT_FALSE(last["headers"].contains("authorization"));
    EXPECT_EQ(last["json"]["model"], "claude-sonnet-5");
    EXPECT_EQ(last["json"]["max_tokens"], 64000);
    EXPECT_FALSE(last["json"].contains("system"));
    // A second message keeps the title and sends the whole history.
    ASSERT_TRUE(call("SendChatMessage", {id, "again"}));
    app->waitTasks();
    EXPECT_EQ((*call("GetChat", {id}))["title"], "hello");
    reqs = parseJson(http::send({.url = base + "/_standin/requests"})->body);
    EXPECT_EQ(reqs->back()["json"]["messages"].size(), 3u);
    // Nothing of the conversation is readable in the vault's files.
    app->dropVault();
    std::string raw;
    // The shared-memory file is read as well, since the App had the vault open while writing.
    for (const char* f : {"/vault.db", "/vault.db-wal", "/vault.db-shm"}) raw += test::readFile(dataDir() + f);
    EXPECT_EQ(raw.find("hello"), std::string::npos);
}

TEST_F(ChatAppTest, OneTurnAtATimeAndStopKeepsThePartialReply) {
    useOwnKey();
    std::string id = newChat();
    // The server streams slowly, so the turn is still running when the second send is refused.
    ASSERT_TRUE(call("SendChatMessage", {id, "standin: slow 200 every 30"}));
    EXPECT_EQ(err("SendChatMessage", {id, "too soon"}), "Claude is still answering. Stop the reply first.");
    // Stopping after at least six characters have streamed. The stored reply must equal the
    // streamed part, trimmed, and be shorter than the full reply would be.
    ASSERT_TRUE(waitFor([&] { return deltas(id).size() >= 6; }));
    ASSERT_TRUE(call("StopChat", {id}));
    app->waitTasks();
    EXPECT_TRUE(events("chat:error").empty());
    auto done = only("chat:done");
    std::string partial = deltas(id);
    EXPECT_EQ(done["message"]["content"], std::string(trimSpace(partial)));
    EXPECT_LT(partial.size(), 200u * 4);
    // The turn has ended: the chat takes the next message.
    EXPECT_EQ(err("SendChatMessage", {id, "now"}), "ok");
    app->waitTasks();
    // Stopping a chat with nothing running is no error.
    EXPECT_EQ(err("StopChat", {"nothing-runs"}), "ok");
}

TEST_F(ChatAppTest, AStopBeforeAnyTextStoresNothing) {
    useOwnKey();
    std::string id = newChat();
    // The first piece is still far off when the stop arrives, so no text exists. chat:done then
    // has no message, and only the user's message is stored.
    ASSERT_TRUE(call("SendChatMessage", {id, "standin: slow 5 every 3000"}));
    ASSERT_TRUE(call("StopChat", {id}));
    app->waitTasks();
    EXPECT_TRUE(events("chat:error").empty());
    EXPECT_FALSE(only("chat:done").contains("message"));
    EXPECT_EQ((*call("GetChat", {id}))["messages"].size(), 1u);
}

TEST_F(ChatAppTest, FailedTurnsSaySoAndKeepWhatArrived) {
    // Each case gives the error sentence and the reply that must be stored. An unknown key gives
    // 401, and statuses map as in ErrorSentences. A refusal or a cut keeps the text that arrived,
    // and an error sent inside the stream keeps it too.
    struct {
        std::string key, text, error, stored;
    } cases[] = {
        {"other-key-not-listed", "hi", "The Anthropic API key was rejected (401). Check ANTHROPIC_API_KEY in Global Vesk.", ""},
        {"test-key", "standin: status 429", "Rate limited by the Anthropic API (429). Try again in a moment.", ""},
        {"test-key", "standin: status 529", "The Anthropic API is overloaded (529). Try again in a moment.", ""},
        {"test-key", "standin: status 500", "Anthropic API error (500).", ""},
        {"test-key", "standin: refuse", "Claude declined to answer this request.", "I cannot help with that."},
        {"test-key", "standin: cut", "the connection to Anthropic dropped before the reply was complete", "w0 w1 w2"},
        {"test-key", "standin: error", "The Anthropic API is overloaded (529). Try again in a moment.", "w0 w1 w2"},
    };
    for (auto& c : cases) {
        // Each case sets its key and starts a fresh chat with cleared events, so the single-event
        // checks hold per case.
        useOwnKey(c.key);
        {
            std::lock_guard lock(shell.mu);
            shell.events.clear();
        }
        std::string id = newChat();
        ASSERT_TRUE(call("SendChatMessage", {id, c.text}));
        app->waitTasks();
        EXPECT_EQ(only("chat:error")["error"], c.error) << c.text;
        auto done = only("chat:done");
        if (c.stored.empty()) EXPECT_FALSE(done.contains("message")) << c.text;
        else EXPECT_EQ(done["message"]["content"], c.stored) << c.text;
        EXPECT_EQ(events("chat:changed").size(), 2u) << c.text;
    }
}

TEST_F(ChatAppTest, SendingNeedsAKeyAChatAndAVault) {
    ASSERT_TRUE(app->config->setChatPrefs("anthropic", ""));
    std::string id = newChat();
    // A missing key is refused before the user's message is stored, which the null messages list
    // below confirms.
    EXPECT_EQ(err("SendChatMessage", {id, "hi"}), "No Anthropic API key saved. Add yours in Settings, under AI.");
    useOwnKey();
    EXPECT_EQ(err("SendChatMessage", {"no-such-chat", "hi"}), "no such chat");
    EXPECT_EQ((*call("GetChat", {id}))["messages"], nullptr);
    app->dropVault();
    EXPECT_EQ(err("SendChatMessage", {id, "hi"}), errVaultUnavailable.message());
}

// Without a key of one's own and without a service address, the turn says what to do.
TEST_F(ChatAppTest, AServedTurnWithoutAServiceSaysToAddAKey) {
    // Empty preferences choose the served path. With no service address, the turn fails with a
    // sentence, yet still sends exactly one chat:done.
    ASSERT_TRUE(app->config->setChatPrefs("", ""));
    std::string id = newChat();
    ASSERT_TRUE(call("SendChatMessage", {id, "hi"}));
    app->waitTasks();
    EXPECT_EQ(only("chat:error")["error"],
              "Quick chat is not served by this build. Add your own Anthropic API key in Settings, under AI, then "
              "send again.");
    EXPECT_EQ(events("chat:done").size(), 1u);
}

TEST_F(ChatAppTest, AChatWhoseModelIsGoneAnswersWithTheDefault) {
    useOwnKey();
    std::string id = newChat();
    // A model no list knows is set behind the App's back. The request falls back to the default,
    // while the chat's stored model stays as it was.
    ASSERT_TRUE(setChatModel(**app->needVault(), id, "claude-retired-1"));
    ASSERT_TRUE(call("SendChatMessage", {id, "hi"}));
    app->waitTasks();
    auto reqs = parseJson(http::send({.url = base + "/_standin/requests"})->body);
    EXPECT_EQ(reqs->back()["json"]["model"], "claude-sonnet-5");
    EXPECT_EQ((*call("GetChat", {id}))["model"], "claude-retired-1");
}

TEST_F(ChatAppTest, DeletingAChatWhileItAnswersLeavesNoRows) {
    useOwnKey();
    // Repeated because deleting while the reply streams is a race. Each round must leave no chat
    // row and no message rows, and no round may report an error.
    for (int round = 0; round < test::raceRounds(3); round++) {
        std::string id = newChat();
        ASSERT_TRUE(call("SendChatMessage", {id, "standin: slow 100 every 10"}));
        ASSERT_TRUE(waitFor([&] { return !deltas(id).empty(); }));
        ASSERT_TRUE(call("DeleteChat", {id}));
        app->waitTasks();
        Vault& v = **app->needVault();
        EXPECT_EQ(v.db().query("SELECT COUNT(*) FROM chat_messages WHERE chat_id = ?", {id})->at(0).integer(0), 0);
        EXPECT_EQ(v.db().query("SELECT COUNT(*) FROM chats WHERE id = ?", {id})->at(0).integer(0), 0);
    }
    EXPECT_TRUE(events("chat:error").empty());
}

TEST_F(ChatAppTest, TurnsOfDifferentChatsRunSideBySide) {
    useOwnKey();
    std::string a = newChat(), b = newChat();
    // Both turns run at once; each chat must receive its whole reply and its own chat:done.
    ASSERT_TRUE(call("SendChatMessage", {a, "standin: slow 10 every 20"}));
    ASSERT_TRUE(call("SendChatMessage", {b, "standin: slow 10 every 20"}));
    app->waitTasks();
    EXPECT_EQ(deltas(a), "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 ");
    EXPECT_EQ(deltas(b), deltas(a));
    EXPECT_EQ(events("chat:done").size(), 2u);
}

// ---- the served chat, against the cloud stand-in ----

class ServedChatTest : public ChatAppTest {
protected:
    // The cloud server and its address are set up before ChatAppTest::SetUp starts the App. The
    // session token is written after, since that setup resets the keychain.
    void SetUp() override {
        cloud = std::make_unique<test::CloudStandin>();
        ::setenv("VESK_CLOUD_API_BASE", cloud->base().c_str(), 1);
        ChatAppTest::SetUp();
        auto u = cloud->user("chat@example.com");
        ASSERT_TRUE(keychainWrite(kCloudSessionItem, u["token"].get<std::string>()));
    }
    // The App stops before the cloud address and server go away, because its threads read the
    // environment.
    void TearDown() override {
        ChatAppTest::TearDown();
        ::unsetenv("VESK_CLOUD_API_BASE");
        cloud.reset();
    }
    std::unique_ptr<test::CloudStandin> cloud;
};

TEST_F(ServedChatTest, ATurnStreamsAndReportsUsage) {
    std::string id = newChat("claude-haiku-4-5");
    ASSERT_TRUE(call("SendChatMessage", {id, "hello cloud"}));
    app->waitTasks();
    EXPECT_TRUE(events("chat:error").empty());
    EXPECT_EQ(only("chat:done")["message"]["content"], "Echo: hello cloud");
    auto usage = only("chat:usage");
    EXPECT_EQ(usage["byo"], false);
    EXPECT_TRUE(usage.contains("renewsAt"));
    auto turns = cloud->admin("GET", "/chat")["turns"];
    const auto& sent = turns.back()["body"];
    EXPECT_EQ(sent["model"], "claude-haiku-4-5");
    // The served request sends each message's content as a plain string, not as the content list
    // anthropicHistory builds.
    EXPECT_EQ(sent["messages"], nlohmann::json::parse(R"([{"role":"user","content":"hello cloud"}])"));
}

TEST_F(ServedChatTest, ScriptedEndings) {
    using nlohmann::json;
    struct {
        json script;
        std::string error;
        bool changed, usage;
    } cases[] = {
        {{{"events", {{{"event", "delta"}, {"data", {{"text", "part"}}}}}}, {"end", "close"}},
         "The connection to Vesk Cloud dropped.", true, false},
        {{{"events", {{{"event", "error"}, {"data", {{"message", "It broke."}}}}, {{"event", "done"}}}}, {"end", "close"}},
         "It broke.", true, true},
        {{{"events", {{{"event", "delta"}, {"data", {{"text", "no"}}}}, {{"event", "done"}, {"data", {{"stop_reason", "refusal"}}}}}},
          {"end", "close"}},
         "Claude declined to answer this request.", true, true},
        {{{"status", 500}, {"body", ""}}, "Vesk Cloud returned 500.", false, false},
        {{{"status", 401}, {"code", "UNAUTHORIZED"}, {"message", "x"}}, "Sign in to Vesk Cloud from Settings to use quick chat.",
         false, false},
    };
    for (auto& c : cases) {
        {
            std::lock_guard lock(shell.mu);
            shell.events.clear();
        }
        cloud->admin("POST", "/chat/script", {{"turns", json::array({c.script})}});
        std::string id = newChat();
        ASSERT_TRUE(call("SendChatMessage", {id, "go"}));
        app->waitTasks();
        EXPECT_EQ(only("chat:error")["error"], c.error) << c.script.dump();
        EXPECT_EQ(events("chat:done").size(), 1u);
        EXPECT_EQ(events("chat:changed").size(), c.changed ? 2u : 1u) << c.script.dump();
        EXPECT_EQ(events("chat:usage").size(), c.usage ? 1u : 0u) << c.script.dump();
    }
}

// The first ChatUsage stores the served model list and tells the page. A second call with the same
// list sends no further prefs event.
TEST_F(ServedChatTest, UsageCachesTheServedModelsOnce) {
    auto u = call("ChatUsage");
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ((*u)["byo"], false);
    auto served = app->config->chatServedModels();
    ASSERT_FALSE(served.empty());
    size_t first = events("vesk:chat-prefs").size();
    ASSERT_TRUE(call("ChatUsage"));
    EXPECT_EQ(events("vesk:chat-prefs").size(), first);
}

} // namespace
