// What the forward and backward attention graph builders share: the data-type table and the
// diagonal mask settings of the SDPA nodes.
#pragma once

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionDescriptor.h"

#include <cudnn_frontend.h>

#include <stdexcept>
#include <vector>

namespace VexaImplementation {

namespace fe = cudnn_frontend;

/// The attention data types as frontend types. The dropout mask of the mask form is one byte per
/// element, declared as the frontend's boolean.
inline fe::DataType_t toFrontendAttentionDataType(DataType type) {
    switch (type) {
    case DataType::FP16: return fe::DataType_t::HALF;
    case DataType::FP32: return fe::DataType_t::FLOAT;
    case DataType::INT32: return fe::DataType_t::INT32;
    case DataType::INT64: return fe::DataType_t::INT64;
    case DataType::FP8_E4M3: return fe::DataType_t::FP8_E4M3;
    case DataType::FP8_E5M2: return fe::DataType_t::FP8_E5M2;
    case DataType::BF16: return fe::DataType_t::BFLOAT16;
    case DataType::BOOLEAN: return fe::DataType_t::BOOLEAN;
    default: break;
    }
    throw std::invalid_argument("Unsupported cuDNN Frontend attention dtype: " + TensorDescriptor::getElementTypeName(type));
}

inline std::vector<int64_t> contiguousAttentionStrides(const std::vector<int64_t> &dims) {
    std::vector<int64_t> strides(dims.size(), 1);
    for (size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
    return strides;
}

/// The diagonal alignment and bounds of the mask kind (the validation has checked that the bounds
/// fit the nodes' 32-bit fields).
template <typename Attributes>
void setAttentionDiagonalMask(Attributes &attributes, const CudnnAttentionDescriptor &d) {
    const int leftBound = static_cast<int>(d.diagonalLeftBound), rightBound = static_cast<int>(d.diagonalRightBound);
    switch (d.maskKind) {
    case AttentionMaskKind::None: break;
    case AttentionMaskKind::Causal:
        attributes.set_diagonal_alignment(fe::DiagonalAlignment_t::TOP_LEFT).set_diagonal_band_right_bound(rightBound);
        break;
    case AttentionMaskKind::CausalBottomRight:
        attributes.set_diagonal_alignment(fe::DiagonalAlignment_t::BOTTOM_RIGHT).set_diagonal_band_right_bound(0);
        break;
    case AttentionMaskKind::SlidingWindow:
        attributes.set_diagonal_alignment(fe::DiagonalAlignment_t::TOP_LEFT)
            .set_diagonal_band_left_bound(leftBound)
            .set_diagonal_band_right_bound(rightBound);
        break;
    case AttentionMaskKind::SlidingWindowBottomRight:
        attributes.set_diagonal_alignment(fe::DiagonalAlignment_t::BOTTOM_RIGHT)
            .set_diagonal_band_left_bound(leftBound)
            .set_diagonal_band_right_bound(rightBound);
        break;
    }
}

/// The FP8 nodes take a plain causal mask or none: kinds 1 and 2 both give the top-left causal
/// diagonal, the banded kinds are refused with `bandRefusal`.
template <typename Attributes>
void setFp8AttentionCausalMask(Attributes &attributes, const CudnnAttentionDescriptor &d, const char *bandRefusal) {
    switch (d.maskKind) {
    case AttentionMaskKind::None: break;
    case AttentionMaskKind::Causal:
    case AttentionMaskKind::CausalBottomRight:
        attributes.set_diagonal_alignment(fe::DiagonalAlignment_t::TOP_LEFT).set_diagonal_band_right_bound(0);
        break;
    case AttentionMaskKind::SlidingWindow:
    case AttentionMaskKind::SlidingWindowBottomRight: throwInvalidAttention(bandRefusal);
    }
}

/// What the FP8 graphs leave out. The validation lets these through only while the support surface
/// is being probed; the FP8 nodes have no inputs for them, so the graph is refused rather than built
/// without them.
inline void refuseFp8AttentionExtras(const CudnnAttentionDescriptor &d) {
    if (d.useScoreBias || d.dropoutProbability != 0.0f || d.useAlibiMask || d.usePagedKv || d.q.ragged || d.k.ragged || d.v.ragged ||
        d.o.ragged)
        throw std::invalid_argument("FP8 cuDNN attention graphs take no score bias, dropout, ALiBi, paged K/V or ragged tensors.");
}

}  // namespace VexaImplementation
