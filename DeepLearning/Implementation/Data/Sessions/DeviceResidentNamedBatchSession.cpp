// Construction, the per-split rings of batch tensor sets and the accessors of the resident batch
// session; see DeviceResidentNamedBatchSession.h. Producing and taking back batches is in
// DeviceResidentNamedBatchSessionBatches.cpp.
#include "DeepLearning/Implementation/Data/Sessions/DeviceResidentNamedBatchSession.h"

#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"
#include "DeepLearning/Implementation/Data/Sessions/SessionFieldRequirements.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Builds a batch session over a dataset already resident on a device and answers queries about its
// splits. Both constructors check the lease against the manifest and the schema first and allocate
// afterwards, so a mismatch throws before any batch memory is taken. Allocation derives the dense
// field specs once, then creates one runtime per split, each with its own stream, row-index
// buffers and ring of batch tensor sets. The same specs and field requirements later decide
// whether a returned batch still has the shape the ring needs. Errors a caller can cause are
// thrown as runtime_error through this helper.
[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

}  // namespace

// The reservation is an upper bound, since a windowed tensor yields one spec, or two with a mask.
// Three fixed tensors and two windowed ones, one of them masked, reserve 7 slots and fill 6.
std::vector<DeviceResidentNamedBatchSession::BatchTensorSpec> batchTensorSpecsFor(const DatasetLayout &layout) {
    std::vector<DeviceResidentNamedBatchSession::BatchTensorSpec> specs;
    specs.reserve(layout.tensors().size() + 2 * layout.windowedTensors().size());
    for (const DatasetLayout::TensorSpec &tensor : layout.tensors())
        specs.push_back({tensor.name, tensor.data_type, tensor.shape});
    for (const DatasetLayout::WindowedTensorSpec &windowed : layout.windowedTensors()) {
        specs.push_back({windowed.name, windowed.data_type, windowed.shape});
        // A mask has one byte per window position whatever the tensor's own shape, so a window of
        // 128 gives a per-example shape of {128}.
        if (windowed.mask_name.has_value()) specs.push_back({*windowed.mask_name, DataType::UINT8, {windowed.windowLength()}});
    }
    return specs;
}

// The base class is initialised before the members, so the batch size is read from the policy
// before the policy is moved into batchPolicy.
DeviceResidentNamedBatchSession::DeviceResidentNamedBatchSession(Vexa::DeviceDatasetLease datasetLease,
                                                                 Vexa::DatasetSplitManifest manifest,
                                                                 Vexa::BatchPolicy policy, uint64_t queueDepth,
                                                                 std::string datasetName)
    : Vexa::BatchSession(policy.getBatchSize()),
      lease(std::move(datasetLease)),
      splitManifest(std::move(manifest)),
      batchPolicy(std::move(policy)),
      batchQueueDepth(queueDepth) {
    setDatasetName(std::move(datasetName));
    validateRequirements();
    for (const Vexa::DatasetField &field : lease->getSchema().getFields()) {
        // Requirements made here carry no ragged descriptor, and without one the storage
        // allocation could not size values and offsets, so such a schema is refused.
        if (field.kind == Vexa::DatasetFieldKind::RAGGED)
            fail("DeviceResidentNamedBatchSession requires explicit materialization descriptors for ragged dataset fields.");
        fieldRequirements.emplace(field.id, Vexa::DatasetFieldMaterializationRequirement{field.id, std::nullopt});
    }
    checkDenseFields();
    initializeSplits();
}

