// One turn of a chat: the history sent to the model, the streamed reply forwarded piece by piece
// and stored at the end, and every failure turned into one sentence for the user. A turn runs on
// its own thread and reports through chatTurnEnv; the bound methods that start and stop turns
// are in ai/bound/chat.cpp.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ai/chat/chat_prefs.h"
#include "ai/chat/chat_store.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace vesk {

class Vault;

// One entry of the history sent to the model.
struct chatTurn {
    std::string role; // "user" or "assistant"
    std::string content;
};
inline auto recordFields(const chatTurn*) {
    return rec::fields(rec::req("role", &chatTurn::role), rec::req("content", &chatTurn::content));
}

// Sentences of a turn, word for word.
extern const Error errEmptyMessage;  // "empty message"
extern const Error errStillAnswering; // "Claude is still answering. Stop the reply first."
inline constexpr const char* kDeclined = "Claude declined to answer this request.";
inline constexpr const char* kServedUnavailable =
    "AI chat is not available right now. You can use your own API key from Settings.";

// The first line, trimmed; past 48 code points cut to 48 and "…" added.
std::string chatTitleFrom(std::string_view text);
// Every stored message with content, as "assistant" or "user", then the new text as "user".
std::vector<chatTurn> chatHistory(const std::vector<ChatMessage>& stored, std::string_view text);
// The Messages API's `messages`: one text block per entry.
Json anthropicHistory(const std::vector<chatTurn>& turns);
// The sentence for a failed own-key turn.
std::string chatErrMessage(const Error& err);
// The sentence for a failure reply of the served chat; usage is asked only for an exceeded
// allowance.
std::string servedChatErrMessage(int status, std::string_view body,
                                 const std::function<Result<ChatUsageInfo>()>& usage);
// "later today", "tomorrow", "on Friday", "next Friday" (local time).
std::string renewsPhrase(SysTime renewal, SysTime now);
// The same local calendar day.
bool sameCalendarDay(SysTime a, SysTime b);

// What a turn needs from the application.
struct chatTurnEnv {
    std::function<void(std::string_view name, const Json& data)> emit;
    std::function<Vault*()> vault;       // nullptr once the vault is closed
    std::function<void()> clearRun;      // the turn's last step
    std::function<Result<ChatUsageInfo>()> usage; // ChatUsage
};

// A turn with the own key.
void runChatTurnDirect(std::stop_token stop, const chatTurnEnv& env, const std::string& chatID,
                       const std::string& model, const std::string& key, const Json& messages);
// A turn served by the cloud.
void runChatTurnServed(std::stop_token stop, const chatTurnEnv& env, const std::string& chatID,
                       const std::string& model, const std::vector<chatTurn>& turns);
// ChatUsage without the own key: the cloud's allowance (and its model list).
// The usage request of ChatUsage without the own key; the reply's model list goes to models.
Result<ChatUsageInfo> servedChatUsage(std::vector<ChatModel>* models);

} // namespace vesk
