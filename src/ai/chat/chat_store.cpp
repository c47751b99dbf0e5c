#include "ai/chat/chat_store.h"

#include "base/ids.h"
#include "store/vault.h"

namespace vesk {

const Error errNoSuchChat = Error::make("no such chat");


namespace {

constexpr int kBlobCell = 4; // SQLITE_BLOB

// A title is stored sealed, as it repeats the first line of the first message; a plain one
// (the empty default) reads as it is, and one that no longer opens as empty.
ChatMeta metaOf(Vault& v, const SqlRow& r) {
    std::string title = r.text(1);
    if (r.cells.size() > 1 && r.cells[1].type == kBlobCell) {
        auto plain = v.open(title);
        title = plain ? std::move(*plain) : std::string();
    }
    return {r.text(0), std::move(title), r.text(2), r.integer(3)};
}

} // namespace

Result<std::vector<ChatMeta>> listChats(Vault& v) {
    auto rows = TRY(v.db().query("SELECT id, title, model, updated_at FROM chats ORDER BY updated_at DESC"));
    std::vector<ChatMeta> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(metaOf(v, r));
    return out;
}

Result<ChatMeta> chatMeta(Vault& v, std::string_view id) {
    auto rows = TRY(v.db().query("SELECT id, title, model, updated_at FROM chats WHERE id = ?", {id}));
    if (rows.empty()) return fail(errNoSuchChat);
    return metaOf(v, rows[0]);
}

Result<std::vector<ChatMessage>> chatMessages(Vault& v, std::string_view chatID) {
    auto rows = TRY(v.db().query(
        "SELECT id, role, content, created_at FROM chat_messages WHERE chat_id = ? ORDER BY created_at, rowid", {chatID}));
    std::vector<ChatMessage> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        auto plain = v.open(r.text(2));
        out.push_back({r.text(0), r.text(1), plain ? std::move(*plain) : std::string(), r.integer(3)});
    }
    return out;
}

Result<ChatMeta> createChat(Vault& v, std::string_view model) {
    int64_t now = v.now();
    ChatMeta m{vaultID(), "", std::string(model), now};
    TRY(v.db().exec("INSERT INTO chats (id, title, model, created_at, updated_at) VALUES (?, '', ?, ?, ?)",
                    {m.id, m.model, now, now}));
    return m;
}

Result<ChatMessage> addChatMessage(Vault& v, std::string_view chatID, std::string_view role, std::string_view content) {
    std::string sealed = TRY(v.seal(content));
    int64_t now = v.now();
    ChatMessage m{vaultID(), std::string(role), std::string(content), now};
    int64_t added = TRY(v.db().exec("INSERT INTO chat_messages (id, chat_id, role, content, created_at)"
                                    " SELECT ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM chats WHERE id = ?)",
                                    {m.id, chatID, m.role, blob(sealed), now, chatID}));
    if (added == 0) return fail(errNoSuchChat);
    (void)v.db().exec("UPDATE chats SET updated_at = ? WHERE id = ?", {now, chatID});
    return m;
}

Result<void> setChatTitle(Vault& v, std::string_view chatID, std::string_view title) {
    std::string sealed = TRY(v.seal(title));
    TRY(v.db().exec("UPDATE chats SET title = ? WHERE id = ?", {blob(sealed), chatID}));
    return {};
}

Result<void> setChatModel(Vault& v, std::string_view chatID, std::string_view model) {
    TRY(v.db().exec("UPDATE chats SET model = ? WHERE id = ?", {model, chatID}));
    return {};
}

Result<void> deleteChat(Vault& v, std::string_view chatID) {
    // The row goes first: from then on no message can be added (see addChatMessage), so the
    // second statement leaves none behind, also while a reply is still ending.
    TRY(v.db().exec("DELETE FROM chats WHERE id = ?", {chatID}));
    (void)v.db().exec("DELETE FROM chat_messages WHERE chat_id = ?", {chatID});
    return {};
}

} // namespace vesk
