// The dataset side of batch materialisation: request checks, host staging of window plans and
// ragged row offsets, and the choice of kernel for each kind of stored field; see
// DeviceResidentNamedDataset.h.
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"

#include "DeepLearning/Implementation/Data/Residency/DeviceResidentDirectMaterializationKernel.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentRaggedMaterializationKernel.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

/// The batch capacity of a host row-index tensor.
uint64_t checkedHostRowIndices(const Tensor &rowIndicesHost) {
    // Callers read this tensor through a raw uint64_t pointer, so it must be in host memory and
    // hold 64-bit values in one dimension. Its length is the batch capacity, which may be larger
    // than the number of rows in use.
    VEXA_CHECK(rowIndicesHost.isInitialized());
    VEXA_CHECK(rowIndicesHost.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU);
    VEXA_CHECK(rowIndicesHost.getDataType() == DataType::UINT64);
    VEXA_CHECK(rowIndicesHost.getDimensions().size() == 1);
    return rowIndicesHost.getDimensions().front();
}

// Builds the running sum of the value counts of the selected rows. With counts 3, 0, 5, selected
// rows 2 and 0, a capacity of 4 and two logical rows, the result is 0, 5, 8, 8, 8: batch row j
// owns the values from offsets[j] up to offsets[j + 1].
std::vector<uint64_t> raggedBatchOffsets(const std::string &fieldName, const std::vector<uint64_t> &rowValueCounts,
                                         const Tensor &rowIndicesHost, uint64_t logicalRows, uint64_t maxTotalValues,
                                         uint64_t maxValuesPerRow) {
    const uint64_t batchCapacity = checkedHostRowIndices(rowIndicesHost);
    VEXA_CHECK(logicalRows >= 1 && logicalRows <= rowIndicesHost.getDimensions().front());
    std::vector<uint64_t> offsets(batchCapacity + 1, 0);
    const uint64_t *rows = rowIndicesHost.getMemPtr<uint64_t>();
    uint64_t total = 0;
    for (uint64_t j = 0; j < logicalRows; ++j) {
        const uint64_t index = rows[j];
        // The index is tested before it is used on the counts, and on the host, where the message
        // can name both the dataset row and the batch row.
        if (index >= rowValueCounts.size())
            throw std::runtime_error("Device resident ragged field '" + fieldName + "' selected invalid dataset row " +
                                     std::to_string(index) + " at batch row " + std::to_string(j) + ".");
        const uint64_t count = rowValueCounts[index];
        // A maxValuesPerRow of 0 means there is no limit per row; the limit on the total still
        // applies.
        if (maxValuesPerRow != 0 && count > maxValuesPerRow)
            throw std::runtime_error("Device resident ragged field '" + fieldName + "' row " + std::to_string(j) +
                                     " has length " + std::to_string(count) +
                                     ", exceeding maxValuesPerRow=" + std::to_string(maxValuesPerRow) + ".");
        // total never exceeds maxTotalValues, so the subtraction cannot wrap, while total + count
        // could. With a limit of 10 and 8 values so far, a row of 3 fails because 3 is more than
        // 2, and a row of 2 still fits.
        if (count > maxTotalValues - total)
            throw std::runtime_error("Device resident ragged field '" + fieldName + "' requires " +
                                     std::to_string(total + count) + " active values at row " + std::to_string(j) +
                                     ", exceeding maxTotalValues=" + std::to_string(maxTotalValues) + ".");
        total += count;
        offsets[j + 1] = total;
    }
    // Unused batch rows repeat the final total and so have length zero. The loop starts one past
    // logicalRows because offsets[logicalRows] was already set by the last used row.
    for (uint64_t j = logicalRows + 1; j <= batchCapacity; ++j) offsets[j] = total;
    return offsets;
}

}  // namespace

