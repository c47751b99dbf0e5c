/*
 * Covers AES-GCM sealing with a 32-byte key. gcmSeal puts a random 12-byte nonce in front of the
 * sealed text, and gcmSealNonce takes the nonce from the caller. gcmOpen splits the nonce off
 * again and authenticates the rest, and its error texts are checked word for word.
 */
#include <gtest/gtest.h>

#include "base/ids.h"
#include "store/crypto.h"

using namespace vesk;

TEST(GcmSeal, RoundTripsAndLayout) {
    std::string key = randomBytes(32);
    for (std::string plain : {std::string(), std::string("x"), std::string(1000, 'a'), std::string("\0\1\2", 3)}) {
        auto sealed = gcmSeal(key, plain);
        ASSERT_TRUE(sealed);
        // The overhead is 28 bytes, the 12-byte nonce plus 16 more, so the empty input seals to 28
        // bytes.
        EXPECT_EQ(sealed->size(), plain.size() + 28);
        auto opened = gcmOpen(key, *sealed);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(*opened, plain);
    }
    auto a = gcmSeal(key, "same"), b = gcmSeal(key, "same");
    EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
}

TEST(GcmSeal, Failures) {
    std::string key = randomBytes(32);
    auto sealed = *gcmSeal(key, "secret value");
    // Only inputs under 12 bytes count as too short: 20 bytes pass the length check and fail
    // authentication, and byte 14 lies past the nonce.
    struct Case {
        std::string name, key, input, error;
    } cases[] = {
        {"11 bytes", key, std::string(11, 'x'), "ciphertext too short"},
        {"20 bytes", key, std::string(20, 'x'), "cipher: message authentication failed"},
        {"wrong key", randomBytes(32), sealed, "cipher: message authentication failed"},
        {"flipped byte", key, std::string(sealed).replace(14, 1, 1, char(sealed[14] ^ 1)),
         "cipher: message authentication failed"},
        {"bad key size", std::string(7, 'k'), sealed, "crypto/aes: invalid key size 7"},
    };
    for (const auto& c : cases) {
        auto r = gcmOpen(c.key, c.input);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    // The failure also matches errMessageAuthentication through is(), not only by its text.
    EXPECT_TRUE(gcmOpen(key, std::string(20, 'x')).error().is(errMessageAuthentication));
    EXPECT_EQ(gcmSeal("short", "x").error().message(), "crypto/aes: invalid key size 5");
}

TEST(GcmSealNonce, FixedNonceAndChecks) {
    std::string key = randomBytes(32), nonce = randomBytes(12);
    auto a = gcmSealNonce(key, nonce, "m"), b = gcmSealNonce(key, nonce, "m");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->substr(0, 12), nonce);
    EXPECT_EQ(*gcmOpen(key, *a), "m");
    // gcmSealNonce refuses a 16-byte key with its own message, while gcmSeal and gcmOpen report
    // the AES key-size error.
    EXPECT_EQ(gcmSealNonce(randomBytes(16), nonce, "m").error().message(), "key must be 32 bytes");
    EXPECT_EQ(gcmSealNonce(key, randomBytes(8), "m").error().message(), "nonce must be 12 bytes");
}
