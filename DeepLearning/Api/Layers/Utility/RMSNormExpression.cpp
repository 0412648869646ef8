// The RMS norm's stamp and the expression its implementation layer compiles for concrete tensors:
// the checks of the bound tensors, the RMS norm (fused with a swish where that applies), the epilogue
// and, for ragged inputs, the run-time extent of the packed rows.
#include "DeepLearning/Api/Layers/Utility/RMSNorm.h"

#include "DeepLearning/Api/Layers/LayerExpressionSupport.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/RaggedRMSNorm.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/ExpressionInternalAccess.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/Ragged/RaggedRuntimeExtentSource.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnRmsNorm.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::Expression;
using VexaImplementation::RaggedRuntimeExtentSource;
using PhysicalTensor = VexaImplementation::Tensor;
using TensorMap = std::unordered_map<std::string, PhysicalTensor>;
using Dims = std::vector<uint64_t>;

namespace {

constexpr const char *kEpilogueInput = "__rms_norm_epilogue_input";
// The layer's port is called "row_partition", but the equation reads the same tensor by this name;
// stampInputs does the renaming.
constexpr const char *kRowPartitionRuntime = "__ragged_row_partition_runtime";
constexpr const char *kRowPartition = "row_partition";

// The plan-selection failures after which a dense layer computes the swish in plain expressions.
constexpr std::array<const char *, 4> kSwishFallbackFailures = {
    "Failed to build cuDNN Frontend RMSNorm graph with primary heuristics only",
    "Failed to enumerate cuDNN Frontend RMSNorm forward primary-heuristic execution plans",
    "Failed to check support for cuDNN Frontend RMSNorm forward primary-heuristic execution plans",
    "cuDNN Frontend RMSNorm forward produced no exactly replayable primary-heuristic execution plan"};

// Stamp-time refusals share std::runtime_error with failed plan selection, so swishNorm keeps its
// own refusal outside the try block that inspects such errors.
[[noreturn]] void refuse(const std::string &message) { throw std::runtime_error(message); }

/// What the expression builder knows before it sees the tensors.
struct RmsNormExpressionOptions {
    VexaImplementation::TensorPlacement placement;
    Dims normalizedShape;
    uint64_t featureCount = 0;
    double epsilon = 1e-5;
    DataType parameterDataType = DataType::FP32;
    std::optional<Expression> epilogue;
    std::vector<std::string> auxiliaryNames;
    // Says only that the epilogue is a plain swish without auxiliary inputs. Whether it is really
    // fused depends on the data types, which build() tests.
    bool fuseSwish = false;
    bool inferenceOnly = false;
    // Doubles as the ragged switch: a value here makes RmsNormGraph treat the layer as ragged, and
    // then the row partition must be set as well.
    std::optional<uint64_t> packedCapacity;
    std::optional<VexaImplementation::RowPartitionDescriptor> rowPartition;
};

// One build of the expression for the bound tensors; the refusals run in the order the tensors are met.
class RmsNormGraph {
   public:
    // Keeps references to all three arguments, so they must outlive the graph. The builder lambda
    // uses it as a local, within their lifetime.
    RmsNormGraph(const RmsNormExpressionOptions &options, const TensorMap &inputs, const TensorMap &outputs)
        : options(options), inputs(inputs), outputs(outputs), ragged(options.packedCapacity.has_value()) {}

    // The checks also prepare state: checkRowPartition picks the extent source and checkGeometry
    // sets the outer size and the two-dimensional flag, both of which packedRows reads. They must
    // therefore run before any expression is made. For an input of [2, 3, 64] normalised over
    // [64], the work is done on [6, 64] and the result is reshaped back to [2, 3, 64].
    Expression build() {
        const PhysicalTensor &x = inputs.at("feature_input");
        checkRowPartition();
        checkWeights(x);
        checkGeometry(x);
        checkOutput(x);
        checkAuxiliaryInputs(x);
        const DataType dataType = x.getDataType();
        const Expression X = packedRows(Expression::input("feature_input", dataType, dataType), "Ragged RMSNorm packed capacity does not match its values tensor first dimension.",
                                        "Ragged RMSNorm flattened outer dimension is not divisible by packed capacity.");
        const Expression W = Expression::input("weights", options.parameterDataType, options.parameterDataType);
        Expression y;
        // Only bf16 weights with bf16 input take the fused path. A swish over fp32 weights goes
        // through epilogueOf like any other epilogue, which also works for training.
        if (options.fuseSwish && options.parameterDataType == DataType::BF16 && dataType == DataType::BF16)
            y = swishNorm(X, W);
        else
            y = epilogueOf(Expression::rmsNorm(X, W, options.featureCount, options.epsilon, DataType::FP32, dataType,
                                               options.packedCapacity));
        if (!twoDimensional)
            y = y.reshape(x.getDimensions());
        // An epilogue may end in another data type, whereas checkOutput demands that the output
        // has the input's.
        return y.withOutputDType(dataType);
    }

