/*
 * Reads a model's JSON tree and reports its kernel sources, the public keys it was signed under
 * and the key pairs needed to load it again. Each public collector starts a recursive walk that
 * gathers into a list or a set passed by reference, and none of them changes the tree. Source
 * records come from the JSON alone, whereas the key collectors take fingerprints from the JSON and
 * turn them into key texts through this process's registries. The JSON functions then render the
 * records for callers.
 */
#include "Utilities/Expression/CustomKernel/CudaKernelSourceInspection.h"

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/CustomKernel/CudaKernelManifestSignature.h"

#include <set>

namespace VexaImplementation {
namespace {

using nlohmann::json;

// A null object stands for an expression without a signature. A missing member, a member that is
// not a string and an object argument of another JSON type all read as empty instead of throwing.
std::string stringMemberOrEmpty(const json *object, const char *key) {
    if (object == nullptr)
        return {};
    const auto found = object->find(key);
    return found != object->end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Appends the record of this kernel, then recurses into its backward kernels with the same
// signature, since they are signed as part of the owning expression. An array element that is not
// an object still gets a record, with empty fields.
void appendKernelRecords(const json &kernel, const json *signature, std::vector<CudaKernelSourceInspection> &records) {
    CudaKernelSourceInspection record;
    record.name = stringMemberOrEmpty(&kernel, "name");
    record.entrypoint = stringMemberOrEmpty(&kernel, "entry");
    // Copied as the JSON states it; nothing here computes it from the source.
    record.compiled_source_hash = stringMemberOrEmpty(&kernel, "compiled_source_hash");
    record.source_encrypted = kernel.contains("source_encryption") || kernel.contains("encrypted_source");
    if (record.source_encrypted) {
        // Either member marks the kernel as protected, but the metadata itself is required: at()
        // throws when just "encrypted_source" is present.
        const json &metadata = kernel.at("source_encryption");
        record.source_encryption_algorithm = stringMemberOrEmpty(&metadata, "algorithm");
        record.source_decryption_key_fingerprint = stringMemberOrEmpty(&metadata, "source_decryption_key_fingerprint");
    } else if (kernel.contains("source")) {
        record.source = kernel.at("source").get<std::string>();
        // Rebuilt from the source text, so it shows what this build would compile and not what the
        // file claims.
        record.compiled_source = cudaKernelExpressionCompiledSourceForInspection(record.source);
    }
    record.signature_algorithm = stringMemberOrEmpty(signature, "algorithm");
    record.signing_public_key_fingerprint = stringMemberOrEmpty(signature, "public_key_fingerprint");
    record.signature = stringMemberOrEmpty(signature, "signature");
    // Pushed before the recursion so that an owner precedes its backward kernels in the list.
    records.push_back(std::move(record));
    if (const auto backward = kernel.find("backward"); backward != kernel.end() && backward->is_array())
        for (const json &entry : *backward)
            if (entry.is_object() && entry.contains("kernel"))
                appendKernelRecords(entry.at("kernel"), signature, records);
}

// Goes by the "cuda_kernels" array alone and does not test the object's "type", unlike
// collectKeyPairs.
void collectRecords(const json &value, std::vector<CudaKernelSourceInspection> &records) {
    if (value.is_object()) {
        if (const auto kernels = value.find("cuda_kernels"); kernels != value.end() && kernels->is_array()) {
            const auto signature = value.find("cuda_kernel_manifest_signature");
            const json *signatureObject =
                signature != value.end() && signature->is_object() ? &*signature : nullptr;
            for (const json &kernel : *kernels)
                appendKernelRecords(kernel, signatureObject, records);
        }
    }
    // The walk also enters the kernels just reported. Their backward kernels are not listed twice,
    // because those sit under "backward" and not under "cuda_kernels".
    if (value.is_structured())
        for (const json &member : value)
            collectRecords(member, records);
}

// Adds the key text behind each signature's fingerprint. A fingerprint the registry does not know
// is skipped without an error, so the result can be shorter than the number of signatures.
void collectPublicKeys(const json &value, std::set<std::string> &keys) {
    if (value.is_object())
        if (const auto signature = value.find("cuda_kernel_manifest_signature");
            signature != value.end() && signature->is_object()) {
            const std::string fingerprint = stringMemberOrEmpty(&*signature, "public_key_fingerprint");
            if (!fingerprint.empty())
                if (std::string key = lookupEphemeralSigningPublicKeyByFingerprint(fingerprint); !key.empty())
                    keys.insert(std::move(key));
        }
    if (value.is_structured())
        for (const json &member : value)
            collectPublicKeys(member, keys);
}

// Pairs the expression's one public key with the decryption key of each kernel listed in it. Three
// kernels under one key give a single pair, while kernels under two keys give two pairs with the
// same public key.
void collectKeyPairs(const json &value, std::set<CudaKernelOutOfBandKeys> &pairs) {
    if (isExpressionWithCudaKernels(value)) {
        const auto signature = value.find("cuda_kernel_manifest_signature");
        const std::string fingerprint =
            signature != value.end() && signature->is_object()
                ? stringMemberOrEmpty(&*signature, "public_key_fingerprint")
                : std::string();
        const std::string publicKey =
            fingerprint.empty() ? std::string() : lookupEphemeralSigningPublicKeyByFingerprint(fingerprint);
        for (const json &kernel : value.at("cuda_kernels")) {
            std::string decryptionKey;
            if (const auto metadata = kernel.find("source_encryption"); metadata != kernel.end() && metadata->is_object())
                if (const std::string keyFingerprint =
                        stringMemberOrEmpty(&*metadata, "source_decryption_key_fingerprint");
                    !keyFingerprint.empty())
                    decryptionKey = sourceDecryptionKeyRegistry().lookup(keyFingerprint);
            // One known half is enough, and the other is then left empty; a pair with neither
            // would tell the caller nothing.
            if (!publicKey.empty() || !decryptionKey.empty())
                pairs.insert({publicKey, decryptionKey});
        }
    }
    if (value.is_structured())
        for (const json &member : value)
            collectKeyPairs(member, pairs);
}

}  // namespace

nlohmann::json cudaKernelSourceInspectionToJson(const CudaKernelSourceInspection &inspection) {
    nlohmann::json object{
        {"name", inspection.name},
        {"entrypoint", inspection.entrypoint},
        {"source", inspection.source},
        {"compiled_source", inspection.compiled_source},
        {"compiled_source_hash", inspection.compiled_source_hash},
        {"loaded_source_compilation_allowed", inspection.loaded_source_compilation_allowed},
        {"source_encrypted", inspection.source_encrypted},
    };
    // Leaves out empty values, so a plain unsigned kernel shows no encryption or signature
    // members. "source_encrypted" is written regardless, which keeps a protected kernel
    // recognisable even if its metadata lacks an algorithm.
    const auto addIfSet = [&object](const char *key, const std::string &value) {
        if (!value.empty())
            object[key] = value;
    };
    addIfSet("source_encryption_algorithm", inspection.source_encryption_algorithm);
    addIfSet("source_decryption_key_fingerprint", inspection.source_decryption_key_fingerprint);
    addIfSet("signature_algorithm", inspection.signature_algorithm);
    addIfSet("signing_public_key_fingerprint", inspection.signing_public_key_fingerprint);
    addIfSet("signature", inspection.signature);
    return object;
}

nlohmann::json cudaKernelSourceInspectionListToJson(const std::vector<CudaKernelSourceInspection> &inspections) {
    // Starts as an array so that no records give [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const CudaKernelSourceInspection &inspection : inspections)
        list.push_back(cudaKernelSourceInspectionToJson(inspection));
    return list;
}

// Keeps the order of the walk and any equal records, while the two key collectors below go through
// a set.
std::vector<CudaKernelSourceInspection> collectCudaKernelSourceInfo(const json &tree) {
    std::vector<CudaKernelSourceInspection> records;
    collectRecords(tree, records);
    return records;
}

json collectCudaKernelSourceInfoJson(const json &tree) {
    return cudaKernelSourceInspectionListToJson(collectCudaKernelSourceInfo(tree));
}

std::vector<std::string> collectCudaKernelSigningPublicKeys(const json &tree) {
    std::set<std::string> keys;
    collectPublicKeys(tree, keys);
    return {keys.begin(), keys.end()};
}

std::vector<CudaKernelOutOfBandKeys> collectCudaKernelOutOfBandKeys(const json &tree) {
    std::set<CudaKernelOutOfBandKeys> pairs;
    collectKeyPairs(tree, pairs);
    return {pairs.begin(), pairs.end()};
}

}  // namespace VexaImplementation
