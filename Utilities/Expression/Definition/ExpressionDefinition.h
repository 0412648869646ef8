// The serializable, validated form of a lowered expression bundle, and its JSON document.
#pragma once

#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/CustomKernel/CudaKernelSourceInspection.h"
#include "Utilities/Expression/CustomKernel/CudaKernelSourceProtection.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace VexaImplementation {

class Outputs;

// Note [Definition document]
// {"type": "vexa.expression", "schema_version": 1, "inputs": [{"slot","name","kind"}], "nodes": [node
// objects, see Note [Node JSON]], "outputs": [{"name","node"[,"materialization"]}],
// "expected_input_names", "expected_output_names", "canonical_hash" [, "cuda_kernels"]
// [, "conditional": {"predicate","then_branch","else_branch"}, each a whole document]}. Members are
// written sorted by key, so writing a definition read from a written document gives the same bytes.
//
// Documents come from files, so reading bounds what it will walk: the JSON nesting depth
// (kMaxExpressionDocumentDepth), the conditional nesting (kMaxConditionalOutputsNesting), the length
// of the longest operand chain (kMaxExpressionNodeDepth) and the canonical text
// (kMaxCanonicalTextBytes). Each bound is refused with std::runtime_error before recursion or
// memory can run away.

/// The deepest JSON nesting a definition document may have.
inline constexpr size_t kMaxExpressionDocumentDepth = 1024;
/// The longest chain of node references a definition may hold. Importing a definition into an
/// expression graph recurses once per link (about 3 KiB of stack each), so this keeps a load within
/// a few MiB of stack on any thread.
inline constexpr size_t kMaxExpressionNodeDepth = 1024;

/// Copies share the expression and conditional records; the name lists, hash and signature are
/// copied.
class ExpressionDefinition {
   public:
    PhysicalOutputs physical_outputs;
    std::vector<std::string> expected_input_names;
    std::vector<std::string> expected_output_names;
    /// The expression hash ("fnv1a64:..."), empty when not computed.
    std::string canonical_hash;
    /// Null, or the "cuda_kernel_manifest_signature" object of the definition's signed JSON. Kept up
    /// to date by const writers, hence mutable.
    mutable nlohmann::json cuda_kernel_manifest_signature;
    /// The protected document this definition was read from, kept when it holds kernels (its
    /// signatures verified); null for definitions built in memory. Shared by copies.
    std::shared_ptr<const nlohmann::json> verified_protected_document;

    /// Throws std::runtime_error at the first structural fault. Conditional children are validated
    /// recursively. Input slots must equal their positions (as importing requires), node references
    /// must point to earlier nodes, and the graph must import into an expression graph.
    void validate() const;

    /// validate(), then the document (see Note [Definition document]); "canonical_hash" is computed
    /// anew. Kernel sources are written in plain text.
    nlohmann::json architectureJson() const;

    /// Reads a document. `allowLoadedCudaKernelSources` lets the kernels' sources be compiled; the
    /// two key texts are the trusted signing public key and the source decryption key. Plaintext or
    /// unprotected kernel sources, a wrong type or schema version, any node or structural fault and
    /// a stored hash that differs from the recomputed one throw std::runtime_error; missing members
    /// and wrong JSON types throw the JSON library's exceptions.
    static ExpressionDefinition deserialize(const nlohmann::json &document, bool allowLoadedCudaKernelSources = false,
                                            const std::string &trustedSigningPublicKey = "",
                                            const std::string &sourceDecryptionKey = "");

    /// A validated definition of a bundle, hashed.
    static ExpressionDefinition fromOutputs(const Outputs &outputs);

    // Custom CUDA kernels.
    /// Whether the definition or any branch of its conditional tree holds kernel specifications.
    bool hasCudaKernelExpressions() const;
    /// architectureJson() with the kernels' sources protected and their manifest signed; the
    /// signature object is kept in cuda_kernel_manifest_signature. Throws std::runtime_error when the
    /// protection produced no out-of-band keys.
    nlohmann::json architectureJsonWithCudaKernelManifestSignature() const;
    std::vector<std::string> cudaKernelSigningPublicKeys() const;
    std::vector<CudaKernelOutOfBandKeys> cudaKernelOutOfBandKeys() const;
    /// validate(), then one record per kernel of the tree: the main outputs' kernels, then the
    /// predicate's, then branch's and else branch's, depth first.
    std::vector<CudaKernelSourceInspection> cudaKernelSourceInfo() const;
    nlohmann::json cudaKernelSourceInfoJson() const;
    /// The source text of each record of cudaKernelSourceInfo(), in order.
    std::vector<std::string> cudaKernelSources() const;
    /// Re-reads the protected document this definition was loaded from, with compilation of loaded
    /// sources allowed and the given key texts; every check of deserialize applies. On failure the
    /// definition is unchanged. Does nothing without kernels or when every kernel may already be
    /// compiled; throws std::runtime_error for kernels that may not be compiled but have no verified
    /// document to be re-read from.
    void allowUnsafeLoadedCudaKernelSourceCompilation(const std::string &trustedSigningPublicKey,
                                                      const std::string &sourceDecryptionKey);

   private:
    void validateAt(size_t nesting) const;
    void validateOrdinary() const;
    void validateConditional(size_t nesting) const;
    nlohmann::json documentAt(size_t nesting) const;
    static ExpressionDefinition read(const nlohmann::json &document, bool allowLoadedCudaKernelSources,
                                     const std::string &trustedSigningPublicKey,
                                     const std::string &sourceDecryptionKey, size_t nesting);
};

}  // namespace VexaImplementation