// Each part of the description is moved out separately, and the base reads the batch size before
// batchPolicy is moved. From the body on, only the members may be used, not the description.
DeviceResidentNamedBatchSession::DeviceResidentNamedBatchSession(Vexa::DeviceDatasetLease datasetLease,
                                                                 Vexa::DeviceDatasetSessionDescription description,
                                                                 uint64_t queueDepth, std::string datasetName)
    : Vexa::BatchSession(description.batchPolicy.getBatchSize()),
      lease(std::move(datasetLease)),
      splitManifest(std::move(description.splitManifest)),
      batchPolicy(std::move(description.batchPolicy)),
      fieldRequirements(std::move(description.fieldRequirements)),
      batchQueueDepth(queueDepth) {
    setDatasetName(std::move(datasetName));
    validateRequirements();
    checkSessionFieldRequirements(
        fieldRequirements, lease->getSchema(), getBatchSize(), "DeviceResidentNamedBatchSession",
        [&](const Vexa::DatasetField &field) {
            // Passed as a callback because the shared requirement check knows the schema but not
            // whether this resident dataset actually holds the ragged field.
            if (!lease->hasSnapshotRaggedField(field.name))
                fail("DeviceResidentNamedBatchSession resident dataset is missing ragged field '" + field.name + "'.");
        });
    checkDenseFields();
    initializeSplits();
}

// The null check must stay first, since the later checks dereference the lease. Matching row
// counts matter because split rows index directly into the resident dataset.
void DeviceResidentNamedBatchSession::validateRequirements() {
    if (lease.dataset == nullptr) fail("DeviceResidentNamedBatchSession requires a dataset.");
    if (batchQueueDepth == 0) fail("DeviceResidentNamedBatchSession batch_queue_depth must be >= 1.");
    if (splitManifest.getDatasetId().toString() != lease->getDatasetId().toString())
        fail("DeviceResidentNamedBatchSession split manifest belongs to a different dataset.");
    if (splitManifest.getNumExamples() != lease->getNumExamples())
        fail("DeviceResidentNamedBatchSession split manifest row count does not match resident dataset.");
}

// Computes the specs from the layout rather than reading denseSpecs, which is still empty at this
// point. Masks count as dense fields, so a missing mask tensor is refused too.
void DeviceResidentNamedBatchSession::checkDenseFields() const {
    for (const BatchTensorSpec &spec : batchTensorSpecsFor(lease->getLayout()))
        if (!lease->hasTensor(spec.name))
            fail("DeviceResidentNamedBatchSession resident dataset is missing tensor '" + spec.name + "'.");
}

void DeviceResidentNamedBatchSession::initializeSplits() {
    // Must be filled before the loop, because every set allocated for a split's ring reads
    // denseSpecs.
    denseSpecs = batchTensorSpecsFor(lease->getLayout());
    for (ResidentSplitSource &source :
         residentSplitSources(splitManifest, batchPolicy.getRandomizeTrain(), batchPolicy.getRandomSeed()))
        initializeSplit(std::move(source));
}

void DeviceResidentNamedBatchSession::initializeSplit(ResidentSplitSource source) {
    auto runtime = std::make_unique<SplitRuntime>();
    runtime->initialize(std::move(source), getBatchSize());
    const TensorPlacement placement = lease->getPlacement();
    // A placement that is not on a GPU has no usable GPU number for the stream, so 0 is used.
    runtime->stream = Stream(placement.getMemDevice() == TensorPlacement::MemDevices::GPU
                                 ? static_cast<int32_t>(placement.getDeviceNum())
                                 : 0);
    // An empty split still gets a runtime, so its counts can be queried, but no buffers and an
    // empty ring.
    if (runtime->numExamples() > 0) {
        const TensorDescriptor rows(DataType::UINT64, {getBatchSize()});
        // One index buffer pair and one error word pair serve the whole split, not each set in the
        // ring. The index buffers are sized for a full batch.
        runtime->rowIndicesHost = Tensor(residentHostPlacement(), rows);
        runtime->rowIndicesDevice = Tensor(placement, rows);
        runtime->rowErrorWordDevice = Tensor(placement, TensorDescriptor(DataType::UINT32, {1}));
        runtime->rowErrorWordHost = Tensor(residentHostPlacement(), TensorDescriptor(DataType::UINT32, {1}));
        // Memory grows with depth times non-empty splits: a depth of 3 with two such splits
        // allocates 6 complete sets up front.
        for (uint64_t i = 0; i < batchQueueDepth; ++i) runtime->freeStorage.push_back(allocateBatchStorage());
    }
    // Copied out first, so the map key does not depend on a pointer that is being moved from in
    // the same call.
    const ExampleType exampleType = runtime->exampleType;
    // Two sources with the same example type would leave the second runtime out of the map, so a
    // failed insert is treated as an error.
    const bool inserted = runtimes.emplace(exampleType, std::move(runtime)).second;
    VEXA_CHECK(inserted);
}

