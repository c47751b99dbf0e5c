// Sealing values to a hosting cluster: a fresh AES-256 key per value, wrapped with RSA-OAEP
// (SHA-256, the scope as label) under the key of the cluster's sealing certificate, then the
// value under AES-256-GCM with an all-zero nonce. Layout: 2-byte big-endian length of the RSA
// ciphertext, the ciphertext, the GCM ciphertext and tag; base64 for the wire.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

// An RSA public key taken from a sealing certificate.
struct HostingSealingKey;
using HostingSealingKeyPtr = std::shared_ptr<const HostingSealingKey>;

// The certificate's RSA key (at least 2048 bits); validity, issuer and signature are not looked at.
Result<HostingSealingKeyPtr> hostingSealingKey(std::string_view certificatePem);
// The sealed bytes of one value (not base64).
Result<std::string> sealValue(const HostingSealingKey& key, std::string_view scope, std::string_view value);
// Every value sealed and base64-encoded under the same name.
Result<std::map<std::string, std::string>> hostingSeal(std::string_view certificatePem, std::string_view scope,
                                                       const std::map<std::string, std::string>& values);

} // namespace vesk
