// The 1-D convolution layer over [channels, width] inputs, or along each row of a ragged input
// ([max_total_values, channels] values) with causal padding and stride 1.
#pragma once

#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Layers/Activations/Activation.h"
#include "DeepLearning/Api/Layers/Learning/ConvolutionLayer.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "Utilities/Expression/Builders/ConvolutionSpatial.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// "valid", "same_upper" (an odd total padding goes right), "causal" (left padding dilation (k - 1))
/// and "explicit".
enum class Convolution1dPaddingMode : uint32_t { VALID = 0, SAME_UPPER = 1, CAUSAL = 2, EXPLICIT = 3 };

/// One feature input. Dense ports follow ConvolutionLayer; a ragged layer has port 0 for its values
/// and port 1 for its row-partition token, releases its output once both are connected and stamps a
/// RaggedCustomLayer.
class Convolution1d : public ConvolutionLayer {
   public:
    class Builder;

    Convolution1d() : ConvolutionLayer(EpilogueOwner::CONVOLUTION_1D) {}

    std::string getLayerType() const override { return "Convolution1d"; }
    std::shared_ptr<Layer> clone() const override { return std::make_shared<Convolution1d>(*this); }

    /// (width + left + right - dilation (filter - 1) - 1) / stride + 1; failed checks for a geometry
    /// whose dilated filter does not fit the padded input.
    static uint32_t computeOutputWidth(uint32_t inputWidth, uint32_t filterWidth,
                                       const VexaImplementation::ConvolutionSpatial1d &spatial);
    /// The paddings `mode` gives (std::invalid_argument for non-positive stride, dilation or extent;
    /// std::overflow_error when a padding leaves the int32 range).
    static VexaImplementation::ConvolutionSpatial1d resolveSpatial(Convolution1dPaddingMode mode, uint32_t inputWidth,
                                                                   uint32_t filterWidth, uint32_t stride, uint32_t dilation,
                                                                   uint32_t left, uint32_t right);
    /// Stride 1, left padding dilation (filter - 1), right 0.
    static VexaImplementation::ConvolutionSpatial1d causalSpatial(uint32_t filterWidth, uint32_t dilation);

    std::vector<uint32_t> inputPortIndicesForTensor(const Tensor &tensor) const override;
    std::vector<Tensor> getFeatureInputs() const override;
    bool mustConnectAllInputsToDriveOutput() const override;
    void informThatInputConnectionMade(Tensor tensor) override;
    std::vector<Tensor> getOutputsFromInput(Tensor input) override;
    int getConnectionType(Tensor tensor) const override;
    void resetGraphTraversalState() override;
    /// HOST_EXTENT | DEVICE_OFFSETS (5) for the row-partition token of a ragged input, else 0.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;

    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    nlohmann::json architectureJson() const override;
    static void deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                            Network *network);

    uint32_t getNumOutputChannels() const { return numOutputChannels; }
    uint32_t getFilterWidth() const { return filterWidth; }
    uint32_t getGroups() const { return groups; }
    const VexaImplementation::ConvolutionSpatial1d &getSpatial() const { return spatial; }
    Convolution1dPaddingMode getPaddingMode() const { return paddingMode; }
    bool getHasBias() const { return hasBias; }
    VexaImplementation::DataType getComputeDataType() const { return computeDataType; }
    std::shared_ptr<Activation> getActivation() const { return activation; }
    const std::optional<RaggedTensor> &getRaggedFeatureInput() const { return raggedFeatureInput; }
    const std::optional<RaggedTensor> &getRaggedFeatureOutput() const { return raggedFeatureOutput; }

   private:
    std::shared_ptr<VexaImplementation::Layer> stampRagged(
        VexaImplementation::TensorPlacement placement,
        const std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> &physicalParameters,
        bool inferenceOnly) const;

    uint32_t numOutputChannels = 0;
    uint32_t filterWidth = 0;
    uint32_t groups = 1;
    VexaImplementation::ConvolutionSpatial1d spatial;
    Convolution1dPaddingMode paddingMode = Convolution1dPaddingMode::VALID;
    bool hasBias = false;
    VexaImplementation::DataType computeDataType = VexaImplementation::DataType::FP32;
    std::shared_ptr<Initializer> weightsInitializer;
    std::shared_ptr<Initializer> biasInitializer;
    std::shared_ptr<Activation> activation;
    std::shared_ptr<Optimizer> weightsOptimizer;
    std::shared_ptr<Optimizer> biasesOptimizer;
    std::optional<RaggedTensor> raggedFeatureInput;
    std::optional<RaggedTensor> raggedFeatureOutput;
    std::map<uint64_t, uint32_t> raggedConnectionCount;
};

/// Every option once (a second call is a failed check); build() fills the defaults into the builder.
class Convolution1d::Builder {
   public:
    virtual ~Builder() = default;
    virtual Convolution1d build();
    virtual Builder &network(Network &network);
    /// [channels, width].
    virtual Builder &featureInput(Tensor input);
    /// Values [max_total_values, channels]; the values tensor is the feature input.
    virtual Builder &featureInput(RaggedTensor input);
    virtual Builder &numOutputChannels(uint32_t value);
    virtual Builder &filterWidth(uint32_t value);
    virtual Builder &stride(uint32_t value);
    virtual Builder &dilation(uint32_t value);
    virtual Builder &groups(uint32_t value);
    virtual Builder &paddingMode(Convolution1dPaddingMode mode);
    /// The sides read in explicit mode.
    virtual Builder &padding(uint32_t left, uint32_t right);
    virtual Builder &hasBias(bool value);
    /// fp32 or tf32 (std::invalid_argument otherwise).
    virtual Builder &computeDataType(VexaImplementation::DataType value);
    /// Stores a clone.
    virtual Builder &weightsInitializer(std::shared_ptr<Initializer> initializer);
    virtual Builder &biasInitializer(std::shared_ptr<Initializer> initializer);
    virtual Builder &activation(std::shared_ptr<Activation> activation);
    virtual Builder &noActivation();
    virtual Builder &weightsOptimizer(std::shared_ptr<Optimizer> optimizer);
    virtual Builder &biasesOptimizer(std::shared_ptr<Optimizer> optimizer);
    virtual Builder &epilogue(const VexaImplementation::Expression &expression);
    virtual Builder &epilogueInput(const std::string &name, Tensor tensor);

   private:
    void checkRaggedConfiguration() const;

    std::optional<Network *> _network;
    std::vector<Tensor> _featureInputs;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<uint32_t> _numOutputChannels;
    std::optional<uint32_t> _filterWidth;
    std::optional<uint32_t> _stride;
    std::optional<uint32_t> _dilation;
    std::optional<uint32_t> _groups;
    std::optional<Convolution1dPaddingMode> _paddingMode;
    std::optional<uint32_t> _prePadding;
    std::optional<uint32_t> _postPadding;
    std::optional<bool> _hasBias;
    std::optional<VexaImplementation::DataType> _computeDataType;
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Initializer> _biasInitializer;
    std::shared_ptr<Activation> _activation;
    bool _activationExplicitlyRemoved = false;
    std::shared_ptr<Optimizer> _weightsOptimizer;
    std::shared_ptr<Optimizer> _biasesOptimizer;
    std::optional<VexaImplementation::Expression> _epilogue;
    Activation::EpilogueInputs _epilogueInputs;
};

}  // namespace Vexa
