// Mirror keys, frames and descriptors, checked byte for byte and against the browser's side
// (the stand-in's peer.mjs).
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"
#include "cloud/mirrorframe.h"
#include "store/crypto.h"

namespace vesk::test {
namespace {

using nlohmann::json;

// Writes each byte as two lowercase hex digits, high nibble first, so the byte 0x4a becomes "4a";
// the peer script exchanges binary values in this form.
std::string hex(std::string_view bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}
// Reverses hex() two characters at a time; the i + 1 < size bound drops a trailing odd character,
// and std::stoi throws on a non-hex pair.
std::string unhex(std::string_view h) {
    std::string out;
    // Each pair is parsed as base 16, so "1f" becomes the single char 0x1f.
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

// One answer of `node peer.mjs <op>`.
json peer(const std::string& op, const json& req) {
    ProcessSpec spec;
    // The peer script gets the operation as its argument and the request as one JSON line on
    // standard input.
    spec.argv = {"node", std::string(VESK_SOURCE_DIR) + "/tests/standins/cloud/peer.mjs", op};
    spec.input = req.dump() + "\n";
    auto r = runProcess(spec);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // A process that failed to run yields a null JSON value after recording the failure.
    if (!r) return nullptr;
    // Only the first line of output is the answer; parsing without exceptions turns bad text into
    // a discarded value.
    auto j = json::parse(r->out.substr(0, r->out.find('\n')), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r->out << r->err;
    // The peer reports its own failures as an "error" member.
    EXPECT_FALSE(j.contains("error")) << j.dump();
    return j;
}

// A fixed 32-byte frame key of 0x42 bytes, so sealed frames can be compared with the peer's.
const std::string kFrameKey(32, '\x42');

TEST(MirrorFrame, SealedFramesOpenToTheirFields) {
    struct Case {
        const char* name;
        uint8_t type;
        uint64_t seq;
        std::string data;
        size_t base64Len; // 0: not checked
    };
    const Case cases[] = {
        {"empty live frame", kMirrorFrameLive, 0, "", 52},
        {"snapshot", kMirrorFrameSnapshot, 7, "hello\r\n", 0},
        {"input", kMirrorFrameInput, 1, "echo hi\r", 0},
        {"largest sequence", kMirrorFrameLive, UINT64_MAX, std::string("\0\xff", 2), 0},
        {"a 32 KiB piece", kMirrorFrameSnapshot, 3, std::string(32768, 'x'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sealing is not compared byte for byte here; only the opened fields and the sizes are
        // checked.
        auto sealed = sealMirrorFrame(kFrameKey, c.type, c.seq, c.data);
        ASSERT_TRUE(sealed) << sealed.error().message();
        if (c.base64Len) {
            // The empty live frame decodes to 37 bytes (12 + 9 + 0 + 16), and base64 of 37 bytes
            // is 4 * ceil(37 / 3) = 52 characters.
            EXPECT_EQ(sealed->size(), c.base64Len);
        }
        auto raw = base64Decode(*sealed);
        ASSERT_TRUE(raw);
        // The 9 bytes are the type byte plus the 8-byte sequence; 28 more bytes come from sealing.
        EXPECT_EQ(raw->size(), 12 + 9 + c.data.size() + 16);
        auto f = openMirrorFrame(kFrameKey, *sealed);
        ASSERT_TRUE(f) << f.error().message();
        EXPECT_EQ(f->type, c.type);
        EXPECT_EQ(f->seq, c.seq);
        EXPECT_EQ(f->data, c.data);
    }
}

TEST(MirrorFrame, SequenceIsBigEndian) {
    auto sealed = sealMirrorFrame(kFrameKey, kMirrorFrameLive, 1, "ab");
    ASSERT_TRUE(sealed);
    // Opening with gcmOpen directly shows the payload is base64 of a plain sealed message whose
    // plaintext is the type, the sequence and the data.
    auto plain = gcmOpen(kFrameKey, *base64Decode(*sealed));
    ASSERT_TRUE(plain);
    // Type byte 01 (a live frame), then sequence 1 as eight big-endian bytes, then "ab" as 6162.
    EXPECT_EQ(hex(*plain), "01" "0000000000000001" "6162");
}

TEST(MirrorFrame, BadPayloadsFail) {
    auto other = sealMirrorFrame(std::string(32, '\x43'), kMirrorFrameInput, 1, "x");
    ASSERT_TRUE(other);
    // An eight-byte plaintext sealed under the right key opens, but is one byte short of the
    // 9-byte type and sequence header.
    auto eight = gcmSeal(kFrameKey, std::string(8, '\0'));
    ASSERT_TRUE(eight);
    struct Case {
        const char* name;
        std::string payload;
        std::string message; // empty: any failure
    };
    const Case cases[] = {
        {"not base64", "***", ""},
        {"another key", *other, ""},
        {"eight bytes", base64Encode(*eight), "mirror frame too short"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = openMirrorFrame(kFrameKey, c.payload);
        ASSERT_FALSE(f);
        if (!c.message.empty()) {
            EXPECT_EQ(f.error().message(), c.message);
        }
    }
}

TEST(MirrorFrame, MetaKeyIsStableAndMatchesTheBrowser) {
    std::string master = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    auto a = deriveMirrorKey(master);
    auto b = deriveMirrorKey(master);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(*a, *b);
    // A different master yields a different meta key.
    EXPECT_NE(*a, *deriveMirrorKey(std::string(32, '\x01')));
    // The peer derives its key from the same master, and the results are compared as hex.
    auto p = peer("mirror-key", {{"masterKey", hex(master)}});
    EXPECT_EQ(p["metaKey"], hex(*a));
}

TEST(MirrorFrame, FramesCrossWithTheBrowser) {
    // Ours opened by the browser.
    auto sealed = sealMirrorFrame(kFrameKey, kMirrorFrameLive, 258, "out\x01");
    ASSERT_TRUE(sealed);
    auto opened = peer("frame-open", {{"key", hex(kFrameKey)}, {"payload", *sealed}});
    EXPECT_EQ(opened["type"], 1);
    EXPECT_EQ(opened["seq"], 258);
    EXPECT_EQ(opened["data"], hex("out\x01"));
    // The browser's opened here.
    auto theirs = peer("frame-seal", {{"key", hex(kFrameKey)}, {"type", 2}, {"seq", 9}, {"data", hex("echo hi\r")}});
    auto f = openMirrorFrame(kFrameKey, theirs["payload"].get<std::string>());
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->type, kMirrorFrameInput);
    EXPECT_EQ(f->seq, 9u);
    EXPECT_EQ(f->data, "echo hi\r");
}

TEST(MirrorFrame, DescriptorKeepsItsOrderAndOpensInTheBrowser) {
    mirrorDescriptor d;
    d.sessionId = "0123456789abcdef";
    d.title = "bash";
    d.path = "/home/u/acme";
    d.cols = 80;
    d.rows = 24;
    d.createdAt = iso(1767225600);
    d.key = base64Encode(kFrameKey);
    // With the optional ids, card_ref and brief empty they are left out, while busy and agent
    // still appear as false and "".
    EXPECT_EQ(dumpJson(descriptorJson(d)),
              R"({"session_id":"0123456789abcdef","title":"bash","path":"/home/u/acme","cols":80,"rows":24,)"
              R"("busy":false,"agent":"","created_at":"2026-01-01T00:00:00Z","key":")" + d.key + R"("})");
    d.deviceId = "dev1";
    d.projectId = "p1";
    d.cardId = "c1";
    d.cardRef = "ACM-3";
    d.brief = "fix it";
    d.busy = true;
    d.agent = "claude";
    Json j = descriptorJson(d);
    std::vector<std::string> keys;
    // Iterating the Json shows the fields come out in the order the descriptor writes them, not
    // sorted.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "device_id", "title", "path", "project_id", "card_id",
                                              "card_ref", "brief", "cols", "rows", "busy", "agent", "created_at",
                                              "key"}));
    std::string master(32, '\x07');
    auto meta = deriveMirrorKey(master);
    // Sealed under the derived meta key; the peer gets only the master and must derive the same
    // key to open it.
    auto sealed = sealDescriptor(*meta, j);
    ASSERT_TRUE(sealed);
    auto opened = peer("descriptor-open", {{"masterKey", hex(master)}, {"meta", *sealed}});
    EXPECT_EQ(opened["card_ref"], "ACM-3");
    EXPECT_EQ(opened["key"], d.key);
    EXPECT_EQ(opened["busy"], true);
}

TEST(MirrorFrame, MessagesLeaveEmptyFieldsOut) {
    mirrorMessage m{.type = "sessions", .sessions = "[]"};
    // The sessions text is embedded as raw JSON, so "[]" appears unquoted, and every empty field
    // is left out.
    EXPECT_EQ(encodeMirrorMessage(m), R"({"type":"sessions","sessions":[]})");
    mirrorMessage o{.type = "output", .sessionId = "t1", .payload = "AA==", .clientId = "v1"};
    EXPECT_EQ(encodeMirrorMessage(o), R"({"type":"output","session_id":"t1","payload":"AA==","client_id":"v1"})");
    // Texts from the relay are escaped as JSON.
    mirrorMessage q{.type = "detach", .sessionId = "t\"1", .clientId = "v\n\x01", .label = "Ann's \xc3\xa9"};
    EXPECT_EQ(encodeMirrorMessage(q), R"({"type":"detach","session_id":"t\"1","client_id":"v\n\u0001","label":"Ann's é"})");
    // Decoding the encoded message gives back the escaped client id intact.
    EXPECT_EQ(decodeMirrorMessage(encodeMirrorMessage(q))->clientId, q.clientId);
    auto in = decodeMirrorMessage(R"({"type":"attach","session_id":"t1","client_id":"v2","label":"Firefox"})");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->type, "attach");
    EXPECT_EQ(in->clientId, "v2");
    EXPECT_EQ(in->label, "Firefox");
    EXPECT_FALSE(decodeMirrorMessage("not json"));
    // Valid JSON that is not an object is refused as well.
    EXPECT_FALSE(decodeMirrorMessage("[1]"));
}

} // namespace
} // namespace vesk::test
