// The device-resident copy of a dataset: the snapshot upload, the field queries and the byte
// accounting; see DeviceResidentNamedDataset.h.
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"

#include "DeepLearning/Implementation/Data/Materialization/NamedDatasetMaterializer.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetMemoryEstimates.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/Stream.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Reads one row offset as 64 bits whichever of the two accepted widths is stored, so the caller
// does all its range arithmetic in one type. The index is bounded by the tensor's own length: with
// n + 1 offsets, index n is still valid and gives the end of the last row.
uint64_t canonicalOffsetHost(const Tensor &offsets, uint64_t index) {
    VEXA_CHECK(offsets.isInitialized());
    VEXA_CHECK(offsets.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU);
    VEXA_CHECK(offsets.getDimensions().size() == 1);
    VEXA_CHECK(index < offsets.getDimensions().front());
    if (offsets.getDataType() == DataType::UINT32) return offsets.getMemPtr<uint32_t>()[index];
    if (offsets.getDataType() == DataType::UINT64) return offsets.getMemPtr<uint64_t>()[index];
    throw std::runtime_error("Materialized ragged snapshot offsets must use canonical UINT32 or UINT64 dtype.");
}

// Only enqueues the copy: the returned tensor holds the data once the stream has been
// synchronized, and the host memory must stay alive and unchanged until then.
Tensor uploadTensor(const Tensor &host, TensorPlacement placement, Stream &stream) {
    VEXA_CHECK(host.isInitialized());
    Tensor device(placement, host.getDescriptor());
    device.copyFromAsync(host, stream);
    return device;
}

// Shifting instead of copying memory fixes the byte order whatever the host uses. The value 258
// becomes the bytes 2, 1, 0, 0, 0, 0, 0, 0.
void writeLittleEndianUint64(uint8_t *destination, uint64_t value) {
    VEXA_CHECK(destination != nullptr);
    for (int b = 0; b < 8; ++b) destination[b] = static_cast<uint8_t>(value >> (8 * b));
}

uint64_t elementBytesOfNamedDataset(DataType dataType) {
    return static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(dataType));
}

}  // namespace

DeviceResidentNamedDataset::DeviceResidentNamedDataset(Vexa::DatasetId datasetId, Vexa::DatasetSchema schema,
                                                       DatasetLayout layout, uint64_t numExamples,
                                                       TensorPlacement placement)
    : datasetId(std::move(datasetId)),
      schema(std::move(schema)),
      layout(std::move(layout)),
      numExamples(numExamples),
      placement(placement) {}

