// See SegmentedPrimitiveSupport.h.
#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"

#include "DeepLearning/Api/Network/Network.h"

#include <stdexcept>

namespace Vexa::SegmentedPrimitiveDetail {

using VexaImplementation::DataType;

RaggedTensor reconstructRaggedTensor(const nlohmann::json &serializedRagged, Network *network,
                                     const std::string &metadataMismatch) {
    VEXA_CHECK(network != nullptr);
    const Tensor values = network->getApiTensorByOriginalId(serializedRagged.at("values").at("id").get<uint64_t>());
    const Tensor offsets = network->getApiTensorByOriginalId(serializedRagged.at("offsets").at("id").get<uint64_t>());
    const RaggedTensor ragged =
        serializedRagged.is_object() && serializedRagged.contains("max_values_per_row")
            ? RaggedTensor(values, offsets, serializedRagged.at("max_values_per_row").get<uint64_t>())
            : RaggedTensor(values, offsets);
    if (ragged.getBatchSize() != serializedRagged.at("batch_size").get<uint64_t>() ||
        ragged.getMaxTotalValues() != serializedRagged.at("max_total_values").get<uint64_t>())
        throw std::runtime_error(metadataMismatch);
    return ragged;
}

RaggedTensor reconstructInput(const nlohmann::json &serializedRagged, Network *network, const char *layerName) {
    return reconstructRaggedTensor(serializedRagged, network,
                                   std::string(layerName) + " serialized ragged metadata does not match reconstructed tensors.");
}

void validateSerializedPreservedPartition(const nlohmann::json &serializedOutput, const nlohmann::json &serializedInput,
                                          const RaggedTensor &reconstructedInput, const char *layerName) {
    const bool outputHasBound = serializedOutput.contains("max_values_per_row");
    bool preserved = serializedOutput.at("offsets").at("id").get<uint64_t>() ==
                         serializedInput.at("offsets").at("id").get<uint64_t>() &&
                     serializedOutput.at("batch_size").get<uint64_t>() == reconstructedInput.getBatchSize() &&
                     serializedOutput.at("max_total_values").get<uint64_t>() == reconstructedInput.getMaxTotalValues() &&
                     outputHasBound == reconstructedInput.hasMaxValuesPerRow();
    if (preserved && outputHasBound)
        preserved = serializedOutput.at("max_values_per_row").get<uint64_t>() == reconstructedInput.getMaxValuesPerRow();
    if (!preserved)
        throw std::runtime_error(std::string(layerName) +
                                 " serialized output must preserve the exact input row partition metadata.");
}

void requireSupportedValueDataType(DataType dataType, const char *layerName) {
    if (dataType == DataType::FP16 || dataType == DataType::FP32 || dataType == DataType::BF16)
        return;
    throw std::invalid_argument(std::string(layerName) +
                                " supports only FP16, BF16, and FP32 values; FP64 and non-floating dtypes are "
                                "intentionally unsupported.");
}

}  // namespace Vexa::SegmentedPrimitiveDetail
