// Device-wide prefix scans (running sum, minimum, maximum, product) and arg-scans (the running index
// of the minimum or maximum) over the first n elements of a dense GPU tensor, inclusive or
// exclusive, forward or reverse, for fp16, fp32, uint32 and bf16. Each operation is prepared once
// (validation and the workspace figure, in a plan) and then run on a stream with a caller-owned
// uint8 workspace of at least the plan's tempStorageBytes. Runs are asynchronous on the caller's
// stream, allocate nothing and never synchronise; the caller keeps the tensors and the workspace
// alive until the stream has passed the work.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

#include <cstdint>

namespace VexaImplementation {

class Tensor;
class Stream;

/// The operator of a value scan.
enum class CubScanOp : uint8_t { Sum = 0, Min = 1, Max = 2, Product = 3 };
/// Exclusive: output i combines the inputs before i in scan order (the first output is the
/// operator's identity); inclusive: up to and including i.
enum class CubScanMode : uint8_t { Exclusive = 0, Inclusive = 1 };
/// Reverse is a suffix scan whose results stay at the positions of their own elements.
enum class CubScanDirection : uint8_t { Forward = 0, Reverse = 1 };
/// The operator of an arg-scan.
enum class CubArgScanOp : uint8_t { Min = 0, Max = 1 };

/// Index that stands for "no element" in arg-scan outputs (an exclusive scan's first position, and
/// positions where nothing better than the identity has been seen yet).
constexpr uint32_t cubArgScanNoElementIndex = 0xFFFFFFFFu;

struct CubDeviceScanPlan {
    TensorPlacement placement;
    DataType dataType = DataType::UINT32;
    uint64_t numItems = 0;
    CubScanOp op = CubScanOp::Sum;
    CubScanMode mode = CubScanMode::Exclusive;
    CubScanDirection direction = CubScanDirection::Forward;
    /// Workspace bytes a run needs; 1 for an empty scan.
    uint64_t tempStorageBytes = 0;
};

struct CubDeviceArgScanPlan {
    TensorPlacement placement;
    DataType dataType = DataType::UINT32;
    uint64_t numItems = 0;
    CubArgScanOp op = CubArgScanOp::Min;
    CubScanMode mode = CubScanMode::Inclusive;
    CubScanDirection direction = CubScanDirection::Forward;
    /// The pair buffer (8 bytes per element, rounded up to 256) plus CUB's storage; 1 when empty.
    uint64_t tempStorageBytes = 0;
};

/// Validates input and output (same type and GPU, at least numItems elements each) and the codes,
/// and asks CUB for the workspace size. Enqueues nothing, reads no element.
CubDeviceScanPlan prepareCubDeviceScan(const Tensor &input, const Tensor &output, uint64_t numItems, CubScanOp op,
                                       CubScanMode mode, CubScanDirection direction);
/// The workspace figure of prepareCubDeviceScan, with the same failures.
uint64_t cubDeviceScanTempBytes(const Tensor &input, const Tensor &output, uint64_t numItems, CubScanOp op,
                                CubScanMode mode, CubScanDirection direction);
/// Checks the tensors and the workspace against the plan, then enqueues the scan on `stream`.
void cubDeviceScan(const CubDeviceScanPlan &plan, const Tensor &tempStorage, const Tensor &input, Tensor &output,
                   Stream &stream);
/// Prepares and runs in one call; `tempStorageBytes` may exceed the requirement (the workspace must
/// then hold that many bytes) but not fall below it.
void cubDeviceScan(const Tensor &tempStorage, uint64_t tempStorageBytes, const Tensor &input, Tensor &output,
                   uint64_t numItems, Stream &stream, CubScanOp op, CubScanMode mode, CubScanDirection direction);

/// Validates the input and the uint32 index output and sizes the workspace (pair buffer in front of
/// CUB's storage).
CubDeviceArgScanPlan prepareCubDeviceArgScan(const Tensor &input, const Tensor &output, uint64_t numItems,
                                             CubArgScanOp op, CubScanMode mode, CubScanDirection direction);
uint64_t cubDeviceArgScanTempBytes(const Tensor &input, const Tensor &output, uint64_t numItems, CubArgScanOp op,
                                   CubScanMode mode, CubScanDirection direction);
/// Enqueues the pair scan into the workspace, then the extraction of the indices into `output`.
void cubDeviceArgScan(const CubDeviceArgScanPlan &plan, const Tensor &tempStorage, const Tensor &input,
                      Tensor &output, Stream &stream);
/// Writes valueOutput[p] = valueInput[indices[p]] for p < numItems, and the identity of `op` (+inf or
/// the largest uint32 for Min, -inf or 0 for Max) where the index names no element. Enqueued on
/// `stream` after the arg-scan that wrote the indices; the value output must not overlap the inputs.
void cubDeviceArgScanValuesFromIndices(const Tensor &valueInput, const Tensor &indices, Tensor &valueOutput,
                                       uint64_t numItems, CubArgScanOp op, Stream &stream);

}  // namespace VexaImplementation
