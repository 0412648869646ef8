// Reading a file dataset for its compact device copy: which fields the copy provides, the raw
// records of every shard, the ragged value files, the window source files and one window row plan
// per dataset row. Everything is read and validated on the host; the device copy only uploads it.
#pragma once

#include "DeepLearning/Api/Data/NamedDataset.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Data/Storage/DatasetLayout.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace VexaImplementation {

/// One field the compact copy provides. The pointers point into the description's layout, so the
/// description must outlive the selection.
struct RequestedCompactField {
    enum class Kind : uint32_t { Direct = 0, Windowed = 1, Ragged = 2 };
    Kind kind = Kind::Direct;
    const DatasetLayout::TensorSpec *tensor = nullptr;
    const DatasetLayout::WindowedTensorSpec *windowedTensor = nullptr;
    const DatasetLayout::RaggedTensorSpec *raggedTensor = nullptr;
    /// The entry names the windowed tensor's mask rather than the tensor itself.
    bool mask = false;
};

/// One keyed sequence of a window source: steps [startIndex, endIndexExclusive), step s at
/// byteOffset + (s - startIndex) x step bytes of the source file.
struct HostWindowSourceSequence {
    int64_t startIndex = 0;
    int64_t endIndexExclusive = 0;
    uint64_t byteOffset = 0;
};

/// Where one row's window finds its data: validStepCount steps from sourceByteOffset land at window
/// positions [validStepBegin, validStepBegin + validStepCount); the rest of the window is padding.
/// A window with no valid step is {0, 0, 0}.
struct HostWindowRowPlan {
    uint64_t sourceByteOffset = 0;
    uint64_t validStepBegin = 0;
    uint64_t validStepCount = 0;
    bool operator==(const HostWindowRowPlan &other) const = default;
};

/// The fields of the compact copy, by name. An empty request selects every field (fixed-size, then
/// ragged, then each windowed tensor followed by its mask; a repeated name keeps its first entry).
std::map<std::string, RequestedCompactField> resolveRequestedCompactFields(
    const Vexa::DatasetMaterializationDescription &description, const std::set<std::string> &requestedFieldNames);

/// The raw records of every shard in row order: numExamples x record_size_bytes host bytes
/// (uninitialized when that is 0). The manifest's shards must cover the rows contiguously.
Tensor readCompactRecords(const Vexa::DatasetMaterializationDescription &description, const nlohmann::json &manifest);

/// Per selected ragged field, the value count of every row, each reference checked against the
/// field's stored values.
std::map<std::string, std::vector<uint64_t>> readAndValidateRaggedValueCounts(
    const Vexa::DatasetMaterializationDescription &description,
    const std::map<std::string, RequestedCompactField> &fields, const Tensor &records);

/// A ragged field's values file (uninitialized when it has 0 bytes).
Tensor readRaggedValuesBytes(const Vexa::DatasetMaterializationDescription &description,
                             const DatasetLayout::RaggedTensorSpec &raggedTensor);

/// A window source's storage file; an empty source is refused.
Tensor readSourceBytes(const Vexa::DatasetMaterializationDescription &description,
                       const DatasetLayout::WindowedTensorSourceSpec &source);

std::map<uint64_t, HostWindowSourceSequence> hostWindowSourceSequences(const DatasetLayout::WindowedTensorSourceSpec &source);

/// A key written as two hexadecimal digits per byte, least significant byte first.
uint64_t keyBitsFromHex(const std::string &keyHex, DataType keyDataType);

/// One plan per row for a windowed tensor whose records hold {key, window start}.
std::vector<HostWindowRowPlan> buildIndexedWindowRowPlans(const Vexa::DatasetMaterializationDescription &description,
                                                          const DatasetLayout::WindowedTensorSpec &windowedTensor,
                                                          const Tensor &records);

/// One plan per row for a windowed tensor whose starts follow the manifest's affine segments.
std::vector<HostWindowRowPlan> buildAffineWindowRowPlans(const Vexa::DatasetMaterializationDescription &description,
                                                         const nlohmann::json &manifest,
                                                         const DatasetLayout::WindowedTensorSpec &windowedTensor);

/// The plan of a window of `windowLength` steps from `start` over `sequence`, checked against the
/// source's `sourceBytes`.
HostWindowRowPlan resolveWindowRowPlan(const HostWindowSourceSequence &sequence, int64_t start, uint64_t windowLength,
                                       uint64_t stepBytes, uint64_t sourceBytes, const std::string &fieldName);

/// Throws when start + windowLength does not fit int64.
void validateWindowEnd(int64_t start, uint64_t windowLength, const std::string &fieldName);

/// base + stride x j + fieldOffset, computed exactly; throws when it does not fit int64.
int64_t checkedAffineStart(int64_t base, int64_t stride, int64_t fieldOffset, uint64_t j, const std::string &fieldName);

}  // namespace VexaImplementation
