// Ed25519 signatures over the manifest of every expression with custom kernels in a saved model.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace VexaImplementation {

struct CudaKernelKeyRegistry;

/// The outcome of a manifest-signature check; `message` says why, also on success.
struct CudaKernelManifestVerification {
    bool verified = false;
    std::string message;
};

/// The manifest of one expression object: its type, schema version, canonical hash, inputs, nodes,
/// outputs, expected names and the canonical form of each kernel (encrypted source or source, ABI,
/// launch policy and backward kernels). Everything else, "conditional" and the signature included,
/// lies outside it.
nlohmann::json cudaKernelManifestFromExpressionJson(const nlohmann::json &expression);

/// The manifest's compact JSON text (members sorted by key, no spaces): the bytes signed and hashed.
std::string cudaKernelManifestCanonicalBytes(const nlohmann::json &manifest);

/// Checks the "cuda_kernel_manifest_signature" of an expression object against the caller's trusted
/// public key text. Refusals are reported in the result, never thrown; a malformed trusted key or
/// signature text and JSON members of the wrong type throw.
CudaKernelManifestVerification cudaKernelVerifyManifestSignature(const nlohmann::json &expression,
                                                                 const std::string &trustedPublicKey);

/// The 612-character text that travels with every signature and with the out-of-band key file.
const std::string &cudaKernelLoadedModelSafetyDisclaimer();

/// Fingerprint -> signing public key text of every signing key this process has used.
CudaKernelKeyRegistry &signingPublicKeyRegistry();

/// The public key text this process signed under with that fingerprint, or empty.
std::string lookupEphemeralSigningPublicKeyByFingerprint(const std::string &fingerprint);

/// Derives this save's signing key from the (already encrypted) tree, signs every expression with
/// kernels depth first and returns the public key text, or empty when nothing was signed. Used only
/// by cudaKernelGenerateAndAttachManifestSignatures.
std::string cudaKernelSignExpressionsInTree(nlohmann::json &root);

}  // namespace VexaImplementation
