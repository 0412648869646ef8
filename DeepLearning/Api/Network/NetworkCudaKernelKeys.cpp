// The out-of-band keys of a network's custom CUDA kernel sources: the capture file a save writes
// them to, the refusals without one, and the inspection of the sources.
#include "DeepLearning/Api/Network/Network.h"

#include "Utilities/Expression/CustomKernel/CudaKernelOutOfBandKeyFile.h"
#include "Utilities/Expression/CustomKernel/CudaKernelSourceProtection.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::CudaKernelOutOfBandKeys;

// Writes a "pending" file without keys right away, so an unusable path shows up at configuration
// and not at the end of training. The path is remembered once that write has returned.
void Network::captureCudaKernelSaveKeysToFile(const std::string &path, bool overwrite) {
    if (path.empty())
        throw std::invalid_argument("CudaKernelExpression save-key capture file path cannot be empty.");
    // The path is made absolute so that a later change of working directory does not move where
    // the keys go.
    const std::filesystem::path absolute = std::filesystem::absolute(path);
    std::error_code error;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as an
    // existing file.
    if (std::filesystem::exists(std::filesystem::symlink_status(absolute, error)) && !overwrite)
        throw std::runtime_error("CudaKernelExpression save-key capture file already exists: " + absolute.string() +
                                 ". Pass overwrite=true or choose a different file before training.");
    VexaImplementation::writeCudaKernelOutOfBandKeyFile(absolute, networkName, "pending", {}, overwrite);
    cudaKernelSaveKeyCapturePath = absolute.string();
}

// Note [The training placement's kernel check]
// The check reads each layer's architecture object on its own. A layer that cannot write one (some
// support and test layers never are saved) cannot be saved either, so no key of it can be lost:
// it is skipped rather than failing a placement that has nothing to do with saving.
void Network::enforceCudaKernelSaveKeyCaptureForTraining() const {
    // A configured capture file settles the matter, so no layer has to write its architecture.
    if (cudaKernelSaveKeyCapturePath.has_value())
        return;
    bool holdsKernels = false;
    for (const std::shared_ptr<Layer> &layer : allLayers) {
        try {
            // Once one kernel is found, the short circuit keeps the remaining layers from building
            // their architecture.
            holdsKernels = holdsKernels || VexaImplementation::jsonContainsCudaKernelExpressions(layer->architectureJson());
        } catch (const std::exception &) {
        }
    }
    if (!holdsKernels)
        return;
    throw std::runtime_error(
        "Refusing to place a training network that contains CudaKernelExpression CUDA source without configured "
        "save-key capture. CudaKernelExpression source is encrypted and signed when the model is saved; the saved "
        "model stores only key fingerprints. Configure captureCudaKernelSaveKeysToFile(...) before training so the "
        "out-of-band Ed25519 public key and AES-256-GCM source decryption key produced by save() are persisted. "
        "Otherwise a long training run could produce a model that cannot be loaded or compiled.");
}

// The save-time counterpart of the training check. It judges by the keys the save produced, so a
// model without kernels is never refused.
void Network::requireCudaKernelSaveKeyCaptureForKeys(const std::vector<CudaKernelOutOfBandKeys> &keys) const {
    if (keys.empty() || cudaKernelSaveKeyCapturePath.has_value())
        return;
    throw std::runtime_error(
        "Refusing to save a model containing CudaKernelExpression CUDA source without configured save-key capture. The "
        "saved model would contain encrypted CUDA source and key fingerprints but not the out-of-band keys needed to "
        "load it. Configure captureCudaKernelSaveKeysToFile(...) before training or before save(), then save again.");
}

void Network::writeCudaKernelSaveKeysToCaptureFile(const std::vector<CudaKernelOutOfBandKeys> &keys,
                                                   const std::string &status) const {
    if (keys.empty())
        return;
    // Must come before the write, which dereferences the optional path: with keys present and no
    // path set, this throws.
    requireCudaKernelSaveKeyCaptureForKeys(keys);
    VexaImplementation::writeCudaKernelOutOfBandKeyFile(*cudaKernelSaveKeyCapturePath, networkName, status, keys, false);
}

// Inspects the architecture of the whole network. Unlike the training check it catches nothing, so
// an exception from architectureJson reaches the caller.
bool Network::hasCudaKernelExpressions() const {
    return VexaImplementation::jsonContainsCudaKernelExpressions(architectureJson());
}

std::vector<VexaImplementation::CudaKernelSourceInspection> Network::cudaKernelSourceInfo() const {
    return VexaImplementation::collectCudaKernelSourceInfo(architectureJson());
}

// Keeps the order of the inspections and any repeated source.
std::vector<std::string> Network::cudaKernelSources() const {
    std::vector<std::string> sources;
    for (const VexaImplementation::CudaKernelSourceInspection &inspection : cudaKernelSourceInfo())
        sources.push_back(inspection.source);
    return sources;
}

std::string Network::cudaKernelSourceInfoJsonString() const {
    return VexaImplementation::collectCudaKernelSourceInfoJson(architectureJson()).dump(4);
}

std::vector<CudaKernelOutOfBandKeys> Network::cudaKernelOutOfBandKeys() const {
    // Signatures are attached to this local copy, which is dropped on return. The network stays as
    // it was, and the caller gets the keys alone; nothing is written to the capture file.
    nlohmann::json root = architectureJson();
    return VexaImplementation::cudaKernelGenerateAndAttachManifestSignatures(root);
}

// Runs the whole signing pass of cudaKernelOutOfBandKeys to read one field of each result. Sorting
// puts equal keys side by side for unique, so kernels that share a public key yield one entry, and
// the result does not follow kernel order.
std::vector<std::string> Network::cudaKernelSigningPublicKeys() const {
    std::vector<std::string> publicKeys;
    for (const CudaKernelOutOfBandKeys &keys : cudaKernelOutOfBandKeys())
        publicKeys.push_back(keys.signingPublicKey);
    std::sort(publicKeys.begin(), publicKeys.end());
    publicKeys.erase(std::unique(publicKeys.begin(), publicKeys.end()), publicKeys.end());
    return publicKeys;
}

}  // namespace Vexa
