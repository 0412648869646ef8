// Writes one windowed field of a batch on the GPU: each logical row gets windowLength steps cut from a
// resident source sequence, pad steps before and after the valid ones (value mode), or one validity
// byte per step (mask mode). Per-row plan records say where the valid steps lie.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>

/// What the entry needs of a windowed field.
struct DeviceResidentWindowMaterializationSpec {
    VexaImplementation::DataType dataType;
    uint64_t windowLength;
    uint64_t sourceStepBytes;
    double padValue;
    bool writeMask;
};

/// The plan of one row when the window length fits in 32 bits (16 bytes): the source byte of the
/// first valid step, the window step it lands on and the number of valid steps.
struct DeviceResidentWindowRowPlan32 {
    uint64_t sourceByteOffset;
    uint32_t validStepBegin;
    uint32_t validStepCount;
};
static_assert(sizeof(DeviceResidentWindowRowPlan32) == 16, "the kernel reads 16-byte records");

/// The same for longer windows (24 bytes).
struct DeviceResidentWindowRowPlan64 {
    uint64_t sourceByteOffset;
    uint64_t validStepBegin;
    uint64_t validStepCount;
};
static_assert(sizeof(DeviceResidentWindowRowPlan64) == 24, "the kernel reads 24-byte records");

/// Materialises rows 0 .. logicalRows - 1 of `destination`; later rows keep their contents. A row
/// whose plan does not fit its window or (value mode) whose valid steps do not lie inside `source`
/// becomes a row of padding (mask: zeros), nothing is read for it, and when an error word is given
/// DeviceResidentRowCopy::ValueRunOutsideSource is set in it.
void launchDeviceResidentWindowMaterializationKernel(const VexaImplementation::Tensor &source,
                                                     const VexaImplementation::Tensor &rowPlans, uint64_t logicalRows,
                                                     const DeviceResidentWindowMaterializationSpec &spec,
                                                     VexaImplementation::Tensor &destination,
                                                     VexaImplementation::Stream &stream,
                                                     VexaImplementation::Tensor *rowErrorWord = nullptr);

/// The same with the rows per 256-thread block given (0: the default rule as this platform runs it,
/// DeviceResidentRowCopy::rowsPerBlockOnThisPlatform; else a power of two up to 256).
void launchDeviceResidentWindowMaterializationKernelWithRowsPerCtaForBenchmark(
    const VexaImplementation::Tensor &source, const VexaImplementation::Tensor &rowPlans, uint64_t logicalRows,
    const DeviceResidentWindowMaterializationSpec &spec, VexaImplementation::Tensor &destination, uint32_t rowsPerCta,
    VexaImplementation::Stream &stream, VexaImplementation::Tensor *rowErrorWord = nullptr);

namespace VexaImplementation::DeviceResidentWindowPadding {

/// Bytes of one element of the window path's types (codes 10 to 24); anything else is
/// std::runtime_error "Unsupported compact resident window data type.".
uint64_t dataTypeBytes(DataType dataType);
/// The pad value converted to the element type (one rounding from the double), as its bit pattern
/// in the low bits; 0 for a zero pad value of any type.
uint64_t padBits(DataType dataType, double padValue);
/// The pattern of `elementBytes` bytes repeated over 64 bits, the first copy lowest.
uint64_t repeatedPadWord(uint64_t bits, uint64_t elementBytes);

}  // namespace VexaImplementation::DeviceResidentWindowPadding
