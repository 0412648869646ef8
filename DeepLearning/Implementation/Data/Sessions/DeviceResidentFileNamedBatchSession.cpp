// Construction, the per-split slot pools, the row selection and the queries of the resident file
// session; see DeviceResidentFileNamedBatchSession.h. Producing and taking back batches is in
// DeviceResidentFileNamedBatchSessionBatches.cpp, the window cache leases in
// DeviceResidentFileNamedBatchSessionWindowL2.cpp.
#include "DeepLearning/Implementation/Data/Sessions/DeviceResidentFileNamedBatchSession.h"

#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"
#include "DeepLearning/Implementation/Data/Sessions/SessionFieldRequirements.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Serves batches from a compact dataset that already lies on its device, with one runtime per
// split. The constructor checks that dataset, description and manifest agree, sorts the fields
// into device-resident and CPU-read ones, and gives each non-empty split batchQueueDepth slots of
// each kind it needs. Used slots come back through releaseSlot(), to a free queue or, with events
// still open, to a pending queue. The split's mutex guards these queues, and slotAvailable signals
// returned slots and cancellation. The destructor waits for the pending events before it drops the
// pools.
[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

}  // namespace

// Lists direct tensors first, then each windowed tensor directly followed by its mask, if it has
// one. A mask holds one UINT8 per window step and counts as windowed. The reservation assumes a
// mask for every window: 3 direct tensors and 2 windows, one of them masked, reserve 3 + 2 * 2 = 7
// places and fill 6.
std::vector<DeviceResidentFileNamedBatchSession::BatchFieldSpec> batchFieldSpecsFor(const DatasetLayout &layout) {
    std::vector<DeviceResidentFileNamedBatchSession::BatchFieldSpec> specs;
    specs.reserve(layout.tensors().size() + 2 * layout.windowedTensors().size());
    for (const DatasetLayout::TensorSpec &tensor : layout.tensors())
        specs.push_back({tensor.name, tensor.data_type, tensor.shape, false});
    for (const DatasetLayout::WindowedTensorSpec &windowed : layout.windowedTensors()) {
        specs.push_back({windowed.name, windowed.data_type, windowed.shape, true});
        if (windowed.mask_name.has_value())
            specs.push_back({*windowed.mask_name, DataType::UINT8, {windowed.windowLength()}, true});
    }
    return specs;
}