    /// The given tensors, the row partition under the name the ragged expressions read it by.
    TensorMap stampInputs() const {
        // The inputs are held by const reference, so the renaming is done on a copy. Taking the
        // node out also removes the old name, so the equation is not handed an input it does not
        // read.
        TensorMap bound = inputs;
        if (ragged) {
            auto node = bound.extract(kRowPartition);
            if (!node.empty())
                bound.emplace(kRowPartitionRuntime, node.mapped());
        }
        return bound;
    }

   private:
    void checkRowPartition() {
        // A dense layer with a row partition means that the options contradict each other, so it
        // is refused rather than ignored.
        if (!ragged) {
            if (options.rowPartition.has_value())
                refuse("Dense RMSNorm unexpectedly received row-partition metadata.");
            return;
        }
        if (!options.rowPartition.has_value())
            refuse("Ragged RMSNorm is missing its logical row-partition descriptor.");
        const PhysicalTensor &carrier = inputs.at(kRowPartition);
        if (carrier.getPlacement() != options.placement)
            refuse("Ragged RMSNorm row-partition carrier placement does not match the layer placement.");
        // The carrier the placement bound tells which representation the run-time extent reads.
        const bool typed = carrier.getDataType() == options.rowPartition->getOffsetsDataType();
        // The carrier's shape decides how it is read. For a batch of 4 rows, [1] is the count of
        // active values and [5] holds the row offsets; another shape, or a type other than the
        // partition's offset type, is refused.
        if (typed && carrier.getDimensions() == Dims{1})
            extentSource = RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT;
        else if (typed && carrier.getDimensions() == Dims{options.rowPartition->getBatchSize() + 1})
            extentSource = RaggedRuntimeExtentSource::DEVICE_OFFSETS;
        else
            refuse("Ragged RMSNorm device runtime extent requires managed [1] active count or [B+1] offsets.");
    }

    void checkWeights(const PhysicalTensor &x) const {
        const PhysicalTensor &w = inputs.at("weights");
        if (x.getPlacement() != options.placement)
            refuse("RMSNorm feature input tensor placement does not match the layer placement.");
        if (w.getPlacement() != options.placement)
            refuse("RMSNorm weights tensor placement does not match the layer placement.");
        if (w.getDataType() != options.parameterDataType)
            refuse("RMSNorm weights tensor dtype does not match parameterDataType.");
        // The weights are flat even when several axes are normalised: a shape of [4, 8] needs
        // weights of [32].
        if (w.getDimensions() != Dims{options.featureCount})
            refuse("RMSNorm weights tensor must have shape [normalized_feature_count].");
    }

    void checkGeometry(const PhysicalTensor &x) {
        const Dims dims = x.getDimensions();
        const Dims &shape = options.normalizedShape;
        // Must come before the comparison below, where dims.end() - shape.size() would point
        // before the beginning for a longer shape.
        if (shape.size() > dims.size())
            refuse("RMSNorm normalizedShape rank cannot exceed feature input rank.");
        if (!std::equal(shape.begin(), shape.end(), dims.end() - shape.size()))
            refuse("RMSNorm normalizedShape must match trailing feature input dimensions.");
        // The product of the axes before the normalised ones. It stays 1 when there are none, so
        // an input of [64] is handled as one row of 64 features.
        outer = 1;
        for (size_t axis = 0; axis + shape.size() < dims.size(); ++axis) {
            if (dims[axis] == 0)
                refuse("RMSNorm outer dimensions must be non-zero.");
            // The builtin returns true when the product does not fit, so a wrapped outer size
            // never reaches a reshape.
            if (__builtin_mul_overflow(outer, dims[axis], &outer))
                refuse("RMSNorm outer product overflows uint64_t.");
        }
        // True only if the input already is [outer, F] and needs no reshape. [6, 64] over [64]
        // qualifies; [6, 4, 8] over [4, 8] has the same kind of rows but must first become [6,
        // 32].
        twoDimensional = dims == Dims{outer, options.featureCount};
    }

