// The chat's bound operations: preferences and the own key, the chat list, the chat window, and
// the turns (one thread each, registered in App::chatRuns before the user's message is stored).
#include "ai/chat/chat_prefs.h"
#include "ai/chat/chat_store.h"
#include "ai/chat/chat_turn.h"
#include "base/json_record.h"
#include "base/text.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "shell/windows.h"
#include "store/config.h"
#include "store/vault.h"

namespace vesk {

namespace {

// Each change to preferences, the key or the cached model list is announced here with the whole
// current preferences.
constexpr const char* kPrefsEvent = "vesk:chat-prefs";
constexpr const char* kChatWindow = "chat";

ChatPrefs GetChatPrefs(App& app) { return chatPrefs(app.config.get()); }

void emitPrefs(App& app) { app.emit(kPrefsEvent, Json(GetChatPrefs(app))); }

// TRY returns before emitPrefs when storing fails, so listeners hear only of saved changes.
Result<void> SetChatPrefs(App& app, const ChatPrefs& prefs) {
    TRY(storeChatPrefs(app.config.get(), prefs));
    emitPrefs(app);
    return {};
}

Result<void> SetChatAPIKey(App& app, const std::string& key) {
    TRY(storeChatAPIKey(app.config.get(), key));
    emitPrefs(app);
    return {};
}

Result<void> RemoveChatAPIKey(App& app) {
    TRY(removeChatAPIKey(app.config.get()));
    emitPrefs(app);
    return {};
}

// Emits only when cacheServedModels reports true.
void cacheServed(App& app, const std::vector<ChatModel>& list) {
    if (cacheServedModels(app.config.get(), list)) emitPrefs(app);
}

// With an own-key provider set, a fixed ChatUsageInfo is returned without calling servedChatUsage;
// otherwise that call also fills models, which are cached before the usage is returned.
Result<ChatUsageInfo> ChatUsage(App& app) {
    if (!GetChatPrefs(app).ownKeyProvider.empty()) return ChatUsageInfo{true, true, 0, ""};
    std::vector<ChatModel> models;
    auto info = servedChatUsage(&models);
    if (!info) return std::unexpected(info.error());
    cacheServed(app, models);
    return *info;
}

// Without a shell nothing happens; an existing chat window is focused rather than opened twice.
void OpenChatWindow(App& app) {
    WindowShell* shell = app.shell();
    if (!shell) return;
    if (shell->windowRect(kChatWindow)) {
        shell->focusWindow(kChatWindow);
        return;
    }
    WindowOptions o;
    o.name = kChatWindow;
    o.title = "Quick Chat";
    o.url = "/?win=chat";
    o.width = 820;
    o.height = 640;
    o.minWidth = 520;
    o.minHeight = 400;
    shell->openWindow(o);
    applyChrome(app);
}

// The stop_source is copied under chatMu and stopped after release; copies share one stop state,
// so this reaches the running turn. An unknown chatID does nothing.
void StopChat(App& app, const std::string& chatID) {
    std::optional<std::stop_source> run;
    {
        std::lock_guard lock(app.chatMu);
        if (auto it = app.chatRuns.find(chatID); it != app.chatRuns.end()) run = it->second;
    }
    if (run) run->request_stop();
}

// Stops and unregisters the run, freeing the chat for its next SendChatMessage; the turn reaches
// it through env.clearRun.
void clearChatRun(App& app, const std::string& chatID) {
    std::lock_guard lock(app.chatMu);
    if (auto it = app.chatRuns.find(chatID); it != app.chatRuns.end()) {
        it->second.request_stop();
        app.chatRuns.erase(it);
    }
}

Result<std::vector<ChatMeta>> ListChats(App& app) {
    Vault* v = TRY(app.needVault());
    return listChats(*v);
}

Result<Chat> GetChat(App& app, const std::string& chatID) {
    Vault* v = TRY(app.needVault());
    Chat c;
    c.meta = TRY(chatMeta(*v, chatID));
    c.messages = TRY(chatMessages(*v, chatID));
    return c;
}

// A model not currently offered falls back to the default model.
Result<ChatMeta> CreateChat(App& app, const std::string& model) {
    Vault* v = TRY(app.needVault());
    ChatPrefs prefs = GetChatPrefs(app);
    bool offered = hasChatModel(chatModels(app.config.get(), prefs), model);
    return createChat(*v, offered ? model : prefs.defaultModel);
}

// A running turn is asked to stop before the chat is deleted.
Result<void> DeleteChat(App& app, const std::string& chatID) {
    StopChat(app, chatID);
    Vault* v = TRY(app.needVault());
    return deleteChat(*v, chatID);
}

// Accepts a model from either the own-key or the served list, whatever mode the preferences
// select.
Result<void> SetChatModel(App& app, const std::string& chatID, const std::string& model) {
    Vault* v = TRY(app.needVault());
    if (!hasChatModel(ownKeyModels(), model) && !hasChatModel(servedModels(app.config.get()), model))
        return fail(errUnknownModel);
    return setChatModel(*v, chatID, model);
}

// The closures hold app by reference, so App must outlive the turn; vault yields null when
// needVault fails.
chatTurnEnv turnEnv(App& app, const std::string& chatID) {
    chatTurnEnv env;
    env.emit = [&app](std::string_view name, const Json& data) { app.emit(name, data); };
    env.vault = [&app]() -> Vault* {
        auto v = app.needVault();
        return v ? *v : nullptr;
    };
    env.clearRun = [&app, chatID] { clearChatRun(app, chatID); };
    env.usage = [&app] { return ChatUsage(app); };
    return env;
}

// Cheap failures (empty text, vault, key, chat lookup) are checked before registering; registering
// before the user message is stored makes a second send to this chat fail with errStillAnswering
// instead of adding a message.
Result<ChatMessage> SendChatMessage(App& app, const std::string& chatID, const std::string& input) {
    std::string text(trimSpace(input));
    if (text.empty()) return fail(errEmptyMessage);
    Vault* v = TRY(app.needVault());
    ChatPrefs prefs = GetChatPrefs(app);
    bool ownKey = !prefs.ownKeyProvider.empty();
    std::string key;
    if (ownKey) key = TRY(anthropicKey());
    ChatMeta meta = TRY(chatMeta(*v, chatID));
    auto stored = TRY(chatMessages(*v, chatID));

    std::stop_source run;
    {
        std::lock_guard lock(app.chatMu);
        if (app.chatRuns.contains(chatID)) return fail(errStillAnswering);
        app.chatRuns.emplace(chatID, run);
    }
    auto sent = addChatMessage(*v, chatID, "user", text);
    if (!sent) {
        // Unregisters so a failed store does not leave the chat marked as answering.
        clearChatRun(app, chatID);
        return std::unexpected(sent.error());
    }
    // The first message titles an untitled chat; failing to set the title is ignored.
    if (meta.title.empty()) (void)setChatTitle(*v, chatID, chatTitleFrom(text));

    // Built from the messages read before this one, plus text.
    auto history = chatHistory(stored, text);
    auto active = chatModels(app.config.get(), prefs);
    std::string model = hasChatModel(active, meta.model) ? meta.model : prefs.defaultModel;
    // The thread gets copies of all but app; its run shares stop state with the copy in chatRuns,
    // so StopChat reaches it.
    app.spawn([&app, run, chatID, model, key, ownKey, history = std::move(history)](std::stop_token appStop) {
        // Quitting the application stops the turn as StopChat would.
        std::stop_callback onQuit(appStop, [run]() mutable { run.request_stop(); });
        chatTurnEnv env = turnEnv(app, chatID);
        if (ownKey) runChatTurnDirect(run.get_token(), env, chatID, model, key, anthropicHistory(history));
        else runChatTurnServed(run.get_token(), env, chatID, model, history);
    });
    // The stored user message is returned at once while the turn runs on its own thread.
    app.emit("chat:changed", Json{{"chatId", chatID}});
    return *sent;
}

} // namespace

// Registers each operation under its name; the lambdas take arguments by value.
void bindChat(BoundTable& t) {
    t.add("GetChatPrefs", [](App& app) { return GetChatPrefs(app); });
    t.add("SetChatPrefs", [](App& app, ChatPrefs prefs) { return SetChatPrefs(app, prefs); });
    t.add("ChatModels", [](App& app) { return chatModels(app.config.get()); });
    t.add("SetChatAPIKey", [](App& app, std::string key) { return SetChatAPIKey(app, key); });
    t.add("RemoveChatAPIKey", [](App& app) { return RemoveChatAPIKey(app); });
    t.add("ChatUsage", [](App& app) { return ChatUsage(app); });
    t.add("OpenChatWindow", [](App& app) { OpenChatWindow(app); });
    t.add("ListChats", [](App& app) { return ListChats(app); });
    t.add("GetChat", [](App& app, std::string id) { return GetChat(app, id); });
    t.add("CreateChat", [](App& app, std::string model) { return CreateChat(app, model); });
    t.add("DeleteChat", [](App& app, std::string id) { return DeleteChat(app, id); });
    t.add("SetChatModel", [](App& app, std::string id, std::string model) { return SetChatModel(app, id, model); });
    t.add("SendChatMessage", [](App& app, std::string id, std::string text) { return SendChatMessage(app, id, text); });
    t.add("StopChat", [](App& app, std::string id) { StopChat(app, id); });
}

} // namespace vesk
