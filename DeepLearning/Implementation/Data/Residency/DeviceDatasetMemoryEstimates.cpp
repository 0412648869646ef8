// See DeviceDatasetMemoryEstimates.h.
#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetMemoryEstimates.h"

#include "DeepLearning/Implementation/Data/Materialization/NamedDatasetMaterializer.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Data/CheckedArithmetic.h"

#include <stdexcept>
#include <vector>

namespace VexaImplementation {

namespace {

// Tensor allocations carry 128 spare bytes after the data (Tensor.h), and device memory is handed
// out in blocks of 256 bytes.
constexpr uint64_t tensorSpareBytes = 128;
constexpr uint64_t deviceBlockBytes = 256;

// Builds the text checkedAdd and checkedMul use to report an overflow: the label comes first, so
// each message opens with the figure that failed, as in "Compact resident storage overflow while
// ...".
std::string estimateOverflowMessage(std::string_view operation, std::string_view label) {
    std::string text(label);
    text += " overflow while ";
    text += operation;
    text += '.';
    return text;
}

// Sums and products of sizes go through these two wrappers, because a wrapped total would come out
// small and let a copy pass an admission it does not fit.
uint64_t add(uint64_t a, uint64_t b, std::string_view label) { return checkedAdd(a, b, label, estimateOverflowMessage); }
uint64_t mul(uint64_t a, uint64_t b, std::string_view label) { return checkedMul(a, b, label, estimateOverflowMessage); }

uint64_t elementBytes(DataType dataType) { return static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(dataType)); }

// A depth of zero would turn each ring product into zero and leave a required figure that covers
// little more than storage, so it is refused.
void requireQueueDepth(uint64_t depth) {
    if (depth == 0) throw std::runtime_error("Device dataset batch_queue_depth must be >= 1.");
}

// Counts the splits that get their own batch rings, from 0 to 3. Only the manifest's default
// validation split is looked at, so further named validation splits add nothing, and an empty
// split costs no ring.
uint64_t activeSplits(const Vexa::DeviceDatasetSessionDescription &session) {
    const Vexa::DatasetSplitManifest &manifest = session.splitManifest;
    uint64_t splits = 0;
    if (!manifest.getTrain().empty()) ++splits;
    if (!manifest.getSharedValidation(manifest.getDefaultValidationName())->empty()) ++splits;
    if (!manifest.getTest().empty()) ++splits;
    return splits;
}

/// The bytes per example of each canonical dense tensor: direct tensors, windowed tensors and their
/// masks (one byte per step). Ragged tensors have none.
std::vector<uint64_t> canonicalFieldBytesPerExample(const DatasetLayout &layout) {
    std::vector<uint64_t> bytes;
    for (const DatasetLayout::TensorSpec &tensor : layout.tensors())
        bytes.push_back(expectedNumBytes(tensor.shape, tensor.data_type, tensor.name));
    for (const DatasetLayout::WindowedTensorSpec &windowed : layout.windowedTensors()) {
        bytes.push_back(expectedNumBytes(windowed.shape, windowed.data_type, windowed.name));
        if (windowed.mask_name.has_value()) bytes.push_back(windowed.windowLength());
    }
    return bytes;
}

/// Σ over `perExample` of the allocation of `rows` rows of each tensor.
uint64_t canonicalTensorsBytes(const std::vector<uint64_t> &perExample, uint64_t rows, const char *productLabel,
                               const char *sumLabel) {
    uint64_t total = 0;
    // Each tensor is padded and rounded on its own before it is summed, since each is a separate
    // allocation. Two tensors of 400 bytes take 768 each, 1536 together, whereas one tensor of 800
    // bytes would take 1024.
    for (uint64_t bytes : perExample) total = add(total, deviceTensorAllocationBytes(mul(rows, bytes, productLabel)), sumLabel);
    return total;
}

// Covers the layout's direct tensors only. The snapshot estimate uses it for batch slots and
// counts ragged batch tensors separately through compactRaggedBatchRingBytes.
uint64_t directTensorsBytes(const DatasetLayout &layout, uint64_t rows, const char *productLabel, const char *sumLabel) {
    std::vector<uint64_t> perExample;
    for (const DatasetLayout::TensorSpec &tensor : layout.tensors())
        perExample.push_back(expectedNumBytes(tensor.shape, tensor.data_type, tensor.name));
    return canonicalTensorsBytes(perExample, rows, productLabel, sumLabel);
}

/// The ragged batch slots: per slot, each ragged requirement's values and offsets tensors.
uint64_t compactRaggedBatchRingBytes(const Vexa::DeviceDatasetSessionDescription &session, uint64_t depth) {
    // Each active split has its own ring of `depth` slots, so 3 splits at depth 4 make 12 slots.
    const uint64_t slots = mul(activeSplits(session), depth, "Device dataset ragged slot count");
    uint64_t perSlot = 0;
    for (const auto &[fieldId, requirement] : session.fieldRequirements) {
        // Dense requirements carry no ragged descriptor and are skipped, so a session without
        // ragged fields gets a ring of 0 bytes.
        if (!requirement.raggedDescriptor.has_value()) continue;
        const TensorDescriptor &values = requirement.raggedDescriptor->getValuesDescriptor();
        // The values buffer is sized by the descriptor's total element count, not by the row
        // lengths of a particular batch, so the figure holds for each slot alike.
        const uint64_t valuesBytes =
            mul(values.getTotalNumElements(), elementBytes(values.getDataType()), "Device dataset ragged batch values bytes");
        perSlot = add(perSlot, deviceTensorAllocationBytes(valuesBytes), "Device dataset ragged batch values bytes");
        const RowPartitionDescriptor &rows = requirement.raggedDescriptor->getRowPartition();
        // Row i spans offsets i to i + 1, so a batch needs one offset more than it has rows. With
        // 32 rows and 8-byte offsets that is 33 * 8 = 264 bytes, which takes 512 on the device.
        const uint64_t offsetsLength = add(rows.getBatchSize(), 1, "Device dataset ragged batch offsets bytes");
        const uint64_t offsetsBytes = mul(offsetsLength, elementBytes(rows.getOffsetsDataType()), "Device dataset ragged batch offsets bytes");
        perSlot = add(perSlot, deviceTensorAllocationBytes(offsetsBytes), "Device dataset ragged batch offsets bytes");
    }
    return mul(slots, perSlot, "Device dataset ragged batch ring bytes");
}

// Chooses between the two ways of sizing a description. A file source with windowed or ragged
// tensors is sized as a compact copy; a file source with direct tensors only, or another source
// without ragged tensors, is sized as canonical dense tensors. Ragged tensors from another source
// throw, because their size is worked out from the snapshot by canonicalSnapshotResidentBytes.
bool takesCompactBranch(const Vexa::DatasetMaterializationDescription &description) {
    if (description.source != Vexa::DatasetMaterializationSource::File && description.layout.hasRaggedTensors())
        throw std::runtime_error("Canonical ragged device residency size requires a materialized dataset snapshot.");
    return description.source == Vexa::DatasetMaterializationSource::File &&
           (description.layout.hasWindowedTensors() || description.layout.hasRaggedTensors());
}

}  // namespace

