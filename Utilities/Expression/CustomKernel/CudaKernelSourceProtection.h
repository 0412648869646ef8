// Protection of custom-kernel sources in saved definitions: what saving and loading ask of it.
#pragma once

#include <nlohmann/json.hpp>

#include <compare>
#include <initializer_list>
#include <string>
#include <vector>

namespace VexaImplementation {

// Note [Source protection not built yet]
// Saved models may carry custom CUDA sources only encrypted (AES-256-GCM) under a signed manifest
// (Ed25519), with the keys handed to the user out of band. This build does not contain that
// protection yet. The entry points below keep its interface and fail closed: saving a definition
// with kernels produces no keys (so the caller refuses to save), signatures never verify (so no
// protected source is loaded) and nothing is decrypted. The two JSON scans are complete: they let
// the reader refuse plaintext and unprotected kernels.

/// The keys printed to the user at a save: the signing public key text and the source decryption
/// key text (either may be empty).
struct CudaKernelOutOfBandKeys {
    std::string signingPublicKey;
    std::string sourceDecryptionKey;

    auto operator<=>(const CudaKernelOutOfBandKeys &) const = default;
};

/// The outcome of a manifest-signature check; `message` explains a failure.
struct CudaKernelManifestVerification {
    bool verified = false;
    std::string message;
};

/// Encrypts the kernel sources of `definitionJson`, signs their manifest into its member
/// "cuda_kernel_manifest_signature" and returns the keys produced. Here: returns no keys and leaves
/// the document unchanged (see Note [Source protection not built yet]).
std::vector<CudaKernelOutOfBandKeys> cudaKernelGenerateAndAttachManifestSignatures(nlohmann::json &definitionJson);

/// The signing public keys this process holds for the signatures in the tree, sorted and unique.
/// Here: none (no key is ever minted).
std::vector<std::string> collectCudaKernelSigningPublicKeys(const nlohmann::json &tree);

/// The out-of-band key pairs this process holds for the tree's definitions, sorted and unique.
/// Here: none.
std::vector<CudaKernelOutOfBandKeys> collectCudaKernelOutOfBandKeys(const nlohmann::json &tree);

/// Checks the kernels' manifest signature of `definitionJson` against the trusted public key text.
/// Here: never verified.
CudaKernelManifestVerification cudaKernelVerifyManifestSignature(const nlohmann::json &definitionJson,
                                                                 const std::string &trustedPublicKey);

/// A copy of `definitionJson` whose kernel sources are decrypted with the key text. Here: throws
/// std::runtime_error.
nlohmann::json cudaKernelDecryptSerializedCudaSources(const nlohmann::json &definitionJson,
                                                      const std::string &sourceDecryptionKey);

/// Whether any of the definition's own kernels ("cuda_kernels" elements and, at any depth, the
/// "kernel" of their "backward" entries) holds "source".
bool cudaKernelExpressionJsonContainsPlaintextSources(const nlohmann::json &definitionJson);

/// The same test for "encrypted_source" or "source_encryption". Both tests may hold at once.
bool cudaKernelExpressionJsonContainsEncryptedSources(const nlohmann::json &definitionJson);

}  // namespace VexaImplementation
