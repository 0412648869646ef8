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
using VexaImplementation::TensorPlacement;

template <typename T>
uint64_t countNonFinite(const Tensor &host, float (*toFloat)(T)) {
    const T *values = host.getMemPtr<T>();
    const uint64_t count = host.getDescriptor().getTotalNumElements();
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

/// The non-finite elements of a host copy of a floating-point tensor.
uint64_t nonFiniteElements(const Tensor &host) {
    const DataType type = host.getDescriptor().getDataType();
    if (type == DataType::FP32)
        return countNonFinite<float>(host, identity);
    if (type == DataType::FP16)
        return countNonFinite<__half>(host, halfToFloat);
    return countNonFinite<__nv_bfloat16>(host, bfloatToFloat);
}

/// One floating-point parameter of a stamp, with its host copy.
struct CheckedParameter {
    std::shared_ptr<TrainableLayer> layer;
    std::string name;
    Tensor host;
};

}  // namespace

std::optional<std::string> PlacedNetwork::describeFirstNonFiniteParameter() {
    for (VexaImplementation::StampedNetwork &stamp : stampedNetworks) {
        // The copies wait on the device for the stamp's outstanding work (its updates) rather than
        // the host waiting for it, so this check adds no host wait of its own before the copies.
        // All of a stamp's parameters are copied before one wait: a wait per parameter was a round
        // trip to the device's threads for each.
        VexaImplementation::Stream stream(static_cast<int32_t>(stamp.getGpuNum()));
        for (const VexaImplementation::Event &event : stamp.getSynchronizeEvents())
            stream.waitEvent(event);
        std::vector<CheckedParameter> copies;
        try {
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
                    copies.push_back({layer, name,
                                      VexaImplementation::Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU),
                                                                 storage->getDescriptor())});
                    copies.back().host.copyFromAsync(*storage, stream);
                }
            }
        } catch (...) {
            // The copies already enqueued write into `copies`: they end before it does.
            cudaStreamSynchronize(stream.getStream());
            throw;
        }
        // A plain stream wait: the check records no event of its own on the placement's device.
        VEXA_CHECK_STATUS(cudaStreamSynchronize(stream.getStream()));
        for (const CheckedParameter &copy : copies) {
            const uint64_t nonFinite = nonFiniteElements(copy.host);
            if (nonFinite > 0)
                return "layer " + copy.layer->getLayerType() + " (id " +
                       std::to_string(copy.layer->getParameterizableId()) + ") parameter '" + copy.name + "' holds " +
                       std::to_string(nonFinite) + " NaN or infinite of " +
                       std::to_string(copy.host.getDescriptor().getTotalNumElements()) + " values";
        }
    }
    return std::nullopt;
}

}  // namespace Vexa
