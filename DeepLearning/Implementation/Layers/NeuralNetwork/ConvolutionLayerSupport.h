// What the plain 2-D and 3-D convolution layers share: their parameters, which size their storage
// from the connected feature input, and the checked core of their expression builders.
#pragma once

#include "DeepLearning/Implementation/Parameter/PhysicalParameter.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/Expression.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// One spatial axis of a convolution as the output-shape check reads it.
struct ConvolutionAxis {
    int64_t stride;
    int64_t dilation;
    int64_t prePadding;
    int64_t postPadding;
};

/// The rank-dependent texts and geometry of one convolution layer kind.
struct ConvolutionLayerKind {
    /// "Convolution2d" or "Convolution3d".
    std::string name;
    /// 4 (NCHW) or 5 (NCDHW).
    uint32_t rank;
    /// "NCHW" / "NCDHW", "KCRS" / "KCDHW".
    std::string featureLayout;
    std::string weightsLayout;
};

/// "weights" [K, C / groups, ...filter] (filter dims in D, H, W order), or "biases" [K] when
/// `filterDims` is empty; of `storageDataType`, else the feature input's type.
class ConvolutionParameter : public PhysicalParameter {
   public:
    ConvolutionParameter(ConvolutionLayerKind kind, uint32_t numOutputChannels, uint32_t groups,
                         std::vector<uint32_t> filterDims, std::optional<DataType> storageDataType);
    void createStorage(const StorageContext &context) override;

   private:
    ConvolutionLayerKind kind;
    uint32_t numOutputChannels;
    uint32_t groups;
    std::vector<uint32_t> filterDims;
    std::optional<DataType> storageDataType;
};

/// The weights parameter, then the biases parameter when `hasBias`.
std::vector<std::shared_ptr<PhysicalParameter>> defineConvolutionParameters(const ConvolutionLayerKind &kind,
                                                                            uint32_t numOutputChannels, bool hasBias,
                                                                            std::vector<uint32_t> filterDims,
                                                                            std::optional<DataType> weightsDataType,
                                                                            uint32_t groups);

/// The builder of a convolution plus optional bias: checks the bound tensors (std::runtime_error with
/// the kind's texts), then compiles `convolution(x, w)` plus the broadcast bias for the placement's GPU.
/// `validateSpatial` refuses a stride or dilation below 1 before any output extent is computed.
DynamicExpression buildConvolutionExpression(
    ConvolutionLayerKind kind, bool hasBias, uint32_t groups, std::vector<ConvolutionAxis> axes,
    std::function<void()> validateSpatial,
    std::function<Expression(const Expression &x, const Expression &w)> convolution, TensorPlacement placement);

}  // namespace VexaImplementation