    void checkOutput(const PhysicalTensor &x) const {
        // The output is checked only when the caller has bound one; without it there is nothing to
        // compare.
        const auto output = outputs.find("feature_output");
        if (output == outputs.end())
            return;
        if (output->second.getPlacement() != options.placement)
            refuse("RMSNorm feature output tensor placement does not match the layer placement.");
        if (output->second.getDataType() != x.getDataType())
            refuse("RMSNorm feature output tensor dtype must match the feature input dtype.");
        if (output->second.getDimensions() != x.getDimensions())
            refuse("RMSNorm feature output tensor dimensions must match the feature input dimensions.");
    }

    void checkAuxiliaryInputs(const PhysicalTensor &x) const {
        for (const std::string &name : options.auxiliaryNames) {
            const PhysicalTensor &a = inputs.at(name);
            if (a.getPlacement() != options.placement)
                refuse("RMSNorm epilogue auxiliary input placement does not match the layer placement.");
            if (a.getDataType() != x.getDataType())
                refuse("RMSNorm epilogue auxiliary input '" + name + "' dtype must match the feature output dtype.");
            // Equal shapes let packedRows apply the outer size computed from the feature input to
            // the auxiliary inputs as well.
            if (a.getDimensions() != x.getDimensions())
                refuse("RMSNorm epilogue auxiliary input '" + name + "' shape must match the feature output shape.");
        }
    }

    /// `e` as [outer, F] rows, bounded by the ragged partition's run-time extent for ragged layers.
    Expression packedRows(Expression e, const std::string &capacityFault, const std::string &divisibilityFault) const {
        if (!twoDimensional)
            e = e.reshape({outer, options.featureCount});
        if (!ragged)
            return e;
        const uint64_t capacity = *options.packedCapacity;
        // For ragged layers the first axis is the packed row axis, so its size has to be the
        // partition's capacity.
        if (inputs.at("feature_input").getDimensions().front() != capacity)
            refuse(capacityFault);
        // Each packed row must hold a whole number of normalised rows. This also stops a shape
        // that swallows the packed axis: values of [100, 64] normalised over [100, 64] give an
        // outer size of 1, which 100 does not divide.
        if (outer % capacity != 0)
            refuse(divisibilityFault);
        const DataType offsets = options.rowPartition->getOffsetsDataType();
        // The last size is the number of elements per packed row. Values of [100, 4, 64]
        // normalised over [64] have an outer size of 400, hence 400 / 100 * 64 = 256 elements.
        return e.withRaggedRuntimeExtent(Expression::input(kRowPartitionRuntime, offsets, offsets),
                                         options.rowPartition->getBatchSize(), capacity,
                                         (outer / capacity) * options.featureCount, extentSource);
    }

    // Asks the plan repository whether a fused plan exists before building the fused expression,
    // so that a dense layer can still switch to plain math. X already comes as [outer, F] rows.
    Expression swishNorm(const Expression &X, const Expression &W) const {
        // Bf16 weights are supported for the fused inference graph alone, so a training stamp
        // stops here and does not try the fallback.
        if (!options.inferenceOnly)
            refuse("RMSNorm Swish epilogue can use cuDNN Frontend RMSNorm + SiLU only for inference; training should use "
                   "fp32 RMSNorm weights so the Swish epilogue can run as a separate expression.");
        // The probe has to describe the same norm as the expression returned at the end, in sizes,
        // data types and epsilon; otherwise its answer would be about a different plan.
        VexaImplementation::CudnnRmsNormDescriptor probe;
        probe.outerSize = outer;
        probe.normalizedFeatureCount = options.featureCount;
        probe.inputDataType = DataType::BF16;
        probe.outputDataType = DataType::BF16;
        probe.parameterDataType = options.parameterDataType;
        probe.computeDataType = DataType::FP32;
        probe.epsilon = static_cast<float>(options.epsilon);
        probe.training = false;
        probe.fusedActivation = VexaImplementation::CudnnRmsNormFusedActivation::swish;
        probe.name = "vexa_api_rms_norm_swish_probe";
        try {
            // The selected plan is not used here; what counts is whether the selection throws.
            VexaImplementation::RmsNormPlanRepository::repository().selectForward(probe, options.placement.getDeviceNum());
        } catch (const std::runtime_error &failure) {
            // The failure is recognised by its message, so the texts in kSwishFallbackFailures
            // must stay in step with those thrown by the plan selection. A changed text would turn
            // the fallback into an error.
            const std::string text = failure.what();
            const bool noFusedPlan = std::any_of(kSwishFallbackFailures.begin(), kSwishFallbackFailures.end(),
                                                 [&](const char *known) { return text.find(known) != std::string::npos; });
            // Ragged layers have no fallback, and unrelated failures must not be hidden by one.
            // The bare throw passes on the original exception.
            if (ragged || !noFusedPlan)
                throw;
            // No fused plan for this shape: the same math in plain expressions.
            const Expression X32 = X.cast(DataType::FP32);
            // Axis 1 holds the features, so each row gets its own mean. For a row of [3, 4] the
            // sum of squares is 25 and the mean 12.5.
            const Expression meanSquare =
                X32.reduce_sum_squares({1}, {}, DataType::FP32) / Expression(static_cast<double>(options.featureCount));
            // Epsilon is added under the root, which keeps a row of zeros finite: with 1e-5 the
            // factor is about 316 and the result still 0. The row [3, 4] gets a factor of about
            // 0.283 and becomes roughly [0.849, 1.131] before the weights.
            const Expression rstd = Expression(1.0) / (meanSquare + Expression(options.epsilon)).sqrt();
            // The whole norm is computed in fp32 and rounded to bf16 once, at its end, which is
            // the input type that the swish then sees.
            const Expression y = ((X32 * rstd) * W.cast(DataType::FP32)).cast(DataType::BF16);
            // Dereferencing the epilogue is valid because stamp sets fuseSwish only when there is
            // one.
            return options.epilogue->substituteInput(kEpilogueInput, y);
        }
        // The swish is attached to the norm itself, so the epilogue expression is not substituted
        // here; doing both would apply it twice.
        return VexaImplementation::ExpressionInternalAccess::withRmsNormFusedActivation(
            Expression::rmsNorm(X, W, options.featureCount, options.epsilon, DataType::FP32, DataType::BF16,
                                options.packedCapacity),
            VexaImplementation::CudnnRmsNormFusedActivation::swish);
    }

