// The 2-D and 3-D convolution layers: one class template over the number of spatial axes, with its
// builder, output geometry, ports, fused-expression stamping and JSON.
#pragma once

#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Layers/Activations/Activation.h"
#include "DeepLearning/Api/Layers/EpilogueNameRules.h"
#include "DeepLearning/Api/Layers/Learning/ConvolutionLayer.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "Utilities/Expression/Builders/ConvolutionSpatial.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Vexa {

/// VALID: no padding; SAME: the output covers every input position (an odd extra unit goes after);
/// EXPLICIT: the sides as given.
enum class ConvolutionPaddingMode : uint32_t { VALID = 0, SAME = 1, EXPLICIT = 2 };
using Convolution2dPaddingMode = ConvolutionPaddingMode;
using Convolution3dPaddingMode = ConvolutionPaddingMode;

/// What differs between the 2-D and the 3-D layer.
template <uint32_t Rank>
struct SpatialConvolutionTraits;

// Note [Convolution axes]
// Per-axis values are held in arrays ordered depth (3-D only), height, width: index 0 of a 2-D
// layer is the height. Every extent, stride, dilation and padding becomes a signed 32-bit field of
// the expression's geometry, so each is refused at 2^31 or more instead of wrapping into another
// geometry; a zero filter size and zero groups are refused before anything divides by them.

// Note [Members of one rank]
// Members that only one rank has carry a requires clause. An explicit instantiation of the class
// leaves a member whose constraint fails alone, but clang 14 instantiates it all the same, so the
// body of such a member must compile for the other rank too: it reads the arrays directly (index 0
// exists at either rank) and hands padding over as lists whose length is checked, not as Axes.

/// Channels-first tensors without the batch axis: [C, H, W] or [C, D, H, W]. Every feature input is
/// convolved with the same weights into its own output.
template <uint32_t Rank>
class SpatialConvolution : public ConvolutionLayer {
   public:
    using Traits = SpatialConvolutionTraits<Rank>;
    using Spatial = typename Traits::Spatial;
    using Axes = std::array<uint32_t, Rank>;
    class Builder;

    SpatialConvolution() : ConvolutionLayer(Traits::epilogueOwner) {}

    std::string getLayerType() const override { return Traits::label; }
    std::string getLayerVersion() const override { return Traits::version; }
    std::shared_ptr<Layer> clone() const override { return std::make_shared<SpatialConvolution>(*this); }

    static void validateEpilogueAuxInputName(const std::string &name) { nameRules().validateAuxInputName(name); }
    static void validateEpilogueExpression(const VexaImplementation::Expression &expression,
                                           const std::vector<std::string> &names) {
        nameRules().validateExpression(expression, names);
    }

    // ---- Stamping and JSON ----
    /// A CustomLayer over the fused convolution, bias, activation and epilogue, joined to its driver.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    nlohmann::json architectureJson() const override;
    static void deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                            Network *network);

    // ---- Configuration ----
    uint32_t getNumOutputChannels() const { return numOutputChannels; }
    uint32_t getGroups() const { return groups; }
    const Axes &getFilterSizes() const { return filter; }
    const Axes &getStrides() const { return stride; }
    const Axes &getDilations() const { return dilation; }
    /// The resolved padding before and after each axis.
    const Axes &getPaddingsBefore() const { return padBefore; }
    const Axes &getPaddingsAfter() const { return padAfter; }
    ConvolutionPaddingMode getPaddingMode() const { return paddingMode; }
    bool getHasBias() const { return hasBias; }
    VexaImplementation::DataType getComputeDataType() const { return computeDataType; }
    std::shared_ptr<Activation> getActivation() const { return activation; }
    /// The geometry the expression receives.
    Spatial getSpatial() const;

    uint32_t getFilterHeight() const { return filter[Rank - 2]; }
    uint32_t getFilterWidth() const { return filter[Rank - 1]; }
    uint32_t getVerticalStride() const { return stride[Rank - 2]; }
    uint32_t getHorizontalStride() const { return stride[Rank - 1]; }
    uint32_t getVerticalDilation() const { return dilation[Rank - 2]; }
    uint32_t getHorizontalDilation() const { return dilation[Rank - 1]; }
    uint32_t getPaddingTop() const { return padBefore[Rank - 2]; }
    uint32_t getPaddingBottom() const { return padAfter[Rank - 2]; }
    uint32_t getPaddingLeft() const { return padBefore[Rank - 1]; }
    uint32_t getPaddingRight() const { return padAfter[Rank - 1]; }
    uint32_t getFilterDepth() const
        requires(Rank == 3)
    {
        return filter[0];
    }
    uint32_t getDepthStride() const
        requires(Rank == 3)
    {
        return stride[0];
    }
    uint32_t getDepthDilation() const
        requires(Rank == 3)
    {
        return dilation[0];
    }
    uint32_t getPaddingFront() const
        requires(Rank == 3)
    {
        return padBefore[0];
    }
    uint32_t getPaddingBack() const
        requires(Rank == 3)
    {
        return padAfter[0];
    }
    /// The leading side of each axis; with asymmetric padding the trailing side differs.
    uint32_t getDepthPadding() const
        requires(Rank == 3)
    {
        return padBefore[0];
    }
    uint32_t getVerticalPadding() const
        requires(Rank == 3)
    {
        return getPaddingTop();
    }
    uint32_t getHorizontalPadding() const
        requires(Rank == 3)
    {
        return getPaddingLeft();
    }

   private:
    static const EpilogueNameRules &nameRules() { return epilogueNameRules(Traits::epilogueOwner); }
    static std::string layerLabel() { return Traits::label; }

    uint32_t numOutputChannels = 0;
    uint32_t groups = 1;
    Axes filter{};
    Axes stride{};
    Axes dilation{};
    Axes padBefore{};
    Axes padAfter{};
    ConvolutionPaddingMode paddingMode = ConvolutionPaddingMode::VALID;
    bool hasBias = false;
    VexaImplementation::DataType computeDataType = VexaImplementation::DataType::FP32;
    std::shared_ptr<Initializer> weightsInitializer;
    std::shared_ptr<Initializer> biasesInitializer;
    std::shared_ptr<Activation> activation;
    std::shared_ptr<Optimizer> weightsOptimizer;
    std::shared_ptr<Optimizer> biasesOptimizer;
};

