/*
 * Exercises the sealed box built on X25519: boxSeal and boxSealWith produce bytes that boxOpen
 * turns back into the message and the sender's public key, but only when both sides give the same
 * purpose text. The tests pin the layout (ephemeral public key at 0, sender public key at 32,
 * nonce at 64, 92 bytes of overhead), the exact error texts and the fingerprint form. They also
 * check agreement with a separate Node implementation, which is driven by JSON on stdin and
 * stdout.
 */
#include <gtest/gtest.h>

#include "base/ids.h"
#include "base/json_record.h"
#include "base/process.h"
#include "store/boxcrypto.h"
#include "support/test_env.h"

using namespace vesk;

namespace {

// Each instance draws two fresh key pairs, so no two tests share keys.
struct Parties {
    X25519Keypair sender = *x25519Keypair();
    X25519Keypair recipient = *x25519Keypair();
};

// Turns pairs of hex digits into bytes, so "0aff" gives the bytes 10 and 255. A final odd digit is
// ignored because the loop needs two characters, and a non-hex pair makes std::stoi throw.
std::string unhex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

} // namespace

TEST(SealedBox, RoundTripAndLayout) {
    Parties p;
    for (std::string msg : {std::string(), std::string(32, '\x07'), std::string("project key")}) {
        auto box = boxSeal(p.sender.privateKey, p.sender.publicKey, p.recipient.publicKey, msg, "project-key");
        ASSERT_TRUE(box) << box.error().message();
        // The overhead is 32 ephemeral + 32 sender + 12 nonce + 16 further bytes = 92, so the
        // empty message seals to 92 bytes and the 11-byte text to 103.
        EXPECT_EQ(box->size(), msg.size() + 92);
        EXPECT_EQ(box->substr(32, 32), p.sender.publicKey);
        auto opened = boxOpen(p.recipient.privateKey, p.recipient.publicKey, *box, "project-key");
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->message, msg);
        EXPECT_EQ(opened->senderPublic, p.sender.publicKey);
    }
    auto a = boxSeal(p.sender.privateKey, p.sender.publicKey, p.recipient.publicKey, "m", "p");
    auto b = boxSeal(p.sender.privateKey, p.sender.publicKey, p.recipient.publicKey, "m", "p");
    // boxSeal draws its ephemeral key and nonce at random, so two seals of one message differ;
    // boxSealWith with both fixed gives identical bytes.
    EXPECT_NE(*a, *b);
    std::string eph = randomBytes(32), nonce = randomBytes(12);
    auto c = boxSealWith(eph, p.sender.privateKey, p.sender.publicKey, p.recipient.publicKey, nonce, "m", "p");
    auto d = boxSealWith(eph, p.sender.privateKey, p.sender.publicKey, p.recipient.publicKey, nonce, "m", "p");
    EXPECT_EQ(*c, *d);
    EXPECT_EQ(c->substr(0, 32), *x25519Public(eph));
    EXPECT_EQ(c->substr(64, 12), nonce);
}

TEST(SealedBox, EveryByteAndThePurposeCount) {
    Parties p;
    std::string box = *boxSeal(p.sender.privateKey, p.sender.publicKey, p.recipient.publicKey, "secret", "project-key");
    EXPECT_EQ(boxOpen(p.recipient.privateKey, p.recipient.publicKey, box, "pairing-mk").error().message(),
              "box did not open");
    // The indices fall in the ephemeral key (0, 31), the sender key (40, 63), the nonce (70) and
    // past the 76-byte header (80 and the last byte), so a flip in any part must make opening
    // fail.
    for (size_t i : {size_t(0), size_t(31), size_t(40), size_t(63), size_t(70), size_t(80), box.size() - 1}) {
        std::string changed = box;
        changed[i] ^= 0x01;
        auto r = boxOpen(p.recipient.privateKey, p.recipient.publicKey, changed, "project-key");
        EXPECT_FALSE(r) << "byte " << i;
    }
    X25519Keypair other = *x25519Keypair();
    // Sealing refuses a mismatched key pair by name. Opening with a recipient public key that does
    // not match gets only the generic text also used for a wrong purpose.
    EXPECT_EQ(boxOpen(p.recipient.privateKey, other.publicKey, box, "project-key").error().message(),
              "box did not open");
}