// Dense fields are uploaded as they are; ragged fields are first checked on the host and turned
// into references. The object is filled through a non-const pointer and handed out as const, so
// nothing changes it after the return.
std::shared_ptr<const DeviceResidentNamedDataset> DeviceResidentNamedDataset::fromSnapshot(
    const MaterializedNamedDatasetSnapshot &snapshot, TensorPlacement devicePlacement) {
    VEXA_CHECK(devicePlacement.getMemDevice() == TensorPlacement::MemDevices::GPU);
    if (snapshot.numExamples == 0) throw std::runtime_error("DeviceResidentNamedDataset requires at least one example.");
    // The constructor is private, so std::make_shared could not call it; new inside this member
    // can.
    std::shared_ptr<DeviceResidentNamedDataset> dataset(new DeviceResidentNamedDataset(
        snapshot.datasetId, snapshot.schema, snapshot.layout, snapshot.numExamples, devicePlacement));
    // The clock also covers the host work on ragged fields, so the reported upload time is more
    // than pure copy time.
    const auto started = std::chrono::steady_clock::now();
    Stream stream(devicePlacement.getDeviceNum());
    // Host sources stay alive until the stream has finished copying them.
    std::vector<Tensor> staging;
    // Dense tensors are keyed by field id, while ragged storage below is keyed by field name.
    // Lookups by id therefore have to go through the schema to find a ragged field.
    for (const auto &[fieldId, host] : snapshot.fields)
        dataset->tensors.emplace(fieldId, uploadTensor(host, devicePlacement, stream));

    const uint64_t n = snapshot.numExamples;
    for (const auto &[fieldId, ragged] : snapshot.raggedFields) {
        const Vexa::DatasetField &field = dataset->schema.getField(fieldId);
        if (field.kind != Vexa::DatasetFieldKind::RAGGED)
            throw std::runtime_error("Materialized ragged snapshot field is not marked RAGGED: " + field.name);
        const DatasetLayout::RaggedTensorSpec &spec = dataset->layout.raggedTensor(field.name);
        const Tensor &values = ragged.getValues();
        const Tensor &offsets = ragged.getRowPartitionRuntime().getOffsets();
        const uint64_t valueCount = ragged.getRowPartitionRuntime().getMaxTotalValues();
        // Dropping the leading dimension, which counts packed values, leaves the shape of a single
        // value. Packed values of shape {10, 3} with 4-byte elements give {3} and 4 * 3 = 12 bytes
        // per value; one-dimensional values leave an empty shape and just the element size.
        std::vector<uint64_t> valueDimensions = values.getDimensions();
        valueDimensions.erase(valueDimensions.begin());
        uint64_t valueBytes = elementBytesOfNamedDataset(values.getDataType());
        for (uint64_t d : valueDimensions) valueBytes *= d;
        // Element type and value shape must match the schema, and the byte size must match the
        // layout, since the stored spec and valueBytes later describe the same packed data.
        if (field.dataType != values.getDataType() || field.dimensions != valueDimensions ||
            valueBytes != spec.valueNumBytes())
            throw std::runtime_error("Materialized ragged snapshot contract mismatch for field '" + field.name + "'.");
        // Row i spans offsets[i] to offsets[i + 1], so n rows need exactly n + 1 entries. The
        // initialization test comes first so that the placement and shape of an empty tensor are
        // not queried.
        if (!offsets.isInitialized() || offsets.getPlacement().getMemDevice() != TensorPlacement::MemDevices::CPU ||
            offsets.getDimensions() != std::vector<uint64_t>{n + 1})
            throw std::runtime_error("Materialized ragged snapshot has invalid offsets for field '" + field.name + "'.");
        if (values.getPlacement().getMemDevice() != TensorPlacement::MemDevices::CPU)
            throw std::runtime_error("Materialized ragged snapshot has invalid packed values for field '" + field.name +
                                     "'.");
        // Must come before the allocation below: a larger n would make n * 16 wrap around and
        // yield a buffer too small for the loop's writes.
        if (n > ~0ull / 16)
            throw std::runtime_error("Materialized ragged snapshot reference storage overflow while multiplying.");
        Tensor references(TensorPlacement(TensorPlacement::MemDevices::CPU, 0), TensorDescriptor(DataType::UINT8, {n * 16}));
        auto *referenceBytes = static_cast<uint8_t *>(references.getMemPtr<void>());
        std::vector<uint64_t> rowValueCounts(n, 0);
        // Together with the ordering check in the loop and the final-offset check after it, this
        // proves that the rows cover every packed value exactly once, without gaps or overlaps.
        if (canonicalOffsetHost(offsets, 0) != 0)
            throw std::runtime_error("Materialized ragged snapshot offsets must start at zero for field '" + field.name +
                                     "'.");
        // Offsets {0, 2, 2, 5} give the references (0, 2), (2, 0) and (2, 3) and the row counts 2,
        // 0, 3. An empty row is legal and keeps its reference.
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t begin = canonicalOffsetHost(offsets, i), end = canonicalOffsetHost(offsets, i + 1);
            // Tested before the subtraction, because an end below begin would wrap to a huge
            // unsigned count. The upper bound keeps each reference inside the packed values.
            if (end < begin || end > valueCount)
                throw std::runtime_error("Materialized ragged snapshot offsets are invalid for field '" + field.name +
                                         "'.");
            // The counts are also kept on the host, so row lengths can be known without reading
            // the references back from the device.
            rowValueCounts[i] = end - begin;
            writeLittleEndianUint64(referenceBytes + 16 * i, begin);
            writeLittleEndianUint64(referenceBytes + 16 * i + 8, end - begin);
        }
        // The loop only proves that offsets stay within valueCount; this rejects packed values
        // left over after the last row.
        if (canonicalOffsetHost(offsets, n) != valueCount)
            throw std::runtime_error("Materialized ragged snapshot final offset does not match packed values for field '" +
                                     field.name + "'.");
        SnapshotRaggedFieldStorage storage{spec, uploadTensor(references, devicePlacement, stream), Tensor(),
                                           std::move(rowValueCounts), valueCount, valueBytes};
        // The references tensor is local to this iteration while its copy may still be pending, so
        // staging holds it until the stream is synchronized. Dense tensors and packed values
        // belong to the snapshot, which the caller keeps for the whole call.
        staging.push_back(references);
        // When every row is empty, values stays uninitialized, which is why the byte counts below
        // test it before asking for its size.
        if (valueCount != 0) storage.values = uploadTensor(values, devicePlacement, stream);
        dataset->snapshotRaggedFields.emplace(field.name, std::move(storage));
    }
    // Has to finish before the return, which destroys staging and ends the caller's duty to keep
    // the snapshot. It also has to precede the time measurement, as the copies are asynchronous.
    stream.synchronize();
    dataset->uploadSeconds =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()) /
        1e9;
    return dataset;
}

