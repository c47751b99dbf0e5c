/*
 * Wraps OpenSSL's EVP interface for AES-GCM sealing and opening, both in one shot and as a stream,
 * and also provides SHA-256, HMAC-SHA256, PBKDF2 and Ed25519 verification. gcmCipher picks the
 * AES-GCM variant from the key length and caches each cipher in its own function-local static. The
 * one-shot sealers share sealWith, which writes nonce, ciphertext and tag into one string, and
 * gcmOpen splits that same layout back apart. A GcmStream holds one EVP context from sealer or
 * opener, through any number of update calls, to one finish call; its destructor frees that
 * context. On the opening side, most failures after the length checks become
 * errMessageAuthentication, so a wrong key and altered data look the same to callers.
 */
#include "store/crypto.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/ids.h"

namespace vesk {

// The single error value returned by gcmOpen, by opener, by update while opening, and by
// finishOpen.
const Error errMessageAuthentication = Error::make("cipher: message authentication failed");

namespace {

// GCM nonce length. No IV-length control is ever set, so every context relies on OpenSSL's default
// GCM IV length of 12 bytes.
constexpr size_t kNonce = 12;
// The full 16-byte GCM tag, written after the ciphertext and read back from the last 16 bytes.
constexpr size_t kTag = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The built-in ciphers (EVP_aes_256_gcm(), …) are looked up in the providers again at every
// init; a cipher fetched once is not. Fetched on first use and kept for the process.
const EVP_CIPHER* fetched(const char* name, const EVP_CIPHER* builtin) {
    // When the provider lookup finds nothing, the built-in object is returned instead, so callers
    // still get a usable cipher.
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    return c ? c : builtin;
}

// The key length picks the AES size: 16 gives AES-128, 24 gives AES-192 and 32 gives AES-256. Any
// other size fails and names the size, so a 20-byte key gives "crypto/aes: invalid key size 20".
// Each size has its own static, so it is fetched at most once, on first use. C++ makes that first
// initialisation thread-safe.
Result<const EVP_CIPHER*> gcmCipher(std::string_view key) {
    switch (key.size()) {
    case 16: {
        static const EVP_CIPHER* c = fetched("AES-128-GCM", EVP_aes_128_gcm());
        return c;
    }
    case 24: {
        static const EVP_CIPHER* c = fetched("AES-192-GCM", EVP_aes_192_gcm());
        return c;
    }
    case 32: {
        static const EVP_CIPHER* c = fetched("AES-256-GCM", EVP_aes_256_gcm());
        return c;
    }
    default: return fail(format("crypto/aes: invalid key size %zu", key.size()));
    }
}

// Expects a 12-byte nonce; both callers guarantee this. GCM writes as many ciphertext bytes as it
// reads, so the buffer is exactly nonce + plaintext + tag. For example, 100 bytes of plaintext
// make 12 + 100 + 16 = 128 bytes. No additional data is authenticated.
Result<std::string> sealWith(const EVP_CIPHER* cipher, std::string_view key, std::string_view nonce,
                             std::string_view plaintext) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    auto k = reinterpret_cast<const unsigned char*>(key.data());
    auto n = reinterpret_cast<const unsigned char*>(nonce.data());
    std::string out(nonce);
    out.resize(kNonce + plaintext.size() + kTag);
    auto dst = reinterpret_cast<unsigned char*>(out.data()) + kNonce;
    int len = 0;
    // The chain stops at the first failing call, and ctx is freed on every path. EncryptFinal must
    // run before GET_TAG, because the tag exists only after finalising. GCM's final step writes no
    // bytes, so the tag lands right after the ciphertext, at dst + plaintext.size().
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, k, n) != 1 ||
        EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), dst + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, dst + plaintext.size()) != 1)
        return fail("aes-gcm seal failed");
    return out;
}

} // namespace

// Every call draws a fresh random nonce, so sealing the same plaintext twice gives different
// output.
Result<std::string> gcmSeal(std::string_view key, std::string_view plaintext) {
    const EVP_CIPHER* cipher = TRY(gcmCipher(key));
    return sealWith(cipher, key, randomBytes(kNonce), plaintext);
}

// Only a 32-byte key is accepted here, even though gcmCipher would also take 16 or 24 bytes. The
// caller must keep nonces unique under one key.
Result<std::string> gcmSealNonce(std::string_view key, std::string_view nonce, std::string_view message) {
    if (key.size() != 32) return fail("key must be 32 bytes");
    if (nonce.size() != kNonce) return fail("nonce must be 12 bytes");
    return sealWith(TRY(gcmCipher(key)), key, nonce, message);
}

// The checks run in order. A bad key size fails first. Fewer than 12 bytes gives "ciphertext too
// short". 12 to 27 bytes gives the authentication error. For a 40-byte input, the body is bytes 12
// to 23 and the tag is the last 16. A 28-byte input has an empty body and opens to an empty string
// if its tag matches.
Result<std::string> gcmOpen(std::string_view key, std::string_view sealed) {
    const EVP_CIPHER* cipher = TRY(gcmCipher(key));
    if (sealed.size() < kNonce) return fail("ciphertext too short");
    if (sealed.size() < kNonce + kTag) return fail(errMessageAuthentication);
    std::string_view body = sealed.substr(kNonce, sealed.size() - kNonce - kTag);
    std::string tag(sealed.substr(sealed.size() - kTag));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(body.size(), '\0');
    auto dst = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    // SET_TAG must come before DecryptFinal, because Final is where the tag is compared. Any
    // failure discards the decrypted bytes and returns only the authentication error.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                   reinterpret_cast<const unsigned char*>(sealed.data())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(body.data()),
                          static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), dst + len, &len) != 1)
        return fail(errMessageAuthentication);
    return out;
}

