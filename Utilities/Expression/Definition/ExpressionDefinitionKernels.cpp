/*
 * Answers questions about the kernels of a definition and produces the protected, signed form of
 * its document. The queries walk the tree of bundles in memory. The signing method writes the
 * plain document, has it protected in place and remembers the root's signature object, which
 * source records quote later. Each key getter runs the signing method again and takes the keys
 * from the document of that run. Permission to compile loaded sources is gained by reading the
 * kept document again, not by changing kernels in place.
 */
#include "Utilities/Expression/Definition/ExpressionDefinition.h"

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"

#include <stdexcept>
#include <utility>

namespace VexaImplementation {
namespace {

using nlohmann::json;

bool ownsCudaKernels(const PhysicalOutputs &outputs) {
    return outputs.expression != nullptr && !outputs.expression->cuda_kernels.empty();
}

// The bundles of a tree in order: the outputs themselves, then the predicate, then branch and else
// branch of each conditional, depth first. Walked with an explicit stack.
template <class Visit>
void forEachPhysicalOutputs(const PhysicalOutputs &root, Visit &&visit) {
    std::vector<const PhysicalOutputs *> pending{&root};
    while (!pending.empty()) {
        const PhysicalOutputs *current = pending.back();
        pending.pop_back();
        // A visitor that returns false ends the whole walk, not just the current subtree.
        if (!visit(*current))
            return;
        // Pushed in reverse because the last one pushed is popped first: the predicate comes out
        // next, and its own subtree is finished before the then branch starts.
        if (current->conditional != nullptr) {
            pending.push_back(&current->conditional->else_branch);
            pending.push_back(&current->conditional->then_branch);
            pending.push_back(&current->conditional->predicate);
        }
    }
}

bool physicalOutputsTreeHasCudaKernelExpressions(const PhysicalOutputs &outputs) {
    bool found = false;
    forEachPhysicalOutputs(outputs, [&found](const PhysicalOutputs &current) {
        // Overwriting the flag at each bundle is enough, since the walk stops at the first true
        // and that value is what remains.
        found = ownsCudaKernels(current);
        return !found;
    });
    return found;
}

std::string signatureMember(const json *signature, const char *key) {
    // A null signature, an absent key and a value that is not a string all give empty text, so
    // unsigned kernels can be listed without an exception.
    if (signature == nullptr)
        return {};
    const auto found = signature->find(key);
    return found != signature->end() && found->is_string() ? found->get<std::string>() : std::string();
}

// One record per kernel of the tree, from the kernels held in memory: their sources are plain text
// here, so no record is marked encrypted.
std::vector<CudaKernelSourceInspection> collectCudaKernelSourceInfoFromPhysicalOutputs(const PhysicalOutputs &outputs,
                                                                                       const json *signature) {
    std::vector<CudaKernelSourceInspection> records;
    forEachPhysicalOutputs(outputs, [&](const PhysicalOutputs &current) {
        // A bundle without an expression adds no records, but returning true lets the walk go on
        // to its children.
        if (current.expression == nullptr)
            return true;
        for (const auto &kernel : current.expression->cuda_kernels) {
            if (kernel == nullptr)
                throw std::runtime_error("ExpressionDefinition contains a null CudaKernelExpression spec.");
            for (const CudaKernelExpression::SourceInfo &info : kernel->sourceInfos()) {
                CudaKernelSourceInspection record;
                record.name = info.name;
                record.entrypoint = info.entry;
                record.source = info.source;
                record.compiled_source = info.compiledSource;
                record.compiled_source_hash = info.compiledSourceHash;
                record.loaded_source_compilation_allowed = info.loadedSourceCompilationAllowed;
                // The three signature fields come from the one object passed in, so every record
                // of a call carries the same values, whichever bundle its kernel belongs to.
                record.signature_algorithm = signatureMember(signature, "algorithm");
                record.signing_public_key_fingerprint = signatureMember(signature, "public_key_fingerprint");
                record.signature = signatureMember(signature, "signature");
                records.push_back(std::move(record));
            }
        }
        return true;
    });
    return records;
}

}  // namespace

bool ExpressionDefinition::hasCudaKernelExpressions() const {
    // The tree walk starts with this same bundle, so the first test only saves the walk when the
    // root owns kernels.
    return ownsCudaKernels(physical_outputs) || physicalOutputsTreeHasCudaKernelExpressions(physical_outputs);
}

// Although const, this replaces cuda_kernel_manifest_signature, so calls on one object from
// several threads need outside locking.
json ExpressionDefinition::architectureJsonWithCudaKernelManifestSignature() const {
    if (!hasCudaKernelExpressions())
        return architectureJson();
    // At this point the document holds the sources in plain text. The next call changes it in
    // place, so it must not be handed out before then.
    json document = architectureJson();
    const std::vector<CudaKernelOutOfBandKeys> keys = cudaKernelGenerateAndAttachManifestSignatures(document);
    // Thrown before the member below is touched, so the signature of an earlier run stays.
    if (keys.empty())
        throw std::runtime_error(
            "ExpressionDefinition has CUDA kernels but CUDA source protection produced no out-of-band keys.");
    // When the root owns kernels, its document must carry a signature object. In a conditional the
    // kernels belong to the branches, so the member is reset to null and does not keep the
    // signature of an earlier state.
    if (ownsCudaKernels(physical_outputs)) {
        const json &signature = document.at("cuda_kernel_manifest_signature");
        if (!signature.is_object())
            throw json::type_error::create(302, "type must be object, but is " + std::string(signature.type_name()),
                                           &signature);
        cuda_kernel_manifest_signature = signature;
    } else {
        cuda_kernel_manifest_signature = nullptr;
    }
    return document;
}

std::vector<std::string> ExpressionDefinition::cudaKernelSigningPublicKeys() const {
    if (!hasCudaKernelExpressions())
        return {};
    return collectCudaKernelSigningPublicKeys(architectureJsonWithCudaKernelManifestSignature());
}

std::vector<CudaKernelOutOfBandKeys> ExpressionDefinition::cudaKernelOutOfBandKeys() const {
    if (!hasCudaKernelExpressions())
        return {};
    return collectCudaKernelOutOfBandKeys(architectureJsonWithCudaKernelManifestSignature());
}

std::vector<CudaKernelSourceInspection> ExpressionDefinition::cudaKernelSourceInfo() const {
    validate();
    // Anything but an object is passed on as null, which leaves the signature fields of the
    // records empty.
    const json *signature = cuda_kernel_manifest_signature.is_object() ? &cuda_kernel_manifest_signature : nullptr;
    return collectCudaKernelSourceInfoFromPhysicalOutputs(physical_outputs, signature);
}

json ExpressionDefinition::cudaKernelSourceInfoJson() const {
    return cudaKernelSourceInspectionListToJson(cudaKernelSourceInfo());
}

std::vector<std::string> ExpressionDefinition::cudaKernelSources() const {
    std::vector<std::string> sources;
    // The returned vector lives until the loop ends and is then dropped, so the text can be moved
    // out of its records.
    for (CudaKernelSourceInspection &record : cudaKernelSourceInfo())
        sources.push_back(std::move(record.source));
    return sources;
}

void ExpressionDefinition::allowUnsafeLoadedCudaKernelSourceCompilation(const std::string &trustedSigningPublicKey,
                                                                        const std::string &sourceDecryptionKey) {
    if (!hasCudaKernelExpressions())
        return;
    // Re-signing the in-memory kernels would mint new keys that verify nothing the caller holds, so
    // the document that was verified at load is read again, now with permission and the keys.
    if (verified_protected_document == nullptr) {
        // Without a kept document the kernels must already be allowed. With flags true, false,
        // true the result becomes false at the second kernel, the walk ends with that bundle, and
        // the call throws. A null kernel counts as not allowed.
        bool allAllowed = true;
        forEachPhysicalOutputs(physical_outputs, [&allAllowed](const PhysicalOutputs &current) {
            if (current.expression != nullptr)
                for (const auto &kernel : current.expression->cuda_kernels)
                    allAllowed = allAllowed && kernel != nullptr && kernel->loadedSourceCompilationAllowed();
            return allAllowed;
        });
        // Kernels that are all allowed need no re-read, so the key arguments are not used in this
        // case.
        if (allAllowed)
            return;
        throw std::runtime_error(
            "ExpressionDefinition holds CudaKernelExpression kernels that may not be compiled and no verified saved "
            "document to re-read them from; load the saved model again with its out-of-band keys.");
    }
    *this = deserialize(*verified_protected_document, true, trustedSigningPublicKey, sourceDecryptionKey);
}

}  // namespace VexaImplementation
