// The per-element-type halves of the scan entry points (CubScan.h, CubSegmentedScan.h): each is
// defined once as a template (CubScanTypedLaunch.cuh, CubSegmentedScanTypedLaunch.cuh) and
// instantiated for fp16, fp32, uint32 and bf16 in one translation unit per type. The entry points
// have validated the tensors, the item count and the operator code before they call here; these
// functions check the direction and mode codes, ask CUB or run it.
#pragma once

#include "Utilities/TensorOperations/Cub/CubScan.h"
#include "Utilities/TensorOperations/Cub/CubSegmentedScan.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace VexaImplementation {
class Tensor;
class Stream;
}  // namespace VexaImplementation

namespace VexaImplementation::CubScanInternal {

template <typename T>
struct ScanTypeTag {
    using Type = T;
};

/// Calls f(ScanTypeTag<T>{}) for fp16, fp32, uint32 or bf16; any other type is refused with
/// "<refusalPrefix><type name>.".
template <typename F>
decltype(auto) dispatchScanElementType(DataType dataType, const char *refusalPrefix, F &&f);

/// Calls f(ScanTypeTag<Off>{}) for uint32 or uint64 offsets.
template <typename F>
decltype(auto) dispatchSegmentOffsetType(DataType dataType, F &&f);

// ---- Device scans ----

template <typename T>
uint64_t queryDeviceScanBytes(const Tensor &input, const Tensor &output, int cubItems, CubScanOp op,
                              CubScanMode mode, CubScanDirection direction);
template <typename T>
void runDeviceScan(void *tempStorage, uint64_t tempStorageBytes, const Tensor &input, Tensor &output, int cubItems,
                   cudaStream_t stream, CubScanOp op, CubScanMode mode, CubScanDirection direction);

// ---- Device arg-scans ----

/// CUB's share of the workspace, without the pair buffer.
template <typename T>
uint64_t queryDeviceArgScanBytes(const Tensor &input, uint64_t numItems, CubArgScanOp op, CubScanMode mode);
template <typename T>
void runDeviceArgScan(const CubDeviceArgScanPlan &plan, const Tensor &tempStorage, const Tensor &input,
                      Tensor &output, Stream &stream);
template <typename T>
void launchArgScanValueGather(const Tensor &valueInput, const Tensor &indices, Tensor &valueOutput,
                              unsigned int count, CubArgScanOp op, cudaStream_t stream);

// ---- Offset-segmented scans and arg-scans ----

template <typename T>
uint64_t querySegmentedScanBytes(const Tensor &input, const Tensor &output, const Tensor &segmentOffsets,
                                 uint64_t numItems, int64_t cubSegments, CubScanOp op, CubScanMode mode,
                                 CubScanDirection direction);
template <typename T>
void runSegmentedScan(const CubDeviceSegmentedScanPlan &plan, void *tempStorage, const Tensor &input,
                      Tensor &output, const Tensor &segmentOffsets, int64_t cubSegments, cudaStream_t stream);
/// CUB's share of the workspace, without the pair area.
template <typename T>
uint64_t querySegmentedArgScanBytes(const Tensor &input, const Tensor &segmentOffsets, uint64_t numItems,
                                    int64_t cubSegments, CubArgScanOp op, CubScanMode mode,
                                    CubScanDirection direction);
template <typename T>
void runSegmentedArgScan(const CubDeviceSegmentedArgScanPlan &plan, const Tensor &tempStorage, const Tensor &input,
                         Tensor &output, const Tensor &segmentOffsets, Stream &stream);

// ---- Uniform segmented scans and arg-scans ----

template <typename T>
uint64_t queryUniformSegmentedScanBytes(const Tensor &input, const Tensor &output, int64_t cubSegments,
                                        int64_t segmentSize, CubScanOp op, CubScanMode mode,
                                        CubScanDirection direction);
template <typename T>
void runUniformSegmentedScan(const CubDeviceSegmentedUniformScanPlan &plan, void *tempStorage, const Tensor &input,
                             Tensor &output, cudaStream_t stream);
template <typename T>
uint64_t queryUniformSegmentedArgScanBytes(const Tensor &input, uint64_t numItems, int64_t cubSegments,
                                           int64_t segmentSize, CubArgScanOp op, CubScanMode mode,
                                           CubScanDirection direction);
template <typename T>
void runUniformSegmentedArgScan(const CubDeviceSegmentedUniformArgScanPlan &plan, const Tensor &tempStorage,
                                const Tensor &input, Tensor &output, Stream &stream);

/// 8 bytes per pair rounded up to a multiple of 256; refuses numItems >= 2^61 with `overflowMessage`.
uint64_t argScanPairStorageBytes(uint64_t numItems, const char *overflowMessage);

std::string scanDTypeName(DataType dataType);

template <typename F>
decltype(auto) dispatchScanElementType(DataType dataType, const char *refusalPrefix, F &&f) {
    switch (dataType) {
        case DataType::FP16:
            return f(ScanTypeTag<__half>{});
        case DataType::FP32:
            return f(ScanTypeTag<float>{});
        case DataType::UINT32:
            return f(ScanTypeTag<unsigned int>{});
        case DataType::BF16:
            return f(ScanTypeTag<__nv_bfloat16>{});
        default:
            throw std::invalid_argument(std::string(refusalPrefix) + scanDTypeName(dataType) + ".");
    }
}

template <typename F>
decltype(auto) dispatchSegmentOffsetType(DataType dataType, F &&f) {
    switch (dataType) {
        case DataType::UINT32:
            return f(ScanTypeTag<unsigned int>{});
        case DataType::UINT64:
            return f(ScanTypeTag<unsigned long>{});
        default:
            throw std::invalid_argument("Unsupported CUB segment-offset dtype " + scanDTypeName(dataType) + ".");
    }
}

}  // namespace VexaImplementation::CubScanInternal
