// See CustomLayer.h: the expression built on fake host tensors, and the outputs inferred from the
// builds at batch 1 and batch 2.
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"

#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::dimensionsText;
using VexaImplementation::TensorDescriptor;
using VexaImplementation::TensorPlacement;

namespace {

// Raises runtime_error for expressions whose outputs or parameter storage cannot be inferred;
// broken internal assumptions go through VEXA_CHECK instead.
[[noreturn]] void refuseCustomLayerOutputInference(const std::string &message) { throw std::runtime_error(message); }

// Puts the batch in front unless the dimensions already hold it: [3, 4] at batch 2 becomes [2, 3,
// 4], while batch-included dimensions stay [3, 4] and `batchSize` has no effect. The tensors are
// placed on the CPU, so inference takes no device memory for them.
VexaImplementation::Tensor makeFakePlacedTensor(DataType dataType, const std::vector<uint64_t> &dimensions,
                                                uint64_t batchSize, bool dimensionsIncludeBatch) {
    std::vector<uint64_t> physical;
    if (!dimensionsIncludeBatch)
        physical.push_back(batchSize);
    physical.insert(physical.end(), dimensions.begin(), dimensions.end());
    return VexaImplementation::Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU),
                                      TensorDescriptor(dataType, physical));
}

VexaImplementation::Tensor makeFakePlacedTensor(const Tensor &tensor, uint64_t batchSize, bool dimensionsIncludeBatch) {
    return makeFakePlacedTensor(tensor.getDataType(), tensor.getDimensions(), batchSize, dimensionsIncludeBatch);
}

/// The physical dimensions without their leading batch dimension, which must be `batchSize`.
std::vector<uint64_t> logicalDimensionsFromFakeOutput(const std::vector<uint64_t> &dimensions, uint64_t batchSize) {
    // Emptiness is tested first because front() needs an element. At batch 2, [2, 5] gives [5],
    // while [5] is refused since its first dimension is not 2.
    if (dimensions.empty() || dimensions.front() != batchSize)
        refuseCustomLayerOutputInference(
            "CustomLayer expression output must preserve the physical batch dimension. Expected batch " +
            std::to_string(batchSize) + ", got " +
            (dimensions.empty() ? std::string("<no batch dimension>") : std::to_string(dimensions.front())) + ".");
    return std::vector<uint64_t>(dimensions.begin() + 1, dimensions.end());
}

}  // namespace

// Gathers feature inputs, the optional mask, then parameters, and builds the expression on them.
// The order matters: the mask takes its shape from the first input, and parameter storage is
// inferred from the inputs. The tensors are returned together with the build.
CustomLayer::SerializationProbe CustomLayer::buildExpressionForBatch(const Interface &inputInterface, uint64_t batchSize,
                                                                     const Interface *outputs) const {
    SerializationProbe probe;
    for (const auto &[name, tensor] : inputInterface)
        probe.inputs.emplace(name, makeFakePlacedTensor(tensor, batchSize, _batchIncludedInputNames.count(name) != 0));
    if (_usesBatchValidity) {
        VEXA_CHECK(!_inputNames.empty());
        std::vector<uint64_t> maskDimensions = probe.inputs.at(_inputNames.front()).getDescriptor().getDimensions();
        // Keeps the rank and leading dimension of the first input and sets the rest to 1, so the
        // mask broadcasts over each sample: [2, 8, 8] gives [2, 1, 1].
        for (size_t axis = 1; axis < maskDimensions.size(); ++axis)
            maskDimensions[axis] = 1;
        probe.inputs.emplace(BATCH_VALIDITY_MASK_NAME,
                             VexaImplementation::Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU),
                                                        TensorDescriptor(DataType::FP32, maskDimensions)));
    }
    // Filled from `_inputNames` alone, so parameters infer their storage from the feature inputs
    // and do not see the validity mask.
    VexaImplementation::PhysicalParameter::StorageContext storageContext;
    for (const std::string &name : _inputNames)
        if (const auto found = probe.inputs.find(name); found != probe.inputs.end())
            storageContext.inputs.emplace(name, found->second);
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters()) {
        const std::string &name = parameter->getName();
        const std::optional<VexaImplementation::Tensor> storage = parameter->inferStorage(storageContext);
        if (!storage.has_value())
            refuseCustomLayerOutputInference("CustomLayer failed to infer parameter storage for '" + name + "'.");
        // emplace leaves an existing entry alone and returns false, so this catches a clash with
        // any name already present, including an earlier parameter or the mask.
        if (!probe.inputs.emplace(name, *storage).second)
            refuseCustomLayerOutputInference("CustomLayer Parameter name '" + name +
                                             "' conflicts with a feature input name.");
    }
    // Callers that do not yet know the outputs pass null, and the expression is then built with an
    // empty output map.
    if (outputs != nullptr)
        for (const auto &[name, tensor] : *outputs)
            probe.outputs.emplace(name,
                                  makeFakePlacedTensor(tensor, batchSize, _batchIncludedOutputNames.count(name) != 0));
    VexaImplementation::Stream stream(0);
    probe.build = _expression.build(probe.inputs, probe.outputs, stream);
    VEXA_CHECK(probe.build.equation != nullptr);
    return probe;
}

