/*
 * Turns a user message into a reply from one of two back ends and reports the progress as events.
 * runChatTurnDirect streams from the Messages API with the own key; runChatTurnServed posts the
 * history to the cloud and reads its server-sent events through sendForLines. Both forward each
 * text piece as chat:delta and store the trimmed reply at the end through storeReply. Unless the
 * stop token fired, each sends at most one chat:error. Each turn always finishes with chat:done,
 * then env.clearRun. The free helpers build the history and titles and map API and cloud failures
 * to sentences for the user.
 */
#include "ai/chat/chat_turn.h"

#include <ctime>

#include "ai/chat/anthropic_client.h"
#include "ai/chat/line_reply.h"
#include "base/json_record.h"
#include "base/text.h"
#include "cloud/client.h"
#include "platform/http.h"
#include "platform/services.h"

namespace vesk {

const Error errEmptyMessage = Error::make("empty message");
const Error errStillAnswering = Error::make("Claude is still answering. Stop the reply first.");

namespace {

// Counted in code points by chatTitleFrom, not in bytes.
constexpr size_t kTitleLength = 48;
constexpr int64_t kMaxTokens = 64000;
// One MiB per server-sent line; a longer line stops the reading.
constexpr size_t kMaxServedLine = size_t(1) << 20;
// Limits how much of a non-200 body is kept for reading its error code.
constexpr size_t kMaxFailureBody = 1048576;
constexpr const char* kSignIn = "Sign in to Vesk Cloud from Settings to use quick chat.";
constexpr const char* kUnreachable = "Could not reach Vesk Cloud. Check your connection and try again.";
constexpr const char* kDropped = "The connection to Vesk Cloud dropped.";

std::tm localOf(SysTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // Uses the local time zone, so the day comparisons follow the user's calendar.
    localtime_r(&tt, &tm);
    return tm;
}

Json idOnly(const std::string& chatID) { return Json{{"chatId", chatID}}; }

// Stores the reply (trimmed, when not blank and the vault is open) and answers chat:done's data.
Json storeReply(const chatTurnEnv& env, const std::string& chatID, const std::string& reply) {
    Json done = idOnly(chatID);
    std::string text(trimSpace(reply));
    // A blank reply, such as a stop before any text arrived, stores nothing, and chat:done then
    // carries only the chat id.
    if (text.empty()) return done;
    // If the vault is closed or the chat was deleted, the reply is dropped and chat:done has no
    // message.
    if (Vault* v = env.vault ? env.vault() : nullptr)
        if (auto m = addChatMessage(*v, chatID, "assistant", text)) done["message"] = Json(*m);
    return done;
}

void sendDelta(const chatTurnEnv& env, const std::string& chatID, std::string_view text) {
    env.emit("chat:delta", Json{{"chatId", chatID}, {"text", std::string(text)}});
}

void sendError(const chatTurnEnv& env, const std::string& chatID, const std::string& sentence) {
    env.emit("chat:error", Json{{"chatId", chatID}, {"error", sentence}});
}

} // namespace

std::string chatTitleFrom(std::string_view text) {
    // find returns npos when there is no newline, and substr then keeps the whole text.
    std::string_view line = trimSpace(text.substr(0, text.find('\n')));
    size_t points = 0;
    for (size_t i = 0; i < line.size(); i++) {
        // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so only lead bytes count as code
        // points.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        // The cut falls at the lead byte of the 49th code point. For example, 50 ASCII characters
        // give the first 48 plus "…", while exactly 48 come back unchanged.
        if (points++ == kTitleLength) return std::string(line.substr(0, i)) + "…";
    }
    return std::string(line);
}

std::vector<chatTurn> chatHistory(const std::vector<ChatMessage>& stored, std::string_view text) {
    std::vector<chatTurn> out;
    out.reserve(stored.size() + 1);
    for (const auto& m : stored) {
        // Skips empty bodies, which chatMessages yields for messages that no longer open.
        if (m.content.empty()) continue;
        // Any role other than "assistant" is sent as "user".
        out.push_back({m.role == "assistant" ? "assistant" : "user", m.content});
    }
    out.push_back({"user", std::string(text)});
    return out;
}

Json anthropicHistory(const std::vector<chatTurn>& turns) {
    Json out = Json::array();
    for (const auto& t : turns)
        out.push_back(Json{{"role", t.role}, {"content", Json::array({Json{{"type", "text"}, {"text", t.content}}})}});
    return out;
}

std::string chatErrMessage(const Error& err) {
    const auto* api = anthropicAPIErrorOf(err);
    // Errors without an API status, such as transport failures, keep their own message.
    if (!api || api->status == 0) return err.message();
    switch (api->status) {
    case 401: return "The Anthropic API key was rejected (401). Check ANTHROPIC_API_KEY in Global Vesk.";
    case 429: return "Rate limited by the Anthropic API (429). Try again in a moment.";
    case 529: return "The Anthropic API is overloaded (529). Try again in a moment.";
    // Any other status, 403 included, gets the generic sentence with its number.
    default: return format("Anthropic API error (%d).", api->status);
    }
}

bool sameCalendarDay(SysTime a, SysTime b) {
    std::tm x = localOf(a), y = localOf(b);
    return x.tm_year == y.tm_year && x.tm_mon == y.tm_mon && x.tm_mday == y.tm_mday;
}

std::string renewsPhrase(SysTime renewal, SysTime now) {
    static const char* const days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    if (sameCalendarDay(renewal, now)) return "later today";
    // Adding 24 hours to now and comparing calendar days detects tomorrow without date arithmetic.
    if (sameCalendarDay(renewal, now + std::chrono::hours(24))) return "tomorrow";
    std::string day = days[localOf(renewal).tm_wday];
    // 518400 seconds is six days. Example: if now is Monday 10:00, a renewal on Saturday 09:00 is
    // under five days away and reads "on Saturday". A renewal on the next Monday at 09:00 is 6
    // days 23 hours away and reads "next Monday".
    if (renewal - now <= std::chrono::seconds(518400)) return "on " + day;
    return "next " + day;
}

std::string servedChatErrMessage(int status, std::string_view body,
                                 const std::function<Result<ChatUsageInfo>()>& usage) {
    std::string code, message;
    // Reads code and message from a body shaped as an "error" object. Any other body leaves both
    // empty.
    if (auto j = parseJson(body); j && j->is_object())
        if (auto it = j->find("error"); it != j->end() && it->is_object()) {
            getField(*it, "code", code);
            getField(*it, "message", message);
        }
    if (code == "UNAUTHORIZED" || code == "INVALID_SESSION") return kSignIn;
    if (code == "NOT_CONFIGURED") return kServedUnavailable;
    if (code == "TOO_MANY_REQUESTS") return "Too many chats at once. Wait for the other replies to finish.";
    if (code == "ALLOWANCE_EXCEEDED") {
        std::string s = "You have used this week's included AI.";
        // A missing usage callback or a failed lookup leaves the sentence without a renewal date.
        if (auto u = usage ? usage() : Result<ChatUsageInfo>(fail("no usage")); u && !u->renewsAt.empty())
            if (auto at = parseRfc3339(u->renewsAt))
                s += " It renews " + renewsPhrase(*at, std::chrono::system_clock::now()) + ".";
        return s;
    }
    // An unknown code falls back to the server's message, and without one to the bare status.
    if (!message.empty()) return message;
    return format("Vesk Cloud returned %d.", status);
}

void runChatTurnDirect(std::stop_token stop, const chatTurnEnv& env, const std::string& chatID,
                       const std::string& model, const std::string& key, const Json& messages) {
    Json request = Json::object();
    request["model"] = model;
    request["max_tokens"] = kMaxTokens;
    request["messages"] = messages;
    std::string reply;
    // Each piece is kept for storage and forwarded at once, so the page shows the reply as it
    // streams.
    auto res = anthropicStreamMessage(std::move(request), key, stop, [&](std::string_view text) {
        reply.append(text);
        sendDelta(env, chatID, text);
    });
    // Read as soon as the stream returns. A stop keeps the partial reply stored but suppresses the
    // error sentence.
    bool stopped = stop.stop_requested();
    Json done = storeReply(env, chatID, reply);
    if (!stopped) {
        // A refusal still stores whatever text came, then adds the declined sentence.
        if (!res) sendError(env, chatID, chatErrMessage(res.error()));
        else if (res->stopReason == "refusal") sendError(env, chatID, kDeclined);
    }
    env.emit("chat:done", done);
    env.emit("chat:changed", idOnly(chatID));
    // clearRun comes last, after every event of the turn has been emitted.
    env.clearRun();
}

Result<ChatUsageInfo> servedChatUsage(std::vector<ChatModel>* models) {
    cloudClient c;
    c.timeout = std::chrono::seconds(30);
    Json reply;
    TRY(c.doWith("GET", "/v1/ai/usage", nullptr, &reply));
    ChatUsageInfo info;
    getField(reply, "configured", info.configured);
    getField(reply, "percent_used", info.percentUsed);
    getField(reply, "renews_at", info.renewsAt);
    if (models) {
        // The list is cleared first, so a reply without a models array yields an empty list.
        models->clear();
        if (auto it = reply.find("models"); it != reply.end() && it->is_array())
            for (const auto& m : *it) {
                ChatModel cm;
                // Entries without an id are skipped; a missing name stays empty.
                if (m.is_object() && getField(m, "id", cm.id)) {
                    getField(m, "name", cm.name);
                    models->push_back(std::move(cm));
                }
            }
    }
    return info;
}

void runChatTurnServed(std::stop_token stop, const chatTurnEnv& env, const std::string& chatID,
                       const std::string& model, const std::vector<chatTurn>& turns) {
    // A failure before the stream began.
    auto failEarly = [&](const std::string& sentence) {
        // No chat:changed follows, since nothing was stored.
        if (!stop.stop_requested()) sendError(env, chatID, sentence);
        env.emit("chat:done", idOnly(chatID));
        env.clearRun();
    };
    Json body = Json::object();
    body["messages"] = Json::array();
    // The served history is plain role and content strings, unlike the block form that
    // anthropicHistory builds.
    for (const auto& t : turns) body["messages"].push_back(Json{{"role", t.role}, {"content", t.content}});
    body["model"] = model;
    std::string base = cloudAPIBase();
    // A build without the served chat: the own key is the way to chat at all.
    if (!checkServiceURL(base))
        return failEarly("Quick chat is not served by this build. Add your own Anthropic API key in Settings, "
                         "under AI, then send again.");

    http::Request req;
    req.method = "POST";
    req.url = base + "/v1/ai/chat";
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
    // Without a stored session token the request goes out without authorization, and the cloud's
    // failure code then chooses the sentence.
    if (std::string token = storedSessionToken(); !token.empty())
        req.headers.emplace_back("Authorization", "Bearer " + token);
    req.body = dumpJson(body);
    req.maxBody = 0; // only a stop ends a long reply
    req.stop = stop;

    std::string reply, event, errorMessage, stopReason, renewsAt;
    bool errorCame = false, doneCame = false;
    double percentUsed = 0;
    // The event name persists until the next "event:" line, so each "data:" line is read under the
    // most recent one. Data that is not a JSON object is ignored.
    auto onLine = [&](std::string_view line) -> bool {
        if (line.starts_with("event: ")) {
            event = std::string(line.substr(7));
            return true;
        }
        if (!line.starts_with("data: ")) return true;
        auto data = parseJson(line.substr(6));
        if (!data || !data->is_object()) return true;
        if (event == "delta") {
            std::string text;
            if (getField(*data, "text", text) && !text.empty()) {
                reply += text;
                sendDelta(env, chatID, text);
            }
        } else if (event == "error") {
            // Only the first error event's message is kept.
            if (!errorCame) getField(*data, "message", errorMessage);
            errorCame = true;
        } else if (event == "done") {
            doneCame = true;
            getField(*data, "stop_reason", stopReason);
            getField(*data, "percent_used", percentUsed);
            getField(*data, "renews_at", renewsAt);
        }
        return true;
    };
    lineReply r = sendForLines(std::move(req), kMaxServedLine, kMaxFailureBody, onLine);
    // Status 0 means no response head arrived.
    if (r.status == 0) return failEarly(kUnreachable);
    // Usage is looked up only when the body carries the allowance code.
    if (r.status != 200) return failEarly(servedChatErrMessage(r.status, r.failureBody, env.usage));

    bool stopped = stop.stop_requested();
    Json done = storeReply(env, chatID, reply);
    if (!stopped) {
        if (errorCame) sendError(env, chatID, errorMessage);
        else if (!doneCame) sendError(env, chatID, kDropped);
        else if (stopReason == "refusal") sendError(env, chatID, kDeclined);
    }
    env.emit("chat:done", done);
    env.emit("chat:changed", idOnly(chatID));
    // The usage figures come only from the done event, so a dropped stream emits no chat:usage.
    if (doneCame) {
        Json usage{{"chatId", chatID}, {"byo", false}, {"configured", true}, {"percentUsed", percentUsed}};
        if (!renewsAt.empty()) usage["renewsAt"] = renewsAt;
        env.emit("chat:usage", usage);
    }
    env.clearRun();
}

} // namespace vesk