// Gathers the plans of the selected dataset rows into batch order in host memory. The caller must
// bring these bytes to the device before it calls enqueueCompactFieldMaterialization, which
// expects a plan of the same size. No rows at all is allowed here, unlike in the ragged checks.
void DeviceResidentNamedDataset::stageCompactWindowPlan(const std::string &planName, const Tensor &rowIndicesHost,
                                                        uint64_t logicalRows, Tensor &planHostStaging) const {
    const auto found = compactWindowPlans.find(planName);
    if (found == compactWindowPlans.end())
        throw std::runtime_error("DeviceResidentNamedDataset has no compact window plan '" + planName + "'.");
    const uint64_t batchCapacity = checkedHostRowIndices(rowIndicesHost);
    VEXA_CHECK(logicalRows <= batchCapacity);
    VEXA_CHECK(planHostStaging.isInitialized());
    VEXA_CHECK(planHostStaging.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU);
    VEXA_CHECK(planHostStaging.getDataType() == DataType::UINT8 || planHostStaging.getDataType() == DataType::UINT64);
    const uint64_t bytesPerRow = compactWindowPlanBytesPerRow(planName);
    // The division shows that the product on the next line cannot wrap, and the test for zero
    // keeps it from dividing by zero. If a plan took 16 bytes, 32 logical rows would need a buffer
    // of exactly 512 bytes; unused batch rows get no space.
    VEXA_CHECK(logicalRows == 0 || bytesPerRow <= std::numeric_limits<uint64_t>::max() / logicalRows);
    VEXA_CHECK(planHostStaging.getArraySizeInBytes() == logicalRows * bytesPerRow);
    const CompactWindowPlanStorage &storage = found->second;
    const uint64_t *rows = rowIndicesHost.getMemPtr<uint64_t>();
    unsigned char *staging = static_cast<unsigned char *>(planHostStaging.getMemPtr<void>());
    // Generic so that one loop serves both plan widths. Plans are copied as raw bytes, so
    // bytesPerRow has to agree with the element type that use32 selects.
    auto stage = [&](const auto &plans) {
        for (uint64_t j = 0; j < logicalRows; ++j) {
            const uint64_t index = rows[j];
            // A throw here leaves the earlier rows already written, so the staging buffer must not
            // be used after a failure.
            if (index >= plans.size())
                throw std::runtime_error("Compact resident window plan selected invalid dataset row " +
                                         std::to_string(index) + ".");
            std::memcpy(staging + j * bytesPerRow, &plans[index], bytesPerRow);
        }
    };
    if (storage.use32) {
        VEXA_CHECK(storage.plans32.size() == numExamples);
        stage(storage.plans32);
    } else {
        VEXA_CHECK(storage.plans64.size() == numExamples);
        stage(storage.plans64);
    }
}

// Uses the counts kept on the host at load time, so a batch that is too large is refused without
// waiting for the device. The returned offsets cover the full batch capacity.
std::vector<uint64_t> DeviceResidentNamedDataset::validateCompactRaggedBatchCapacity(
    const std::string &fieldName, const Tensor &rowIndicesHost, uint64_t logicalRows, uint64_t maxTotalValues,
    uint64_t maxValuesPerRow) const {
    const auto found = compactRaggedFields.find(fieldName);
    if (found == compactRaggedFields.end())
        throw std::runtime_error("DeviceResidentNamedDataset has no compact ragged field '" + fieldName + "'.");
    return raggedBatchOffsets(fieldName, found->second.rowValueCounts, rowIndicesHost, logicalRows, maxTotalValues,
                              maxValuesPerRow);
}

// Applies the same limits as the compact version to the separate map of snapshot fields; the name
// of a compact field is not found here.
std::vector<uint64_t> DeviceResidentNamedDataset::validateSnapshotRaggedBatchCapacity(
    const std::string &fieldName, const Tensor &rowIndicesHost, uint64_t logicalRows, uint64_t maxTotalValues,
    uint64_t maxValuesPerRow) const {
    const auto found = snapshotRaggedFields.find(fieldName);
    if (found == snapshotRaggedFields.end())
        throw std::runtime_error("DeviceResidentNamedDataset has no snapshot ragged field '" + fieldName + "'.");
    return raggedBatchOffsets(fieldName, found->second.rowValueCounts, rowIndicesHost, logicalRows, maxTotalValues,
                              maxValuesPerRow);
}

