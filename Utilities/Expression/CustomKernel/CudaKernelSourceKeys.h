// Key texts of protected custom-kernel sources: hex decoding, canonical key forms and guards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace VexaImplementation {

/// An AES-256-GCM source key: the raw key bytes, the canonical key text ("aes256-gcm:" + 64 hex
/// digits) and the fingerprint that saved models record in its place.
struct CudaKernelSourceDecryptionKey {
    std::vector<uint8_t> rawKey;
    std::string keyText;
    std::string fingerprint;
};

/// One AES-256-GCM encryption result: 12-byte nonce, ciphertext as long as the plaintext, 16-byte tag.
struct Aes256GcmEncryptedBytes {
    std::vector<uint8_t> initializationVector;
    std::vector<uint8_t> ciphertext;
    std::vector<uint8_t> authenticationTag;
};

/// Decodes hex key text. Each of the prefixes "ed25519:", "sha256:", "aes256-gcm:" and
/// "aes-256-gcm:" is stripped once, in that order, when the remaining text begins with it
/// (case-sensitive); then whitespace, ':' and '-' are dropped, so "ab:cd" and "ab cd" read as "abcd".
/// Throws std::runtime_error "Hex value has an odd number of digits." or "Hex value contains a
/// non-hex character.".
std::vector<uint8_t> hexDecodeRaw(std::string_view text);

/// The bytes as lower-case hex digits, two per byte, high nibble first.
std::string hexEncodeLower(const std::vector<uint8_t> &bytes);

/// "ed25519:" + 64 lower-case hex digits of a 32-byte public key given as hex text; any other length
/// throws std::runtime_error.
std::string normalizeEd25519PublicKey(std::string_view text);

/// "aes256-gcm:" + 64 lower-case hex digits of a 32-byte key given as hex text; any other length
/// throws std::runtime_error.
std::string normalizeAes256GcmSourceDecryptionKey(std::string_view text);

/// Whether `fingerprint`, read as hex, is the raw key itself (same bytes). Text that is not hex is
/// not key material. Callers refuse such fingerprints: a saved model must never carry its key.
bool fingerprintContainsRawKeyMaterial(std::string_view fingerprint, const std::vector<uint8_t> &rawKey);

/// OpenSSL's one-shot calls take int lengths: a size above 2147483647 throws std::runtime_error
/// "CudaKernelExpression <what> is too large for OpenSSL EVP one-shot processing.".
void requireSizeFitsOpenSslInt(size_t size, const std::string &what);

}  // namespace VexaImplementation
