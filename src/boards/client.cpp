/*
 * Implements the board half of the cloud client: reading row fields, board API requests and the
 * agent processes' key session. For each field, a present plain value wins; otherwise its sealed
 * twin is opened with the project key from a keySource. Requests go through cloudClient::doWith
 * with every id escaped as one path segment. Replies decode leniently through call and listAt,
 * while twin plaintext decodes strictly through openTwinAs. boardSession loads the master key
 * once, then fetches each project's wrapped key from the project detail, unwraps it and caches it
 * by cloud id under one mutex.
 */
#include "boards/client.h"

#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"
#include "cloud/account.h"
#include "store/crypto.h"

namespace vesk {

std::optional<Json> Base64Bytes::encode(const std::string& v) { return Json(base64Encode(v)); }

// out is written only when the value is a JSON string and decodes as base64, so a failed decode
// leaves the caller's value untouched.
bool Base64Bytes::decode(const Json& j, std::string& out) {
    if (!j.is_string()) return false;
    auto raw = base64Decode(j.get<std::string>());
    if (!raw) return false;
    out = std::move(*raw);
    return true;
}

// id starts empty, so a payload that is not an object gives an empty card id; handleDeviceCommand
// rejects such commands.
std::string deviceCommandRow::cardID() const {
    if (!payload.is_object()) return "";
    std::string id;
    getField(payload, "card_id", id);
    return id;
}

// Compared with is() by cardContentOf, cardWorkOf and commentBodyOf to tell a row with no twin
// apart from a twin that failed to open.
const Error errNoContent = Error::make("the row carries no content");

Result<std::string> noVaultKey() { return fail("this project's vault key is not available here"); }

// Checks run before any decryption: a key that is not 32 bytes or empty sealed bytes fails at
// once. Later failures are wrapped as "decrypting" or "decoding", so the message names the stage
// that broke.
Result<Json> openJSON(std::string_view key, std::string_view sealed) {
    if (key.size() != 32) return fail("project key must be 32 bytes");
    if (sealed.empty()) return fail("nothing to decrypt");
    auto plain = gcmOpen(key, sealed);
    if (!plain) return fail(wrap(plain.error(), "decrypting"));
    auto j = parseJson(*plain);
    if (!j) return fail(wrap(j.error(), "decoding"));
    return std::move(*j);
}

Result<Json> openTwin(std::string_view twin, const keySource& keys) {
    // The empty twin is checked before the key is asked for, so a row with no content never
    // triggers a key lookup, which through boardSession can mean a network request.
    if (twin.empty()) return fail(errNoContent);
    auto key = keys ? keys() : noVaultKey();
    if (!key) return fail(key.error());
    return openJSON(*key, twin);
}

namespace {

// A twin's plaintext read into a record; a value of the wrong shape is a decoding error.
template <class T>
Result<T> openTwinAs(std::string_view twin, const keySource& keys) {
    auto j = TRY(openTwin(twin, keys));
    T out{};
    // Strict mode turns a plaintext of the wrong shape into an error, unlike readReply below.
    if (auto r = rec::read(j, out, rec::Mode::strict); !r) return fail(wrap(r.error(), "decoding"));
    return out;
}

template <class T>
Result<T> readReply(const Json& reply) {
    T out{};
    (void)rec::read(reply, out, rec::Mode::lenient);
    return out;
}

// One request whose reply decodes into T; the record as far as it was filled comes with an error.
template <class T>
Result<T> call(const cloudClient& c, std::string_view method, const std::string& path, const Json* body) {
    Json reply;
    // A request failure returns doWith's error unchanged; only a successful reply is decoded.
    if (auto r = c.doWith(method, path, body, &reply); !r) return fail(r.error());
    return readReply<T>(reply);
}

template <class T>
Result<std::vector<T>> listAt(const cloudClient& c, const std::string& path, const char* key) {
    Json reply;
    TRY(c.doWith("GET", path, nullptr, &reply));
    std::vector<T> out;
    // A reply without the key, or with a non-array value under it, gives an empty list rather than
    // an error.
    if (auto it = reply.find(key); it != reply.end() && it->is_array())
        for (const auto& e : *it) out.push_back(readReply<T>(e).value());
    return out;
}

std::string seg(const std::string& s) { return escapePathSegment(s); }

// Ignores anything but an object. Its keys overwrite same-named keys already in the body, so the
// call order decides who wins: in cardRelease, extra can replace session, outcome and force but
// not summary or work, which are set after it.
void mergeExtra(Json& body, const Json& extra) {
    if (!extra.is_object()) return;
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
}

} // namespace

std::string rowName(const std::optional<std::string>& plain, std::string_view nameCt, const keySource& keys) {
    // A twin that fails to open gives an empty name; the error is dropped.
    if (plain) return *plain;
    auto r = openTwinAs<nameCT>(nameCt, keys);
    return r ? r->name : std::string();
}

std::string rowLabel(const std::optional<std::string>& plain, std::string_view labelCt, const keySource& keys) {
    if (plain) return *plain;
    auto r = openTwinAs<labelCT>(labelCt, keys);
    return r ? r->label : std::string();
}

// A plain title means the content twin is never opened. Plain description, checklist and links
// then replace whatever the twin held. For example, a row with title "Fix login" and a sealed
// content twin yields just that title plus any plain fields. An empty twin gives default content
// rather than an error.
Result<cardContent> cardContentOf(const keySource& keys, const cardRow& card) {
    cardContent out;
    if (card.title) {
        out.title = *card.title;
    } else if (auto r = openTwinAs<cardContent>(card.content_ct, keys); r) {
        out = std::move(*r);
    } else if (!r.error().is(errNoContent)) {
        return fail(r.error());
    }
    if (card.description) out.description = *card.description;
    if (card.checklist) out.checklist = *card.checklist;
    if (card.links) out.links = *card.links;
    return out;
}

Result<cardWork> cardWorkOf(const keySource& keys, const cardRow& card) {
    // A plain work record wins; an empty twin gives a default cardWork; any other opening error is
    // returned.
    if (card.work) return *card.work;
    auto r = openTwinAs<cardWork>(card.work_ct, keys);
    if (r) return std::move(*r);
    if (r.error().is(errNoContent)) return cardWork{};
    return fail(r.error());
}

Result<std::string> commentBodyOf(const keySource& keys, const commentRow& comment) {
    // A plain body wins; an empty twin gives an empty string; other opening errors are returned.
    if (comment.body) return *comment.body;
    auto r = openTwinAs<commentBody>(comment.body_ct, keys);
    if (r) return std::move(r->body);
    if (r.error().is(errNoContent)) return std::string();
    return fail(r.error());
}

// ---- requests ----

Result<boardList> boardsList(const cloudClient& c, const std::string& cloudID) {
    // Reads only version, boards, columns and tags from the reply.
    Json reply;
    TRY(c.doWith("GET", "/v1/projects/" + seg(cloudID) + "/boards", nullptr, &reply));
    boardList out;
    getField(reply, "version", out.version);
    getField(reply, "boards", out.boards);
    getField(reply, "columns", out.columns);
    getField(reply, "tags", out.tags);
    return out;
}

Result<newBoard> boardCreate(const cloudClient& c, const std::string& cloudID, const std::string& name,
                             const std::vector<std::pair<std::string, std::string>>& defaultColumns) {
    Json body = {{"name", name}};
    // default_column_names is sent only when names are given; a repeated kind keeps its last name
    // because each assignment overwrites the object key.
    if (!defaultColumns.empty()) {
        Json names = Json::object();
        for (const auto& [kind, col] : defaultColumns) names[kind] = col;
        body["default_column_names"] = std::move(names);
    }
    Json reply;
    TRY(c.doWith("POST", "/v1/projects/" + seg(cloudID) + "/boards", &body, &reply));
    newBoard out;
    getField(reply, "board", out.board);
    getField(reply, "columns", out.columns);
    return out;
}

Result<columnRow> columnCreate(const cloudClient& c, const std::string& boardID, const Json& body) {
    return call<columnRow>(c, "POST", "/v1/boards/" + seg(boardID) + "/columns", &body);
}

Result<columnRow> columnPatch(const cloudClient& c, const std::string& columnID, const Json& body) {
    return call<columnRow>(c, "PATCH", "/v1/columns/" + seg(columnID), &body);
}

Result<void> columnDelete(const cloudClient& c, const std::string& columnID) {
    return c.doWith("DELETE", "/v1/columns/" + seg(columnID), nullptr, nullptr);
}

Result<cardList> cardsList(const cloudClient& c, const std::string& boardID, bool archived) {
    Json reply;
    // The archived flag travels as query value 1 or 0.
    TRY(c.doWith("GET", "/v1/boards/" + seg(boardID) + "/cards?archived=" + (archived ? "1" : "0"), nullptr, &reply));
    cardList out;
    getField(reply, "version", out.version);
    getField(reply, "cards", out.cards);
    return out;
}

Result<cardDetail> cardDetailAt(const cloudClient& c, const std::string& path) {
    return call<cardDetail>(c, "GET", path, nullptr);
}

Result<cardDetail> cardGet(const cloudClient& c, const std::string& cardID) {
    return cardDetailAt(c, "/v1/cards/" + seg(cardID));
}

Result<cardDetail> cardBySeq(const cloudClient& c, const std::string& cloudID, int64_t seq) {
    // The sequence number is formatted as decimal and escaped like any other segment.
    return cardDetailAt(c, "/v1/projects/" + seg(cloudID) + "/cards/" + seg(std::to_string(seq)));
}

Result<cardRow> cardCreate(const cloudClient& c, const std::string& boardID, const Json& body) {
    return call<cardRow>(c, "POST", "/v1/boards/" + seg(boardID) + "/cards", &body);
}

Result<cardRow> cardPatch(const cloudClient& c, const std::string& cardID, const Json& body) {
    return call<cardRow>(c, "PATCH", "/v1/cards/" + seg(cardID), &body);
}

Result<cardRow> cardClaim(const cloudClient& c, const std::string& cardID, const std::string& session,
                          const std::string& agent, const std::string& deviceID, bool force) {
    // force is always sent; agent and device_id are left out when empty.
    Json body = {{"session", session}, {"force", force}};
    if (!agent.empty()) body["agent"] = agent;
    if (!deviceID.empty()) body["device_id"] = deviceID;
    return call<cardRow>(c, "POST", "/v1/cards/" + seg(cardID) + "/claim", &body);
}

Result<cardRow> cardRelease(const cloudClient& c, const std::string& cardID, const std::string& session,
                            const std::string& outcome, const std::string& summary,
                            const std::optional<cardWork>& work, bool force, const Json& extra) {
    Json body = {{"session", session}, {"outcome", outcome}, {"force", force}};
    mergeExtra(body, extra);
    if (!summary.empty()) body["summary"] = summary;
    if (work) body["work"] = Json(*work);
    return call<cardRow>(c, "POST", "/v1/cards/" + seg(cardID) + "/release", &body);
}

Result<void> cardProgress(const cloudClient& c, const std::string& cardID, const std::string& session,
                          std::optional<int64_t> percent, std::optional<int64_t> step, std::optional<int64_t> total,
                          const Json& extra, const std::string& state, const std::string& label) {
    // extra is merged after session and state, so it can replace them, while percent, step, total
    // and label are set afterwards and override extra. Each optional number goes out only when
    // present.
    Json body = {{"session", session}, {"state", state}};
    mergeExtra(body, extra);
    if (percent) body["percent"] = *percent;
    if (step) body["step"] = *step;
    if (total) body["total"] = *total;
    if (!label.empty()) body["label"] = label;
    return c.doWith("POST", "/v1/cards/" + seg(cardID) + "/progress", &body, nullptr);
}

Result<commentRow> commentCreate(const cloudClient& c, const std::string& cardID, const std::string& clientID,
                                 const std::string& text, const Json& extra) {
    Json body = {{"body", text}};
    mergeExtra(body, extra);
    // client_id is added after extra, so a non-empty one overrides an extra key of the same name.
    if (!clientID.empty()) body["client_id"] = clientID;
    return call<commentRow>(c, "POST", "/v1/cards/" + seg(cardID) + "/comments", &body);
}

Result<void> cardCommentsMarkDelivered(const cloudClient& c, const std::string& cloudID,
                                       const std::vector<std::string>& commentIDs) {
    Json body = {{"comment_ids", commentIDs}};
    return c.doWith("POST", "/v1/projects/" + seg(cloudID) + "/comments/delivered", &body, nullptr);
}

Result<changeSet> boardChanges(const cloudClient& c, const std::string& cloudID, int64_t since, int64_t limit) {
    std::string path = "/v1/projects/" + seg(cloudID) + "/board/changes?since=" + std::to_string(since);
    // A limit of zero or less adds no limit parameter.
    if (limit > 0) path += "&limit=" + std::to_string(limit);
    return call<changeSet>(c, "GET", path, nullptr);
}

Result<boardContext> boardContextOf(const cloudClient& c, const std::string& cloudID) {
    return call<boardContext>(c, "GET", "/v1/projects/" + seg(cloudID) + "/board/context", nullptr);
}

Result<std::vector<deviceRow>> devicesList(const cloudClient& c) { return listAt<deviceRow>(c, "/v1/devices", "devices"); }

Result<std::vector<deviceCommandRow>> deviceCommandsQueued(const cloudClient& c, const std::string& deviceID) {
    return listAt<deviceCommandRow>(c, "/v1/devices/" + seg(deviceID) + "/commands?status=queued", "commands");
}

Result<void> deviceCommandAck(const cloudClient& c, const std::string& commandID, const std::string& status,
                              const std::string& code, const std::string& message) {
    Json body = {{"status", status}};
    // The result object is sent only with a non-empty code; a message without a code is dropped.
    if (!code.empty()) {
        Json result = {{"code", code}};
        if (!message.empty()) result["message"] = message;
        body["result"] = std::move(result);
    }
    return c.doWith("POST", "/v1/device-commands/" + seg(commandID) + "/ack", &body, nullptr);
}

Result<Json> boardProjectDetail(const cloudClient& c, const std::string& cloudID) {
    Json reply;
    TRY(c.doWith("GET", "/v1/projects/" + seg(cloudID), nullptr, &reply));
    return reply;
}

Json boardAttribution(const std::string& deviceID) {
    // The agent is "claude-code" only when CLAUDECODE is exactly "1". The model is trimmed, so a
    // value made only of spaces is left out.
    Json keys = {{"agent", getEnv("CLAUDECODE").value_or("") == "1" ? "claude-code" : "vesk-cli"}};
    std::string model(trimSpace(getEnv("VESK_AGENT_MODEL").value_or("")));
    if (!model.empty()) keys["agent_model"] = model;
    if (!deviceID.empty()) keys["device_id"] = deviceID;
    return keys;
}

// ---- boardSession ----

const char* const kBoardSignIn = "Sign in to Vesk Cloud in Vesk first";
const char* const kBoardUnlock = "Unlock the cloud vault in Vesk first";
const char* const kBoardNotSynced = "This project is not synced to Vesk Cloud";
const char* const kBoardFinishKeys = "Finish encryption setup in Vesk (Settings, Cloud security)";

cloudClient boardClient() {
    cloudClient c;
    c.timeout = std::chrono::seconds(30);
    return c;
}

Result<std::unique_ptr<boardSession>> newBoardSession() {
    // Fails before building anything when no session token is stored.
    if (storedSessionToken().empty()) return fail(kBoardSignIn);
    auto s = std::make_unique<boardSession>();
    s->c = boardClient();
    return s;
}

Result<std::string> boardSession::masterKey() {
    std::lock_guard lock(mu_);
    if (!mk_.empty()) return mk_;
    // loaded_ is set before the lookup, so a failed load is never retried by this session; every
    // later call fails with kBoardUnlock. The private key is kept only when it is exactly 32
    // bytes.
    if (loaded_) return fail(kBoardUnlock);
    loaded_ = true;
    auto mk = vesk::masterKey();
    if (!mk) return fail(kBoardUnlock);
    mk_ = *mk;
    if (auto priv = vesk::privateKey(); priv && priv->size() == 32) priv_ = *priv;
    return mk_;
}

Result<std::string> boardSession::projectKey(const std::string& cloudID) {
    // A project without a cloud id is reported as not synced before any lookup.
    if (cloudID.empty()) return fail(kBoardNotSynced);
    {
        std::lock_guard lock(mu_);
        if (auto it = keys_.find(cloudID); it != keys_.end()) return it->second;
    }
    // The cache lock is released first because masterKey takes the same non-recursive mutex. With
    // the lock free, two callers can both fetch the same key; the later write wins. Failures are
    // not cached, so the next call tries again.
    TRY(masterKey());
    auto detail = TRY(boardProjectDetail(c, cloudID));
    auto key = TRY(unwrapProjectKey(detail));
    std::lock_guard lock(mu_);
    keys_[cloudID] = key;
    return key;
}

Result<std::string> boardSession::unwrapProjectKey(const Json& detail) {
    std::string mk, priv;
    {
        std::lock_guard lock(mu_);
        mk = mk_;
        priv = priv_;
    }
    auto key = vesk::projectKey(c, mk, priv, detail, keyPins(pins));
    // A missing key pair becomes the setup sentence; every other error passes through as is.
    if (!key && key.error().is(errNoKeypair)) return fail(kBoardFinishKeys);
    return key;
}

} // namespace vesk
