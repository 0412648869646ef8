// The checks a tensor passes before it is bound to a cuDNN attention graph: present, on the stream's
// GPU, and of the element type, dimensions and strides the graph was built with.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionDescriptor.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace VexaImplementation {

// All checks throw std::invalid_argument naming the tensor's role (for example "q" or "seqLenQ").

void requireInitialized(const Tensor &tensor, std::string_view name);
void requireGpuTensor(const Tensor &tensor, std::string_view name, int gpu);
void requireOptionalGpuTensor(const std::optional<Tensor> &tensor, std::string_view name, int gpu);
/// Element type and dims of the spec (a ragged spec also accepts its packed [T, H, D] form), and the
/// element strides the graph declares, so a tensor narrower than the graph's layout is never written.
void requireTensorMatchesSpec(const Tensor &tensor, const AttentionTensorSpec &spec, std::string_view name);
/// int32 [B].
void requireSeqLenMatchesDescriptor(const Tensor &tensor, const CudnnAttentionDescriptor &descriptor, std::string_view name);
/// int32 [B + 1].
void requireRaggedOffsetMatchesDescriptor(const Tensor &tensor, const CudnnAttentionDescriptor &descriptor, std::string_view name);
/// int32 [B, 1, P, 1], P the pages per sequence of the K table, or of the V table for a name with
/// "V", "_v" or "v_" in it.
void requirePagedKvTableMatchesDescriptor(const Tensor &tensor, const CudnnAttentionDescriptor &descriptor, std::string_view name);
int64_t pagedKvPageCountForTable(const CudnnAttentionDescriptor &descriptor, std::string_view name);
/// int64 [1, 1, 1, 1] (dropout seed and offset).
void requireDropoutScalarMatchesDescriptor(const Tensor &tensor, std::string_view name);
/// fp32 [1, 1, 1, 1] (FP8 descale, scale and amax).
void requireFp8ScaleScalarMatchesDescriptor(const Tensor &tensor, std::string_view name);
/// The mask form of dropout: a bool mask over the whole score space [B, Hq, Sq, Skv], contiguous as
/// the graph declares it, and an fp32 [1, 1, 1, 1] scale.
void requireDropoutMaskMatchesDescriptor(const Tensor &mask, const Tensor &scale, const CudnnAttentionDescriptor &descriptor);
/// The bias spec in effect (explicit or dense default in `biasDataType`): type, dims and strides.
void requireBiasMatchesDescriptor(const Tensor &tensor, const CudnnAttentionDescriptor &descriptor, std::string_view name,
                                  DataType biasDataType, bool allowBroadcast);
/// The tensor's dims, element strides and type as a dense (not ragged) spec.
AttentionTensorSpec tensorSpecForBiasTensor(const Tensor &tensor);

}  // namespace VexaImplementation