uint64_t estimateCompactStorageAllocationBytes(const Vexa::DatasetMaterializationDescription &description,
                                               const std::set<std::string> &fieldNames) {
    uint64_t total = 0;
    // The resident dataset class supplies the plain data size of each tensor it would hold; the
    // spare bytes and block rounding are added here, tensor by tensor.
    for (uint64_t bytes : DeviceResidentNamedDataset::estimateCompactFileDatasetTensorBytes(description, fieldNames))
        total = add(total, deviceTensorAllocationBytes(bytes), "Compact resident storage");
    return total;
}

namespace {

// Prices the mandatory fields only. A caller that also keeps direct fields in the copy has to pass
// its own field set to estimateCompactStorageAllocationBytes and hand that result to
// compactRequiredBytes.
uint64_t compactStorageAllocationBytes(const Vexa::DatasetMaterializationDescription &description) {
    return estimateCompactStorageAllocationBytes(description, mandatoryCompactFieldNames(description.layout));
}

}  // namespace

// `storage` must already be in allocated bytes, as it is added unchanged. On top come three rings:
// row selections, window plans and ragged batches. Dense batch tensors get no ring here, unlike in
// the canonical estimate.
uint64_t compactRequiredBytes(uint64_t storage, const Vexa::DatasetMaterializationDescription &description,
                              const Vexa::DeviceDatasetSessionDescription &session, uint64_t depth) {
    const uint64_t ragged = compactRaggedBatchRingBytes(session, depth);
    requireQueueDepth(depth);
    const uint64_t batchSize = session.batchPolicy.getBatchSize();
    const uint64_t splits = activeSplits(session);
    // One staged plan tensor per windowed tensor and slot.
    uint64_t planPerSlot = 0;
    for (const DatasetLayout::WindowedTensorSpec &windowed : description.layout.windowedTensors()) {
        // 4294967295 is the largest 32-bit unsigned value: window lengths up to it take 16 bytes
        // per batch row, longer ones 24. For a batch of 32 that is 512 or 768 bytes of data,
        // allocated as 768 or 1024.
        const uint64_t planBytes = windowed.windowLength() <= 4294967295ull ? 16 : 24;
        planPerSlot = add(planPerSlot, deviceTensorAllocationBytes(mul(batchSize, planBytes, "Device dataset window plan bytes per slot")),
                          "Device dataset window plan bytes per row");
    }
    // Without windowed tensors planPerSlot stays 0 and so does this ring.
    const uint64_t planRing = mul(mul(splits, depth, "Device dataset window plan slot count"), planPerSlot,
                                  "Device dataset window plan ring bytes");
    // Eight bytes per batch row, in a buffer for each slot of each split. A batch of 32 needs 256
    // bytes, allocated as 512, so 3 splits at depth 4 take 12 * 512 = 6144.
    const uint64_t selection =
        mul(mul(splits, depth, "Device dataset selection slot count"),
            deviceTensorAllocationBytes(mul(batchSize, 8, "Device dataset selection row-index bytes")),
            "Device dataset selection-ring bytes");
    uint64_t total = add(storage, selection, "Device dataset compact reference required bytes");
    total = add(total, planRing, "Device dataset compact window-plan required bytes");
    return add(total, ragged, "Device dataset compact ragged required bytes");
}


