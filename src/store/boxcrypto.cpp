/*
 * Implements the sealed boxes: X25519 keys and agreement through libsodium, HKDF-SHA256 through
 * OpenSSL, and AES-GCM through gcmSealNonce and gcmOpen. boxSeal draws a random ephemeral key and
 * nonce, then hands off to boxSealWith. boxSealWith checks the sender key pair, runs two
 * agreements with the recipient and derives the box key. It then puts both public keys in front of
 * the sealed bytes. boxOpen reads those two keys back, repeats both agreements from the
 * recipient's side and derives the same key.
 */
#include "store/boxcrypto.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include "base/ids.h"
#include "store/crypto.h"

namespace vesk {

namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void initSodium() {
    // The static local makes sodium_init run once per process, even with concurrent first callers;
    // its result is discarded.
    static const int once = sodium_init();
    (void)once;
}

} // namespace

Result<std::string> x25519Public(std::string_view privateKey) {
    if (privateKey.size() != 32) return fail("private key must be 32 bytes");
    initSodium();
    std::string pub(32, '\0');
    if (crypto_scalarmult_base(reinterpret_cast<unsigned char*>(pub.data()), bytes(privateKey)) != 0)
        return fail(wrap(Error::make("scalar multiplication failed"), "x25519"));
    return pub;
}

Result<X25519Keypair> x25519Keypair() {
    // The 32 random bytes are the private key as drawn; the public key is derived from them.
    std::string priv = randomBytes(32);
    std::string pub = TRY(x25519Public(priv));
    return X25519Keypair{std::move(priv), std::move(pub)};
}

Result<std::string> boxAgree(std::string_view privateKey, std::string_view publicKey) {
    if (privateKey.size() != 32) return fail("private key must be 32 bytes");
    if (publicKey.size() != 32) return fail("public key must be 32 bytes");
    initSodium();
    std::string shared(32, '\0');
    // A zero output is compared against this buffer in constant time, so an all-zero secret is
    // refused even if libsodium returned success.
    static const unsigned char zero[32] = {};
    // libsodium refuses an all-zero result (a low-order point); check again in constant time.
    if (crypto_scalarmult(reinterpret_cast<unsigned char*>(shared.data()), bytes(privateKey), bytes(publicKey)) != 0 ||
        CRYPTO_memcmp(shared.data(), zero, 32) == 0)
        return fail("shared secret is all zero");
    return shared;
}

std::string boxDeriveKey(std::string_view ikm, std::string_view recipientPublic, std::string_view purpose) {
    std::string info = "vesk-box-v2:" + std::string(purpose);
    std::string out(32, '\0');
    // The context keeps its own reference to the fetched KDF, so freeing kdf right after creating
    // ctx is allowed.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(recipientPublic.data()),
                                          recipientPublic.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    if (!ctx || EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1)
        std::abort(); // HKDF of 32 bytes cannot fail with a working library
    EVP_KDF_CTX_free(ctx);
    return out;
}

Result<std::string> boxSealWith(std::string_view ephemeralPrivate, std::string_view senderPrivate,
                                std::string_view senderPublic, std::string_view recipientPublic,
                                std::string_view nonce, std::string_view message, std::string_view purpose) {
    if (ephemeralPrivate.size() != 32 || senderPrivate.size() != 32) return fail("private key must be 32 bytes");
    if (senderPublic.size() != 32 || recipientPublic.size() != 32) return fail("public key must be 32 bytes");
    if (purpose.empty()) return fail("box purpose must not be empty");
    std::string derived = TRY(x25519Public(senderPrivate));
    // The sender public key is stored in the box, so it must match the private key that makes the
    // second agreement.
    if (CRYPTO_memcmp(derived.data(), senderPublic.data(), 32) != 0)
        return fail("public key does not belong to the private key");
    std::string ephPublic = TRY(x25519Public(ephemeralPrivate));
    // The ephemeral secret comes first and the static one second; boxOpen joins its two secrets in
    // this same order.
    std::string first = TRY(boxAgree(ephemeralPrivate, recipientPublic));
    std::string second = TRY(boxAgree(senderPrivate, recipientPublic));
    std::string key = boxDeriveKey(first + second, recipientPublic, purpose);
    std::string sealed = TRY(gcmSealNonce(key, nonce, message));
    // For an empty message the box has 32 + 32 + 12 + 16 = 92 bytes, which is kBoxOverhead.
    return ephPublic + std::string(senderPublic) + sealed;
}

Result<std::string> boxSeal(std::string_view senderPrivate, std::string_view senderPublic,
                            std::string_view recipientPublic, std::string_view message, std::string_view purpose) {
    std::string eph = randomBytes(32);
    std::string nonce = randomBytes(12);
    return boxSealWith(eph, senderPrivate, senderPublic, recipientPublic, nonce, message, purpose);
}

Result<OpenedBox> boxOpen(std::string_view recipientPrivate, std::string_view recipientPublic, std::string_view box,
                          std::string_view purpose) {
    if (recipientPrivate.size() != 32) return fail("private key must be 32 bytes");
    if (recipientPublic.size() != 32) return fail("public key must be 32 bytes");
    if (purpose.empty()) return fail("box purpose must not be empty");
    // A box of exactly kBoxOverhead bytes gets past this check and opens to an empty message.
    if (box.size() < kBoxOverhead) return fail("box is too short");
    std::string sender(box.substr(32, 32));
    std::string first = TRY(boxAgree(recipientPrivate, box.substr(0, 32)));
    std::string second = TRY(boxAgree(recipientPrivate, sender));
    // The salt is the caller's recipientPublic, not one derived from recipientPrivate, so it must
    // equal the key the sender sealed to.
    std::string key = boxDeriveKey(first + second, recipientPublic, purpose);
    // Everything from byte 64 onward is gcmOpen's input: nonce, ciphertext and tag.
    auto message = gcmOpen(key, box.substr(64));
    if (!message) return fail("box did not open");
    // The sender key is returned unchecked against any list; the caller decides whether to trust
    // it.
    return OpenedBox{std::move(*message), std::move(sender)};
}

std::string keyFingerprint(std::string_view publicKey) {
    // Four hash bytes make eight hex characters, split as "abcd ef01".
    std::string hex = hexEncode(sha256(publicKey).substr(0, 4));
    return hex.substr(0, 4) + " " + hex.substr(4);
}

} // namespace vesk
