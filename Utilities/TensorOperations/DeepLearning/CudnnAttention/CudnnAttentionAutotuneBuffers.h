// The synthetic GPU buffers an attention graph is autotuned on: one zero-filled buffer (or neutral
// scalar) for every tensor uid the graph of the same descriptor and pass declares, with sequence
// lengths and ragged offsets that describe a valid, representative batch.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionDescriptor.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelection.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace VexaImplementation {

/// Owns every synthetic buffer of one selection and the uid-to-pointer map the timed runs use.
struct AutotuneBuffers {
    AutotuneBuffers() { tensors.reserve(40); }
    std::vector<Tensor> tensors;
    CudnnFrontendVariantPack variantPack;
};

/// Allocates and fills (asynchronously, on `stream`) the buffers of the forward or backward graph.
AutotuneBuffers makeAutotuneBuffers(const CudnnAttentionDescriptor &descriptor, bool backward, Stream stream);

namespace AttentionAutotune {

void addSpecBuffer(AutotuneBuffers &buffers, TensorPlacement placement, int64_t uid, const AttentionTensorSpec &spec,
                   Stream stream, std::string_view name);
/// A zero-filled, 256-byte aligned UINT8 buffer of max(bytes, 1) bytes.
void addRawBuffer(AutotuneBuffers &buffers, TensorPlacement placement, int64_t uid, uint64_t bytes, Stream stream,
                  std::string_view name);
void addInt32Vector(AutotuneBuffers &buffers, TensorPlacement placement, int64_t uid, const std::vector<int32_t> &values,
                    Stream stream, std::string_view name);
void addScalar(AutotuneBuffers &buffers, TensorPlacement placement, int64_t uid, DataType dataType, double value,
               Stream stream);

/// Elements a buffer laid out by `spec` spans (packed capacity x H x D for a packed ragged spec).
uint64_t storageElementsForSpec(const AttentionTensorSpec &spec, std::string_view name);
/// One length per batch entry: S for a dense spec, the token capacity spread evenly for a ragged one.
std::vector<int32_t> representativeSequenceLengths(const AttentionTensorSpec &spec, std::string_view name);
/// Exclusive prefix sums of the lengths times elementsPerToken (one entry more than the lengths).
std::vector<int32_t> elementOffsets(const std::vector<int32_t> &lengths, int64_t elementsPerToken);
/// a * b, refusing an unsigned 64-bit overflow.
uint64_t checkedMul(uint64_t a, uint64_t b, std::string_view name);

}  // namespace AttentionAutotune

}  // namespace VexaImplementation
