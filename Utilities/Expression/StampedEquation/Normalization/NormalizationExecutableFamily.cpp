// The shared mechanism of the cuDNN normalisation stages; see Note [Normalisation executable families].
#include "Utilities/Expression/StampedEquation/Normalization/NormalizationExecutableFamily.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Common/GpuMemoryDiagnostics.h"
#include "Utilities/Expression/StampedEquation/StampedStageAccounting.h"
#include "Utilities/TensorOperations/Matmul/RaggedCapacityBuckets.h"

#include <stdexcept>

namespace VexaImplementation {

// Zero is refused here because packed callers use it to mean a dense stage; rmsNormFamilyOuters
// takes its dense branch before it gets this far.
std::vector<uint64_t> makeRaggedRmsNormCapacityBuckets(uint64_t packedRowCapacity) {
    if (packedRowCapacity == 0)
        throw std::invalid_argument("Ragged RMSNorm full row capacity must be non-zero.");
    return makeRaggedMatmulCapacityBuckets(packedRowCapacity);
}

// The capacity is a divisor below, so callers must rule out zero first, as rmsNormFamilyOuters and
// the layer-norm stage do by branching on it. An input of 4096 rows with a capacity of 1024 gives
// 4 rows per packed value.
uint64_t packedOuterSamplesPerRow(const Tensor &input, uint64_t packedRowCapacity, uint64_t batchSize,
                                  bool hasBinding, const NormalizationFamilyTexts &texts) {
    if (!hasBinding || batchSize == 0)
        throw std::runtime_error(texts.missingBindingWhenBuilding);
    const std::vector<uint64_t> dims = input.getDimensions();
    if (dims.size() != 2 || dims[0] % packedRowCapacity != 0)
        throw std::runtime_error(texts.notDivisible);
    const uint64_t samples = dims[0] / packedRowCapacity;
    // Reached only by an input of 0 rows, which passes the divisibility test because 0 % capacity
    // is 0.
    if (samples == 0)
        throw std::runtime_error(texts.zeroSamples);
    return samples;
}

std::vector<uint64_t> rmsNormFamilyOuters(const Tensor &input, uint64_t packedRowCapacity, uint64_t batchSize,
                                          bool hasBinding, const NormalizationFamilyTexts &texts) {
    // A dense stage gets a single extent; a rank-0 input yields 0 instead of indexing an empty
    // dimension list.
    if (packedRowCapacity == 0)
        return {input.getDimensions().empty() ? 0 : input.getDimensions()[0]};
    const uint64_t samples = packedOuterSamplesPerRow(input, packedRowCapacity, batchSize, hasBinding, texts);
    std::vector<uint64_t> outers;
    // Extents are in rows, not packed values: a bucket of 256 with 4 rows per value becomes 1024.
    for (const uint64_t bucket : makeRaggedRmsNormCapacityBuckets(packedRowCapacity))
        outers.push_back(bucket * samples);
    return outers;
}

uint64_t requirePublishedActiveValueCount(const Tensor &binding) {
    const std::optional<uint64_t> active = RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(binding);
    // An absent count is an error, unlike a published 0, which is returned as an ordinary value.
    if (!active.has_value())
        throw std::runtime_error("RowPartitionRuntime has no authoritative host row partition bound for this batch.");
    return *active;
}

uint64_t bucketForActiveValues(uint64_t active, const std::vector<uint64_t> &buckets) {
    if (buckets.empty())
        throw std::runtime_error("Packed-row normalisation has no capacity buckets.");
    // Zero bypasses the chooser and takes the first entry, so an empty batch still maps to a
    // bucket of the family.
    return active == 0 ? buckets.front() : chooseRaggedMatmulCapacityBucket(active, buckets);
}

Tensor leadingRowsView(const Tensor &tensor, uint64_t outer, uint64_t hidden) {
    // The view aliases the tensor's memory from offset 0 with packed row-major strides, so a write
    // through it lands in the full tensor.
    return tensor.aliasView({outer, hidden}, {hidden, 1}, 0);
}

Tensor leadingElementsView(const Tensor &tensor, uint64_t outer) { return tensor.aliasView({outer}, {1}, 0); }

void sanitizePackedRmsNormOverreadRows(Tensor operand, uint64_t active, uint64_t bucket, uint64_t capacity,
                                       uint64_t outerSamplesPerPackedRow, Stream &stream) {
    // Requires active <= bucket <= capacity, which also keeps the unsigned subtraction for the
    // tail extent from wrapping.
    if (capacity < bucket || bucket < active || outerSamplesPerPackedRow == 0)
        throw std::runtime_error("Packed-row RMSNorm selected extent is incompatible with its logical active extent.");
    if (active == bucket)
        return;
    const std::vector<uint64_t> dims = operand.getDimensions();
    if (dims.size() != 2 || dims[0] != capacity * outerSamplesPerPackedRow || dims[1] == 0)
        throw std::runtime_error("Packed-row RMSNorm operand must be a contiguous rank-2 full-capacity tensor.");
    const uint64_t hidden = dims[1];
    // The offset counts elements, not rows or bytes. With active 5, bucket 8, 2 rows per value and
    // hidden 16, the tail is 6 rows starting at element 160.
    Tensor tail = operand.aliasView({(bucket - active) * outerSamplesPerPackedRow, hidden}, {hidden, 1},
                                    active * outerSamplesPerPackedRow * hidden);
    // The zeroing is only enqueued, so it must go on the stream of the member that reads these
    // rows, ahead of that member.
    tail.memsetAsync(stream, 0);
}

void ensureRmsNormExecutionWorkspace(std::optional<Tensor> &workspace, const TensorPlacement &placement,
                                     uint64_t bytes, std::string_view label, std::string_view detail) {
    if (bytes == 0)
        return;
    // A larger buffer is kept as it is, so a workspace that already fits does not shrink.
    if (workspace.has_value() && workspace->isInitialized() && workspace->getPlacement() == placement &&
        workspace->getDataType() == DataType::UINT8 && workspace->getArraySizeInBytes() >= bytes)
        return;
    reportGpuWorkspaceAllocationRequest(label, placement.getDeviceNum(), bytes, detail);
    // Must stay in scope across the allocation below so that the label and detail apply to it.
    ScopedGpuAllocationContext context(std::string(label) + ": " + std::string(detail));
    workspace = Tensor(placement, TensorDescriptor(DataType::UINT8, {bytes}), 256);
}

std::string normalizationWorkspaceDetail(const Tensor &input, uint64_t packedRowCapacity) {
    return "input=" + input.getDescriptor().toString() + " packed_capacity=" + std::to_string(packedRowCapacity);
}

std::optional<uint64_t> runtimePackedLogicalNumel(const Tensor &binding, uint64_t batchSize, uint64_t packedRowCapacity,
                                                  const Tensor &x, const char *label, uint64_t numValidExamples) {
    const std::optional<uint64_t> active =
        runtimeRaggedActiveValueCount(binding, batchSize, packedRowCapacity, numValidExamples);
    // The zero test also protects the modulo and the division that follow.
    if (!active.has_value() || packedRowCapacity == 0)
        return std::nullopt;
    const uint64_t elements = x.getTotalNumElements();
    if (elements % packedRowCapacity != 0)
        return std::nullopt;
    // Elements per packed value scale the active count: 65536 elements over a capacity of 1024 is
    // 64 each, so 300 active values give 19200.
    return raggedFlopCheckedMul(*active, elements / packedRowCapacity, label);
}

}  // namespace VexaImplementation