// Throws on the first mismatch, and makes all checks on the descriptions before it opens the
// reader or allocates slots. The base class is initialized before the members, so the batch size
// is read before `session` is moved from.
DeviceResidentFileNamedBatchSession::DeviceResidentFileNamedBatchSession(
    Vexa::DatasetMaterializationDescription description, Vexa::DeviceDatasetSessionDescription session,
    Vexa::DeviceDatasetLease datasetLease, uint64_t queueDepth, uint64_t readerDepth, std::string datasetName)
    : Vexa::BatchSession(session.batchPolicy.getBatchSize()),
      datasetDescription(std::move(description)),
      sessionDescription(std::move(session)),
      lease(std::move(datasetLease)),
      batchQueueDepth(queueDepth),
      readerQueueDepth(readerDepth) {
    setDatasetName(std::move(datasetName));
    if (lease.dataset == nullptr) fail("DeviceResidentFileNamedBatchSession requires a device dataset.");
    // Taken from the member, because the `description` parameter has been moved from. The
    // reference stays valid as long as the session does.
    const DatasetLayout &layout = datasetDescription.layout;
    if (!layout.hasWindowedTensors() && !layout.hasRaggedTensors())
        fail("DeviceResidentFileNamedBatchSession requires at least one windowed or ragged tensor.");
    const DeviceResidentNamedDataset &dataset = *lease.dataset;
    if (!dataset.isCompact()) fail("DeviceResidentFileNamedBatchSession requires compact file device storage.");
    if (batchQueueDepth == 0) fail("DeviceResidentFileNamedBatchSession batch_queue_depth must be >= 1.");
    if (!(dataset.getDatasetId() == datasetDescription.datasetId) ||
        dataset.getNumExamples() != datasetDescription.numExamples)
        fail("DeviceResidentFileNamedBatchSession resident dataset does not match source dataset description.");
    const Vexa::DatasetSplitManifest &manifest = sessionDescription.splitManifest;
    if (!(manifest.getDatasetId() == datasetDescription.datasetId) ||
        manifest.getNumExamples() != datasetDescription.numExamples)
        fail("DeviceResidentFileNamedBatchSession split manifest does not match source dataset.");

    fieldRequirements = sessionDescription.fieldRequirements;
    // The callback adds this session's own condition to the shared checks: a ragged field must
    // also be present in the resident dataset.
    raggedFieldNames = checkSessionFieldRequirements(
        fieldRequirements, datasetDescription.schema, getBatchSize(), "DeviceResidentFileNamedBatchSession",
        [&](const Vexa::DatasetField &field) {
            if (!dataset.hasCompactRaggedField(field.name))
                fail("DeviceResidentFileNamedBatchSession compact resident dataset is missing ragged field '" +
                     field.name + "'.");
        });

    fieldSpecs = batchFieldSpecsFor(layout);
    bool compactDirect = false;
    // A field with compact storage of any kind is served from the device. Without it, a windowed
    // field is an error, since windows have no CPU path here, while a direct field falls back to
    // the reader.
    for (const BatchFieldSpec &spec : fieldSpecs) {
        if (dataset.hasCompactDirectField(spec.name) || dataset.hasCompactWindowField(spec.name) ||
            dataset.hasCompactRaggedField(spec.name)) {
            compactResidentFieldNames.insert(spec.name);
            if (!spec.windowed) compactDirect = true;
        } else if (spec.windowed) {
            fail("DeviceResidentFileNamedBatchSession compact resident dataset is missing window field '" + spec.name + "'.");
        } else {
            cpuDirectFieldNames.insert(spec.name);
        }
    }
    // Direct fields must not be split between the two paths. If `a` is resident and `b` is not,
    // compactDirect is true and cpuDirectFieldNames holds `b`, so the session is refused. Resident
    // windows beside CPU direct fields are accepted, because windows do not set compactDirect.
    if (compactDirect && !cpuDirectFieldNames.empty())
        fail("DeviceResidentFileNamedBatchSession requires direct fields to be either all compact-resident or all CPU-backed.");
    // Without CPU direct fields the reader stays null, readerQueueDepth may be 0, and
    // initializeSplit() creates no reader sessions.
    if (!cpuDirectFieldNames.empty()) {
        if (readerQueueDepth == 0)
            fail("DeviceResidentFileNamedBatchSession reader_queue_depth must be >= 1 when CPU direct fields are used.");
        // The reader's direct loads refuse layouts with ragged tensors: refuse here, before any batch.
        if (layout.hasRaggedTensors())
            fail("DeviceResidentFileNamedBatchSession cannot read CPU direct fields of a dataset with ragged tensors.");
        reader = IndexedDatasetReader::openDataset(datasetDescription.datasetPath, layout);
        if (reader->getNumExamples() != datasetDescription.numExamples)
            fail("DeviceResidentFileNamedBatchSession source dataset row count changed.");
    }

    initializeWindowL2CacheLeases();

    // Comes after the reader is opened, because initializeSplit() creates each split's reader
    // session from it.
    for (ResidentSplitSource &source : residentSplitSources(manifest, sessionDescription.batchPolicy.getRandomizeTrain(),
                                                            sessionDescription.batchPolicy.getRandomSeed()))
        initializeSplit(std::move(source));
}

const DeviceResidentNamedDataset &DeviceResidentFileNamedBatchSession::residentDataset() const {
    if (lease.dataset == nullptr) fail("DeviceDatasetLease is empty.");
    return *lease.dataset;
}