Tensor DeviceResidentNamedBatchSession::allocateRaggedOffsetStaging(const RaggedTensorDescriptor &descriptor) const {
    return Tensor(residentHostPlacement(), descriptor.getRowPartition().getOffsetsDescriptor());
}

// Every tensor is allocated at full batch size, so a set fits any batch of the split without
// reallocation. Dense fields come from denseSpecs, ragged ones from the requirements that carry a
// descriptor.
DeviceResidentNamedBatchSession::SplitRuntime::BatchStorage DeviceResidentNamedBatchSession::allocateBatchStorage() const {
    SplitRuntime::BatchStorage storage;
    const TensorPlacement placement = lease->getPlacement();
    for (const BatchTensorSpec &spec : denseSpecs)
        storage.tensors.emplace(
            spec.name, Tensor(placement, TensorDescriptor(spec.dataType, residentBatchDimensions(spec.dimensions, getBatchSize()))));
    for (const auto &[id, requirement] : fieldRequirements) {
        // Requirements without a descriptor belong to dense fields, whose tensors the loop above
        // has already made.
        if (!requirement.raggedDescriptor.has_value()) continue;
        const RaggedTensorDescriptor &descriptor = *requirement.raggedDescriptor;
        const std::string name = fieldNameOf(id);
        Tensor values(placement, descriptor.getValuesDescriptor());
        Tensor offsets(placement, descriptor.getRowPartition().getOffsetsDescriptor());
        storage.raggedTensors.emplace(name, RaggedTensor(values, RowPartitionRuntime(offsets, descriptor.getRowPartition())));
        // Staging belongs to the set rather than the split and shares the offsets' descriptor, so
        // host and device copies match in type and length.
        storage.raggedOffsetStaging.emplace(name, allocateRaggedOffsetStaging(descriptor));
    }
    return storage;
}

std::string DeviceResidentNamedBatchSession::fieldNameOf(uint64_t fieldId) const {
    return lease->getSchema().getField(fieldId).name;
}

DeviceResidentNamedBatchSession::SplitRuntime &DeviceResidentNamedBatchSession::runtimeFor(ExampleType exampleType) {
    return residentSplitRuntime(runtimes, exampleType, "DeviceResidentNamedBatchSession does not contain requested split.");
}

const DeviceResidentNamedBatchSession::SplitRuntime &DeviceResidentNamedBatchSession::runtimeFor(
    ExampleType exampleType) const {
    return residentSplitRuntime(runtimes, exampleType, "DeviceResidentNamedBatchSession does not contain requested split.");
}

uint64_t DeviceResidentNamedBatchSession::getNumBatchesPerEpoch(ExampleType exampleType) {
    return runtimeFor(exampleType).batchesPerEpoch;
}

uint64_t DeviceResidentNamedBatchSession::getNumExamples(ExampleType exampleType) {
    return runtimeFor(exampleType).numExamples();
}

uint64_t DeviceResidentNamedBatchSession::getNextBatchNum(ExampleType exampleType) {
    return runtimeFor(exampleType).nextBatchNumber();
}

DeviceResidentNamedBatchSessionStats DeviceResidentNamedBatchSession::getStatsSnapshot(ExampleType exampleType) const {
    const SplitRuntime &runtime = runtimeFor(exampleType);
    // The map holds pointers, so a const method can still reach the mutable runtime, which it
    // needs in order to lock the mutex.
    SplitRuntime &mutableRuntime = *runtimes.at(exampleType);
    std::lock_guard<std::mutex> lock(mutableRuntime.mutex);
    // Counters and free count are copied under one lock and so agree with each other. Sets waiting
    // on consumer events sit in pendingBatches and are not counted as free.
    return {runtime.splitName,     runtime.batchesGathered,   runtime.batchesReturned, runtime.freeStorage.size(),
            batchQueueDepth,       lease->getNumExamples(),   lease->totalBytes()};
}