    // Puts the real expressions in place of the epilogue's named inputs, the auxiliary ones first
    // and the normalised result last.
    Expression epilogueOf(const Expression &y) const {
        if (!options.epilogue.has_value())
            return y;
        Expression epilogue = *options.epilogue;
        for (const std::string &name : options.auxiliaryNames) {
            // One replacement serves all uses of a name, so the uses must agree on their data
            // types. The first annotation can then stand for the rest.
            const auto annotations = VexaImplementation::ExpressionInternalAccess::inputAnnotations(epilogue, name);
            if (annotations.empty())
                refuse("RMSNorm epilogue expression does not contain expected input '" + name + "'.");
            for (const auto &annotation : annotations)
                if (annotation != annotations.front())
                    refuse("RMSNorm epilogue input '" + name + "' is used with inconsistent dtype annotations.");
            const Expression a =
                packedRows(Expression::input(name, annotations.front().first, annotations.front().second),
                           "Ragged RMSNorm epilogue auxiliary geometry does not match its packed row capacity.",
                           "Ragged RMSNorm epilogue auxiliary flattened outer dimension is not divisible by packed capacity.");
            // The replacement reads an input of the same name, now as packed rows, so the binding
            // by name still holds.
            epilogue = epilogue.substituteInput(name, a);
        }
        Expression primary = y;
        // The norm already yields [outer, F] rows, so only the run-time extent is added here, with
        // the same numbers as in packedRows. The primary and auxiliary operands are thus bounded
        // alike.
        if (ragged) {
            const uint64_t capacity = *options.packedCapacity;
            if (inputs.at("feature_input").getDimensions().front() != capacity)
                refuse("Ragged RMSNorm epilogue primary geometry does not match its packed row capacity.");
            if (outer % capacity != 0)
                refuse("Ragged RMSNorm epilogue primary flattened outer dimension is not divisible by packed capacity.");
            const DataType offsets = options.rowPartition->getOffsetsDataType();
            primary = primary.withRaggedRuntimeExtent(Expression::input(kRowPartitionRuntime, offsets, offsets),
                                                      options.rowPartition->getBatchSize(), capacity,
                                                      (outer / capacity) * options.featureCount, extentSource);
        }
        return epilogue.substituteInput(kEpilogueInput, primary);
    }