// Builds a split's runtime completely before entering it in the map, so an exception on the way
// leaves no half-built entry. A split without examples is entered too, so that queries find it,
// but it gets no slots and no reader session.
void DeviceResidentFileNamedBatchSession::initializeSplit(ResidentSplitSource source) {
    auto runtime = std::make_unique<SplitRuntime>();
    runtime->initialize(std::move(source), getBatchSize());
    const TensorPlacement placement = residentDataset().getPlacement();
    const int32_t gpu =
        placement.getMemDevice() == TensorPlacement::MemDevices::GPU ? static_cast<int32_t>(placement.getDeviceNum()) : 0;
    // Two streams have no order between them. Work that depends on the other stream needs an
    // event, such as the rowsReadyEvent that the field materializer waits for.
    runtime->uploadStream = Stream(gpu);
    runtime->materializationStream = Stream(gpu);
    if (runtime->numExamples() > 0) {
        if (reader != nullptr) runtime->readerSession = reader->createSession(readerQueueDepth);
        // The pools in use get equally many slots, so a batch that takes one of each kind is
        // limited by batchQueueDepth alone. With depth 3 there are slots 0, 1 and 2 in each pool.
        for (uint64_t i = 0; i < batchQueueDepth; ++i) {
            runtime->freeSelectionSlots.push_back(allocateSelectionSlot(i));
            if (!cpuDirectFieldNames.empty()) runtime->freeDirectSlots.push_back(allocateDirectSlot(i));
            if (!raggedFieldNames.empty()) runtime->freeRaggedSlots.push_back(allocateRaggedSlot(i));
        }
    }
    // Copied first, because `runtime` is handed over in the call that needs the key.
    const ExampleType exampleType = runtime->exampleType;
    const bool inserted = runtimes.emplace(exampleType, std::move(runtime)).second;
    // emplace() leaves an existing entry alone, so this catches two sources for the same split.
    VEXA_CHECK(inserted);
}

// Allocates one host and one device buffer of equal size that hold the row indices followed by
// room for the window plans. All sizes are for a full batch, so the slot can be reused for any
// batch without a new allocation. With batch size 4 and two plans of 16 and 8 bytes per row, that
// is 4 + 4 * 2 + 4 * 1 = 16 words.
std::shared_ptr<DeviceResidentFileSelectionSlot> DeviceResidentFileNamedBatchSession::allocateSelectionSlot(
    uint64_t slotIndex) const {
    const DeviceResidentNamedDataset &dataset = residentDataset();
    auto slot = std::make_shared<DeviceResidentFileSelectionSlot>();
    slot->state = std::make_shared<DeviceResidentFileSelectionState>();
    DeviceResidentFileSelectionState &state = *slot->state;
    state.dataset = lease.dataset;
    state.slotIndex = slotIndex;
    state.windowPlanNames = dataset.compactWindowPlanNames();
    const uint64_t batchSize = getBatchSize();
    // Room for a full batch of every plan after the row indices.
    uint64_t metadataWords = batchSize;
    for (const std::string &plan : state.windowPlanNames) {
        // The buffers are counted in 64-bit words, hence bytes divided by 8.
        const uint64_t wordsPerRow = dataset.compactWindowPlanBytesPerRow(plan) / 8;
        // Tests the product by division, so the test itself cannot overflow; the first condition
        // keeps a batch size of 0 from dividing by zero.
        VEXA_CHECK(batchSize == 0 || wordsPerRow <= std::numeric_limits<uint64_t>::max() / batchSize);
        const uint64_t maxPlanWords = batchSize * wordsPerRow;
        // The same for the sum: subtracting from the maximum cannot wrap, while adding first
        // could.
        VEXA_CHECK(maxPlanWords <= std::numeric_limits<uint64_t>::max() - metadataWords);
        metadataWords += maxPlanWords;
    }
    const TensorDescriptor words(DataType::UINT64, {metadataWords});
    state.metadataHost = Tensor(residentHostPlacement(), words);
    state.metadataDevice = Tensor(dataset.getPlacement(), words);
    // Views of the first batchSize words, not separate memory: writing the host view fills the
    // start of metadataHost.
    state.rowIndicesHost = state.metadataHost.aliasView({batchSize}, {1}, 0);
    state.rowIndicesDevice = state.metadataDevice.aliasView({batchSize}, {1}, 0);
    // Enters every plan name now, with an empty tensor. The materializer's constructor requires
    // the key to exist.
    for (const std::string &plan : state.windowPlanNames) {
        state.windowPlansHost.emplace(plan, Tensor());
        state.windowPlansDevice.emplace(plan, Tensor());
    }
    return slot;
}

