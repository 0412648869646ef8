// The copy of a dataset held in one GPU's memory for a training run: immutable once built, shared
// by the residency cache and every session over it.
//
// Built from a canonical host snapshot: every dense field becomes one device tensor of all
// examples, every ragged field a 16-byte reference (first value, value count) per example plus its
// packed values. Compact copies of file datasets (records, value files, window sources and window
// plans, materialised by reference) are the other form; their storage maps are part of the type.
#pragma once

#include "DeepLearning/Api/Data/DatasetId.h"
#include "DeepLearning/Api/Data/DatasetSchema.h"
#include "DeepLearning/Api/Data/NamedDataset.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentWindowMaterializationKernel.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Data/Storage/DatasetLayout.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace VexaImplementation {

struct MaterializedNamedDatasetSnapshot;

class DeviceResidentNamedDataset {
   public:
    struct CompactDirectFieldStorage {
        DatasetLayout::TensorSpec spec;
    };
    struct CompactRaggedFieldStorage {
        DatasetLayout::RaggedTensorSpec spec;
        Tensor values;
        std::vector<uint64_t> rowValueCounts;
    };
    struct SnapshotRaggedFieldStorage {
        DatasetLayout::RaggedTensorSpec spec;
        /// UINT8, 16 bytes per example: the little-endian first value and value count.
        Tensor references;
        /// Uninitialized when the field has no values at all.
        Tensor values;
        std::vector<uint64_t> rowValueCounts;
        uint64_t storedValueCount = 0;
        uint64_t valueBytes = 0;
    };
    struct CompactWindowSourceStorage {
        DatasetLayout::WindowedTensorSourceSpec spec;
        Tensor source;
    };
    struct CompactWindowFieldStorage {
        DatasetLayout::WindowedTensorSpec spec;
        bool mask = false;
    };
    struct CompactWindowPlanStorage {
        bool use32 = true;
        std::vector<DeviceResidentWindowRowPlan32> plans32;
        std::vector<DeviceResidentWindowRowPlan64> plans64;
    };
    /// One window source as the persisting-L2 cache sees it.
    struct CompactWindowSourceAccess {
        std::string sourceName;
        uint64_t tensorId = 0;
        const unsigned char *data = nullptr;
        uint64_t numBytes = 0;
    };

    /// Uploads the snapshot to `devicePlacement` (a GPU) on a stream of its own and waits for it.
    /// Refuses an empty snapshot and ragged fields whose offsets, values or contract do not agree.
    static std::shared_ptr<const DeviceResidentNamedDataset> fromSnapshot(const MaterializedNamedDatasetSnapshot &snapshot,
                                                                          TensorPlacement devicePlacement);
    /// Uploads the compact copy of a file dataset serving `fieldNames` (every field when empty) to
    /// `devicePlacement` on a stream of its own and waits for it.
    static std::shared_ptr<const DeviceResidentNamedDataset> fromCompactFileDataset(
        const Vexa::DatasetMaterializationDescription &description, TensorPlacement devicePlacement,
        const std::set<std::string> &fieldNames);
    /// The bytes fromCompactFileDataset would place on the GPU (sizes of the tensors, before any
    /// allocation rounding).
    static uint64_t estimateCompactFileDatasetBytes(const Vexa::DatasetMaterializationDescription &description,
                                                    const std::set<std::string> &fieldNames);
    /// The size of each device tensor of that copy (empty tensors are not allocated and not listed),
    /// for estimates that count allocation rounding.
    static std::vector<uint64_t> estimateCompactFileDatasetTensorBytes(const Vexa::DatasetMaterializationDescription &description,
                                                                       const std::set<std::string> &fieldNames);

    bool hasField(uint64_t fieldId) const;
    bool hasCompactField(const std::string &name) const;
    bool hasCompactDirectField(const std::string &name) const { return compactDirectFields.count(name) != 0; }
    bool hasCompactWindowField(const std::string &name) const { return compactWindowFields.count(name) != 0; }
    bool hasCompactRaggedField(const std::string &name) const { return compactRaggedFields.count(name) != 0; }
    bool hasSnapshotRaggedField(const std::string &name) const { return snapshotRaggedFields.count(name) != 0; }
    /// The canonical tensor of a dense field; compact fields have none.
    const Tensor &field(uint64_t fieldId) const;
    const Tensor &tensor(const std::string &name) const;
    bool hasTensor(const std::string &name) const;
    const SnapshotRaggedFieldStorage &snapshotRaggedField(const std::string &name) const;
    TensorPlacement getPlacement() const { return placement; }
    const Vexa::DatasetId &getDatasetId() const { return datasetId; }
    const Vexa::DatasetSchema &getSchema() const { return schema; }
    const DatasetLayout &getLayout() const { return layout; }
    uint64_t getNumExamples() const { return numExamples; }
    bool isCompact() const { return compact; }
    double getUploadSeconds() const { return uploadSeconds; }

