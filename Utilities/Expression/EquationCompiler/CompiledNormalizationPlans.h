// The compiled plans of the RMS-norm, layer-norm and RMS-norm backward stages: what the stamped
// cuDNN normalisation stages build their graphs from.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/ExprNode.h"

#include <cstdint>
#include <string>

namespace VexaImplementation {

class Tensor;
struct CudnnRmsNormDescriptor;
struct CudnnLayerNormDescriptor;

struct CompiledRmsNorm {
    uint64_t normalizedFeatureCount = 0;
    /// 0 for dense rows.
    uint64_t packedRowCapacity = 0;
    /// kNoExprNode for dense rows.
    uint32_t rowPartitionSlot = kNoExprNode;
    uint64_t raggedBatchSize = 0;
    double epsilon = 0.0;
    DataType xDType = DataType::FP32;
    DataType scaleDType = DataType::FP32;
    DataType outputDType = DataType::FP32;
    DataType computeDType = DataType::FP32;
    CudnnRmsNormFusedActivation fusedActivation = CudnnRmsNormFusedActivation::None;
    /// "vexa_expr_rms_norm", or "vexa_expr_rms_norm_swish" with the fused activation.
    std::string graphName;

    /// The validated forward descriptor of one member over x, scale and y (training off).
    CudnnRmsNormDescriptor descriptorFor(const Tensor &x, const Tensor &scale, const Tensor &y) const;
};

struct CompiledLayerNorm {
    uint64_t normalizedFeatureCount = 0;
    uint64_t packedRowCapacity = 0;
    uint32_t rowPartitionSlot = kNoExprNode;
    uint64_t raggedBatchSize = 0;
    double epsilon = 0.0;
    DataType xDType = DataType::FP32;
    DataType scaleDType = DataType::FP32;
    DataType biasDType = DataType::FP32;
    DataType outputDType = DataType::FP32;
    DataType computeDType = DataType::FP32;
    /// "vexa_expr_layer_norm".
    std::string graphName;

    /// The validated inference descriptor of one member over x, scale, bias and y.
    CudnnLayerNormDescriptor descriptorFor(const Tensor &x, const Tensor &scale, const Tensor &bias,
                                           const Tensor &y) const;
};

struct CompiledRmsNormBackward {
    uint64_t normalizedFeatureCount = 0;
    uint64_t packedRowCapacity = 0;
    uint32_t rowPartitionSlot = kNoExprNode;
    uint64_t raggedBatchSize = 0;
    double epsilon = 0.0;
    DataType xDType = DataType::FP32;
    DataType scaleDType = DataType::FP32;
    DataType gradientDType = DataType::FP32;
    /// The x type.
    DataType dxDType = DataType::FP32;
    /// The scale type.
    DataType dscaleDType = DataType::FP32;
    DataType computeDType = DataType::FP32;
    bool dxRequested = false;
    bool dscaleRequested = false;
    /// "vexa_expr_rms_norm_backward".
    std::string graphName;

    /// The validated backward descriptor of one member over x, scale, dy, dx and dScale.
    CudnnRmsNormDescriptor descriptorFor(const Tensor &x, const Tensor &scale, const Tensor &dy, const Tensor &dx,
                                         const Tensor &dScale) const;
    /// dxDType for RMSNORM_BW_X, dscaleDType for RMSNORM_BW_SCALE.
    DataType outputDTypeFor(ExprOp op) const;
};

}  // namespace VexaImplementation