// True for dense, compact and ragged snapshot fields alike, so it does not promise that field()
// succeeds: that works for dense fields only.
bool DeviceResidentNamedDataset::hasField(uint64_t fieldId) const {
    if (tensors.count(fieldId) != 0 || compactFieldIds.count(fieldId) != 0) return true;
    for (const Vexa::DatasetField &field : schema.getFields())
        if (field.id == fieldId && snapshotRaggedFields.count(field.name) != 0) return true;
    return false;
}

// Ragged fields that came from a snapshot do not count as compact; hasSnapshotRaggedField answers
// for those.
bool DeviceResidentNamedDataset::hasCompactField(const std::string &name) const {
    return hasCompactDirectField(name) || hasCompactWindowField(name) || hasCompactRaggedField(name);
}

// The reference points into this object's map and is valid only as long as the dataset lives.
// Ragged snapshot fields have no entry here and throw; they are reached through
// snapshotRaggedField.
const Tensor &DeviceResidentNamedDataset::field(uint64_t fieldId) const {
    const auto found = tensors.find(fieldId);
    if (found != tensors.end()) return found->second;
    if (compactFieldIds.count(fieldId) != 0)
        throw std::runtime_error("Compact resident fields are materialized by reference and have no canonical tensor.");
    throw std::runtime_error("DeviceResidentNamedDataset does not contain requested field id.");
}

const Tensor &DeviceResidentNamedDataset::tensor(const std::string &name) const { return field(schema.getField(name).id); }

// The schema is asked first so that an unknown name yields false and getField is never called with
// it.
bool DeviceResidentNamedDataset::hasTensor(const std::string &name) const {
    return schema.contains(name) && tensors.count(schema.getField(name).id) != 0;
}

const DeviceResidentNamedDataset::SnapshotRaggedFieldStorage &DeviceResidentNamedDataset::snapshotRaggedField(
    const std::string &name) const {
    const auto found = snapshotRaggedFields.find(name);
    if (found == snapshotRaggedFields.end())
        throw std::runtime_error("DeviceResidentNamedDataset does not contain requested field id.");
    return found->second;
}

// Sums plain tensor sizes without allocation rounding. Host-side data such as row counts and
// window plans is left out. A new kind of device storage must be added both here and in
// deviceAllocationBytes.
uint64_t DeviceResidentNamedDataset::totalBytes() const {
    uint64_t total = 0;
    for (const auto &[id, tensor] : tensors) total += tensor.getArraySizeInBytes();
    total += compactRecordBytes();
    for (const auto &[name, ragged] : compactRaggedFields)
        if (ragged.values.isInitialized()) total += ragged.values.getArraySizeInBytes();
    for (const auto &[name, ragged] : snapshotRaggedFields) {
        total += ragged.references.getArraySizeInBytes();
        if (ragged.values.isInitialized()) total += ragged.values.getArraySizeInBytes();
    }
    for (const auto &[name, source] : compactSources) total += source.source.getArraySizeInBytes();
    return total;
}

// Rounding applies to each tensor separately, so this figure cannot be derived from totalBytes;
// the same tensors are walked again.
uint64_t DeviceResidentNamedDataset::deviceAllocationBytes() const {
    uint64_t total = 0;
    auto count = [&](const Tensor &tensor) {
        if (tensor.isInitialized()) total += deviceTensorAllocationBytes(tensor.getArraySizeInBytes());
    };
    for (const auto &[id, tensor] : tensors) count(tensor);
    count(compactRecords);
    for (const auto &[name, ragged] : compactRaggedFields) count(ragged.values);
    for (const auto &[name, ragged] : snapshotRaggedFields) {
        count(ragged.references);
        count(ragged.values);
    }
    for (const auto &[name, source] : compactSources) count(source.source);
    return total;
}

uint64_t DeviceResidentNamedDataset::compactRecordBytes() const {
    return compactRecords.isInitialized() ? compactRecords.getArraySizeInBytes() : 0;
}

