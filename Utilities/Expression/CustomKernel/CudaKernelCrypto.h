// The OpenSSL operations behind protected custom-kernel sources (internal to the protection code).
#pragma once

#include "Utilities/Expression/CustomKernel/CudaKernelSourceKeys.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace VexaImplementation::CudaKernelCrypto {

using Bytes = std::vector<uint8_t>;

/// Throws std::runtime_error "<step> failed while handling CudaKernelExpression source protection.".
[[noreturn]] void throwOpenSslFailure(const char *step);

/// "sha256:" + lowercase hex of the SHA-256 digest.
std::string sha256Hex(const uint8_t *bytes, size_t length);
inline std::string sha256Hex(const Bytes &bytes) { return sha256Hex(bytes.data(), bytes.size()); }

/// HMAC-SHA-256 of `message` under `key`; always 32 bytes.
Bytes hmacSha256(const Bytes &key, std::string_view message);

/// The 32-byte secret every key of this process is derived from: drawn once from the CSPRNG, kept in
/// memory only, never written. A failed draw leaves none behind, so the next call tries again.
const Bytes &processEphemeralSigningSecret();

/// AES-256-GCM without additional data; the ciphertext is as long as the plaintext.
Aes256GcmEncryptedBytes aes256GcmEncrypt(const Bytes &key, const Bytes &nonce, std::string_view plaintext);
/// The plaintext, or std::runtime_error "CudaKernelExpression encrypted CUDA source authentication
/// failed; ..." when the tag does not verify (no plaintext survives).
std::string aes256GcmDecrypt(const Bytes &key, const Bytes &nonce, const Bytes &ciphertext, const Bytes &tag);

/// An Ed25519 key pair made from a 32-byte seed.
class Ed25519SigningKey {
   public:
    explicit Ed25519SigningKey(const Bytes &seed);
    ~Ed25519SigningKey();
    Ed25519SigningKey(const Ed25519SigningKey &) = delete;
    Ed25519SigningKey &operator=(const Ed25519SigningKey &) = delete;

    const Bytes &publicKey() const { return publicKey_; }
    /// The 64-byte signature of `message`.
    Bytes sign(std::string_view message) const;

   private:
    void *privateKey_ = nullptr;
    Bytes publicKey_;
};

/// Whether `signature` is a valid Ed25519 signature of `message` under the 32-byte `publicKey`.
/// Returns false with `failedStep` set when OpenSSL cannot even start the check.
bool ed25519Verify(const Bytes &publicKey, const Bytes &signature, std::string_view message, std::string &failedStep);

}  // namespace VexaImplementation::CudaKernelCrypto
