/*
 * Builds the expression graph of a fully connected layer for the tensors of one build call and
 * compiles it into the equations the runtime can pick from. The returned DynamicExpression holds a
 * builder that creates a FullyConnectedGraph, runs check() to validate the tensors and derive the
 * geometry, and then calls formOutputs() once for each form it needs. Data is masked, flattened to
 * [rows, features], multiplied by the weights, then passed through bias, activation, dropout or
 * residual and epilogue, before it gets its physical shape back. Batches come in two kinds: dense
 * ones may carry a validity mask, ragged ones carry a row partition that gives the run-time
 * extent. check() has to come first, because graph building reads the geometry, extent source and
 * mask it stores.
 */
#include "DeepLearning/Api/Layers/Learning/FullyConnectedExpression.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/DropOutPostOp/DropOutPostOpKernel.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/ExpressionInternalAccess.h"
#include "Utilities/Expression/Outputs.h"

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Vexa {
namespace {

using VexaImplementation::DataType;
using VexaImplementation::Expression;
using VexaImplementation::RaggedRuntimeExtentSource;
using VexaImplementation::Tensor;
using TensorMap = std::unordered_map<std::string, Tensor>;
using Dims = std::vector<uint64_t>;
using VexaImplementation::dimensionsText;

// These names tie separate places together: an input created in the graph under one of them must
// be bound, or substituted, under the same string. The mask name is also the key looked up in the
// caller's tensor map.
constexpr const char *kMaskInput = "__vexa_batch_validity_mask";
constexpr const char *kRowPartitionRuntime = "__ragged_row_partition_runtime";
constexpr const char *kEpilogueInput = "__fully_connected_epilogue_input";
constexpr const char *kDropoutSeed = "__fully_connected_output_dropout_seed";
constexpr const char *kDropoutSequence = "__fully_connected_output_dropout_sequence";
constexpr const char *kDropoutOwner = "FullyConnected output";

[[noreturn]] void refuse(const std::string &message) { throw std::runtime_error(message); }

/// The product of `dimensions`, refusing a zero factor or a product beyond 64 bits.
uint64_t checkedProduct(const Dims &dimensions, size_t begin, size_t end, const char *zeroMessage,
                        const char *overflowMessage) {
    // Covers the half-open range [begin, end); an empty range gives 1.
    uint64_t product = 1;
    for (size_t i = begin; i < end; ++i) {
        if (dimensions[i] == 0)
            refuse(zeroMessage);
        // Dividing the limit first detects the overflow before the multiplication could wrap. The
        // zero test above must stay ahead of it, or this would divide by zero.
        if (product > std::numeric_limits<uint64_t>::max() / dimensions[i])
            refuse(overflowMessage);
        product *= dimensions[i];
    }
    return product;
}

/// The tensors of one build call and the geometry derived from them.
struct FullyConnectedGeometry {
    // Dimensions of the feature input as the caller passed it, for example {2, 3, 4}.
    Dims physicalInput;
    // The input flattened to the rank 2 shape [rows, features] that the matmul takes.
    Dims logicalInput;
    // Dimensions the feature output has for the caller; the residual and the epilogue's auxiliary
    // inputs must match them too.
    Dims physicalOutput;
    // First logical dimension: the batch size, or the product of the prefix dimensions when those
    // are preserved.
    uint64_t rows = 0;
    uint64_t outputFeatures = 0;
    Dims logicalOutput() const { return {rows, outputFeatures}; }
};

// Builds the graph of one call; the refusals run in the order the tensors are met.
class FullyConnectedGraph {
   public:
    // Keeps references to the arguments, so they must outlive the graph. Whether the layer is
    // ragged depends on the partition input name alone; checkRowPartition() then requires the
    // descriptor to agree.
    FullyConnectedGraph(const FullyConnectedExpressionOptions &options, const TensorMap &inputs, const TensorMap &outputs)
        : options(options), inputs(inputs), outputs(outputs), ragged(options.rowPartitionInputName.has_value()) {}

    /// Checks every tensor before anything is built.
    void check() {
        // The order matters: this sets the extent source, and checkWeightsAndInput() fills the
        // geometry that the later checks compare against.
        checkRowPartition();
        checkWeightsAndInput();
        checkOutput();
        checkMask();
        if (options.hasBias)
            checkBiases();
        checkAuxiliaryInputs();
    }

    /// Whether the expression reads a batch-validity mask, so that a form without it exists.
    bool masksRows() const { return !ragged && denseBatchValidityTensor.has_value(); }

    /// The outputs of one form of the layer: with or without output dropout, and with or without the
    /// rows the batch-validity mask marks invalid set to 0 (without, for batches whose every row is
    /// valid: there the mask changes nothing).
    VexaImplementation::Outputs formOutputs(bool dropout, bool maskRows) {
        // masked() reads this member while the graph is being built, so it must be set before the
        // first expression is made. Each call sets it anew, which lets one graph object produce
        // several forms in turn.
        maskingRows = maskRows;
        Expression y = featureExpression();
        const DataType weightsType = options.weightsDataType;
        // [rows, features] times [features, N] gives [rows, N]. Only a ragged layer passes its
        // packed row capacity along.
        y = Expression::matmul(y, Expression::input("weights", weightsType, weightsType), false, false,
                               options.computeDataType, options.outputDataType,
                               ragged ? options.packedRowCapacity : std::nullopt);
        if (options.hasBias)
            y = y + Expression::input("biases", options.outputDataType, options.outputDataType);
        // The activation sees the sum with the biases, and runs before dropout, residual and
        // epilogue.
        if (options.activation)
            y = options.activation(y);
        return Expression::outputs({{"feature_output", postOperations(y, dropout)}});
    }

    /// The stamp inputs: the given tensors, with a ragged row partition under its runtime name.
    TensorMap stampInputs() const {
        // Works on a copy, so the caller's map keeps the partition under its original name. The
        // builder relies on that when it looks the tensor up again by the layer's own port name.
        TensorMap bound = inputs;
        if (ragged) {
            const auto node = bound.extract(*options.rowPartitionInputName);
            if (!node.empty())
                bound.emplace(kRowPartitionRuntime, node.mapped());
        }
        return bound;
    }

   private:
    // Call this for ragged layers only, since it dereferences the optional name. A name absent
    // from the inputs makes at() throw std::out_of_range.
    const Tensor &rowPartitionTensor() const { return inputs.at(*options.rowPartitionInputName); }

    void checkRowPartition() {
        if (!ragged) {
            if (options.rowPartitionDescriptor.has_value())
                refuse("Dense FullyConnected unexpectedly received row-partition metadata.");
            return;
        }
        if (!options.rowPartitionDescriptor.has_value())
            refuse("Ragged FullyConnected is missing its logical row-partition descriptor.");
        const Tensor &partition = rowPartitionTensor();
        if (partition.getPlacement() != options.placement)
            refuse("Ragged FullyConnected row-partition carrier placement does not match the layer placement.");
        const VexaImplementation::RowPartitionDescriptor &descriptor = *options.rowPartitionDescriptor;
        const Dims dims = partition.getDimensions();
        // The carrier's shape decides how the extent is read. With a batch size of 4, dimensions
        // {1} mean an active count and {5} mean offsets; any other shape, or a data type other
        // than the descriptor's offsets type, is refused.
        const bool typed = partition.getDataType() == descriptor.getOffsetsDataType();
        if (typed && dims == Dims{1})
            extentSource = RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT;
        else if (typed && dims == Dims{descriptor.getBatchSize() + 1})
            extentSource = RaggedRuntimeExtentSource::DEVICE_OFFSETS;
        else
            refuse("Ragged FullyConnected device runtime extent requires managed [1] active count or [B+1] offsets.");
    }

    void checkWeightsAndInput() {
        const Tensor &weights = inputs.at("weights");
        // Laid out as [input features, N]; the rank test below must pass before either entry is
        // read.
        weightsDims = weights.getDimensions();
        if (weightsDims.size() != 2)
            refuse("FullyConnected weights tensor must be rank 2.");
        if (weights.getDataType() != options.weightsDataType)
            refuse("FullyConnected weights tensor dtype does not match weightsDataType.");
        if (weights.getPlacement() != options.placement)
            refuse("FullyConnected weights tensor placement does not match the layer placement.");

        const Tensor &input = inputs.at("feature_input");
        // `d` refers to the stored copy in the geometry, not to a temporary, so it stays valid for
        // the rest of the method.
        const Dims &d = geometry.physicalInput = input.getDimensions();
        inputType = input.getDataType();
        // Rank 2 or more is what makes d[0], d.back() and the range up to d.size() - 1 below
        // meaningful.
        if (d.size() < 2)
            refuse("FullyConnected dynamic expression requires a feature input tensor with batch plus at least one "
                   "feature dimension.");
        if (input.getPlacement() != options.placement)
            refuse("FullyConnected feature input placement does not match the layer placement.");
        const uint64_t n = weightsDims[1];
        geometry.outputFeatures = n;
        // Preserving the prefix applies the layer to the last dimension: input {2, 3, 4} with
        // weights {4, 8} becomes logical {6, 4} and yields output {2, 3, 8}. Otherwise everything
        // after the batch is flattened: the same input needs weights {12, 8}, becomes {2, 12} and
        // yields {2, 8}.
        if (options.preserveInputPrefixDimensions) {
            const uint64_t tokens = checkedProduct(d, 0, d.size() - 1, "FullyConnected runtime prefix dimensions must be non-zero.",
                                                   "FullyConnected flattened token count overflows uint64_t.");
            // The product above stops before the last dimension, so that one needs its own zero
            // test.
            if (d.back() == 0)
                refuse("FullyConnected runtime feature dimension must be non-zero.");
            geometry.logicalInput = {tokens, d.back()};
            geometry.physicalOutput = d;
            geometry.physicalOutput.back() = n;
        } else {
            if (d[0] == 0)
                refuse("FullyConnected runtime batch dimension must be non-zero.");
            const uint64_t features = checkedProduct(d, 1, d.size(), "FullyConnected runtime feature dimensions must be non-zero.",
                                                     "FullyConnected flattened feature count overflows uint64_t.");
            geometry.logicalInput = {d[0], features};
            geometry.physicalOutput = {d[0], n};
        }
        if (geometry.logicalInput.size() != 2)
            refuse("FullyConnected logical feature input tensor must be rank 2 after flattening.");
        if (geometry.logicalInput[0] == 0 || geometry.logicalInput[1] == 0)
            refuse("FullyConnected logical feature input tensor dimensions must be non-zero.");
        geometry.rows = geometry.logicalInput[0];
        // The inner dimensions of the matmul must agree. The message prints both the physical and
        // the flattened shape, because the same input gives a different feature count depending on
        // preserveInputPrefixDimensions.
        if (geometry.logicalInput[1] != weightsDims[0])
            refuse("FullyConnected#" + std::to_string(options.layerId) +
                   " input feature count does not match weights rows: preserveInputPrefixDimensions=" +
                   (options.preserveInputPrefixDimensions ? "true" : "false") +
                   ", physical_input_dimensions=" + dimensionsText(d) +
                   ", logical_matmul_input_dimensions=" + dimensionsText(geometry.logicalInput) +
                   ", weights_dimensions=" + dimensionsText(weightsDims) + ".");
    }

    void checkOutput() const {
        // A preallocated output is optional. When one is given it must have the unflattened
        // physical shape, as the graph reshapes its result back to that before returning it.
        const auto it = outputs.find("feature_output");
        if (it == outputs.end())
            return;
        if (it->second.getDimensions() != geometry.physicalOutput)
            refuse("FullyConnected feature output tensor dimensions are incompatible with the matmul output.");
        if (it->second.getDataType() != options.outputDataType)
            refuse("FullyConnected feature output tensor dtype does not match outputDataType.");
        if (it->second.getPlacement() != options.placement)
            refuse("FullyConnected feature output tensor placement does not match the layer placement.");
    }

    /// The mask dimensions that fit a value of `dimensions`: the batch rows kept, the features 1.
    Dims maskDimensionsFor(const Dims &dimensions) const {
        VEXA_CHECK(!dimensions.empty());
        Dims mask = dimensions;
        // For {2, 3, 4} this gives {2, 3, 1} when the prefix is preserved, one flag per token, and
        // {2, 1, 1} otherwise, one flag per batch row.
        if (options.preserveInputPrefixDimensions)
            mask.back() = 1;
        else
            for (size_t i = 1; i < mask.size(); ++i)
                mask[i] = 1;
        return mask;
    }

    void checkMask() {
        // Ragged layers never store a mask, so masksRows() stays false for them and masked()
        // returns its argument unchanged.
        if (ragged)
            return;
        const auto it = inputs.find(kMaskInput);
        // The mask is optional even though expectedInputNames() lists it for dense layers; without
        // it the graph is built with no masking.
        if (it == inputs.end())
            return;
        if (it->second.getDataType() != DataType::FP32)
            refuse("Dense FullyConnected batch-validity mask must be FP32.");
        if (it->second.getPlacement() != options.placement)
            refuse("Dense FullyConnected batch-validity mask placement does not match the layer placement.");
        if (it->second.getDimensions() != maskDimensionsFor(geometry.physicalInput))
            refuse("Dense FullyConnected batch-validity mask has unexpected dimensions.");
        // Storing the tensor is what turns masking on: masksRows() tests for its presence.
        denseBatchValidityTensor = it->second;
    }

    /// `x` of dimensions `dimensions` with the rows the mask marks invalid set to 0; `x` unchanged
    /// without a mask.
    Expression masked(const Expression &x, const Dims &dimensions) const {
        // Two conditions must hold: the current form asks for masking, and a mask was supplied.
        if (!maskingRows || !masksRows())
            return x;
        VEXA_CHECK(denseBatchValidityTensor.has_value());
        const Dims expected = maskDimensionsFor(dimensions);
        uint64_t maskElements = 1;
        // Counts the flags that a value of these dimensions needs, so the reshape below is
        // attempted only when the mask holds exactly that many elements.
        for (const uint64_t dim : expected) {
            VEXA_CHECK(dim != 0);
            VEXA_CHECK(maskElements <= std::numeric_limits<uint64_t>::max() / dim);
            maskElements *= dim;
        }
        if (denseBatchValidityTensor->getTotalNumElements() != maskElements)
            refuse("Dense FullyConnected batch-validity mask cannot represent the requested effective geometry.");
        Expression mask = Expression::input(kMaskInput, DataType::FP32, DataType::FP32);
        // The mask was checked against the input's shape, while this method also serves values of
        // the output's shape. For input {2, 3, 4} flattened to output {2, 8}, the mask {2, 1, 1}
        // is reshaped to {2, 1}, which has the same two elements.
        if (denseBatchValidityTensor->getDimensions() != expected)
            mask = mask.reshape(expected);
        // A flag above 0 means valid; 0 or a negative value means invalid. Selecting instead of
        // multiplying also turns an infinity or NaN in an invalid row into 0.
        return Expression::where(mask > Expression(0.0), x, Expression(0.0));
    }

    /// `x` marked with the run-time extent of the ragged rows, `elementsPerRow` elements each.
    Expression withRaggedExtent(const Expression &x, uint64_t elementsPerRow) const {
        // Needs both the descriptor and the packed capacity to be set. checkRowPartition() ensures
        // the first and featureExpression() the second, and formOutputs() calls
        // featureExpression() before the other steps that dereference the capacity.
        const VexaImplementation::RowPartitionDescriptor &descriptor = *options.rowPartitionDescriptor;
        const DataType offsets = descriptor.getOffsetsDataType();
        return x.withRaggedRuntimeExtent(Expression::input(kRowPartitionRuntime, offsets, offsets),
                                         descriptor.getBatchSize(), *options.packedRowCapacity, elementsPerRow,
                                         extentSource);
    }

    Expression reshapedTo(const Expression &x, const Dims &from, const Dims &to) const {
        // Leaves out a reshape that would change nothing, as for a rank 2 input that is already
        // [rows, features].
        return from == to ? x : x.reshape(to);
    }

    Expression featureExpression() const {
        Expression x = Expression::input("feature_input", inputType, inputType);
        // Masking comes before flattening, where the mask already has the fitting shape and needs
        // no reshape of its own.
        x = masked(x, geometry.physicalInput);
        x = reshapedTo(x, geometry.physicalInput, geometry.logicalInput);
        if (ragged) {
            // The capacity counts flattened rows, so it is compared with geometry.rows and not
            // with the first physical dimension; postOperations() tests that one for the output.
            if (!options.packedRowCapacity.has_value() || *options.packedRowCapacity != geometry.rows)
                refuse("Ragged FullyConnected packed capacity does not match its flattened values rows.");
            x = withRaggedExtent(x, geometry.logicalInput[1]);
        }
        return x;
    }

    void checkBiases() const {
        const Tensor &biases = inputs.at("biases");
        // One bias per output feature: the shape is exactly {N}, without a batch dimension.
        if (biases.getDimensions() != Dims{geometry.outputFeatures})
            refuse("FullyConnected biases tensor dimensions are incompatible with the weights tensor.");
        if (biases.getDataType() != options.outputDataType)
            refuse("FullyConnected biases tensor dtype must match outputDataType.");
        if (biases.getPlacement() != options.placement)
            refuse("FullyConnected biases tensor placement does not match the layer placement.");
    }

    void checkAuxiliaryInputs() const {
        for (const std::string &name : options.epilogueAuxInputNames) {
            // Auxiliary inputs arrive in the physical output shape; logicalOfPhysical() flattens
            // them later so they line up with the [rows, N] value inside the epilogue.
            const Tensor &aux = inputs.at(name);
            if (aux.getDataType() != options.outputDataType)
                refuse("FullyConnected epilogue auxiliary input '" + name +
                       "' dtype must match the fully connected feature output dtype.");
            if (aux.getPlacement() != options.placement)
                refuse("FullyConnected epilogue auxiliary input placement does not match the layer placement.");
            if (aux.getDimensions() != geometry.physicalOutput)
                refuse("FullyConnected epilogue auxiliary input '" + name +
                       "' shape must match the fully connected feature output shape. expected=" +
                       dimensionsText(geometry.physicalOutput) + ", actual=" + dimensionsText(aux.getDimensions()) + ".");
        }
        // The residual is looked up only when the layer has one; from then on it is mandatory,
        // since at() throws if it is absent.
        if (!options.hasResidual)
            return;
        const Tensor &residual = inputs.at("residual_input");
        if (residual.getDimensions() != geometry.physicalOutput)
            refuse("FullyConnected residual input shape must match the feature output shape.");
        if (residual.getDataType() != options.outputDataType)
            refuse("FullyConnected residual input dtype must match outputDataType.");
        if (residual.getPlacement() != options.placement)
            refuse("FullyConnected residual input placement does not match the layer placement.");
    }

    /// `x` of physical dimensions as a [rows, N] value.
    Expression logicalOfPhysical(const Expression &x) const {
        // Masks in the physical shape first, then flattens to [rows, N], the same order
        // featureExpression() uses for the input.
        return reshapedTo(masked(x, geometry.physicalOutput), geometry.physicalOutput, geometry.logicalOutput());
    }

    void checkRaggedEpilogueGeometry(const char *message) const {
        // Stricter than the test on the final output, because it also demands rank 2: with
        // capacity 6, {6, 8} passes but {6, 1, 8} is refused. Callers must be ragged, as the
        // capacity is dereferenced.
        if (geometry.physicalOutput.size() != 2 || geometry.physicalOutput[0] != *options.packedRowCapacity)
            refuse(message);
    }

    // Note [Fully connected expression order]
    Expression postOperations(Expression x, bool dropout) const {
        // Works on [rows, N] until the epilogue is done; only then does the value get its physical
        // shape, mask, data type and ragged extent, in that order.
        const DataType out = options.outputDataType;
        std::optional<Expression> residual;
        if (options.hasResidual)
            residual = logicalOfPhysical(Expression::input("residual_input", out, out));
        if (dropout) {
            // With dropout the residual goes into the kernel as an operand, so it must not be
            // added here as well.
            x = dropoutOf(x, residual);
        } else if (residual.has_value()) {
            x = x + *residual;
        }
        if (options.epilogue.has_value())
            x = epilogueOf(x);
        x = reshapedTo(x, geometry.logicalOutput(), geometry.physicalOutput);
        // Masking the input is not enough: an all-zero row times the weights is 0, but adding the
        // biases makes it equal to the biases, and an activation or epilogue can also map 0 to
        // something else. This second mask sets such rows back to 0.
        x = masked(x, geometry.physicalOutput);
        x = x.withOutputDType(out);
        if (ragged) {
            // Fails when preserved prefix dimensions were folded into the rows. Input {2, 3, 4}
            // has 6 rows and so passes the earlier test with capacity 6, but its output starts
            // with 2 and is refused here; {6, 1, 4} passes both.
            if (geometry.physicalOutput[0] != *options.packedRowCapacity)
                refuse("Ragged FullyConnected output geometry does not match its packed row capacity.");
            // Elements per packed row in the physical shape: {6, 1, 8} gives 1 * 8 = 8.
            const uint64_t rowWidth =
                checkedProduct(geometry.physicalOutput, 1, geometry.physicalOutput.size(),
                               "Ragged FullyConnected output row width overflows uint64_t.",
                               "Ragged FullyConnected output row width overflows uint64_t.");
            x = withRaggedExtent(x, rowWidth);
        }
        return x;
    }

    Expression dropoutOf(const Expression &x, const std::optional<Expression> &residual) const {
        if (ragged && !options.rowPartitionDescriptor.has_value())
            refuse("Ragged FullyConnected output dropout is missing its logical row-partition descriptor.");
        // The kernel gets real partition figures only for ragged layers; a dense layer passes
        // UINT32 and zeros along with ragged = false.
        const DataType partition = ragged ? options.rowPartitionDescriptor->getOffsetsDataType() : DataType::UINT32;
        const uint64_t batch = ragged ? options.rowPartitionDescriptor->getBatchSize() : 0;
        const uint64_t features = ragged ? geometry.outputFeatures : 0;
        const VexaImplementation::CudaKernelExpression kernel = VexaImplementation::makeDropOutPostOpKernel(
            options.outputDataType, options.dropoutProbability, residual.has_value(), ragged, partition, batch, features,
            kDropoutOwner, extentSource);
        // Seed and sequence enter as run-time scalars, so new values need no recompiled equation.
        // The builder must bind both names in tensorScalarInputs for a form that has dropout.
        std::unordered_map<std::string, Expression> operands{
            {"projected", x},
            {"seed", Expression::tensorRuntimeScalar(kDropoutSeed, DataType::INT64, DataType::INT64)},
            {"sequence", Expression::tensorRuntimeScalar(kDropoutSequence, DataType::INT64, DataType::INT64)}};
        if (residual.has_value())
            operands.emplace("residual", *residual);
        if (ragged) {
            const DataType offsets = options.rowPartitionDescriptor->getOffsetsDataType();
            // The operand's name has to follow the same extent source that was handed to the
            // kernel when it was made.
            operands.emplace(extentSource == RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT ? "active_count" : "offsets",
                             Expression::input(kRowPartitionRuntime, offsets, offsets));
        }
        const VexaImplementation::Outputs applied = kernel.apply(operands);
        // A logic_error, unlike the refusals: the mismatch would lie between this code and the
        // kernel, not in the caller's tensors.
        if (applied.outputNames() != std::vector<std::string>{"output"})
            throw std::logic_error("FullyConnected output-dropout kernel produced an unexpected output interface.");
        return applied.outputExpression("output");
    }

    Expression epilogueOf(const Expression &x) const {
        // A local copy, rewritten step by step: each auxiliary input is replaced by its masked,
        // flattened form, and last of all the placeholder kEpilogueInput by the layer's value.
        Expression epilogue = *options.epilogue;
        for (const std::string &name : options.epilogueAuxInputNames) {
            const auto annotations = VexaImplementation::ExpressionInternalAccess::inputAnnotations(epilogue, name);
            if (annotations.empty())
                refuse("FullyConnected epilogue expression does not contain expected input '" + name + "'.");
            // One replacement expression stands in for each use of the name, and it is built from
            // the first annotation, so the uses must agree on their data types.
            for (const auto &annotation : annotations)
                if (annotation != annotations.front())
                    refuse("FullyConnected epilogue input '" + name + "' is used with inconsistent dtype annotations.");
            Expression aux = logicalOfPhysical(
                Expression::input(name, annotations.front().first, annotations.front().second));
            if (ragged) {
                checkRaggedEpilogueGeometry("Ragged FullyConnected epilogue auxiliary geometry does not match its packed row capacity.");
                aux = withRaggedExtent(aux, geometry.outputFeatures);
            }
            // The replacement reads an input of the same name, so the caller's tensor binding
            // still applies.
            epilogue = epilogue.substituteInput(name, aux);
        }
        Expression primary = x;
        if (ragged) {
            checkRaggedEpilogueGeometry("Ragged FullyConnected epilogue primary geometry does not match its packed row capacity.");
            primary = withRaggedExtent(primary, geometry.outputFeatures);
        }
        // Substituting the primary value last keeps the annotation lookups above confined to the
        // epilogue, away from inputs inside the layer's own graph.
        return epilogue.substituteInput(kEpilogueInput, primary);
    }

    const FullyConnectedExpressionOptions &options;
    const TensorMap &inputs;
    const TensorMap &outputs;
    const bool ragged;
    // Overwritten by checkRowPartition() for ragged layers; dense layers keep this default.
    RaggedRuntimeExtentSource extentSource = RaggedRuntimeExtentSource::DEVICE_OFFSETS;
    Dims weightsDims;
    DataType inputType = DataType::FP32;
    FullyConnectedGeometry geometry;
    // Set by checkMask(), and only for a dense layer that was given a mask.
    std::optional<Tensor> denseBatchValidityTensor;
    // Belongs to the form being built; formOutputs() sets it on each call.
    bool maskingRows = true;
};

std::vector<std::string> expectedInputNames(const FullyConnectedExpressionOptions &options) {
    // The second slot is shared: a ragged layer lists its row partition there, under its own port
    // name, and a dense layer the validity mask.
    std::vector<std::string> names{"feature_input", options.rowPartitionInputName.value_or(kMaskInput)};
    if (options.hasResidual)
        names.emplace_back("residual_input");
    names.insert(names.end(), options.epilogueAuxInputNames.begin(), options.epilogueAuxInputNames.end());
    names.emplace_back("weights");
    if (options.hasBias)
        names.emplace_back("biases");
    return names;
}

}  // namespace

// Turns the layer options into a dynamic expression with the single output "feature_output".
// Options and compiler are taken by value and kept inside the builder, so the builder does not
// depend on the caller's copies. Tensor checks therefore happen when the builder runs, not in this
// call.
VexaImplementation::DynamicExpression buildFullyConnectedExpression(FullyConnectedExpressionOptions options,
                                                                    LayerEquationCompiler compile) {
    // Computed before the lambda takes its copy of the options; the names are then moved into the
    // returned expression.
    std::vector<std::string> inputNames = expectedInputNames(options);
    auto builder = [options, compile = std::move(compile)](const TensorMap &inputs, const TensorMap &outputs,
                                                           VexaImplementation::Stream &) {
        FullyConnectedGraph graph(options, inputs, outputs);
        // Must precede equationOf(), stampInputs() and masksRows(), which rely on the validated
        // state.
        graph.check();
        const int32_t device = options.placement.getDeviceNum();
        const bool dropout = options.dropoutProbability > 0.0f;
        const bool ragged = options.rowPartitionInputName.has_value();
        // Builds and compiles one form at once, while the graph and the tensors it refers to are
        // still alive. A dense layer with both mask and dropout goes through this four times, one
        // with neither just once.
        const auto equationOf = [&](bool dropoutForm, bool maskRows) {
            return std::make_shared<VexaImplementation::FusedEquation>(
                compile(graph.formOutputs(dropoutForm, maskRows).physicalOutputs(), device, false));
        };
        // A ragged carrier reaches the equation under its run-time name; the layer's own port is
        // still accounted for, read by no hook work.
        const auto noHookWork = [](VexaImplementation::Stream &) {};
        const auto variantOf = [&](bool dropoutForm, bool maskRows) {
            VexaImplementation::DynamicExpressionVariant variant;
            variant.equation = equationOf(dropoutForm, maskRows);
            variant.supportsBackward = true;
            if (ragged)
                variant.preForwardHook = noHookWork;
            return variant;
        };

        VexaImplementation::DynamicExpressionBuild build;
        // The primary equation is the general form: dropout as configured, and masking on, which
        // has no effect if there is no mask.
        build.equation = equationOf(dropout, true);
        build.stampInputs = graph.stampInputs();
        build.preallocatedOutputs = outputs;
        if (ragged) {
            // stampInputs() binds the partition under its run-time name, so the layer's own port
            // name is listed here separately.
            build.preForwardOnlyInputs.emplace(*options.rowPartitionInputName, inputs.at(*options.rowPartitionInputName));
            build.preForwardHook = noHookWork;
        }
        if (dropout) {
            // Evaluation uses the graph without dropout but still with the mask. That graph has no
            // seed or sequence inputs, so this variant gets no scalar bindings.
            build.executionVariants.emplace(FC_EVALUATION_VARIANT, variantOf(false, true));
            build.evaluationVariant = FC_EVALUATION_VARIANT;

            auto random = std::make_shared<VexaImplementation::DropOutRuntimeState>(options.dropoutSeed, 0, kDropoutOwner);
            // The buffer is set up before the two bindings below are requested from the same
            // state.
            random->ensureBuffer(options.placement);
            build.tensorScalarInputs.emplace(kDropoutSeed, random->seedBinding(options.placement));
            build.tensorScalarInputs.emplace(kDropoutSequence, random->sequenceBinding(options.placement));
            // Replaces the empty hook a ragged layer was given above. Capturing the shared pointer
            // keeps the random state alive as long as the hook exists.
            build.preForwardHook = [random](VexaImplementation::Stream &stream) { random->uploadForForward(stream); };
        }
        if (graph.masksRows()) {
            // A batch whose every row is valid runs the same graph without the masks: where(all
            // valid, x, 0) is x, so the results are the same bits without copying the input.
            VexaImplementation::DynamicExpressionVariant full = variantOf(dropout, false);
            // With dropout on, the unmasked form reads the same seed and sequence, so it needs the
            // same bindings and upload hook. This is why the block must come after the dropout
            // block that fills them; without dropout the copies are simply empty.
            full.tensorScalarInputs = build.tensorScalarInputs;
            full.preForwardHook = build.preForwardHook;
            build.executionVariants.emplace(FC_FULL_BATCH_VARIANT, std::move(full));
            // Maps a masked form to its counterpart for fully valid batches: the primary one here,
            // the evaluation one below if dropout created it.
            build.fullBatchVariants.emplace(VexaImplementation::kPrimaryDynamicExpressionVariant, FC_FULL_BATCH_VARIANT);
            if (dropout) {
                build.executionVariants.emplace(FC_FULL_BATCH_EVALUATION_VARIANT, variantOf(false, false));
                build.fullBatchVariants.emplace(FC_EVALUATION_VARIANT, FC_FULL_BATCH_EVALUATION_VARIANT);
            }
        }
        return build;
    };
    return VexaImplementation::DynamicExpression(std::move(inputNames), {"feature_output"}, std::move(builder));
}

}  // namespace Vexa
