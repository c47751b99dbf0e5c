/*
 * Seals each value for a hosting cluster so only the holder of the cluster's private key can open
 * it. hostingSealingKey pulls the RSA public key out of the first PEM block of the certificate and
 * checks its type and size. sealValue makes a random AES-256 key, wraps it with RSA-OAEP under the
 * scope as label, and encrypts the value with GCM. hostingSeal parses the certificate once, seals
 * every value with the same key and scope, and base64-encodes each result.
 */
#include "hosting/hostingseal.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/err.h>

#include <cstring>

#include "base/text.h"
#include "store/crypto.h"

namespace vesk {

// Owns the EVP_PKEY, so the key is freed when the last shared pointer to it goes.
struct HostingSealingKey {
    EVP_PKEY* pkey = nullptr;
    ~HostingSealingKey() { EVP_PKEY_free(pkey); }
};

namespace {

// Takes the oldest queued OpenSSL error and then empties the queue, so a later failure never
// reports a stale reason.
std::string opensslReason() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "unknown failure";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// The first PEM block's type and its decoded bytes.
bool firstPemBlock(std::string_view text, std::string& type, std::string& der) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!bio) return false;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    bool ok = PEM_read_bio(bio, &name, &header, &data, &len) == 1;
    if (ok) {
        type = name;
        der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(bio);
    // A failed read, such as text with no PEM block, leaves errors queued; clearing them keeps
    // them out of the next opensslReason.
    ERR_clear_error();
    return ok;
}

} // namespace

Result<HostingSealingKeyPtr> hostingSealingKey(std::string_view certificatePem) {
    std::string type, der;
    // Only the first block counts, so a chain file works only when the certificate comes first.
    if (!firstPemBlock(certificatePem, type, der) || type != "CERTIFICATE")
        return fail("the cluster's sealing certificate is not a PEM certificate");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 advances p. Only the local copy moves, and der still owns the bytes.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return fail("the cluster's sealing certificate: " + opensslReason());
    EVP_PKEY* pkey = X509_get_pubkey(cert);
    X509_free(cert);
    if (!pkey) return fail("the cluster's sealing certificate: " + opensslReason());
    auto key = std::make_shared<HostingSealingKey>();
    // The key takes ownership before the type and size checks, so each early return below frees
    // pkey through the destructor.
    key->pkey = pkey;
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return fail("the cluster's sealing certificate is not for an RSA key");
    int bits = EVP_PKEY_get_bits(pkey);
    // A 1024-bit certificate fails here with "has 1024 bits, fewer than 2048".
    if (bits < 2048) return fail(format("the cluster's sealing key has %d bits, fewer than %d", bits, 2048));
    return HostingSealingKeyPtr(std::move(key));
}

Result<std::string> sealValue(const HostingSealingKey& key, std::string_view scope, std::string_view value) {
    unsigned char aes[32];
    if (RAND_bytes(aes, sizeof aes) != 1) return fail("random source: " + opensslReason());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
    if (!ctx) return fail("rsa: " + opensslReason());
    std::string wrapped;
    // Every RSA failure path must free ctx; this lambda does that before building the error.
    auto rsaFail = [&](const char* what) {
        EVP_PKEY_CTX_free(ctx);
        return fail(std::string(what) + ": " + opensslReason());
    };
    if (EVP_PKEY_encrypt_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) <= 0 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0)
        return rsaFail("rsa set-up");
    // The label is handed over to the context, which frees it.
    unsigned char* label = static_cast<unsigned char*>(OPENSSL_malloc(scope.size() ? scope.size() : 1));
    if (!label) return rsaFail("rsa label");
    std::memcpy(label, scope.data(), scope.size());
    if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label, static_cast<int>(scope.size())) <= 0) {
        // When set0 fails, the context has not taken the label, so it is freed here.
        OPENSSL_free(label);
        return rsaFail("rsa label");
    }
    size_t outLen = 0;
    // The first call, with a null output, only reports the size needed; the second call writes the
    // ciphertext.
    if (EVP_PKEY_encrypt(ctx, nullptr, &outLen, aes, sizeof aes) <= 0) return rsaFail("rsa encryption");
    wrapped.resize(outLen);
    if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(wrapped.data()), &outLen, aes, sizeof aes) <= 0)
        return rsaFail("rsa encryption");
    EVP_PKEY_CTX_free(ctx);
    // Trims the buffer to the length the second call actually wrote.
    wrapped.resize(outLen);

    std::string sealed = TRY(gcmSealNonce(std::string_view(reinterpret_cast<const char*>(aes), sizeof aes),
                                          std::string(12, '\0'), value));
    OPENSSL_cleanse(aes, sizeof aes);
    // gcmSealNonce puts the nonce first; the wire form has none.
    std::string out;
    // Two big-endian length bytes. A 2048-bit key gives 256 bytes of ciphertext, written as 0x01
    // 0x00.
    out += static_cast<char>((wrapped.size() >> 8) & 0xff);
    out += static_cast<char>(wrapped.size() & 0xff);
    out += wrapped;
    out += sealed.substr(12);
    return out;
}

Result<std::map<std::string, std::string>> hostingSeal(std::string_view certificatePem, std::string_view scope,
                                                       const std::map<std::string, std::string>& values) {
    // Refused here, before any parsing; sealValue itself accepts an empty scope.
    if (scope.empty()) return fail("vesk-api gave no sealing scope");
    HostingSealingKeyPtr key = TRY(hostingSealingKey(certificatePem));
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : values) {
        // Sealing stops at the first failing value. Values go in std::map order, so the error
        // names the first failing entry alphabetically.
        auto sealed = sealValue(*key, scope, value);
        if (!sealed) return fail(wrap(sealed.error(), "sealing " + name));
        out[name] = base64Encode(*sealed);
    }
    return out;
}

} // namespace vesk
