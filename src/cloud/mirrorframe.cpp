/*
 * Builds what travels through the terminal relay. deriveMirrorKey runs OpenSSL's HKDF over the
 * master key to get the meta key. A frame's plaintext is one type byte, eight big-endian sequence
 * bytes and the data; it is sealed with gcmSeal and base64-encoded, and openMirrorFrame reverses
 * each step. Descriptors become JSON objects sealed with the meta key. Relay messages are written
 * by hand as JSON text and read back through the JSON parser. A sealed frame enters a message only
 * as its payload string.
 */
#include "cloud/mirrorframe.h"

#include <algorithm>
#include <array>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "base/json_record.h"
#include "base/text.h"
#include "store/crypto.h"

namespace vesk {

// No salt parameter is passed; the output length comes from out, so the key is always 32 bytes.
Result<std::string> deriveMirrorKey(std::string_view masterKey) {
    static constexpr char kInfo[] = "vesk-mirror-v1:meta";
    std::string out(32, '\0');
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return fail("deriving the mirror key: HKDF is unavailable");
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context is created before the fetched algorithm is released, and the context keeps its
    // own reference.
    EVP_KDF_free(kdf);
    if (!ctx) return fail("deriving the mirror key: out of memory");
    // The digest name is a mutable array because the OSSL_PARAM constructors take a non-const char
    // pointer.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(masterKey.data()), masterKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo), sizeof kInfo - 1),
        OSSL_PARAM_construct_end(),
    };
    int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    // Any return other than 1 counts as failure, and the partly written key is discarded.
    if (ok != 1) return fail("deriving the mirror key failed");
    return out;
}

Result<std::string> sealMirrorFrame(std::string_view frameKey, uint8_t type, uint64_t seq, std::string_view data) {
    // Byte 0 holds the type, bytes 1 to 8 the sequence number, and the data starts at byte 9.
    std::string plain(9 + data.size(), '\0');
    plain[0] = static_cast<char>(type);
    // The most significant byte comes first; seq 258 is written as six zero bytes followed by 0x01
    // and 0x02.
    for (int i = 0; i < 8; ++i) plain[1 + i] = static_cast<char>((seq >> (56 - 8 * i)) & 0xff);
    plain.replace(9, data.size(), data);
    std::string sealed = TRY(gcmSeal(frameKey, plain));
    return base64Encode(sealed);
}

Result<mirrorFrame> openMirrorFrame(std::string_view frameKey, std::string_view payload) {
    std::string sealed = TRY(base64Decode(payload));
    std::string plain = TRY(gcmOpen(frameKey, sealed));
    // Nine bytes is the bare header, so an opened frame of exactly 9 bytes yields empty data.
    if (plain.size() < 9) return fail("mirror frame too short");
    mirrorFrame f;
    f.type = static_cast<uint8_t>(plain[0]);
    // Shifting each byte in from the left rebuilds the big-endian number that sealMirrorFrame
    // wrote.
    for (int i = 0; i < 8; ++i) f.seq = (f.seq << 8) | static_cast<uint8_t>(plain[1 + i]);
    f.data = plain.substr(9);
    return f;
}

// Device, project, card ID, card ref and brief are left out when empty; every other field is
// written even when empty or zero.
Json descriptorJson(const mirrorDescriptor& d) {
    Json j = Json::object();
    j["session_id"] = d.sessionId;
    if (!d.deviceId.empty()) j["device_id"] = d.deviceId;
    j["title"] = d.title;
    j["path"] = d.path;
    if (!d.projectId.empty()) j["project_id"] = d.projectId;
    if (!d.cardId.empty()) j["card_id"] = d.cardId;
    if (!d.cardRef.empty()) j["card_ref"] = d.cardRef;
    if (!d.brief.empty()) j["brief"] = d.brief;
    j["cols"] = d.cols;
    j["rows"] = d.rows;
    j["busy"] = d.busy;
    j["agent"] = d.agent;
    j["created_at"] = d.createdAt;
    j["key"] = d.key;
    return j;
}

Result<std::string> sealDescriptor(std::string_view metaKey, const Json& descriptor) {
    std::string sealed = TRY(gcmSeal(metaKey, dumpJson(descriptor)));
    return base64Encode(sealed);
}

namespace {

// A JSON string of the text. Base64 (a payload, the bulk of the traffic) goes in as it is: it
// needs no escaping, and the serializer's walk through it cost more than sealing it.
void appendJsonString(std::string& out, std::string_view text) {
    // The lookup table is built once, at compile time, from the base64 alphabet plus the '='
    // padding.
    static constexpr auto kBase64 = [] {
        std::array<bool, 256> t{};
        for (unsigned char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
            t[c] = true;
        return t;
    }();
    // Text made only of these characters needs no JSON escaping, so wrapping it in quotes is
    // enough. Empty text also passes and becomes "". Anything else goes through the serializer.
    bool plain = std::all_of(text.begin(), text.end(), [](unsigned char c) { return kBase64[c]; });
    if (!plain) {
        out += dumpJson(Json(std::string(text)));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

} // namespace

std::string encodeMirrorMessage(const mirrorMessage& m) {
    // The type field is always written first, even when empty, so the output is always an object
    // with a type.
    std::string out = "{\"type\":";
    appendJsonString(out, m.type);
    auto field = [&out](const char* name, const std::string& value) {
        // Empty fields are skipped, and the decoder reads an absent field as empty.
        if (value.empty()) return;
        out += ",\"";
        out += name;
        out += "\":";
        appendJsonString(out, value);
    };
    field("session_id", m.sessionId);
    field("payload", m.payload);
    if (!m.sessions.empty()) {
        // The sessions text is parsed again so it is embedded as a real array; unparsable or
        // non-array text is sent as [] and keeps the message valid JSON.
        auto list = parseJson(m.sessions);
        out += ",\"sessions\":";
        out += dumpJson(list && list->is_array() ? *list : Json::array());
    }
    field("client_id", m.clientId);
    field("label", m.label);
    out += '}';
    return out;
}

std::optional<mirrorMessage> decodeMirrorMessage(std::string_view text) {
    auto j = parseJson(text);
    // Only a JSON object is accepted. The sessions list is kept only when it is an array, and is
    // turned back into text.
    if (!j || !j->is_object()) return std::nullopt;
    mirrorMessage m;
    getField(*j, "type", m.type);
    getField(*j, "session_id", m.sessionId);
    getField(*j, "payload", m.payload);
    getField(*j, "client_id", m.clientId);
    getField(*j, "label", m.label);
    if (auto it = j->find("sessions"); it != j->end() && it->is_array()) m.sessions = dumpJson(*it);
    return m;
}

} // namespace vesk
