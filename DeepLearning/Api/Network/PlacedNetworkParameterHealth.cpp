// Whether a placed network's parameters still hold numbers: the check a fit makes before it calls
// the model trained, as a NaN or infinity in a weight spreads to every prediction it touches.
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "DeepLearning/Api/Layers/Learning/TrainableLayer.h"
#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Parameter/Parameterizable.h"
#include "DeepLearning/Implementation/Parameter/PhysicalParameter.h"
#include "Utilities/Common/StatusCheck.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

namespace {

using VexaImplementation::DataType;
using VexaImplementation::Tensor;
using VexaImplementation::TensorDescriptor;
using VexaImplementation::TensorPlacement;

template <typename T>
uint64_t countNonFinite(const void *bytes, uint64_t count, float (*toFloat)(T)) {
    const T *values = static_cast<const T *>(bytes);
    uint64_t nonFinite = 0;
    for (uint64_t i = 0; i < count; ++i)
        nonFinite += std::isfinite(toFloat(values[i])) ? 0 : 1;
    return nonFinite;
}

float identity(float value) { return value; }
float halfToFloat(__half value) { return __half2float(value); }
float bfloatToFloat(__nv_bfloat16 value) { return __bfloat162float(value); }

bool isFloatingPoint(const Tensor &storage) {
    const DataType type = storage.getDescriptor().getDataType();
    return type == DataType::FP32 || type == DataType::FP16 || type == DataType::BF16;
}

/// The non-finite elements among `count` values of floating-point `type` at `bytes`.
uint64_t nonFiniteElements(DataType type, const void *bytes, uint64_t count) {
    if (type == DataType::FP32)
        return countNonFinite<float>(bytes, count, identity);
    if (type == DataType::FP16)
        return countNonFinite<__half>(bytes, count, halfToFloat);
    return countNonFinite<__nv_bfloat16>(bytes, count, bfloatToFloat);
}

/// Where each copy starts in the host buffer: aligned for any element type.
constexpr uint64_t kCopyAlignment = 256;

/// One floating-point parameter of a stamp, and where its host copy lies in the stamp's buffer.
struct CheckedParameter {
    std::shared_ptr<TrainableLayer> layer;
    std::string name;
    Tensor storage;
    uint64_t offset = 0;
};

}  // namespace

std::optional<std::string> PlacedNetwork::describeFirstNonFiniteParameter() {
    for (VexaImplementation::StampedNetwork &stamp : stampedNetworks) {
        std::vector<CheckedParameter> checked;
        uint64_t bufferBytes = 0;
        for (const std::shared_ptr<TrainableLayer> &layer : network.getTrainableLayers()) {
            const auto found = stamp.apiLayerToPhysicalLayerShared.find(layer->getParameterizableId());
            if (found == stamp.apiLayerToPhysicalLayerShared.end())
                continue;
            auto *parameterizable = dynamic_cast<VexaImplementation::Parameterizable *>(found->second.get());
            if (parameterizable == nullptr)
                continue;
            for (const std::string &name : parameterizable->listParameters()) {
                const std::optional<VexaImplementation::Tensor> storage = parameterizable->getParameter(name)->getStorage();
                if (!storage.has_value() || !isFloatingPoint(*storage))
                    continue;
                checked.push_back({layer, name, *storage, bufferBytes});
                bufferBytes += (storage->getArraySizeInBytes() + kCopyAlignment - 1) / kCopyAlignment * kCopyAlignment;
            }
        }
        if (checked.empty())
            continue;
        // All of the stamp's parameters land in one host buffer: a host allocation per parameter,
        // each mapped and unmapped again, cost more than the copies of a small network.
        VexaImplementation::Tensor host(TensorPlacement(TensorPlacement::MemDevices::CPU),
                                        TensorDescriptor(DataType::UINT8, {bufferBytes}));
        char *hostBytes = static_cast<char *>(host.getBaseMemPtr());
        // The copies wait on the device for the stamp's outstanding work (its updates) rather than
        // the host waiting for it, so this check adds no host wait of its own before the copies.
        // All of them are enqueued before one wait: a wait per parameter was a round trip to the
        // device's threads for each.
        VexaImplementation::Stream stream(static_cast<int32_t>(stamp.getGpuNum()));
        for (const VexaImplementation::Event &event : stamp.getSynchronizeEvents())
            stream.waitEvent(event);
        cudaError_t enqueued = cudaSuccess;
        for (const CheckedParameter &parameter : checked) {
            enqueued = cudaMemcpyAsync(hostBytes + parameter.offset, parameter.storage.getMemPtr<void>(),
                                       parameter.storage.getArraySizeInBytes(), cudaMemcpyDeviceToHost,
                                       stream.getStream());
            if (enqueued != cudaSuccess)
                break;
        }
        // A plain stream wait: the check records no event of its own on the placement's device. It
        // comes before a failed enqueue is reported, so that no copy still writes the buffer then.
        const cudaError_t finished = cudaStreamSynchronize(stream.getStream());
        VEXA_CHECK_STATUS(enqueued);
        VEXA_CHECK_STATUS(finished);
        for (const CheckedParameter &parameter : checked) {
            const uint64_t count = parameter.storage.getDescriptor().getTotalNumElements();
            const uint64_t nonFinite =
                nonFiniteElements(parameter.storage.getDescriptor().getDataType(), hostBytes + parameter.offset, count);
            if (nonFinite > 0)
                return "layer " + parameter.layer->getLayerType() + " (id " +
                       std::to_string(parameter.layer->getParameterizableId()) + ") parameter '" + parameter.name +
                       "' holds " + std::to_string(nonFinite) + " NaN or infinite of " + std::to_string(count) +
                       " values";
        }
    }
    return std::nullopt;
}

}  // namespace Vexa
