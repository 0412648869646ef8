// Segmented scans and arg-scans: each segment of a dense GPU tensor is scanned on its own (running
// sum, minimum, maximum or product; running arg-min or arg-max as uint32 flat indices into the whole
// input), inclusive or exclusive, forward or reverse. Segments are either all of one length
// (uniform: numItems = numSegments * segmentSize) or given by a uint32 or uint64 offsets tensor of
// numSegments + 1 entries (segment k covers offsets[k] .. offsets[k + 1] - 1), which is read on the
// GPU only. Prepare once, then run on a stream with a caller-owned uint8 workspace of at least the
// plan's tempStorageBytes; runs are asynchronous, allocate nothing and never synchronise.
//
// Offsets past numItems are clamped on the GPU (see Note [Clamped segment offsets] in
// CubScanKernels.cuh): a run never touches an element at or past numItems. Positions no segment
// covers keep their contents in value scans and receive cubArgScanNoElementIndex in offset
// arg-scans.
#pragma once

#include "Utilities/TensorOperations/Cub/CubScan.h"

#include <cstdint>

namespace VexaImplementation {

class Tensor;
class Stream;

struct CubDeviceSegmentedUniformScanPlan {
    TensorPlacement placement;
    DataType dtype = DataType::UINT32;
    uint64_t numItems = 0;
    uint64_t numSegments = 0;
    uint64_t segmentSize = 0;
    CubScanOp op = CubScanOp::Sum;
    CubScanMode mode = CubScanMode::Exclusive;
    CubScanDirection direction = CubScanDirection::Forward;
    /// Never 0 once prepared.
    uint64_t tempStorageBytes = 0;
};

struct CubDeviceSegmentedUniformArgScanPlan {
    TensorPlacement placement;
    DataType dtype = DataType::UINT32;
    uint64_t numItems = 0;
    uint64_t numSegments = 0;
    uint64_t segmentSize = 0;
    CubArgScanOp op = CubArgScanOp::Min;
    CubScanMode mode = CubScanMode::Exclusive;
    CubScanDirection direction = CubScanDirection::Forward;
    /// The pair area (8 bytes per item, rounded up to 256) plus CUB's storage.
    uint64_t tempStorageBytes = 0;
};

struct CubDeviceSegmentedScanPlan {
    TensorPlacement placement;
    DataType dtype = DataType::UINT32;
    DataType offsetDtype = DataType::UINT32;
    uint64_t numItems = 0;
    uint64_t numSegments = 0;
    CubScanOp op = CubScanOp::Sum;
    CubScanMode mode = CubScanMode::Exclusive;
    CubScanDirection direction = CubScanDirection::Forward;
    uint64_t tempStorageBytes = 0;
};

struct CubDeviceSegmentedArgScanPlan {
    TensorPlacement placement;
    DataType dtype = DataType::UINT32;
    DataType offsetDtype = DataType::UINT32;
    uint64_t numItems = 0;
    uint64_t numSegments = 0;
    CubArgScanOp op = CubArgScanOp::Min;
    CubScanMode mode = CubScanMode::Exclusive;
    CubScanDirection direction = CubScanDirection::Forward;
    uint64_t tempStorageBytes = 0;
};

// ---- Uniform segments ----

CubDeviceSegmentedUniformScanPlan prepareCubDeviceSegmentedUniformScan(const Tensor &input, const Tensor &output,
                                                                       uint64_t numItems, uint64_t numSegments,
                                                                       uint64_t segmentSize, CubScanOp op,
                                                                       CubScanMode mode, CubScanDirection direction);
uint64_t cubDeviceSegmentedUniformScanTempBytes(const Tensor &input, const Tensor &output, uint64_t numItems,
                                                uint64_t numSegments, uint64_t segmentSize, CubScanOp op,
                                                CubScanMode mode, CubScanDirection direction);
void cubDeviceSegmentedUniformScan(const CubDeviceSegmentedUniformScanPlan &plan, const Tensor &tempStorage,
                                   const Tensor &input, Tensor &output, Stream &stream);

CubDeviceSegmentedUniformArgScanPlan prepareCubDeviceSegmentedUniformArgScan(const Tensor &input,
                                                                             const Tensor &output, uint64_t numItems,
                                                                             uint64_t numSegments,
                                                                             uint64_t segmentSize, CubArgScanOp op,
                                                                             CubScanMode mode,
                                                                             CubScanDirection direction);
uint64_t cubDeviceSegmentedUniformArgScanTempBytes(const Tensor &input, const Tensor &output, uint64_t numItems,
                                                   uint64_t numSegments, uint64_t segmentSize, CubArgScanOp op,
                                                   CubScanMode mode, CubScanDirection direction);
/// Enqueues the pair scan into the workspace, then the index extraction into `output`.
void cubDeviceSegmentedUniformArgScan(const CubDeviceSegmentedUniformArgScanPlan &plan, const Tensor &tempStorage,
                                      const Tensor &input, Tensor &output, Stream &stream);

// ---- Offset segments ----

CubDeviceSegmentedScanPlan prepareCubDeviceSegmentedScan(const Tensor &input, const Tensor &output,
                                                         const Tensor &segmentOffsets, uint64_t numItems,
                                                         uint64_t numSegments, CubScanOp op, CubScanMode mode,
                                                         CubScanDirection direction);
uint64_t cubDeviceSegmentedScanTempBytes(const Tensor &input, const Tensor &output, const Tensor &segmentOffsets,
                                         uint64_t numItems, uint64_t numSegments, CubScanOp op, CubScanMode mode,
                                         CubScanDirection direction);
void cubDeviceSegmentedScan(const CubDeviceSegmentedScanPlan &plan, const Tensor &tempStorage, const Tensor &input,
                            Tensor &output, const Tensor &segmentOffsets, Stream &stream);

CubDeviceSegmentedArgScanPlan prepareCubDeviceSegmentedArgScan(const Tensor &input, const Tensor &output,
                                                               const Tensor &segmentOffsets, uint64_t numItems,
                                                               uint64_t numSegments, CubArgScanOp op,
                                                               CubScanMode mode, CubScanDirection direction);
uint64_t cubDeviceSegmentedArgScanTempBytes(const Tensor &input, const Tensor &output, const Tensor &segmentOffsets,
                                            uint64_t numItems, uint64_t numSegments, CubArgScanOp op,
                                            CubScanMode mode, CubScanDirection direction);
/// Enqueues the 0xFF fill of the pair area, the pair scan and the index extraction into `output`
/// (all numItems positions are written).
void cubDeviceSegmentedArgScan(const CubDeviceSegmentedArgScanPlan &plan, const Tensor &tempStorage,
                               const Tensor &input, Tensor &output, const Tensor &segmentOffsets, Stream &stream);

}  // namespace VexaImplementation