// The random nonce is kept in the stream, so the caller can read it through nonce() and write it
// ahead of the ciphertext. If init fails, g's destructor frees whatever context was allocated.
Result<GcmStream> GcmStream::sealer(std::string_view key) {
    const EVP_CIPHER* cipher = TRY(gcmCipher(key));
    GcmStream g;
    g.sealing_ = true;
    g.nonce_ = randomBytes(kNonce);
    g.ctx_ = EVP_CIPHER_CTX_new();
    if (!g.ctx_ || EVP_EncryptInit_ex(static_cast<EVP_CIPHER_CTX*>(g.ctx_), cipher, nullptr,
                                      reinterpret_cast<const unsigned char*>(key.data()),
                                      reinterpret_cast<const unsigned char*>(g.nonce_.data())) != 1)
        return fail("sealing failed");
    return g;
}

Result<GcmStream> GcmStream::opener(std::string_view key, std::string_view nonce) {
    const EVP_CIPHER* cipher = TRY(gcmCipher(key));
    // A nonce of the wrong length is rejected before any context is created.
    if (nonce.size() != kNonce) return fail("ciphertext too short");
    GcmStream g;
    g.nonce_ = std::string(nonce);
    g.ctx_ = EVP_CIPHER_CTX_new();
    if (!g.ctx_ || EVP_DecryptInit_ex(static_cast<EVP_CIPHER_CTX*>(g.ctx_), cipher, nullptr,
                                      reinterpret_cast<const unsigned char*>(key.data()),
                                      reinterpret_cast<const unsigned char*>(g.nonce_.data())) != 1)
        return fail(errMessageAuthentication);
    return g;
}

// The source's context pointer is cleared, so only one destructor frees the context.
// Result<GcmStream> relies on this move constructor.
GcmStream::GcmStream(GcmStream&& o) noexcept : ctx_(o.ctx_), sealing_(o.sealing_), nonce_(std::move(o.nonce_)) {
    o.ctx_ = nullptr;
}

GcmStream::~GcmStream() {
    if (ctx_) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

// Empty input returns at once, without touching the context. The output grows by in.size(),
// because GCM emits as many bytes as it takes. It is then trimmed to the count OpenSSL reports.
// sealing_ chooses between encrypting and decrypting.
Result<void> GcmStream::update(std::string_view in, std::string& out) {
    if (in.empty()) return {};
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
    size_t at = out.size();
    out.resize(at + in.size());
    int len = 0;
    auto dst = reinterpret_cast<unsigned char*>(out.data() + at);
    auto src = reinterpret_cast<const unsigned char*>(in.data());
    int ok = sealing_ ? EVP_EncryptUpdate(ctx, dst, &len, src, static_cast<int>(in.size()))
                      : EVP_DecryptUpdate(ctx, dst, &len, src, static_cast<int>(in.size()));
    if (ok != 1) return fail(sealing_ ? Error::make("sealing failed") : errMessageAuthentication);
    out.resize(at + static_cast<size_t>(len));
    return {};
}

// Fails on an opener. Final writes no bytes in GCM, so rest only satisfies the call. The tag can
// be read only after Final.
Result<std::string> GcmStream::finishSeal() {
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
    unsigned char rest[16];
    int len = 0;
    std::string tag(kTag, '\0');
    if (!sealing_ || EVP_EncryptFinal_ex(ctx, rest, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, tag.data()) != 1)
        return fail("sealing failed");
    return tag;
}

// Fails with the authentication error in three cases: on a sealer, for a tag that is not 16 bytes,
// or for a tag that does not match. The tag is copied because the control call takes a non-const
// pointer.
Result<void> GcmStream::finishOpen(std::string_view tag) {
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
    unsigned char rest[16];
    int len = 0;
    std::string t(tag);
    if (sealing_ || t.size() != kTag || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, t.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx, rest, &len) != 1)
        return fail(errMessageAuthentication);
    return {};
}

// Returns the raw 32-byte MAC; n is set by HMAC to the digest length.
std::string hmacSha256(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), md, &n);
    return std::string(reinterpret_cast<char*>(md), n);
}

std::string sha256(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // A one-shot digest; n receives 32 for SHA-256.
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), n);
}

// length bytes of key are derived. The sizes and the length are narrowed to int, as OpenSSL's
// signature requires.
Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t length) {
    std::string key(length, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                          EVP_sha256(), static_cast<int>(length), reinterpret_cast<unsigned char*>(key.data())) != 1)
        return fail("pbkdf2 failed");
    return key;
}

// The context is set up once here. update feeds it, and finish takes the digest.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256Stream::finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
    return std::string(reinterpret_cast<char*>(md), n);
}

// The size checks come first, each with its own message. The 32-byte raw key is then imported.
// Pure Ed25519 needs a null digest at init and the one-shot EVP_DigestVerify over the whole
// message.
Result<void> ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    if (publicKey.size() != 32) return fail("the public key is not an Ed25519 key");
    if (signature.size() != 64) return fail("the signature is not an Ed25519 signature");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
                                    publicKey.size()),
        EVP_PKEY_free);
    if (!key) return fail("the public key is not an Ed25519 key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail("cannot check Ed25519 signatures");
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        return fail("the signature does not match");
    return {};
}

} // namespace vesk