// Holds host tensors for the CPU direct fields only, each sized for a full batch.
std::shared_ptr<DeviceResidentFileDirectSlot> DeviceResidentFileNamedBatchSession::allocateDirectSlot(uint64_t slotIndex) const {
    auto slot = std::make_shared<DeviceResidentFileDirectSlot>();
    slot->slotIndex = slotIndex;
    for (const BatchFieldSpec &spec : fieldSpecs)
        if (cpuDirectFieldNames.count(spec.name) != 0)
            slot->hostTensors.emplace(
                spec.name, Tensor(residentHostPlacement(),
                                  TensorDescriptor(spec.dataType, residentBatchDimensions(spec.dimensions, getBatchSize()))));
    return slot;
}

// Requirements are keyed by field id and the slot's maps by field name, so the schema translates
// between them. Values and offsets lie on the dataset's device; a second offsets tensor with the
// same descriptor lies in host memory.
std::shared_ptr<DeviceResidentFileRaggedSlot> DeviceResidentFileNamedBatchSession::allocateRaggedSlot(uint64_t slotIndex) const {
    const TensorPlacement placement = residentDataset().getPlacement();
    auto slot = std::make_shared<DeviceResidentFileRaggedSlot>();
    slot->slotIndex = slotIndex;
    for (const auto &[id, requirement] : fieldRequirements) {
        if (!requirement.raggedDescriptor.has_value()) continue;
        const RaggedTensorDescriptor &descriptor = *requirement.raggedDescriptor;
        const std::string &name = datasetDescription.schema.getField(id).name;
        const TensorDescriptor offsetsDescriptor = descriptor.getRowPartition().getOffsetsDescriptor();
        Tensor values(placement, descriptor.getValuesDescriptor());
        Tensor offsets(placement, offsetsDescriptor);
        slot->raggedTensors.emplace(name, RaggedTensor(values, RowPartitionRuntime(offsets, descriptor.getRowPartition())));
        slot->hostOffsetTensors.emplace(name, Tensor(residentHostPlacement(), offsetsDescriptor));
    }
    return slot;
}

// Asks for validExampleCount source rows, which may be fewer than the view holds. With batch size
// 8 and 5 valid examples, entries 5 to 7 are not part of the batch. The count is therefore stored
// in the state, from where the materializer passes it on with the indices.
void DeviceResidentFileNamedBatchSession::fillRowIndexTensor(SplitRuntime &runtime,
                                                             DeviceResidentFileSelectionSlot &selectionSlot,
                                                             uint32_t validExampleCount) {
    VEXA_CHECK(runtime.numExamples() > 0);
    VEXA_CHECK(selectionSlot.state != nullptr);
    VEXA_CHECK(validExampleCount >= 1);
    VEXA_CHECK(validExampleCount <= getBatchSize());
    DeviceResidentFileSelectionState &state = *selectionSlot.state;
    state.validExampleCount = validExampleCount;
    nextResidentSourceRows(runtime, state.rowIndicesHost.getMemPtr<uint64_t>(), validExampleCount,
                           datasetDescription.numExamples);
}