    const RmsNormExpressionOptions &options;
    const TensorMap &inputs;
    const TensorMap &outputs;
    const bool ragged;
    // The initial value is a placeholder for dense layers, which do not read it; checkRowPartition
    // replaces it for ragged ones.
    RaggedRuntimeExtentSource extentSource = RaggedRuntimeExtentSource::DEVICE_OFFSETS;
    uint64_t outer = 1;
    bool twoDimensional = false;
};

VexaImplementation::DynamicExpression buildRmsNormExpression(RmsNormExpressionOptions options,
                                                             std::vector<std::string> inputNames) {
    LayerEquationCompiler compile = defaultLayerEquationCompiler();
    // The options and the compiler are captured by value because the lambda runs after this
    // function has returned, once tensors are bound.
    auto builder = [options, compile](const TensorMap &inputs, const TensorMap &outputs, VexaImplementation::Stream &) {
        RmsNormGraph graph(options, inputs, outputs);
        const VexaImplementation::Outputs built = Expression::outputs({{"feature_output", graph.build()}});
        VexaImplementation::DynamicExpressionBuild build;
        // The equation is compiled anew on each call of the builder, for the bound tensors and the
        // device of the layer's placement.
        build.equation = std::make_shared<VexaImplementation::FusedEquation>(
            compile(built.physicalOutputs(), options.placement.getDeviceNum(), false));
        build.stampInputs = graph.stampInputs();
        build.preallocatedOutputs = outputs;
        if (options.packedCapacity.has_value()) {
            // The carrier reaches the equation under its run-time name; the layer's own port is still
            // accounted for, read by no hook work.
            build.preForwardOnlyInputs.emplace(kRowPartition, inputs.at(kRowPartition));
            build.preForwardHook = [](VexaImplementation::Stream &) {};
        }
        return build;
    };
    return VexaImplementation::DynamicExpression(std::move(inputNames), {"feature_output"}, std::move(builder));
}

}  // namespace

// Collects what is known without tensors into the options and leaves the shape checks and the
// choice of fused plan to the expression builder, which runs when tensors are bound.
std::shared_ptr<VexaImplementation::Layer> RMSNorm::stamp(VexaImplementation::TensorPlacement placement,
                                                          std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                          std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                          bool inferenceOnly) const {
    const auto parameters = stampParameters(connectingApiTensor);
    RmsNormExpressionOptions options;
    options.placement = placement;
    options.normalizedShape = normalizedShape;
    options.featureCount = checkedFeatureCount("RMSNorm", normalizedShape, "normalizedShape");
    options.epsilon = epsilon;
    options.parameterDataType = parameterDataType;
    options.epilogue = epilogue;
    options.auxiliaryNames = epilogueAuxInputNames();
    options.inferenceOnly = inferenceOnly;
    // The same test as in the builder's verifyConfig, again with the check for auxiliary inputs
    // before the swish comparison.
    options.fuseSwish = epilogue.has_value() && options.auxiliaryNames.empty() && isSwishEpilogueExpression(*epilogue);
    std::vector<std::string> layerInputs{"feature_input"};
    if (isRagged()) {
        const RaggedTensor &first = raggedFeatureInputs.front();
        // Capacity and row partition are set together; the graph refuses one without the other.
        options.packedCapacity = first.getMaxTotalValues();
        options.rowPartition = first.getDescriptor().getRowPartition();
        layerInputs.emplace_back(kRowPartition);
    }
    // The two lists differ in order and content. With an auxiliary input "gate", a ragged layer
    // has the ports feature_input, row_partition, gate, while its expression takes feature_input,
    // gate, row_partition, weights. The weights are no port, since they reach the layer through
    // its parameters.
    layerInputs.insert(layerInputs.end(), options.auxiliaryNames.begin(), options.auxiliaryNames.end());
    std::vector<std::string> expressionInputs{"feature_input"};
    expressionInputs.insert(expressionInputs.end(), options.auxiliaryNames.begin(), options.auxiliaryNames.end());
    if (isRagged())
        expressionInputs.emplace_back(kRowPartition);
    expressionInputs.emplace_back("weights");

    VexaImplementation::DynamicExpression expression = buildRmsNormExpression(options, expressionInputs);
    std::shared_ptr<VexaImplementation::CustomLayer> physical;
    if (isRagged()) {
        // The ragged layer is also told how many auxiliary inputs follow the feature input and the
        // row partition among its ports.
        physical = std::make_shared<VexaImplementation::RaggedRMSNorm>(
            std::move(expression), layerInputs, std::vector<std::string>{"feature_output"}, placement, parameters,
            inferenceOnly, static_cast<int64_t>(getId()), static_cast<uint32_t>(options.auxiliaryNames.size()));
    } else {
        physical = std::make_shared<VexaImplementation::CustomLayer>(std::move(expression), layerInputs,
                                                                     std::vector<std::string>{"feature_output"}, placement,
                                                                     parameters, inferenceOnly, static_cast<int64_t>(getId()));
        // CustomLayer is a general class, so the dense layer is given its type name explicitly.
        physical->setLayerTypeName(getLayerType());
    }
    // The physical layer must exist before it can be linked to the layer that drives it.
    connectStampedLayer(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

}  // namespace Vexa