uint64_t deviceTensorAllocationBytes(uint64_t arrayBytes) {
    // Returned before the padding is added; otherwise an empty field would be charged a whole
    // block of 256 bytes.
    if (arrayBytes == 0) return 0;
    const uint64_t withSpare = add(arrayBytes, tensorSpareBytes, "Device dataset allocation bytes");
    // Adding one less than the block size before the integer division rounds up without charging
    // an extra block for an exact multiple. 128 bytes become 256 with the spare bytes and stay
    // 256; 129 become 257 and take 512.
    const uint64_t rounded = add(withSpare, deviceBlockBytes - 1, "Device dataset allocation bytes");
    return rounded / deviceBlockBytes * deviceBlockBytes;
}

// Direct tensors are left out, so a layout made only of them gives an empty set. Being a set, it
// holds a name once even if several specs give it.
std::set<std::string> mandatoryCompactFieldNames(const DatasetLayout &layout) {
    std::set<std::string> names;
    for (const DatasetLayout::WindowedTensorSpec &windowed : layout.windowedTensors()) {
        names.insert(windowed.name);
        if (windowed.mask_name.has_value()) names.insert(*windowed.mask_name);
    }
    for (const DatasetLayout::RaggedTensorSpec &ragged : layout.raggedTensors()) names.insert(ragged.name);
    return names;
}

uint64_t estimateDeviceResidentNamedDatasetStorageBytes(const Vexa::DatasetMaterializationDescription &description) {
    if (takesCompactBranch(description)) return compactStorageAllocationBytes(description);
    // Here windowed tensors are charged with each example's window written out in full. For 1000
    // examples of 64 four-byte steps with a mask, the values take 256000 bytes, allocated as
    // 256256, and the mask 64000, allocated as 64256.
    return canonicalTensorsBytes(canonicalFieldBytesPerExample(description.layout), description.numExamples,
                                 "Device dataset canonical storage bytes", "Device dataset canonical storage bytes");
}