/// Every option once (a second call is a failed check); build() fills the defaults into the builder,
/// checks the configuration and adds the layer to the network.
template <uint32_t Rank>
class SpatialConvolution<Rank>::Builder {
   public:
    virtual ~Builder() = default;
    virtual SpatialConvolution build();
    virtual Builder &network(Network &network);
    /// Rank 3 (2-D) or 4 (3-D); later inputs have the first one's type and dimensions.
    virtual Builder &featureInput(Tensor input);
    virtual Builder &numOutputChannels(uint32_t value);
    virtual Builder &filterHeight(uint32_t value) { return setOnce(_filter[Rank - 2], value, false); }
    virtual Builder &filterWidth(uint32_t value) { return setOnce(_filter[Rank - 1], value, false); }
    Builder &filterDepth(uint32_t value)
        requires(Rank == 3)
    {
        return setOnce(_filter[0], value, false);
    }
    virtual Builder &groups(uint32_t value);
    virtual Builder &verticalStride(uint32_t value) { return setOnce(_stride[Rank - 2], value, true); }
    virtual Builder &horizontalStride(uint32_t value) { return setOnce(_stride[Rank - 1], value, true); }
    Builder &depthStride(uint32_t value)
        requires(Rank == 3)
    {
        return setOnce(_stride[0], value, true);
    }
    virtual Builder &verticalDilation(uint32_t value) { return setOnce(_dilation[Rank - 2], value, true); }
    virtual Builder &horizontalDilation(uint32_t value) { return setOnce(_dilation[Rank - 1], value, true); }
    Builder &depthDilation(uint32_t value)
        requires(Rank == 3)
    {
        return setOnce(_dilation[0], value, true);
    }
    /// Every axis; no dilation may be set yet.
    virtual Builder &dilation(uint32_t value);
    virtual Builder &validPadding();
    virtual Builder &samePadding();
    Builder &padding(uint32_t top, uint32_t bottom, uint32_t left, uint32_t right)
        requires(Rank == 2)
    {
        return explicitPadding({top, left}, {bottom, right});
    }
    Builder &padding(uint32_t front, uint32_t back, uint32_t top, uint32_t bottom, uint32_t left, uint32_t right)
        requires(Rank == 3)
    {
        return explicitPadding({front, top, left}, {back, bottom, right});
    }
    /// Both sides of one axis; the mode must be unset or EXPLICIT and the axis not yet set.
    Builder &depthPadding(uint32_t value)
        requires(Rank == 3)
    {
        return axisPadding(0, value);
    }
    Builder &verticalPadding(uint32_t value)
        requires(Rank == 3)
    {
        return axisPadding(1, value);
    }
    Builder &horizontalPadding(uint32_t value)
        requires(Rank == 3)
    {
        return axisPadding(2, value);
    }
    virtual Builder &hasBias(bool value);
    /// fp32 or tf32 (std::invalid_argument otherwise).
    virtual Builder &computeDataType(VexaImplementation::DataType value);
    /// Stores a clone.
    virtual Builder &weightsInitializer(std::shared_ptr<Initializer> initializer);
    virtual Builder &biasInitializer(std::shared_ptr<Initializer> initializer);
    virtual Builder &activation(std::shared_ptr<Activation> activation);
    virtual Builder &noActivation();
    virtual Builder &epilogue(const VexaImplementation::Expression &expression);
    virtual Builder &epilogueInput(const std::string &name, Tensor tensor);
    virtual Builder &weightsOptimizer(std::shared_ptr<Optimizer> optimizer);
    virtual Builder &biasesOptimizer(std::shared_ptr<Optimizer> optimizer);
    /// Drops this proportion of every input before the convolution (a dropout layer per input); the
    /// built layer is then a handle on the inner convolution (see Note [Convolution with input
    /// support layers]).
    Builder &dropOut(float proportion)
        requires(Rank == 2)
    {
        VEXA_CHECK(!this->_dropProportion.has_value());
        _dropProportion = proportion;
        return *this;
    }
    /// Batch-normalises the inputs before the convolution (one batch normalization over every input,
    /// before any dropout); an absent value keeps that layer's default. The built layer is then a
    /// handle on the inner convolution.
    Builder &batchNormalization(std::optional<double> exponentialRunningAverageFactor = std::nullopt,
                                std::optional<double> epsilon = std::nullopt)
        requires(Rank == 2)
    {
        VEXA_CHECK(!this->_batchNormalization.has_value());
        _batchNormalization = BatchNormalizationOptions{exponentialRunningAverageFactor, epsilon};
        return *this;
    }