// Covers packed values of compact ragged fields and window sources. Records are reported by
// compactRecordBytes, and ragged snapshot values appear only in the totals.
uint64_t DeviceResidentNamedDataset::compactSourceBytes() const {
    uint64_t total = 0;
    for (const auto &[name, ragged] : compactRaggedFields)
        if (ragged.values.isInitialized()) total += ragged.values.getArraySizeInBytes();
    for (const auto &[name, source] : compactSources) total += source.source.getArraySizeInBytes();
    return total;
}

// The names come out in sorted order, because the plans live in a std::map.
std::vector<std::string> DeviceResidentNamedDataset::compactWindowPlanNames() const {
    std::vector<std::string> names;
    for (const auto &[name, plan] : compactWindowPlans) names.push_back(name);
    return names;
}

uint64_t DeviceResidentNamedDataset::compactWindowPlanBytesPerRow(const std::string &planName) const {
    const auto found = compactWindowPlans.find(planName);
    if (found == compactWindowPlans.end())
        throw std::runtime_error("DeviceResidentNamedDataset has no compact window plan '" + planName + "'.");
    // The size depends on the plan's width: 1000 rows take 16000 bytes with 32-bit plans and 24000
    // with 64-bit ones.
    return found->second.use32 ? 16 : 24;
}

// Plans are keyed by the name in the window spec, not by the field name. A field that is not
// windowed gives nullopt, whereas a windowed field without its plan breaks an invariant and fails
// the check.
std::optional<std::string> DeviceResidentNamedDataset::compactWindowPlanNameForField(const std::string &fieldName) const {
    const auto found = compactWindowFields.find(fieldName);
    if (found == compactWindowFields.end()) return std::nullopt;
    const std::string &planName = found->second.spec.name;
    VEXA_CHECK(compactWindowPlans.find(planName) != compactWindowPlans.end());
    return planName;
}

// Source names come from field specs held by this object, so a missing source is an internal error
// and not a caller's mistake. The returned pointer does not own the memory and is valid only while
// the dataset lives.
DeviceResidentNamedDataset::CompactWindowSourceAccess DeviceResidentNamedDataset::sourceAccess(
    const std::string &sourceName) const {
    const auto sourceIt = compactSources.find(sourceName);
    VEXA_CHECK(sourceIt != compactSources.end());
    const Tensor &source = sourceIt->second.source;
    VEXA_CHECK(source.isInitialized());
    VEXA_CHECK(source.getPlacement() == placement);
    VEXA_CHECK(source.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    return CompactWindowSourceAccess{sourceName, source.getTensorId(),
                                     static_cast<const unsigned char *>(source.getMemPtr<void>()),
                                     source.getArraySizeInBytes()};
}

std::optional<DeviceResidentNamedDataset::CompactWindowSourceAccess>
DeviceResidentNamedDataset::compactWindowSourceAccessForField(const std::string &fieldName) const {
    std::string sourceName;
    if (const auto window = compactWindowFields.find(fieldName); window != compactWindowFields.end()) {
        // A mask field reports no source, even though its spec names one.
        if (window->second.mask) return std::nullopt;
        sourceName = window->second.spec.source;
    } else if (const auto ragged = compactRaggedFields.find(fieldName);
               ragged != compactRaggedFields.end() && ragged->second.spec.source.has_value()) {
        sourceName = *ragged->second.spec.source;
    } else {
        return std::nullopt;
    }
    return sourceAccess(sourceName);
}

// Duplicates are removed twice: by name, since several fields may read one source, and by tensor
// id, since two names may refer to one tensor. If "a" and "b" share a tensor, only "a" is listed,
// because the set is walked in sorted order.
std::vector<DeviceResidentNamedDataset::CompactWindowSourceAccess> DeviceResidentNamedDataset::compactWindowSourceAccesses()
    const {
    std::set<std::string> names;
    for (const auto &[name, window] : compactWindowFields)
        if (!window.mask) names.insert(window.spec.source);
    for (const auto &[name, ragged] : compactRaggedFields)
        if (ragged.spec.source.has_value()) names.insert(*ragged.spec.source);
    std::vector<CompactWindowSourceAccess> accesses;
    std::set<uint64_t> listed;
    for (const std::string &name : names) {
        CompactWindowSourceAccess access = sourceAccess(name);
        if (listed.insert(access.tensorId).second) accesses.push_back(std::move(access));
    }
    return accesses;
}

}  // namespace VexaImplementation