// Follows the same branch as the storage estimate, so the storage part of the result equals what
// that function returns for the same description.
uint64_t estimateDeviceResidentNamedDatasetRequiredBytes(const Vexa::DatasetMaterializationDescription &description,
                                                         const Vexa::DeviceDatasetSessionDescription &session,
                                                         uint64_t batchQueueDepth) {
    if (takesCompactBranch(description))
        return compactRequiredBytes(compactStorageAllocationBytes(description), description, session, batchQueueDepth);
    const std::vector<uint64_t> perExample = canonicalFieldBytesPerExample(description.layout);
    requireQueueDepth(batchQueueDepth);
    const uint64_t batchSize = session.batchPolicy.getBatchSize();
    const uint64_t splits = activeSplits(session);
    const uint64_t resident = canonicalTensorsBytes(perExample, description.numExamples, "Device dataset resident tensor bytes",
                                                    "Device dataset resident tensor bytes");
    // The batch tensors mirror the resident ones with batchSize rows in place of numExamples. They
    // are rounded again at that size, as a share of the resident figure would miss the padding of
    // each small tensor.
    const uint64_t batchTensors =
        canonicalTensorsBytes(perExample, batchSize, "Device dataset batch tensor bytes", "Device dataset batch tensor bytes");
    const uint64_t queued = mul(mul(splits, batchQueueDepth, "Device dataset queued batch count"), batchTensors,
                                "Device dataset queued batch tensor bytes");
    // One row-index tensor per split, not multiplied by the queue depth, unlike the selection ring
    // of the compact form.
    const uint64_t rowIndex = mul(splits, deviceTensorAllocationBytes(mul(batchSize, 8, "Device dataset row-index tensor bytes")),
                                  "Device dataset row-index bytes");
    return add(add(resident, queued, "Device dataset required bytes"), rowIndex, "Device dataset required bytes");
}

uint64_t canonicalSnapshotResidentBytes(const MaterializedNamedDatasetSnapshot &snapshot) {
    uint64_t snapshotBytes = 0;
    for (const auto &[fieldId, tensor] : snapshot.fields) {
        // A dense field must hold a tensor, since its size is read from it. Ragged values below
        // may be uninitialised and then count as 0 bytes.
        VEXA_CHECK(tensor.isInitialized());
        snapshotBytes = add(snapshotBytes, deviceTensorAllocationBytes(tensor.getArraySizeInBytes()),
                            "Device dataset canonical snapshot tensor bytes");
    }
    for (const auto &[fieldId, ragged] : snapshot.raggedFields) {
        const Tensor &values = ragged.getValues();
        const uint64_t valuesBytes = values.isInitialized() ? values.getArraySizeInBytes() : 0;
        snapshotBytes = add(snapshotBytes, deviceTensorAllocationBytes(valuesBytes), "Device dataset canonical ragged values bytes");
        // The references depend on the number of examples alone, so they are charged even when a
        // ragged field has no values. 1000 examples need 16000 bytes, and 16128 with the spare
        // bytes, which is exactly 63 blocks.
        const uint64_t references = mul(snapshot.numExamples, 16, "Device dataset canonical ragged references bytes");
        snapshotBytes = add(snapshotBytes, deviceTensorAllocationBytes(references), "Device dataset canonical ragged resident bytes");
    }
    return snapshotBytes;
}

// Resident bytes come from the snapshot's actual tensors, while the batch rings come from its
// layout and the session: direct tensors by batch size, ragged ones by the session's field
// requirements.
uint64_t estimateCanonicalSnapshotRequiredBytes(const MaterializedNamedDatasetSnapshot &snapshot,
                                                const Vexa::DeviceDatasetSessionDescription &session,
                                                uint64_t batchQueueDepth) {
    const uint64_t snapshotBytes = canonicalSnapshotResidentBytes(snapshot);
    requireQueueDepth(batchQueueDepth);
    const uint64_t batchSize = session.batchPolicy.getBatchSize();
    const uint64_t splits = activeSplits(session);
    const uint64_t batchTensors = directTensorsBytes(snapshot.layout, batchSize, "Device dataset canonical batch tensor bytes",
                                                     "Device dataset canonical batch tensor bytes");
    const uint64_t slots = mul(splits, batchQueueDepth, "Device dataset canonical batch slot count");
    const uint64_t ring = mul(slots, batchTensors, "Device dataset canonical batch-ring bytes");
    // As in the dense canonical estimate, the row-index tensor is counted once per split and not
    // per slot.
    const uint64_t rowIndex =
        mul(splits, deviceTensorAllocationBytes(mul(batchSize, 8, "Device dataset canonical row-index bytes per split")),
            "Device dataset canonical row-index bytes");
    const uint64_t ragged = compactRaggedBatchRingBytes(session, batchQueueDepth);
    uint64_t total = add(snapshotBytes, ring, "Device dataset canonical required bytes");
    total = add(total, ragged, "Device dataset canonical ragged required bytes");
    return add(total, rowIndex, "Device dataset canonical required bytes");
}

}  // namespace VexaImplementation