// Both kinds of field share the dataset's single placement; a name it does not hold gives an empty
// optional instead of an error.
std::optional<TensorPlacement> DeviceResidentNamedBatchSession::getBatchTensorPlacement(const std::string &name) const {
    const DeviceResidentNamedDataset *dataset = lease.get();
    if (dataset->hasTensor(name)) return dataset->getPlacement();
    if (dataset->hasSnapshotRaggedField(name)) return dataset->getPlacement();
    return std::nullopt;
}

// Accepted only while every split is untouched: a batch number, gather or return above zero fails
// the check. Each split is locked in turn, not all together.
void DeviceResidentNamedBatchSession::setBatchTailModeForRuntimeImpl(BatchTailMode) {
    for (auto &[exampleType, runtime] : runtimes) {
        VEXA_CHECK(runtime != nullptr);
        std::lock_guard<std::mutex> lock(runtime->mutex);
        VEXA_CHECK(runtime->nextBatchNum == 0);
        VEXA_CHECK(runtime->batchesGathered == 0);
        VEXA_CHECK(runtime->batchesReturned == 0);
    }
}

void DeviceResidentNamedBatchSession::validateReturnedBatch(const Batch &batch) const {
    const DeviceResidentNamedDataset *dataset = lease.get();
    uint64_t raggedCount = 0;
    for (const auto &[id, requirement] : fieldRequirements)
        if (requirement.raggedDescriptor.has_value()) ++raggedCount;
    // The exact count, together with the lookups by name below, also rules out extra fields: 4
    // dense specs and 1 ragged field need exactly 5 values.
    if (batch.getValues().size() != denseSpecs.size() + raggedCount)
        fail("DeviceResidentNamedBatchSession returned batch has wrong field count.");
    for (const BatchTensorSpec &spec : denseSpecs) {
        if (!batch.contains(spec.name) || !batch.isTensor(spec.name))
            fail("DeviceResidentNamedBatchSession returned batch is missing tensor '" + spec.name + "'.");
        const Tensor &tensor = batch.getTensor(spec.name);
        if (!tensor.isInitialized())
            fail("DeviceResidentNamedBatchSession returned batch contains uninitialized tensor '" + spec.name + "'.");
        if (!(tensor.getPlacement() == dataset->getPlacement()))
            fail("DeviceResidentNamedBatchSession returned batch tensor '" + spec.name +
                 "' is not on the resident dataset placement.");
        // The expected shape uses the full batch size even for a batch with fewer valid examples,
        // because the set must go back to the ring at its allocated size.
        if (tensor.getDataType() != spec.dataType ||
            tensor.getDimensions() != residentBatchDimensions(spec.dimensions, getBatchSize()))
            fail("DeviceResidentNamedBatchSession returned batch tensor '" + spec.name + "' has the wrong descriptor.");
    }
    for (const auto &[id, requirement] : fieldRequirements) {
        if (!requirement.raggedDescriptor.has_value()) continue;
        const std::string name = fieldNameOf(id);
        if (!batch.contains(name) || !batch.isRaggedTensor(name))
            fail("DeviceResidentNamedBatchSession returned batch is missing ragged tensor '" + name + "'.");
        const RaggedTensor &ragged = batch.getRaggedTensor(name);
        // Initialisation is tested first so that short-circuiting keeps the placement and
        // descriptor reads away from an empty ragged tensor. The descriptor is rebuilt from values
        // and row partition, so a change in either is caught.
        const bool matches = ragged.isInitialized() && ragged.getValues().getPlacement() == dataset->getPlacement() &&
                             RaggedTensorDescriptor(ragged.getValues().getDescriptor(),
                                                    ragged.getRowPartitionRuntime().getDescriptor()) == *requirement.raggedDescriptor;
        if (!matches)
            fail("DeviceResidentNamedBatchSession returned ragged tensor '" + name +
                 "' has the wrong placement or descriptor.");
    }
}

}  // namespace VexaImplementation
