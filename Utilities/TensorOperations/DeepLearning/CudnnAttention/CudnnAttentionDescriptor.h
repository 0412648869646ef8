// One fused scaled-dot-product attention call on the cuDNN path: the four tensor specs, the optional
// score-bias layouts and the scalar options, with the validation that is the path's support surface
// and the key its plan cache uses.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Builders/AttentionOptions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VexaImplementation {

/// Semantic dims are always [B, H, S, D]; the strides carry the physical layout.
struct AttentionTensorSpec {
    std::vector<int64_t> dims;
    std::vector<int64_t> strides;
    DataType dtype = DataType::FP16;
    /// Token rows of all sequences stored back to back (THD), addressed through ragged offsets.
    bool ragged = false;
    /// For a ragged tensor, the token rows its packed storage holds; 0 means B*S.
    int64_t packedTokenCapacity = 0;

    static AttentionTensorSpec bhsd(int64_t b, int64_t h, int64_t s, int64_t d, DataType dtype);
    static AttentionTensorSpec bshd(int64_t b, int64_t h, int64_t s, int64_t d, DataType dtype);
    /// Throws std::invalid_argument "Unknown AttentionTensorLayout." for a value outside the enumeration.
    static AttentionTensorSpec fromLayout(AttentionTensorLayout layout, int64_t b, int64_t h, int64_t s, int64_t d,
                                          DataType dtype);

    std::string toString() const;
};

/// "[1,2,3]"; "[]" for an empty vector.
std::string joinInts(const std::vector<int64_t> &values);
/// Four dims and four strides, the strides [H*S*D, D, H*D, 1] of its own dims.
bool hasBshdPackedStrides(const AttentionTensorSpec &spec);
/// The token rows the tensor can hold: B*S, or the packed capacity of a ragged spec when smaller.
int64_t semanticMaxTotalTokens(const AttentionTensorSpec &spec, std::string_view name);

struct CudnnAttentionPagedKv {
    /// The longest key/value sequence in paged mode.
    int64_t maxSequenceLengthKv = 0;
};

struct CudnnAttentionDescriptor {
    AttentionTensorSpec q, k, v, o;
    std::optional<AttentionTensorSpec> scoreBias;
    std::optional<AttentionTensorSpec> scoreDBias;
    DataType computeDataType = DataType::FP32;
    DataType intermediateDataType = DataType::FP32;
    /// Absent: 1/sqrt(qk head dimension).
    std::optional<float> scale;
    AttentionMaskKind maskKind = AttentionMaskKind::None;
    int64_t diagonalLeftBound = 0;
    int64_t diagonalRightBound = 0;
    bool generateStats = false;
    bool deterministicBackward = false;
    bool usePaddingMask = false;
    bool useAlibiMask = false;
    bool useScoreBias = false;
    /// K and V are page containers [page count, Hkv, page size, D] addressed through page tables.
    bool usePagedKv = false;
    bool useFp8 = false;
    float dropoutProbability = 0.0f;
    /// Dropout from a seed and an offset scalar; when false, from an explicit mask and scale.
    bool usePhiloxDropout = true;
    CudnnAttentionPagedKv pagedKv;
    std::string name = "vexa_sdpa";

    int64_t batchSize() const { return q.dims.at(0); }
    int64_t queryHeads() const { return q.dims.at(1); }
    int64_t keyValueHeads() const { return k.dims.at(1); }
    int64_t queryLength() const { return q.dims.at(2); }
    int64_t keyValueLength() const { return usePagedKv ? pagedKv.maxSequenceLengthKv : k.dims.at(2); }
    int64_t qkHeadDim() const { return q.dims.at(3); }
    int64_t vHeadDim() const { return v.dims.at(3); }
    int64_t maxTotalQueryTokens() const;
    int64_t maxTotalKeyValueTokens() const;

    /// Throw std::invalid_argument on the first unsupported or inconsistent setting.
    void validateForward() const;
    void validateBackward() const;

    std::string cacheKey(std::string_view pass, int gpu) const;
};

/// [B, Hq, Sq, Skv] of the score matrix.
std::vector<int64_t> denseScoreBiasDimensions(const CudnnAttentionDescriptor &descriptor);
/// The dense score-space shape with contiguous row-major strides.
AttentionTensorSpec fullDenseScoreBiasSpec(const CudnnAttentionDescriptor &descriptor, DataType dtype);
/// The explicit bias layout, else the dense one in the bias type (q's type for FP8, else the compute type).
AttentionTensorSpec scoreBiasSpecOrDefault(const CudnnAttentionDescriptor &descriptor);
/// The explicit dBias layout, else the dense one in q's type.
AttentionTensorSpec scoreDBiasSpecOrDefault(const CudnnAttentionDescriptor &descriptor);
/// The type the bias is declared with: q's type for FP8 attention, the compute type otherwise.
DataType scoreBiasDataType(const CudnnAttentionDescriptor &descriptor);
void validateScoreBiasSpec(const AttentionTensorSpec &spec, const CudnnAttentionDescriptor &descriptor, std::string_view name,
                           DataType expectedDtype, bool allowBroadcast);

/// Throws std::invalid_argument "Invalid cuDNN attention descriptor: " + message.
[[noreturn]] void throwInvalidAttention(const std::string &message);

/// Whether one of the support-surface probing variables holds exactly "1" (read at every call).
bool cudnnAttentionSupportSurfaceProbeEnabled();

}  // namespace VexaImplementation
