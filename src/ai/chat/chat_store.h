// The chats of the chat window: two tables of the vault (`chats`, `chat_messages`), message
// bodies and titles sealed under the vault key. Chats belong to no project: no sync columns, no tombstones,
// not exported. Every operation is one or two statements; nothing is kept in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace vesk {

class Vault;

extern const Error errNoSuchChat; // "no such chat"

struct ChatMeta {
    std::string id;
    std::string title;
    std::string model;
    int64_t updatedAt = 0; // Unix seconds
};
inline auto recordFields(const ChatMeta*) {
    using R = ChatMeta;
    return rec::fields(rec::req("id", &R::id), rec::req("title", &R::title), rec::req("model", &R::model),
                       rec::req("updatedAt", &R::updatedAt));
}

struct ChatMessage {
    std::string id;
    std::string role; // "user" or "assistant"
    std::string content;
    int64_t createdAt = 0; // Unix seconds
};
inline auto recordFields(const ChatMessage*) {
    using R = ChatMessage;
    return rec::fields(rec::req("id", &R::id), rec::req("role", &R::role), rec::req("content", &R::content),
                       rec::req("createdAt", &R::createdAt));
}

struct Chat {
    ChatMeta meta;
    std::vector<ChatMessage> messages;
};
inline auto recordFields(const Chat*) {
    using R = Chat;
    return rec::fields(rec::embed(&R::meta), rec::req("messages", &R::messages).nullWhenEmpty());
}


// Every chat, the most recently updated first.
Result<std::vector<ChatMeta>> listChats(Vault& v);
// errNoSuchChat for an id without a row.
Result<ChatMeta> chatMeta(Vault& v, std::string_view id);
// The chat's messages by creation time, then in the order stored (ids are random, and a question
// and its quick reply share a second). A body that no longer opens (the vault key
// changed) reads as an empty message.
Result<std::vector<ChatMessage>> chatMessages(Vault& v, std::string_view chatID);
Result<ChatMeta> createChat(Vault& v, std::string_view model);
// Seals and stores one message and moves the chat's updated_at to its time. The insert runs only
// while the chat's row exists (errNoSuchChat otherwise), so a reply that ends after its chat was
// deleted leaves nothing behind.
Result<ChatMessage> addChatMessage(Vault& v, std::string_view chatID, std::string_view role, std::string_view content);
// Neither touches updated_at; an unknown id changes nothing.
Result<void> setChatTitle(Vault& v, std::string_view chatID, std::string_view title);
Result<void> setChatModel(Vault& v, std::string_view chatID, std::string_view model);
// The chat's row, then its messages; an unknown id is no error.
Result<void> deleteChat(Vault& v, std::string_view chatID);

} // namespace vesk