    uint64_t totalBytes() const;
    /// The device memory the copy's allocations take: each tensor with its spare bytes, rounded up
    /// to the device block size (what the memory estimates count).
    uint64_t deviceAllocationBytes() const;
    uint64_t compactRecordBytes() const;
    uint64_t compactSourceBytes() const;
    /// Window plans stay on the host and are not counted: always 0.
    uint64_t compactMetadataBytes() const { return 0; }

    std::vector<std::string> compactWindowPlanNames() const;
    /// The host plans of one windowed tensor, one per row; throws for an unknown name.
    const CompactWindowPlanStorage &compactWindowPlan(const std::string &planName) const;
    const CompactRaggedFieldStorage &compactRaggedField(const std::string &name) const { return compactRaggedFields.at(name); }
    const Tensor &getCompactRecords() const { return compactRecords; }
    uint64_t compactWindowPlanBytesPerRow(const std::string &planName) const;
    std::optional<std::string> compactWindowPlanNameForField(const std::string &fieldName) const;
    std::optional<CompactWindowSourceAccess> compactWindowSourceAccessForField(const std::string &fieldName) const;
    std::vector<CompactWindowSourceAccess> compactWindowSourceAccesses() const;

    // Batch materialisation (DeviceResidentFieldMaterialization.cpp). A batch's rows are chosen by a
    // UINT64 row-index tensor whose length is the batch capacity; rows 0 .. logicalRows - 1 hold
    // examples, later rows are left untouched. The enqueue operations only enqueue work on `stream`;
    // a row the kernels cannot fill sets bits in `rowErrorWord` (DeviceResidentRowCopy) when given.

    /// Writes the window plans of the selected rows into a host UINT8 or UINT64 tensor of exactly
    /// logicalRows plans; a row index outside the dataset throws before anything is written for it.
    void stageCompactWindowPlan(const std::string &planName, const Tensor &rowIndicesHost, uint64_t logicalRows,
                                Tensor &planHostStaging) const;
    /// The batch's row offsets (capacity + 1 entries, padding rows empty) after checking the rows,
    /// the per-row limit (0: none) and the total against the field's stored value counts.
    std::vector<uint64_t> validateCompactRaggedBatchCapacity(const std::string &fieldName, const Tensor &rowIndicesHost,
                                                             uint64_t logicalRows, uint64_t maxTotalValues,
                                                             uint64_t maxValuesPerRow) const;
    std::vector<uint64_t> validateSnapshotRaggedBatchCapacity(const std::string &fieldName, const Tensor &rowIndicesHost,
                                                              uint64_t logicalRows, uint64_t maxTotalValues,
                                                              uint64_t maxValuesPerRow) const;
    /// A compact direct field (from the records) or window field (values or mask, from the staged
    /// plans in `windowPlanDevice`, already in batch-row order).
    void enqueueCompactFieldMaterialization(const std::string &fieldName, const Tensor &rowIndicesDevice,
                                            const Tensor &windowPlanDevice, uint64_t logicalRows, Tensor &destination,
                                            Stream &stream, Tensor *rowErrorWord = nullptr) const;
    void enqueueCompactRaggedFieldMaterialization(const std::string &fieldName, const Tensor &rowIndicesDevice,
                                                  uint64_t logicalRows, RaggedTensor &destination, Stream &stream,
                                                  Tensor *rowErrorWord = nullptr) const;
    void enqueueSnapshotRaggedFieldMaterialization(const std::string &fieldName, const Tensor &rowIndicesDevice,
                                                   uint64_t logicalRows, RaggedTensor &destination, Stream &stream,
                                                   Tensor *rowErrorWord = nullptr) const;

   private:
    DeviceResidentNamedDataset(Vexa::DatasetId datasetId, Vexa::DatasetSchema schema, DatasetLayout layout,
                               uint64_t numExamples, TensorPlacement placement);
    CompactWindowSourceAccess sourceAccess(const std::string &sourceName) const;

    Vexa::DatasetId datasetId;
    Vexa::DatasetSchema schema;
    DatasetLayout layout;
    uint64_t numExamples;
    TensorPlacement placement;
    std::map<uint64_t, Tensor> tensors;
    bool compact = false;
    Tensor compactRecords;
    std::map<std::string, CompactDirectFieldStorage> compactDirectFields;
    std::map<std::string, CompactRaggedFieldStorage> compactRaggedFields;
    std::map<std::string, SnapshotRaggedFieldStorage> snapshotRaggedFields;
    std::map<std::string, CompactWindowSourceStorage> compactSources;
    std::map<std::string, CompactWindowFieldStorage> compactWindowFields;
    std::map<std::string, CompactWindowPlanStorage> compactWindowPlans;
    std::set<uint64_t> compactFieldIds;
    double uploadSeconds = 0.0;
};

}  // namespace VexaImplementation