// Builds the expression at batch 1 and batch 2 and accepts only what both agree on, since one
// build cannot show whether a dimension depends on the batch. Shapes [1, 10] and [2, 10] both
// reduce to [10], which becomes the logical output.
CustomLayer::Interface CustomLayer::inferOutputInterfaceFromInputInterface(const Interface &inputInterface) const {
    const SerializationProbe batch1 = buildExpressionForBatch(inputInterface, 1, nullptr);
    const SerializationProbe batch2 = buildExpressionForBatch(inputInterface, 2, nullptr);
    const auto shapes1 = batch1.build.equation->getOutputShapes(batch1.build.stampInputs, batch1.build.tensorScalarInputs);
    const auto shapes2 = batch2.build.equation->getOutputShapes(batch2.build.stampInputs, batch2.build.tensorScalarInputs);
    const auto types1 = batch1.build.equation->getOutputDataTypes(batch1.build.stampInputs);
    const auto types2 = batch2.build.equation->getOutputDataTypes(batch2.build.stampInputs);
    Interface inferred;
    for (const std::string &name : _outputNames) {
        const auto shape1 = shapes1.find(name);
        const auto shape2 = shapes2.find(name);
        if (shape1 == shapes1.end() || shape2 == shapes2.end())
            refuseCustomLayerOutputInference("CustomLayer failed to infer output shape for '" + name + "'.");
        const auto type1 = types1.find(name);
        const auto type2 = types2.find(name);
        if (type1 == types1.end() || type2 == types2.end())
            refuseCustomLayerOutputInference("CustomLayer failed to infer output dtype for '" + name + "'.");
        if (type1->second != type2->second)
            refuseCustomLayerOutputInference("CustomLayer output dtype for '" + name +
                                             "' changed between batch-1 and batch-2 shape inference.");
        // An output whose declared dimensions include the batch (every output of a ragged layer,
        // whose leading dimension is the packed capacity) is taken as built, as the analysis
        // compares it.
        const bool includesBatch = _batchIncludedOutputNames.count(name) != 0;
        const std::vector<uint64_t> logical1 = includesBatch ? shape1->second : logicalDimensionsFromFakeOutput(shape1->second, 1);
        const std::vector<uint64_t> logical2 = includesBatch ? shape2->second : logicalDimensionsFromFakeOutput(shape2->second, 2);
        // Catches a batch that leaks into a later dimension: [1, 4] and [2, 8] each keep their
        // leading batch, but reduce to [4] and [8] and are refused.
        if (logical1 != logical2)
            refuseCustomLayerOutputInference("CustomLayer logical output shape for '" + name +
                                             "' depends on the synthetic physical batch size. Batch-1 inferred " +
                                             dimensionsText(logical1) + ", batch-2 inferred " +
                                             dimensionsText(logical2) + ".");
        // Both builds agree on type and dimensions by now, so taking them from batch 1 loses
        // nothing.
        inferred.emplace(name, Tensor(type1->second, logical1));
    }
    return inferred;
}

// Infers from the first input interface only and gives the same output types and dimensions to all
// the others. At least one input interface must exist, because front() is called without a test.
void CustomLayer::materializeOutputInterfacesFromInputInterfaces() {
    const Interface inferred = inferOutputInterfaceFromInputInterface(_inputInterfaces.front());
    // Both containers are emptied together, so a repeated call replaces the outputs instead of
    // appending to them. Inference has already succeeded here, so if it throws, the old outputs
    // remain.
    featureOutputs.clear();
    _outputInterfaces.clear();
    for (size_t k = 0; k < _inputInterfaces.size(); ++k) {
        Interface outputs;
        for (const std::string &name : _outputNames) {
            const auto found = inferred.find(name);
            if (found == inferred.end())
                refuseCustomLayerOutputInference("CustomLayer failed to infer output tensor for '" + name + "'.");
            // A new tensor is made for each application instead of reusing the inferred one,
            // because getConnectionType and getOutputPortName tell interfaces apart by tensor id.
            const Tensor tensor(found->second.getDataType(), found->second.getDimensions());
            outputs.emplace(name, tensor);
            // The list runs interface by interface, in `_outputNames` order within each. With two
            // output names, the second output of interface 1 is at index 1 * 2 + 1 = 3.
            featureOutputs.push_back(tensor);
        }
        _outputInterfaces.push_back(std::move(outputs));
    }
}

}  // namespace Vexa