TEST(SealedBox, ErrorTexts) {
    Parties p;
    std::string k32(32, 'k'), pub = p.recipient.publicKey, n12(12, 'n');
    const auto& sp = p.sender.privateKey;
    const auto& su = p.sender.publicKey;
    // Every call runs while the array is built, so each case holds a finished Result. Ephemeral
    // and sender private keys share one message, and both public keys share another.
    struct Case {
        std::string name;
        Result<std::string> got;
        std::string want;
    } cases[] = {
        {"short ephemeral", boxSealWith("x", sp, su, pub, n12, "m", "p"), "private key must be 32 bytes"},
        {"short sender", boxSealWith(k32, "x", su, pub, n12, "m", "p"), "private key must be 32 bytes"},
        {"short sender public", boxSealWith(k32, sp, "x", pub, n12, "m", "p"), "public key must be 32 bytes"},
        {"short recipient", boxSealWith(k32, sp, su, "x", n12, "m", "p"), "public key must be 32 bytes"},
        {"empty purpose", boxSealWith(k32, sp, su, pub, n12, "m", ""), "box purpose must not be empty"},
        {"foreign pair", boxSealWith(k32, sp, p.recipient.publicKey, pub, n12, "m", "p"),
         "public key does not belong to the private key"},
        {"zero recipient", boxSealWith(k32, sp, su, std::string(32, '\0'), n12, "m", "p"), "shared secret is all zero"},
        {"short nonce", boxSealWith(k32, sp, su, pub, "n", "m", "p"), "nonce must be 12 bytes"},
        {"x25519Public", x25519Public("short"), "private key must be 32 bytes"},
        {"agree private", boxAgree("short", pub), "private key must be 32 bytes"},
        {"agree public", boxAgree(k32, "short"), "public key must be 32 bytes"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.got) << c.name;
        EXPECT_EQ(c.got.error().message(), c.want) << c.name;
    }
    auto open = [&](std::string_view priv, std::string_view pubk, std::string_view box, std::string_view purpose) {
        auto r = boxOpen(priv, pubk, box, purpose);
        return r ? std::string("opened") : r.error().message();
    };
    // 91 bytes is one short of the 92-byte minimum. The next three calls reuse it and still get
    // the key and purpose errors, so those checks come before the length check.
    std::string box91(91, 'b');
    EXPECT_EQ(open(p.recipient.privateKey, pub, box91, "p"), "box is too short");
    EXPECT_EQ(open("x", pub, box91, "p"), "private key must be 32 bytes");
    EXPECT_EQ(open(p.recipient.privateKey, "x", box91, "p"), "public key must be 32 bytes");
    EXPECT_EQ(open(p.recipient.privateKey, pub, box91, ""), "box purpose must not be empty");
    // 32 + 60 = 92 bytes just meets the minimum, so the error here comes from key agreement, not
    // from the length.
    std::string zeroEph = std::string(32, '\0') + std::string(60, 'b');
    EXPECT_EQ(open(p.recipient.privateKey, pub, zeroEph, "p"), "shared secret is all zero");
}

TEST(SealedBox, Fingerprint) {
    // SHA-256 of 32 zero bytes starts 66687aad.
    EXPECT_EQ(keyFingerprint(std::string(32, '\0')), "6668 7aad");
    std::string fp = keyFingerprint(x25519Keypair()->publicKey);
    // The fingerprint is two groups of four lowercase hex digits joined by one space, 9 characters
    // in all.
    ASSERT_EQ(fp.size(), 9u);
    EXPECT_EQ(fp[4], ' ');
    EXPECT_TRUE(isLowerHex(fp.substr(0, 4), 4) && isLowerHex(fp.substr(5), 4));
}

// Our boxes open with an independent implementation on Node's crypto, and its boxes open here.
TEST(SealedBox, CrossCheckWithNode) {
    VESK_NEEDS(runProcess({.argv = {"node", "--version"}}), "node is not installed");
    std::string script = std::string(VESK_SOURCE_DIR) + "/tests/store/boxcheck.mjs";
    // Sends one JSON request to the script on stdin and parses its stdout. On a failed run or
    // unparsable output it records a failure and returns an empty object, so the value() lookups
    // below fall back to empty defaults and fail their checks instead of crashing.
    auto node = [&](const Json& req) {
        auto r = runProcess({.argv = {"node", script}, .input = dumpJson(req)});
        EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().message());
        auto j = parseJson(r ? r->out : "{}");
        return j ? *j : Json::object();
    };
    Parties p;
    // The random tail makes the message binary, so it crosses to Node hex-encoded and is compared
    // in hex.
    std::string message = "a project key: " + randomBytes(32);
    std::string box = *boxSeal(p.sender.privateKey, p.sender.publicKey, p.recipient.publicKey, message, "project-key");
    Json opened = node({{"op", "open"},
                        {"recipientPrivate", hexEncode(p.recipient.privateKey)},
                        {"recipientPublic", hexEncode(p.recipient.publicKey)},
                        {"box", hexEncode(box)},
                        {"purpose", "project-key"}});
    EXPECT_EQ(opened.value("message", ""), hexEncode(message)) << dumpJson(opened);
    EXPECT_EQ(opened.value("sender", ""), hexEncode(p.sender.publicKey));

    Json sealed = node({{"op", "seal"},
                        {"recipientPublic", hexEncode(p.recipient.publicKey)},
                        {"message", hexEncode(message)},
                        {"purpose", "pairing-mk"}});
    std::string nodeBox = unhex(sealed.value("box", ""));
    auto mine = boxOpen(p.recipient.privateKey, p.recipient.publicKey, nodeBox, "pairing-mk");
    ASSERT_TRUE(mine) << mine.error().message() << " " << dumpJson(sealed);
    EXPECT_EQ(mine->message, message);
    EXPECT_EQ(hexEncode(mine->senderPublic), sealed.value("senderPublic", ""));
    // Node sealed this box under pairing-mk, so opening it under project-key must fail: its boxes
    // bind the purpose as ours do.
    EXPECT_FALSE(boxOpen(p.recipient.privateKey, p.recipient.publicKey, nodeBox, "project-key"));
}
