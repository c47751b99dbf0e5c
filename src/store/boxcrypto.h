// Sealed boxes (version 2): a message sealed to a recipient's X25519 key by a sender's static
// key pair and a fresh ephemeral one, so the recipient learns which static key sent it.
// Layout: ephemeral public (32) | sender public (32) | nonce (12) | AES-256-GCM ciphertext | tag (16).
// Box key: HKDF-SHA256(X25519(eph, rcpt) || X25519(sender, rcpt), salt = recipient public,
// info = "vesk-box-v2:" + purpose).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

inline constexpr size_t kBoxOverhead = 92;

struct X25519Keypair {
    std::string privateKey; // 32 bytes
    std::string publicKey;  // 32 bytes
};

struct OpenedBox {
    std::string message;
    std::string senderPublic;
};

Result<X25519Keypair> x25519Keypair();
Result<std::string> x25519Public(std::string_view privateKey);
Result<std::string> boxSeal(std::string_view senderPrivate, std::string_view senderPublic,
                            std::string_view recipientPublic, std::string_view message, std::string_view purpose);
Result<std::string> boxSealWith(std::string_view ephemeralPrivate, std::string_view senderPrivate,
                                std::string_view senderPublic, std::string_view recipientPublic,
                                std::string_view nonce, std::string_view message, std::string_view purpose);
Result<OpenedBox> boxOpen(std::string_view recipientPrivate, std::string_view recipientPublic, std::string_view box,
                          std::string_view purpose);
Result<std::string> boxAgree(std::string_view privateKey, std::string_view publicKey);
std::string boxDeriveKey(std::string_view ikm, std::string_view recipientPublic, std::string_view purpose);
// SHA-256 of the key, first 4 bytes as hex, shown as "abcd ef01".
std::string keyFingerprint(std::string_view publicKey);

} // namespace vesk