// Serves direct and windowed fields. A direct field returns early and ignores windowPlanDevice. A
// ragged field matches neither map and ends in the exception below, because it has its own method
// with a RaggedTensor destination.
void DeviceResidentNamedDataset::enqueueCompactFieldMaterialization(const std::string &fieldName,
                                                                    const Tensor &rowIndicesDevice,
                                                                    const Tensor &windowPlanDevice, uint64_t logicalRows,
                                                                    Tensor &destination, Stream &stream,
                                                                    Tensor *rowErrorWord) const {
    if (const auto direct = compactDirectFields.find(fieldName); direct != compactDirectFields.end()) {
        const DatasetLayout::TensorSpec &spec = direct->second.spec;
        VEXA_CHECK(rowIndicesDevice.isInitialized());
        // The first dimension is the batch capacity, not logicalRows: a capacity of 32 and a field
        // shape of 3 by 4 require a destination of 32 by 3 by 4.
        std::vector<uint64_t> expectedDimensions{rowIndicesDevice.getDimensions().front()};
        expectedDimensions.insert(expectedDimensions.end(), spec.shape.begin(), spec.shape.end());
        VEXA_CHECK(destination.getDescriptor() == TensorDescriptor(spec.data_type, expectedDimensions));
        // The record size is the step between rows and the field offset is added to it: with
        // records of 64 bytes and an offset of 8, dataset row 5 is read from byte 328.
        launchDeviceResidentDirectMaterializationKernel(compactRecords, numExamples, layout.recordSizeBytes(),
                                                        spec.offset_bytes, spec.num_bytes, logicalRows, destination,
                                                        rowIndicesDevice, stream, rowErrorWord);
        return;
    }
    const auto window = compactWindowFields.find(fieldName);
    if (window == compactWindowFields.end())
        throw std::runtime_error("DeviceResidentNamedDataset has no compact field '" + fieldName + "'.");
    const CompactWindowFieldStorage &fieldStorage = window->second;
    // Stays uninitialized for a mask field, since loading does not upload a source for its sake.
    Tensor source;
    if (!fieldStorage.mask) {
        // Loading stores the source of each windowed field that is not a mask, so a missing entry
        // means a broken dataset, not a wrong request.
        const auto sourceIt = compactSources.find(fieldStorage.spec.source);
        VEXA_CHECK(sourceIt != compactSources.end());
        source = sourceIt->second.source;
    }
    VEXA_CHECK(rowIndicesDevice.isInitialized());
    VEXA_CHECK(rowIndicesDevice.getDimensions().size() == 1);
    const uint64_t batchCapacity = rowIndicesDevice.getDimensions().front();
    VEXA_CHECK(logicalRows <= batchCapacity);
    VEXA_CHECK(windowPlanDevice.isInitialized());
    VEXA_CHECK(windowPlanDevice.getPlacement() == placement);
    VEXA_CHECK(windowPlanDevice.getDataType() == DataType::UINT8 || windowPlanDevice.getDataType() == DataType::UINT64);
    const uint64_t planBytes = compactWindowPlanBytesPerRow(fieldStorage.spec.name);
    VEXA_CHECK(logicalRows == 0 || planBytes <= std::numeric_limits<uint64_t>::max() / logicalRows);
    // The size must be what stageCompactWindowPlan filled for the same logicalRows; a plan staged
    // for another row count is refused.
    VEXA_CHECK(windowPlanDevice.getArraySizeInBytes() == logicalRows * planBytes);
    const DatasetLayout::WindowedTensorSpec &spec = fieldStorage.spec;
    if (fieldStorage.mask) {
        // A mask holds one byte for each step of the window, whatever the element type or step
        // shape of the data it belongs to.
        VEXA_CHECK(destination.getDescriptor() == TensorDescriptor(DataType::UINT8, {batchCapacity, spec.windowLength()}));
    } else {
        std::vector<uint64_t> expectedDimensions{batchCapacity};
        expectedDimensions.insert(expectedDimensions.end(), spec.shape.begin(), spec.shape.end());
        VEXA_CHECK(destination.getDescriptor() == TensorDescriptor(spec.data_type, expectedDimensions));
    }
    const DeviceResidentWindowMaterializationSpec kernelSpec{spec.data_type, spec.windowLength(), spec.sourceStepNumBytes(),
                                                             spec.pad_value, fieldStorage.mask};
    // The row indices are not passed on, because the plan is already in batch order: entry j
    // belongs to batch row j. The plan must therefore come from the same row selection that the
    // other fields of the batch use.
    launchDeviceResidentWindowMaterializationKernel(source, windowPlanDevice, logicalRows, kernelSpec, destination, stream,
                                                    rowErrorWord);
}

