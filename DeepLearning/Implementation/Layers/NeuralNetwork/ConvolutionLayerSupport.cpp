// The shared parameters and expression builder of the convolution layers; see ConvolutionLayerSupport.h.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/ConvolutionLayerSupport.h"

#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"

#include <numeric>
#include <stdexcept>

namespace VexaImplementation {

// An empty `filterDims` is what marks a bias, here for the name and later for the shape. The name
// is chosen in the base initialiser, which runs before the member initialisers move the vector
// away.
ConvolutionParameter::ConvolutionParameter(ConvolutionLayerKind kind, uint32_t numOutputChannels, uint32_t groups,
                                           std::vector<uint32_t> filterDims, std::optional<DataType> storageDataType)
    : PhysicalParameter(filterDims.empty() ? "biases" : "weights", true), kind(std::move(kind)),
      numOutputChannels(numOutputChannels), groups(groups), filterDims(std::move(filterDims)),
      storageDataType(storageDataType) {}

// Storage waits for the feature input because the input channel count, the placement and possibly
// the type come from it. With input [8, 32, 28, 28], 64 output channels, 4 groups and a 3x3
// filter, the weights are [64, 8, 3, 3] and the biases [64].
void ConvolutionParameter::createStorage(const StorageContext &context) {
    const Tensor featureInput = context.getFeatureInput();
    VEXA_CHECK(featureInput.isInitialized());
    const DataType dataType = storageDataType.value_or(featureInput.getDataType());
    std::vector<uint64_t> shape{numOutputChannels};
    // Biases depend on the output channel count alone, so they skip the rank and group checks.
    if (!filterDims.empty()) {
        const std::vector<uint64_t> input = featureInput.getDimensions();
        if (input.size() != kind.rank)
            throw std::runtime_error(kind.name + " weights require " + std::to_string(kind.rank) + "D " +
                                     kind.featureLayout + " feature input tensor.");
        // The zero test must stay first: it short-circuits the two remainders, which would
        // otherwise divide by zero.
        if (groups == 0 || input[1] % groups != 0 || numOutputChannels % groups != 0)
            throw std::runtime_error(kind.name +
                                     " parameter storage requires input/output channels divisible by groups.");
        // Each filter sees only the input channels of its own group.
        shape.push_back(input[1] / groups);
        shape.insert(shape.end(), filterDims.begin(), filterDims.end());
    }
    storage = allocateStorage(featureInput.getPlacement(), shape, dataType);
}

std::vector<std::shared_ptr<PhysicalParameter>> defineConvolutionParameters(const ConvolutionLayerKind &kind,
                                                                            uint32_t numOutputChannels, bool hasBias,
                                                                            std::vector<uint32_t> filterDims,
                                                                            std::optional<DataType> weightsDataType,
                                                                            uint32_t groups) {
    std::vector<std::shared_ptr<PhysicalParameter>> parameters{
        std::make_shared<ConvolutionParameter>(kind, numOutputChannels, groups, std::move(filterDims), weightsDataType)};
    // The explicit empty filter list makes this one a bias. It shares the weights' type setting,
    // so both follow the feature input when that is unset.
    if (hasBias)
        parameters.push_back(std::make_shared<ConvolutionParameter>(kind, numOutputChannels, groups,
                                                                    std::vector<uint32_t>{}, weightsDataType));
    return parameters;
}

namespace {

/// Whether the output extent of one axis is the one the input, filter and geometry imply. Signed, so
/// a dilated filter wider than the padded input implies no extent rather than a wrapped one.
bool impliedExtentMatches(uint64_t input, uint64_t filter, const ConvolutionAxis &axis, uint64_t output) {
    // The furthest offset at which the dilated filter still fits in the padded input. Input 7,
    // filter 3, padding 1 + 1 and dilation 1 give 7 + 2 - 2 - 1 = 6; with stride 2 the output
    // extent is 6 / 2 + 1 = 4.
    const int64_t span = static_cast<int64_t>(input) + axis.prePadding + axis.postPadding -
                         axis.dilation * (static_cast<int64_t>(filter) - 1) - 1;
    // The sign test is needed because integer division truncates towards zero: a span of -1 with
    // stride 2 would yield 0 + 1 = 1 and look like a valid extent.
    return span >= 0 && static_cast<int64_t>(output) == span / axis.stride + 1;
}

}  // namespace

DynamicExpression buildConvolutionExpression(
    ConvolutionLayerKind kind, bool hasBias, uint32_t groups, std::vector<ConvolutionAxis> axes,
    std::function<void()> validateSpatial,
    std::function<Expression(const Expression &x, const Expression &w)> convolution, TensorPlacement placement) {
    // These names must match the keys looked up in the builder and the names given to
    // Expression::input.
    std::vector<std::string> inputNames{"feature_input", "weights"};
    if (hasBias)
        inputNames.push_back("biases");
    // Everything is captured by value, since the builder is stored in the returned
    // DynamicExpression and runs once tensors are bound, after this function has returned.
    auto builder = [kind, hasBias, groups, axes, validateSpatial, convolution, placement](
                       const std::unordered_map<std::string, Tensor> &inputs,
                       const std::unordered_map<std::string, Tensor> &outputs, Stream &stream) {
        (void)stream;
        const Tensor &X = inputs.at("feature_input");
        const Tensor &W = inputs.at("weights");
        VEXA_CHECK(W.getPlacement() == placement);
        const std::string rankText = std::to_string(kind.rank) + "D ";
        const std::vector<uint64_t> x = X.getDimensions();
        const std::vector<uint64_t> w = W.getDimensions();
        if (x.size() != kind.rank)
            throw std::runtime_error(kind.name + " expects feature_input to be " + rankText + kind.featureLayout + ".");
        if (w.size() != kind.rank)
            throw std::runtime_error(kind.name + " expects weights to be " + rankText + kind.weightsLayout + ".");
        // As in createStorage, the zero test guards the remainder. Weights of [64, 8, 3, 3] with 4
        // groups need 4 * 8 = 32 input channels, and 64 filters divide evenly among the groups.
        if (groups == 0 || groups * w[1] != x[1] || w[0] % groups != 0)
            throw std::runtime_error(kind.name + " grouped channel geometry is invalid.");
        VEXA_CHECK(X.getPlacement() == placement);
        const auto output = outputs.find("feature_output");
        // The output is optional; when none is bound there is no shape to compare.
        if (output != outputs.end()) {
            const std::vector<uint64_t> y = output->second.getDimensions();
            if (y.size() != kind.rank)
                throw std::runtime_error(kind.name + " expects feature_output to be " + rankText + kind.featureLayout +
                                         ".");
            // The implied extents divide by the strides: refuse a stride or dilation below 1 first.
            validateSpatial();
            // Batch size comes from the input and channel count from the weights' K. The loop
            // stops at the first axis that disagrees, and axis i sits at dimension 2 + i in all
            // three tensors.
            bool matches = y[0] == x[0] && y[1] == w[0];
            for (size_t axis = 0; axis < axes.size() && matches; ++axis)
                matches = impliedExtentMatches(x[2 + axis], w[2 + axis], axes[axis], y[2 + axis]);
            if (!matches)
                throw std::runtime_error(kind.name +
                                         " feature_output shape does not match the implied convolution output shape.");
            VEXA_CHECK(output->second.getPlacement() == placement);
        }
        const Expression xe = Expression::input("feature_input");
        // The type is read from the bound tensor, so the equation follows the weights actually
        // supplied.
        const Expression we = Expression::input("weights", W.getDataType(), W.getDataType());
        Expression y = convolution(xe, we);
        if (hasBias) {
            const Tensor &B = inputs.at("biases");
            if (B.getDimensions().size() != 1)
                throw std::runtime_error(kind.name + " expects biases to be 1D [K].");
            // A bias of size 1 would broadcast silently over all channels, so the exact count is
            // required.
            if (B.getDimensions()[0] != w[0])
                throw std::runtime_error(kind.name + " bias size must match number of output channels.");
            // Lists every output dimension except the channel one: {0, 2, 3} for rank 4 and {0, 2,
            // 3, 4} for rank 5. Unsqueezing there turns [K] into [1, K, 1, 1] or [1, K, 1, 1, 1],
            // which lines up with the channels.
            std::vector<uint64_t> broadcastAxes(kind.rank - 1);
            std::iota(broadcastAxes.begin() + 1, broadcastAxes.end(), 2);
            broadcastAxes[0] = 0;
            y = y + Expression::input("biases", B.getDataType(), B.getDataType()).unsqueeze(broadcastAxes);
        }
        DynamicExpressionBuild build;
        // Compiled for the placement's device, which the checks above have matched against the
        // input, the weights and any bound output.
        build.equation = std::make_shared<FusedEquation>(
            FusedEquation::compile(Expression::outputs({{"feature_output", y}}).physicalOutputs(), placement.getDeviceNum()));
        // The maps are passed on whole, so their keys have to be the input and output names used
        // in the equation.
        build.stampInputs = inputs;
        build.preallocatedOutputs = outputs;
        return build;
    };
    return DynamicExpression(std::move(inputNames), {"feature_output"}, std::move(builder));
}

}  // namespace VexaImplementation
