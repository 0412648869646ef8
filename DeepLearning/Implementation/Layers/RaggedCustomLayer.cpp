// See RaggedCustomLayer.h.
#include "DeepLearning/Implementation/Layers/RaggedCustomLayer.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Reserved input name: an input that carries it is reported to the CustomLayer constructor through
// the set built below.
constexpr const char *kRaggedOffsetsInputName = "__vexa_ragged_offsets";

// Gives the reserved name only when an input really has it, and an empty set otherwise, so the
// base is not told of an input that does not exist.
std::set<std::string> trustedOffsetsName(const std::vector<std::string> &inputNames) {
    if (std::find(inputNames.begin(), inputNames.end(), kRaggedOffsetsInputName) != inputNames.end())
        return {kRaggedOffsetsInputName};
    return {};
}

// One flag per input in port order, cleared for the packed-values ports. With 3 inputs and ports
// {0, 5} the result is false, true, true.
std::vector<bool> batchIncludedUnlessPacked(size_t inputCount, const std::vector<uint32_t> &packedValuesInputPorts) {
    std::vector<bool> included(inputCount, true);
    for (const uint32_t port : packedValuesInputPorts)
        if (port < inputCount)
            included[port] = false;
    return included;
}

[[noreturn]] void refuse(const char *message) { throw std::invalid_argument(message); }

}  // namespace

// The base is constructed first and the ragged metadata is checked afterwards, so bad metadata
// throws std::invalid_argument once the base already exists. inputNames is copied rather than
// moved because three base arguments use it and their evaluation order is unspecified.
RaggedCustomLayer::RaggedCustomLayer(DynamicExpression expression, std::vector<std::string> inputNames,
                                     std::vector<std::string> outputNames, TensorPlacement placement,
                                     std::vector<std::shared_ptr<PhysicalParameter>> parameters, bool inferenceOnly,
                                     uint64_t packedCapacity, std::vector<uint64_t> inputRowWidths,
                                     std::vector<uint64_t> outputRowWidths, std::vector<uint32_t> packedValuesInputPorts,
                                     uint32_t rowOffsetsInputPort, int64_t id,
                                     std::vector<DeclaredOutputDescriptor> declaredOutputs)
    : CustomLayer(std::move(expression), inputNames, outputNames, placement, parameters, inferenceOnly, id,
                  std::move(declaredOutputs), false, false,
                  batchIncludedUnlessPacked(inputNames.size(), packedValuesInputPorts), std::nullopt,
                  trustedOffsetsName(inputNames)) {
    const size_t inputCount = getInputNames().size();
    if (packedCapacity == 0)
        refuse("RaggedCustomLayer packed capacity must be non-zero.");
    // inputRowWidths runs parallel to packedValuesInputPorts, not to the full input list: ports
    // {0, 2} with widths {8, 1} give port 2 a width of 1. The equal sizes established here are
    // what lets the loop below index both lists with i.
    if (getOutputNames().empty() || packedValuesInputPorts.empty() ||
        packedValuesInputPorts.size() != inputRowWidths.size() || outputRowWidths.size() != getOutputNames().size() ||
        rowOffsetsInputPort >= inputCount)
        refuse("RaggedCustomLayer requires packed-values metadata for at least one input and every output.");
    for (const uint64_t width : outputRowWidths)
        if (width == 0)
            refuse("RaggedCustomLayer output row widths must be non-zero.");
    this->rowOffsetsInputPort = rowOffsetsInputPort;
    std::set<uint32_t> seen;
    for (size_t i = 0; i < packedValuesInputPorts.size(); ++i) {
        const uint32_t port = packedValuesInputPorts[i];
        // The offsets input cannot also carry packed values, and each packed input needs a
        // non-zero row width.
        if (port == rowOffsetsInputPort || port >= inputCount || inputRowWidths[i] == 0)
            refuse("RaggedCustomLayer packed-values input metadata is invalid.");
        // insert reports false for a value already in the set, so ports {1, 1} are refused at the
        // second entry.
        if (!seen.insert(port).second)
            refuse("RaggedCustomLayer packed-values input ports must be unique.");
    }
}

// For layers with one output and no parameters. The single width becomes a one-element list, so
// the size check in the main constructor refuses any other number of output names.
RaggedCustomLayer::RaggedCustomLayer(DynamicExpression expression, std::vector<std::string> inputNames,
                                     std::vector<std::string> outputNames, TensorPlacement placement, bool inferenceOnly,
                                     uint64_t packedCapacity, std::vector<uint64_t> inputRowWidths,
                                     uint64_t outputRowWidth, std::vector<uint32_t> packedValuesInputPorts,
                                     uint32_t rowOffsetsInputPort, int64_t id)
    : RaggedCustomLayer(std::move(expression), std::move(inputNames), std::move(outputNames), placement, {}, inferenceOnly,
                        packedCapacity, std::move(inputRowWidths), {outputRowWidth}, std::move(packedValuesInputPorts),
                        rowOffsetsInputPort, id, {}) {}

// The vector types are spelled out on purpose: a bare {inputRowWidth} would also fit this
// constructor's own scalar parameter, and it would then delegate to itself.
RaggedCustomLayer::RaggedCustomLayer(DynamicExpression expression, std::vector<std::string> inputNames,
                                     std::vector<std::string> outputNames, TensorPlacement placement, bool inferenceOnly,
                                     uint64_t packedCapacity, uint64_t inputRowWidth, uint64_t outputRowWidth,
                                     uint32_t packedValuesInputPort, uint32_t rowOffsetsInputPort, int64_t id)
    : RaggedCustomLayer(std::move(expression), std::move(inputNames), std::move(outputNames), placement, inferenceOnly,
                        packedCapacity, std::vector<uint64_t>{inputRowWidth}, outputRowWidth,
                        std::vector<uint32_t>{packedValuesInputPort}, rowOffsetsInputPort, id) {}

// Uses the port stored by the constructor, which has already checked that it lies within the input
// list.
void RaggedCustomLayer::prepareApplicationOutputsForDownstream(uint32_t application) {
    propagateApplicationRowPartitionHostState(application, rowOffsetsInputPort);
}

}  // namespace VexaImplementation
