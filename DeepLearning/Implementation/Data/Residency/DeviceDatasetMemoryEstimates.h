// The device memory a resident dataset and its session need, worked out before any GPU memory is
// touched: the storage bytes the residency admission reserves, and the required bytes (storage plus
// every ring of per-batch device buffers) it compares with free memory.
//
// Every figure counts what the allocations really take: each tensor's 128 spare bytes and the
// rounding of device blocks to 256 bytes. One allocation is assumed per field and batch slot.
#pragma once

#include "DeepLearning/Api/Data/DeviceDatasetSessionDescription.h"
#include "DeepLearning/Api/Data/NamedDataset.h"
#include "Utilities/Data/Storage/DatasetLayout.h"

#include <cstdint>
#include <set>
#include <string>

namespace VexaImplementation {

struct MaterializedNamedDatasetSnapshot;

/// The device bytes one tensor of `arrayBytes` occupies: the data and its spare bytes, rounded up to
/// the device block size; 0 for no tensor.
uint64_t deviceTensorAllocationBytes(uint64_t arrayBytes);

/// The fields a compact copy always holds: every windowed tensor, its mask, every ragged tensor.
std::set<std::string> mandatoryCompactFieldNames(const DatasetLayout &layout);

/// The device bytes of the resident copy: the compact copy of the mandatory fields for a file
/// dataset with windowed or ragged fields, else one canonical tensor per dense field.
uint64_t estimateDeviceResidentNamedDatasetStorageBytes(const Vexa::DatasetMaterializationDescription &description);

/// The storage bytes plus the batch rings of `batchQueueDepth` slots per active split.
uint64_t estimateDeviceResidentNamedDatasetRequiredBytes(const Vexa::DatasetMaterializationDescription &description,
                                                         const Vexa::DeviceDatasetSessionDescription &session,
                                                         uint64_t batchQueueDepth);

/// The device bytes of a canonical copy of a materialised snapshot: every dense field tensor, and
/// per ragged field its packed values and 16-byte row references.
uint64_t canonicalSnapshotResidentBytes(const MaterializedNamedDatasetSnapshot &snapshot);

/// The device bytes of the compact copy serving `fieldNames`, as its allocations take them.
uint64_t estimateCompactStorageAllocationBytes(const Vexa::DatasetMaterializationDescription &description,
                                               const std::set<std::string> &fieldNames);

/// A compact copy of `storageBytes` plus its session's selection, window-plan and ragged rings.
uint64_t compactRequiredBytes(uint64_t storageBytes, const Vexa::DatasetMaterializationDescription &description,
                              const Vexa::DeviceDatasetSessionDescription &session, uint64_t batchQueueDepth);

/// The required bytes of a canonical copy of a materialised snapshot (a dataset with ragged fields
/// that is not read from files).
uint64_t estimateCanonicalSnapshotRequiredBytes(const MaterializedNamedDatasetSnapshot &snapshot,
                                                const Vexa::DeviceDatasetSessionDescription &session,
                                                uint64_t batchQueueDepth);

}  // namespace VexaImplementation