namespace {

/// The destination's values and device offsets after checking its contract against the field.
void checkRaggedDestination(const RaggedTensor &destination, const DatasetLayout::RaggedTensorSpec &spec,
                            const Tensor &rowIndicesDevice) {
    VEXA_CHECK(destination.isInitialized());
    VEXA_CHECK(rowIndicesDevice.isInitialized());
    const RowPartitionRuntime &partition = destination.getRowPartitionRuntime();
    const Tensor &values = destination.getValues();
    VEXA_CHECK(values.getDataType() == spec.data_type);
    const std::vector<uint64_t> valueDimensions = values.getDimensions();
    // Only the dimensions after the first are compared. The first is the room for values across
    // the whole batch, which is not a property of the field: values of 4096 by 8 fit a value shape
    // of 8.
    VEXA_CHECK(std::vector<uint64_t>(valueDimensions.begin() + 1, valueDimensions.end()) == spec.value_shape);
    VEXA_CHECK(partition.getBatchSize() == rowIndicesDevice.getDimensions().front());
    if (!partition.getOffsets().isInitialized())
        throw std::runtime_error("RowPartitionRuntime has no device offsets representation.");
}

}  // namespace

// Does not test whether the selected values fit the destination; that is done by
// validateCompactRaggedBatchCapacity, which has the counts on the host.
void DeviceResidentNamedDataset::enqueueCompactRaggedFieldMaterialization(const std::string &fieldName,
                                                                          const Tensor &rowIndicesDevice,
                                                                          uint64_t logicalRows, RaggedTensor &destination,
                                                                          Stream &stream, Tensor *rowErrorWord) const {
    const auto found = compactRaggedFields.find(fieldName);
    if (found == compactRaggedFields.end())
        throw std::runtime_error("DeviceResidentNamedDataset has no compact ragged field '" + fieldName + "'.");
    const CompactRaggedFieldStorage &storage = found->second;
    checkRaggedDestination(destination, storage.spec, rowIndicesDevice);
    const Tensor *sourceValues = &storage.values;
    if (storage.spec.source.has_value()) {
        const auto sourceIt = compactSources.find(*storage.spec.source);
        VEXA_CHECK(sourceIt != compactSources.end());
        sourceValues = &sourceIt->second.source;
    }
    // An uninitialized values tensor is accepted only for a field that stores no values, which is
    // how loading leaves a ragged field with nothing to upload.
    VEXA_CHECK(sourceValues->isInitialized() || storage.spec.storedValueCount() == 0);
    Tensor values = destination.getValues();
    // The reference of a row lies inside its full record, so the step is the record size and
    // reference_offset_bytes gives the place within it.
    launchDeviceResidentRaggedMaterializationKernel(compactRecords, *sourceValues, numExamples, layout.recordSizeBytes(),
                                                    storage.spec.reference_offset_bytes, storage.spec.storedValueCount(),
                                                    storage.spec.valueNumBytes(), logicalRows, values,
                                                    destination.getRowPartitionRuntime().getOffsets(), rowIndicesDevice, stream,
                                                    rowErrorWord);
}

void DeviceResidentNamedDataset::enqueueSnapshotRaggedFieldMaterialization(const std::string &fieldName,
                                                                           const Tensor &rowIndicesDevice,
                                                                           uint64_t logicalRows, RaggedTensor &destination,
                                                                           Stream &stream, Tensor *rowErrorWord) const {
    const auto found = snapshotRaggedFields.find(fieldName);
    if (found == snapshotRaggedFields.end())
        throw std::runtime_error("DeviceResidentNamedDataset has no snapshot ragged field '" + fieldName + "'.");
    const SnapshotRaggedFieldStorage &storage = found->second;
    checkRaggedDestination(destination, storage.spec, rowIndicesDevice);
    Tensor values = destination.getValues();
    // Snapshot references are packed in a tensor of their own, so the step is 16 bytes with an
    // offset of 0, and the reference of dataset row 5 starts at byte 80. The compact call passes
    // the record size and field offset in these positions.
    launchDeviceResidentRaggedMaterializationKernel(storage.references, storage.values, numExamples, 16, 0,
                                                    storage.storedValueCount, storage.valueBytes, logicalRows, values,
                                                    destination.getRowPartitionRuntime().getOffsets(), rowIndicesDevice, stream,
                                                    rowErrorWord);
}

}  // namespace VexaImplementation
