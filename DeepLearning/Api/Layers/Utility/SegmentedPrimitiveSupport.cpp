// See SegmentedPrimitiveSupport.h.
#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"

#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa::SegmentedPrimitiveDetail {

using VexaImplementation::DataType;

// Rebuilds ragged operands of saved layers and checks that what was saved still agrees with the
// network's tensors. reconstructRaggedTensor looks up values and offsets by their saved ids, so
// both must already be in the network, and then compares the batch size and capacity the result
// reports with the saved numbers. reconstructInput adds only the message. A layer that keeps its
// input's partition passes the rebuilt input on to validateSerializedPreservedPartition, which
// needs it for the extents. The value type check stands apart and uses no JSON.
RaggedTensor reconstructRaggedTensor(const nlohmann::json &serializedRagged, Network *network,
                                     const std::string &metadataMismatch) {
    VEXA_CHECK(network != nullptr);
    const Tensor values = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
        serializedRagged.at("values"), "id", "Saved segmented layer document"));
    const Tensor offsets = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
        serializedRagged.at("offsets"), "id", "Saved segmented layer document"));
    // The per-row bound is optional. Without the key the two-argument constructor is used, so a
    // missing bound stays missing and is not turned into some number.
    const RaggedTensor ragged =
        serializedRagged.is_object() && serializedRagged.contains("max_values_per_row")
            ? RaggedTensor(values, offsets,
                           VexaImplementation::checkedJsonMember<uint64_t>(serializedRagged, "max_values_per_row",
                                                                           "Saved segmented layer document"))
            : RaggedTensor(values, offsets);
    // Both numbers are compared with what the tensors give and are not used to build the result. A
    // document whose ids lead to tensors of another size is therefore refused.
    if (ragged.getBatchSize() != VexaImplementation::checkedJsonMember<uint64_t>(serializedRagged, "batch_size",
                                                                                 "Saved segmented layer document") ||
        ragged.getMaxTotalValues() != VexaImplementation::checkedJsonMember<uint64_t>(
                                          serializedRagged, "max_total_values", "Saved segmented layer document"))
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
    // Equal extents do not prove an equal partition: offsets {0, 2, 5} and {0, 3, 5} both describe
    // two rows and five values but split them differently. For that reason the offsets ids must
    // match too. The last term requires the bound to be present on both sides or absent on both.
    bool preserved =
        VexaImplementation::checkedJsonMember<uint64_t>(serializedOutput.at("offsets"), "id",
                                                        "Saved segmented layer document") ==
            VexaImplementation::checkedJsonMember<uint64_t>(serializedInput.at("offsets"), "id",
                                                            "Saved segmented layer document") &&
        VexaImplementation::checkedJsonMember<uint64_t>(
            serializedOutput, "batch_size", "Saved segmented layer document") == reconstructedInput.getBatchSize() &&
        VexaImplementation::checkedJsonMember<uint64_t>(serializedOutput, "max_total_values",
                                                        "Saved segmented layer document") ==
            reconstructedInput.getMaxTotalValues() &&
        outputHasBound == reconstructedInput.hasMaxValuesPerRow();
    // The bound is read only once both sides are known to have one; reading it earlier would fail
    // on documents saved without it.
    if (preserved && outputHasBound)
        preserved = VexaImplementation::checkedJsonMember<uint64_t>(serializedOutput, "max_values_per_row",
                                                                    "Saved segmented layer document") ==
                    reconstructedInput.getMaxValuesPerRow();
    if (!preserved)
        throw std::runtime_error(std::string(layerName) +
                                 " serialized output must preserve the exact input row partition metadata.");
}

// This is an allow list, so a data type added later is refused until it is named here. The 8-bit
// floating types are refused as well, although the message does not list them.
void requireSupportedValueDataType(DataType dataType, const char *layerName) {
    if (dataType == DataType::FP16 || dataType == DataType::FP32 || dataType == DataType::BF16)
        return;
    throw std::invalid_argument(std::string(layerName) +
                                " supports only FP16, BF16, and FP32 values; FP64 and non-floating dtypes are "
                                "intentionally unsupported.");
}

}  // namespace Vexa::SegmentedPrimitiveDetail
