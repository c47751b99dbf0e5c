// The sealed value: AES-GCM with a 12-byte nonce in front and the 16-byte tag at the end,
// no additional data. Keys are 32 bytes wherever the system seals (AES-256).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

// The authentication failure of gcmOpen (wrong key, changed byte, too short to hold a tag).
extern const Error errMessageAuthentication;

Result<std::string> gcmSeal(std::string_view key, std::string_view plaintext);
Result<std::string> gcmOpen(std::string_view key, std::string_view sealed);
// gcmSeal with a given nonce: the key must be 32 bytes and the nonce 12.
Result<std::string> gcmSealNonce(std::string_view key, std::string_view nonce, std::string_view message);

// The sealed value over a stream, for files too large to hold: a sealer hands out the nonce, then
// the ciphertext piece by piece, then the tag; an opener takes the nonce, the ciphertext and at
// last the tag, and only a tag that checks out vouches for what it gave.
class GcmStream {
public:
    static Result<GcmStream> sealer(std::string_view key);
    static Result<GcmStream> opener(std::string_view key, std::string_view nonce);
    GcmStream(GcmStream&& o) noexcept;
    GcmStream& operator=(GcmStream&&) = delete;
    ~GcmStream();
    const std::string& nonce() const { return nonce_; }
    // The output of one piece of input, appended to out.
    Result<void> update(std::string_view in, std::string& out);
    Result<std::string> finishSeal(); // the tag
    Result<void> finishOpen(std::string_view tag); // errMessageAuthentication when it does not check out

private:
    GcmStream() = default;
    void* ctx_ = nullptr;
    bool sealing_ = false;
    std::string nonce_;
};

// HMAC-SHA256 and SHA-256, raw digests.
std::string hmacSha256(std::string_view key, std::string_view data);
std::string sha256(std::string_view data);
// PBKDF2 with HMAC-SHA256 over the password's bytes and the salt; `length` bytes of key.
Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t length);

// SHA-256 of data given in pieces.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view data);
    // The raw digest; the stream is done after it.
    std::string finish();

private:
    void* ctx_;
};

// Checks a detached Ed25519 signature (64 bytes) of message under a raw 32-byte public key.
Result<void> ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

} // namespace vesk
