#include "Utilities/Expression/CustomKernel/CudaKernelSourceProtection.h"

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace VexaImplementation {
namespace {

using nlohmann::json;

const char *const kProtectionNotAvailable =
    "CUDA kernel source protection (AES-256-GCM encryption and Ed25519 manifest signatures) is not available in this "
    "build, so protected CUDA kernel sources cannot be verified or decrypted.";

// A kernel object, or the "kernel" of one of its "backward" entries at any depth, holding one of
// `members`. Walked with an explicit stack: backward chains come from files.
bool kernelHoldsAnyOf(const json &kernel, std::initializer_list<const char *> members) {
    std::vector<const json *> pending{&kernel};
    while (!pending.empty()) {
        const json *current = pending.back();
        pending.pop_back();
        if (!current->is_object())
            continue;
        for (const char *member : members)
            if (current->contains(member))
                return true;
        const auto backward = current->find("backward");
        if (backward == current->end() || !backward->is_array())
            continue;
        // Later entries are pushed first so entries are examined in order.
        for (auto entry = backward->rbegin(); entry != backward->rend(); ++entry)
            if (entry->is_object() && entry->contains("kernel"))
                pending.push_back(&entry->at("kernel"));
    }
    return false;
}

bool anyOwnKernelHolds(const json &definitionJson, std::initializer_list<const char *> members) {
    if (!definitionJson.is_object())
        return false;
    const auto kernels = definitionJson.find("cuda_kernels");
    if (kernels == definitionJson.end() || !kernels->is_array())
        return false;
    for (const json &kernel : *kernels)
        if (kernelHoldsAnyOf(kernel, members))
            return true;
    return false;
}

}  // namespace

std::vector<CudaKernelOutOfBandKeys> cudaKernelGenerateAndAttachManifestSignatures(json &) { return {}; }

std::vector<std::string> collectCudaKernelSigningPublicKeys(const json &) { return {}; }

std::vector<CudaKernelOutOfBandKeys> collectCudaKernelOutOfBandKeys(const json &) { return {}; }

CudaKernelManifestVerification cudaKernelVerifyManifestSignature(const json &, const std::string &) {
    return CudaKernelManifestVerification{false, kProtectionNotAvailable};
}

json cudaKernelDecryptSerializedCudaSources(const json &, const std::string &) {
    throw std::runtime_error(kProtectionNotAvailable);
}

bool cudaKernelExpressionJsonContainsPlaintextSources(const json &definitionJson) {
    return anyOwnKernelHolds(definitionJson, {"source"});
}

bool cudaKernelExpressionJsonContainsEncryptedSources(const json &definitionJson) {
    return anyOwnKernelHolds(definitionJson, {"encrypted_source", "source_encryption"});
}

}  // namespace VexaImplementation