// Shared by the three slot kinds; the two member pointers choose the free and the pending queue.
// Being noexcept, it ignores a null slot or an unknown split, so a caller may pass on a slot it
// never had.
template <typename Slot>
void releaseSlot(std::map<ExampleType, std::unique_ptr<DeviceResidentFileNamedBatchSession::SplitRuntime>> &runtimes,
                 ExampleType exampleType, std::shared_ptr<Slot> slot, std::vector<Event> events,
                 std::deque<std::shared_ptr<Slot>> DeviceResidentFileNamedBatchSession::SplitRuntime::*freeQueue,
                 std::deque<DeviceResidentFilePending<Slot>> DeviceResidentFileNamedBatchSession::SplitRuntime::*pendingQueue) noexcept {
    if (slot == nullptr) return;
    const auto found = runtimes.find(exampleType);
    if (found == runtimes.end() || found->second == nullptr) return;
    DeviceResidentFileNamedBatchSession::SplitRuntime &runtime = *found->second;
    try {
        {
            std::lock_guard<std::mutex> lock(runtime.mutex);
            // Without events the slot can be reused at once. With events, device work may still be
            // using its buffers, so the events are queued together with the slot and must complete
            // before it is reused.
            if (events.empty())
                (runtime.*freeQueue).push_back(std::move(slot));
            else
                (runtime.*pendingQueue).push_back({std::move(slot), std::move(events)});
        }
        // Called after the mutex is released, so the woken thread need not wait for it. A pending
        // slot wakes a waiter too, although its events may still be open.
        runtime.slotAvailable.notify_one();
    } catch (...) {
        // Out of memory while queueing: the pool serves with one slot fewer; nothing waits here.
    }
}

void DeviceResidentFileNamedBatchSession::releaseSelectionSlot(ExampleType exampleType,
                                                               std::shared_ptr<DeviceResidentFileSelectionSlot> slot,
                                                               std::vector<Event> events) noexcept {
    releaseSlot(runtimes, exampleType, std::move(slot), std::move(events), &SplitRuntime::freeSelectionSlots,
                &SplitRuntime::pendingSelections);
}

void DeviceResidentFileNamedBatchSession::releaseDirectSlot(ExampleType exampleType,
                                                            std::shared_ptr<DeviceResidentFileDirectSlot> slot,
                                                            std::vector<Event> events) noexcept {
    releaseSlot(runtimes, exampleType, std::move(slot), std::move(events), &SplitRuntime::freeDirectSlots,
                &SplitRuntime::pendingDirectSlots);
}

void DeviceResidentFileNamedBatchSession::releaseRaggedSlot(ExampleType exampleType,
                                                            std::shared_ptr<DeviceResidentFileRaggedSlot> slot,
                                                            std::vector<Event> events) noexcept {
    releaseSlot(runtimes, exampleType, std::move(slot), std::move(events), &SplitRuntime::freeRaggedSlots,
                &SplitRuntime::pendingRaggedSlots);
}

DeviceResidentFileNamedBatchSession::SplitRuntime &DeviceResidentFileNamedBatchSession::runtimeFor(ExampleType exampleType) {
    return residentSplitRuntime(runtimes, exampleType, "DeviceResidentFileNamedBatchSession does not contain requested split.");
}

const DeviceResidentFileNamedBatchSession::SplitRuntime &DeviceResidentFileNamedBatchSession::runtimeFor(
    ExampleType exampleType) const {
    return residentSplitRuntime(runtimes, exampleType, "DeviceResidentFileNamedBatchSession does not contain requested split.");
}

uint64_t DeviceResidentFileNamedBatchSession::getNumBatchesPerEpoch(ExampleType exampleType) {
    return runtimeFor(exampleType).batchesPerEpoch;
}

uint64_t DeviceResidentFileNamedBatchSession::getNumExamples(ExampleType exampleType) {
    return runtimeFor(exampleType).numExamples();
}

uint64_t DeviceResidentFileNamedBatchSession::getNextBatchNum(ExampleType exampleType) {
    return runtimeFor(exampleType).nextBatchNumber();
}

