// Protection of custom-kernel sources in saved models: encryption of every kernel source, the keys
// handed out of band, decryption on loading, and the two source scans the loader refuses by.
#pragma once

#include <nlohmann/json.hpp>

#include <compare>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

// Note [Protected kernel sources]
// A saved model never holds a custom kernel's CUDA source in plain text, nor any key. Saving passes
// the whole architecture JSON once through cudaKernelGenerateAndAttachManifestSignatures: it derives
// an AES-256-GCM source key and an Ed25519 signing key from a random secret that lives only in this
// process, replaces each kernel's "source" by "encrypted_source" and "source_encryption", signs every
// expression with kernels (CudaKernelManifestSignature.h) and returns both keys for the user to
// keep; the model records only their SHA-256 fingerprints. A tree whose kernels are already
// protected is protected under the keys of their fingerprints, which this process must still hold
// (saves of this process are remembered by fingerprint); otherwise saving refuses, since a fresh key
// would decrypt nothing. Loading refuses plaintext sources, verifies the signature with the caller's
// trusted public key, and only then decrypts with the caller's key. The signing public key must
// reach the loader through a channel other than the model's own folder: a key read from beside the
// model proves nothing about who wrote it.

/// The keys a save hands out: the signing public key text ("ed25519:" + 64 hex digits) and the
/// source decryption key text ("aes256-gcm:" + 64 hex digits). Either may be empty in collected
/// records.
struct CudaKernelOutOfBandKeys {
    std::string signingPublicKey;
    std::string sourceDecryptionKey;

    auto operator<=>(const CudaKernelOutOfBandKeys &) const = default;
};

/// A process-wide map guarded by its own mutex; entries are added and never removed.
struct CudaKernelKeyRegistry {
    std::mutex mutex;
    std::unordered_map<std::string, std::string> byFingerprint;

    void put(const std::string &fingerprint, const std::string &keyText);
    /// The key text of that fingerprint, or empty.
    std::string lookup(const std::string &fingerprint);
};

/// Fingerprint -> source decryption key text of every key this process has protected sources with.
CudaKernelKeyRegistry &sourceDecryptionKeyRegistry();

/// Encrypts every kernel source of the tree rooted at `root` (in place), signs every expression with
/// kernels and returns the out-of-band keys: empty when the tree holds no expression with kernels,
/// else one record per source key its kernels are protected under (one for a tree saved once).
/// Throws std::runtime_error for a plaintext kernel loaded without permission to compile it, and for
/// kernels protected under a key this process does not hold. On a throw the tree may be partly
/// rewritten; discard it.
std::vector<CudaKernelOutOfBandKeys> cudaKernelGenerateAndAttachManifestSignatures(nlohmann::json &root);

/// The first record of cudaKernelGenerateAndAttachManifestSignatures, or two empty texts.
CudaKernelOutOfBandKeys cudaKernelGenerateAndAttachManifestSignature(nlohmann::json &root);

/// A copy of one expression object whose own kernels ("cuda_kernels" and their backward kernels) are
/// decrypted with the caller's key text; nested expressions are left for their own reading. Call it
/// only after the signature has been verified. Throws std::runtime_error for a missing or wrong key,
/// unsupported metadata and a failed authentication; the caller's object is never changed.
nlohmann::json cudaKernelDecryptSerializedCudaSources(const nlohmann::json &expression,
                                                      const std::string &sourceDecryptionKey);

/// Whether any of the expression's own kernels ("cuda_kernels" elements and, at any depth, the
/// "kernel" of their "backward" entries) holds "source".
bool cudaKernelExpressionJsonContainsPlaintextSources(const nlohmann::json &expression);

/// The same test for "encrypted_source" or "source_encryption". Both tests may hold at once.
bool cudaKernelExpressionJsonContainsEncryptedSources(const nlohmann::json &expression);

/// Whether `value` is an object whose "type" is "vexa.expression" and whose "cuda_kernels" is a
/// non-empty array.
bool isExpressionWithCudaKernels(const nlohmann::json &value);

/// Whether an expression with kernels occurs anywhere in the tree, the root included.
bool jsonContainsCudaKernelExpressions(const nlohmann::json &tree);

/// A copy of `value` without any "cuda_kernel_manifest_signature" member at any depth.
nlohmann::json cudaKernelJsonWithoutManifestSignatures(nlohmann::json value);

}  // namespace VexaImplementation