    /// Stride, dilation and padding in the geometry functions: signed 32-bit for the 3-D layer,
    /// which refuses a negative one, unsigned for the 2-D layer.
    using Geometry = typename Traits::GeometryValue;
    /// (before, after) padding of one axis under SAME.
    static std::pair<uint32_t, uint32_t> computeSamePadding(uint32_t inputSize, Geometry stride, uint32_t filterSize,
                                                            Geometry dilation);
    /// (in + before + after - dilation (filter - 1) - 1) / stride + 1.
    static uint32_t computeOutputDimension(uint32_t inputSize, Geometry stride, uint32_t filterSize, Geometry prePadding,
                                           Geometry postPadding, Geometry dilation);

   private:
    Builder &setOnce(std::optional<uint32_t> &field, uint32_t value, bool nonZero);
    /// One side list per side, of Rank values each.
    Builder &explicitPadding(std::initializer_list<uint32_t> before, std::initializer_list<uint32_t> after);
    Builder &axisPadding(uint32_t axis, uint32_t value);
    void fillDefaults();
    SpatialConvolution buildWithSupportLayers();

    struct BatchNormalizationOptions {
        std::optional<double> exponentialRunningAverageFactor;
        std::optional<double> epsilon;
    };

    std::optional<Network *> _network;
    std::vector<Tensor> _featureInputs;
    std::optional<uint32_t> _numOutputChannels;
    std::array<std::optional<uint32_t>, Rank> _filter;
    std::optional<uint32_t> _groups;
    std::array<std::optional<uint32_t>, Rank> _stride;
    std::array<std::optional<uint32_t>, Rank> _dilation;
    std::optional<ConvolutionPaddingMode> _paddingMode;
    std::array<std::optional<uint32_t>, Rank> _padBefore;
    std::array<std::optional<uint32_t>, Rank> _padAfter;
    std::optional<bool> _hasBias;
    std::optional<VexaImplementation::DataType> _computeDataType;
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Initializer> _biasesInitializer;
    std::shared_ptr<Activation> _activation;
    bool _activationExplicitlyRemoved = false;
    std::shared_ptr<Optimizer> _weightsOptimizer;
    std::shared_ptr<Optimizer> _biasesOptimizer;
    std::optional<VexaImplementation::Expression> _epilogue;
    Activation::EpilogueInputs _epilogueInputs;
    std::optional<float> _dropProportion;
    std::optional<BatchNormalizationOptions> _batchNormalization;
};

template <>
struct SpatialConvolutionTraits<2> {
    using Spatial = VexaImplementation::ConvolutionSpatial2d;
    using GeometryValue = uint32_t;
    static constexpr const char *label = "Convolution2d";
    static constexpr const char *layerType = "convolution_2d";
    static constexpr const char *version = "4.0.0";
    static constexpr const char *dataLayout = "NCHW";
    static constexpr const char *unknownPaddingModePrefix = "Unsupported Convolution2d padding_mode: ";
    static constexpr const char *unequalInputDimensionsText = " serialized feature inputs must have identical dimensions and data types.";
    static constexpr const char *groupedChannelsText = " serialized grouped channel geometry is invalid.";
    static constexpr EpilogueOwner epilogueOwner = EpilogueOwner::CONVOLUTION_2D;
};

template <>
struct SpatialConvolutionTraits<3> {
    using Spatial = VexaImplementation::ConvolutionSpatial3d;
    using GeometryValue = int32_t;
    static constexpr const char *label = "Convolution3d";
    static constexpr const char *layerType = "convolution_3d";
    static constexpr const char *version = "1.0.0";
    static constexpr const char *dataLayout = "NCDHW";
    static constexpr const char *unknownPaddingModePrefix = "Unknown Convolution3d padding_mode: ";
    static constexpr const char *unequalInputDimensionsText = " serialized feature inputs must have identical CDHW dimensions.";
    static constexpr const char *groupedChannelsText = " serialized groups must divide input and output channels.";
    static constexpr EpilogueOwner epilogueOwner = EpilogueOwner::CONVOLUTION_3D;
};

extern template class SpatialConvolution<2>;
extern template class SpatialConvolution<3>;
extern template class SpatialConvolution<2>::Builder;
extern template class SpatialConvolution<3>::Builder;

using Convolution2d = SpatialConvolution<2>;
using Convolution3d = SpatialConvolution<3>;

}  // namespace Vexa