// Returns no placement both for unknown names and for compact resident fields, whose values are
// materialized later. getBatchFieldSourceDescription() tells the two apart. Ragged names are
// tested first, because their tensors already lie on the device in the slot.
std::optional<TensorPlacement> DeviceResidentFileNamedBatchSession::getBatchTensorPlacement(const std::string &name) const {
    if (raggedFieldNames.count(name) != 0) return residentDataset().getPlacement();
    const auto spec = std::find_if(fieldSpecs.begin(), fieldSpecs.end(), [&](const BatchFieldSpec &s) { return s.name == name; });
    if (spec == fieldSpecs.end() || compactResidentFieldNames.count(name) != 0) return std::nullopt;
    return residentHostPlacement();
}

// The first value is 1 only for compact resident fields that are not ragged. An unknown name gives
// 0 without a placement, whereas ragged and CPU direct fields give 0 with one.
Vexa::BatchFieldSourceDescription DeviceResidentFileNamedBatchSession::getBatchFieldSourceDescription(
    const std::string &name) const {
    if (raggedFieldNames.count(name) != 0) return {0, residentDataset().getPlacement()};
    const auto spec = std::find_if(fieldSpecs.begin(), fieldSpecs.end(), [&](const BatchFieldSpec &s) { return s.name == name; });
    if (spec == fieldSpecs.end()) return {0, std::nullopt};
    if (compactResidentFieldNames.count(name) != 0) return {1, residentDataset().getPlacement()};
    return {0, residentHostPlacement()};
}

// Does not use the mode itself; it only insists that no split has started. A batch number above 0
// or a slot in a pending queue means that batches were already produced under the earlier mode.
void DeviceResidentFileNamedBatchSession::setBatchTailModeForRuntimeImpl(BatchTailMode) {
    for (auto &[exampleType, runtime] : runtimes) {
        VEXA_CHECK(runtime != nullptr);
        std::lock_guard<std::mutex> lock(runtime->mutex);
        VEXA_CHECK(runtime->nextBatchNum == 0);
        VEXA_CHECK(runtime->pendingSelections.empty());
        VEXA_CHECK(runtime->pendingDirectSlots.empty());
        VEXA_CHECK(runtime->pendingRaggedSlots.empty());
    }
}

void DeviceResidentFileNamedBatchSession::cancel() {
    // The exchange lets only the first call go on, so the destructor can call cancel() again
    // without effect.
    if (cancelled.exchange(true)) return;
    for (auto &[exampleType, runtime] : runtimes) {
        if (runtime == nullptr) continue;
        // Held while notifying, so that a thread which tests `cancelled` under this mutex and then
        // waits cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(runtime->mutex);
        runtime->slotAvailable.notify_all();
    }
}

namespace {

// Blocks until every event of every record is done. The order does not matter, since all must
// complete before the buffers go.
template <typename Pending>
void synchronizeAll(std::deque<Pending> &pending) {
    for (Pending &record : pending)
        for (Event &event : record.events) event.synchronize();
}

}  // namespace

DeviceResidentFileNamedBatchSession::~DeviceResidentFileNamedBatchSession() {
    cancel();
    for (auto &[exampleType, runtime] : runtimes) {
        if (runtime == nullptr) continue;
        // Caught per split, so a failing event in one split does not keep the others from being
        // waited for, and no exception leaves the destructor.
        try {
            std::lock_guard<std::mutex> lock(runtime->mutex);
            synchronizeAll(runtime->pendingSelections);
            synchronizeAll(runtime->pendingDirectSlots);
            synchronizeAll(runtime->pendingRaggedSlots);
        } catch (...) {
        }
    }
    // The leases go before the pools, the pools before the dataset lease.
    windowL2CacheLeases.clear();
    // Clearing by hand fixes this order, whatever order the members are declared in.
    runtimes.clear();
}

}  // namespace VexaImplementation
