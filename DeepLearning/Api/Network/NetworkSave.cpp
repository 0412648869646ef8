// Network save: the definition alone, or with the parameters and optimizer state of stamped copies.
#include "DeepLearning/Api/Network/Network.h"

#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/CustomKernel/CudaKernelOutOfBandKeyFile.h"
#include "Utilities/Expression/CustomKernel/CudaKernelSourceProtection.h"
#include "Utilities/TarFile/TarWriter.h"

#include <cstring>
#include <iostream>

namespace Vexa {

using nlohmann::json;
using VexaImplementation::DataType;
using VexaImplementation::TensorDescriptor;
using VexaImplementation::TensorPlacement;

namespace {

// A shard holds at most about 5 GB; files are cut into pieces of at most 500 MB.
constexpr uint64_t kMaxShardBytes = 5'010'000'000ULL;
constexpr uint64_t kMaxPieceBytes = 500'000'000ULL;

VexaImplementation::Tensor hostBytes(const std::string &text) {
    VexaImplementation::Tensor bytes(TensorPlacement(TensorPlacement::MemDevices::CPU),
                                     TensorDescriptor(DataType::UINT8, {static_cast<uint64_t>(text.size())}));
    std::memcpy(bytes.getMemPtr<uint8_t>(), text.data(), text.size());
    return bytes;
}

}  // namespace

// Note [Keys are recorded before the archive exists]
// The keys that decrypt and verify a saved model's kernel sources exist only in this process until
// they reach the capture file. They are written there as "pending" before the archive is written,
// so a save that fails later still leaves them on disk, and as "complete" once the archive is in
// place; a file that says "complete" therefore always names an archive that was written.
void Network::writeArchive(vexa_file::TarWriter &writer, json root, const std::string &directory,
                           bool overwriteIfExists) const {
    const std::vector<VexaImplementation::CudaKernelOutOfBandKeys> keys =
        VexaImplementation::cudaKernelGenerateAndAttachManifestSignatures(root);
    requireCudaKernelSaveKeyCaptureForKeys(keys);
    writeCudaKernelSaveKeysToCaptureFile(keys, "pending");

    // The tensor stays alive until createArchive has read it.
    const VexaImplementation::Tensor document = hostBytes(root.dump(4));
    writer.addArchiveFile(networkName + ".vexa.json", document);
    writer.createArchive(directory, overwriteIfExists);

    if (keys.empty())
        return;
    writeCudaKernelSaveKeysToCaptureFile(keys, "complete");
    std::cout << VexaImplementation::cudaKernelOutOfBandKeysNotice(keys, *cudaKernelSaveKeyCapturePath) << std::endl;
}

void Network::save(const std::string &directory, bool overwriteIfExists) {
    if (defaultOptimizer != nullptr)
        attachOptimizerToLayers(false);
    vexa_file::TarWriter writer(networkName, kMaxShardBytes, kMaxPieceBytes);
    writeArchive(writer, architectureJson(), directory, overwriteIfExists);
}

void Network::save(std::vector<VexaImplementation::StampedNetwork> &stampedNetworks, const std::string &directory,
                   bool overwriteIfExists, bool saveOptimizerState) const {
    VEXA_CHECK(!stampedNetworks.empty());
    // No queued work may still be writing a parameter while it is read.
    for (const VexaImplementation::StampedNetwork &stamp : stampedNetworks)
        for (VexaImplementation::Event &event : stamp.getSynchronizeEvents())
            event.synchronize();

    VexaImplementation::Stream stream(0);
    vexa_file::TarWriter writer(networkName, kMaxShardBytes, kMaxPieceBytes);
    json root = json::object();
    root["layers"] = json::array();
    for (size_t i = 0; i < allLayers.size(); ++i)
        root["layers"].push_back(
            allLayers[i]->serialize(writer, stream, saveOptimizerState, stampedNetworks[i % stampedNetworks.size()]));
    appendNetworkLevelJson(root);
    stream.synchronize();
    writeArchive(writer, std::move(root), directory, overwriteIfExists);
}

}  // namespace Vexa
