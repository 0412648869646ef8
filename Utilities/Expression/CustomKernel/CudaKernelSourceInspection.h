// What a user reads about each custom kernel source before allowing its compilation.
#pragma once

#include "Utilities/Expression/CustomKernel/CudaKernelSourceProtection.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace VexaImplementation {

/// One kernel's source as reported to a caller. Protected kernels carry no source text, only their
/// encryption metadata; the signature fields are those of the enclosing definition.
struct CudaKernelSourceInspection {
    std::string name;
    std::string entrypoint;
    std::string source;
    /// The fixed prelude followed by the source; what is actually compiled.
    std::string compiled_source;
    std::string compiled_source_hash;
    bool loaded_source_compilation_allowed = false;
    bool source_encrypted = false;
    std::string source_encryption_algorithm;
    std::string source_decryption_key_fingerprint;
    std::string signature_algorithm;
    std::string signing_public_key_fingerprint;
    std::string signature;
};

/// An object with "name", "entrypoint", "source", "compiled_source", "compiled_source_hash",
/// "loaded_source_compilation_allowed" and "source_encrypted" always, and each of the five
/// encryption and signature fields only when not empty.
nlohmann::json cudaKernelSourceInspectionToJson(const CudaKernelSourceInspection &inspection);

/// A JSON array of the records, in list order.
nlohmann::json cudaKernelSourceInspectionListToJson(const std::vector<CudaKernelSourceInspection> &inspections);

/// One record per kernel of the tree, depth first: each object holding a "cuda_kernels" array lists
/// its kernels, each followed by its backward kernels (with the signature of the expression that owns
/// them), then its members are walked in key order. Records built from JSON never allow compilation.
/// The tree is not changed.
std::vector<CudaKernelSourceInspection> collectCudaKernelSourceInfo(const nlohmann::json &tree);
nlohmann::json collectCudaKernelSourceInfoJson(const nlohmann::json &tree);

/// The signing public keys this process's registry holds for the fingerprints of the tree's
/// signatures, sorted and unique. Empty for a model saved by another process.
std::vector<std::string> collectCudaKernelSigningPublicKeys(const nlohmann::json &tree);

/// The (public key, decryption key) pairs this process's registries hold for the tree's expressions
/// with kernels, sorted and unique. Empty for a model saved by another process.
std::vector<CudaKernelOutOfBandKeys> collectCudaKernelOutOfBandKeys(const nlohmann::json &tree);

}  // namespace VexaImplementation
