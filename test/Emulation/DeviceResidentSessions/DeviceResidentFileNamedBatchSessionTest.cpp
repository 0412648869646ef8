// The storage selection's compact road and the resident file session: batches whose window,
// mask, ragged and direct fields are materialised on the GPU (or read from the files) equal, byte
// for byte, the batches the host reader assembles from the same files; the fallbacks between the
// full and the mandatory field sets; the slot pools under failures; the window cache summary.
#include "Data/CompactDatasetFixtures.h"
#include "Data/DataTestFolder.h"
#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetMemoryEstimates.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetStorageSelection.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"
#include "DeepLearning/Implementation/Data/Sessions/DeviceResidentFileNamedBatchSession.h"
#include "Emulation/DeviceResidentSessions/ReleaseReaperTesting.h"
#include "Utilities/Common/PersistingL2.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstring>
#include <future>
#include <latch>

namespace {

using namespace Vexa;
using namespace VexaImplementation;
using VexaTest::gpu0;
using VexaTest::TemporaryFolder;
using VexaTest::drainReaper;
using VexaTest::memoryReleaseCalls;
using VexaTest::thrownText;

// Only the first `bytes` bytes are read, so spare capacity behind the valid rows stays out of
// comparisons. A failed device copy is recorded as a test failure and the zero-filled buffer is
// still returned.
std::vector<uint8_t> bytesOf(const Tensor &tensor, uint64_t bytes) {
    std::vector<uint8_t> out(bytes);
    // Leaves before the tensor's pointer is asked for, so a ragged batch without values needs no
    // copy at all.
    if (bytes == 0)
        return out;
    if (tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU)
        std::memcpy(out.data(), tensor.getMemPtr<void>(), bytes);
    else
        EXPECT_EQ(cudaMemcpy(out.data(), tensor.getMemPtr<void>(), bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
}

/// The bytes of a field's first `rows` rows, materialising a device reference on a stream of its own.
std::vector<uint8_t> fieldBytes(const Batch &batch, const std::string &name, uint64_t rows) {
    // A field arrives either as a finished tensor or as a reference that still has to be gathered;
    // both end as plain host bytes, which lets one helper compare host and device sessions.
    if (batch.isTensor(name)) {
        const Tensor &tensor = batch.getTensor(name);
        // The first dimension is the batch, so total bytes over that dimension is the row size.
        // For 4 rows in 48 bytes, asking for 2 rows gives 2 * 48 / 4 = 24.
        return bytesOf(tensor, rows * tensor.getArraySizeInBytes() / tensor.getDimensions().front());
    }
    const DeviceBatchReference &reference = batch.getDeviceBatchReference(name);
    Tensor destination(reference.getOutputPlacement(), reference.getOutputDescriptor());
    Stream stream(0);
    reference.enqueueMaterialization(destination, stream);
    // Recorded after the gather is enqueued, on the same stream, so the recorded point covers the
    // read of the slot's memory.
    batch.findSourceReference(name)->recordConsumption(stream);
    // The gather is only queued until here; without this wait the copy below could read a
    // destination that is not yet written.
    stream.synchronize();
    return bytesOf(destination, rows * destination.getArraySizeInBytes() / destination.getDimensions().front());
}

/// Row offsets (as u64) and the values they cover of a ragged field's first `rows` rows.
std::pair<std::vector<uint64_t>, std::vector<uint8_t>> raggedBytes(const RaggedTensor &ragged, uint64_t rows) {
    const Tensor &offsets = ragged.getRowPartitionRuntime().getOffsets();
    const std::vector<uint8_t> raw = bytesOf(offsets, offsets.getArraySizeInBytes());
    // A partition of `rows` rows has `rows + 1` offsets; the last one is the end of the last row.
    std::vector<uint64_t> wide(rows + 1);
    for (uint64_t i = 0; i <= rows; ++i) {
        // Offsets may be 32 or 64 bits wide, as the descriptor asks. Widening both to u64 compares
        // the positions and not their storage width.
        if (offsets.getDataType() == DataType::UINT32) {
            uint32_t v;
            std::memcpy(&v, raw.data() + 4 * i, 4);
            wide[i] = v;
        } else {
            std::memcpy(&wide[i], raw.data() + 8 * i, 8);
        }
    }
    const Tensor &values = ragged.getValues();
    // Size of one value including its inner dimensions: a UINT16 tensor of {16, 2} has 64 bytes,
    // so 64 / 16 = 4 bytes per value.
    const uint64_t valueBytes = values.getArraySizeInBytes() / values.getDimensions().front();
    // The last offset read is the number of values in use, so whatever lies in the buffer beyond
    // it is not compared.
    return {wide, bytesOf(values, wide[rows] * valueBytes)};
}

// The members depend on their declaration order: the folder must exist before the dataset is
// written into it, the dataset is opened from those files, and the splits are built from the open
// dataset. Destruction runs in reverse, so the folder goes last.
class ResidentFileSessionTest : public ::testing::Test {
   protected:
    TemporaryFolder folder;
    DatasetMaterializationDescription description = VexaTest::writeIndexed(folder.path() / "d");
    std::shared_ptr<FileDataset> dataset = FileDataset::open(folder.path() / "d");
    // Five training examples in batches of two give batches 0, 1 and 2, the last with a single
    // example. The batch numbers expected further down rest on this.
    DatasetSplitManifest splits{*dataset, ExampleIndexSet::contiguous(0, 5), ExampleIndexSet::contiguous(1, 3),
                                std::nullopt};
    TrainingData::Requirements requirements;

    void SetUp() override {
        // The reservations are kept outside the fixture, so those of an earlier test could
        // otherwise change what admission decides here.
        resetDeviceDatasetMemoryReservationsForTesting();
        const DatasetSchema &schema = dataset->getSchema();
        for (const char *name : {"a", "w", "m"}) {
            const uint64_t id = schema.getField(name).id;
            requirements[id] = {id, std::nullopt};
        }
        const uint64_t r = schema.getField("r").id;
        // Room for 16 values of two UINT16 each, over 2 rows. The row count has to equal the batch
        // size of `trainingData`, and the 16 appears in both descriptors.
        requirements[r] = {r, RaggedTensorDescriptor(TensorDescriptor(DataType::UINT16, {16, 2}),
                                                     RowPartitionDescriptor(2, 16, 0, DataType::UINT64))};
    }
    TrainingData trainingData(DeviceDatasetStorage storage, bool shuffle = false,
                              WindowedDeviceCache cache = WindowedDeviceCache::Auto) const {
        DatasetAccessPolicy access;
        access.deviceStorage = storage;
        access.windowedDeviceCache = cache;
        // The seed is fixed whenever shuffling is on, so separately opened sessions draw the same
        // order and can be compared batch by batch.
        return TrainingData(dataset, splits, BatchPolicy(2, shuffle, shuffle ? std::optional<uint64_t>(3) : std::nullopt),
                            access, "windows");
    }
    /// The required bytes of the mandatory (window, mask, ragged) field set, as admission sees them.
    uint64_t mandatoryRequiredBytes(const TrainingData &data, uint64_t depth) const {
        // Uses the same estimators as the library, so the tests pin down which field set a refusal
        // quotes and not a literal byte count. The direct field "a" is left out on purpose, and
        // `depth` must be the one given to the selection.
        const DeviceDatasetSessionDescription session = describeDeviceDatasetSession(data, requirements);
        return compactRequiredBytes(estimateCompactStorageAllocationBytes(description, {"w", "m", "r"}), description,
                                    session, depth);
    }
};

/// Two epochs of both splits: every field's valid rows, the batch numbers and valid counts equal
/// the host reader's.
void expectHostReadersBatches(BatchSession &host, BatchSession &device, const std::vector<std::string> &fields,
                              const std::vector<std::string> &raggedFields) {
    for (ExampleType split : {ExampleType::TRAIN, ExampleType::VALIDATE}) {
        ASSERT_EQ(device.getNumBatchesPerEpoch(split), host.getNumBatchesPerEpoch(split));
        // Running past the first epoch also covers the step from one epoch to the next, where a
        // shuffled order or a short last batch could drift apart.
        for (uint64_t b = 0; b < 2 * device.getNumBatchesPerEpoch(split); ++b) {
            // The two start values differ, so a session that fails to write its batch number
            // cannot pass the comparison by accident.
            uint64_t hostNum = 99, deviceNum = 98;
            BatchLease expected = host.leaseBatch(split, hostNum);
            BatchLease actual = device.leaseBatch(split, deviceNum);
            EXPECT_EQ(deviceNum, hostNum);
            const std::optional<uint32_t> valid = expected.get().getValidExampleCount();
            EXPECT_EQ(actual.get().getValidExampleCount(), valid);
            // Without a valid count the whole batch is compared. With one, the rows after it are
            // ignored, since only valid rows have to match.
            const uint64_t rows = valid.value_or(uint32_t(host.getBatchSize()));
            for (const std::string &name : fields)
                EXPECT_EQ(fieldBytes(actual.get(), name, rows), fieldBytes(expected.get(), name, rows)) << name << " batch " << b;
            for (const std::string &name : raggedFields)
                EXPECT_EQ(raggedBytes(actual.get().getRaggedTensor(name), rows),
                          raggedBytes(expected.get().getRaggedTensor(name), rows))
                    << name << " batch " << b;
        }
    }
}

// Indexed windows with their mask, ragged values and a resident direct field, in order and
// shuffled with a seed.
TEST_F(ResidentFileSessionTest, BatchesEqualTheHostReadersBatches) {
    for (const bool shuffle : {false, true}) {
        SCOPED_TRACE(shuffle ? "shuffled" : "in order");
        // `SetUp` runs once per test and not per round, so the second round clears the
        // reservations itself.
        resetDeviceDatasetMemoryReservationsForTesting();
        const TrainingData data = trainingData(DeviceDatasetStorage::Strict, shuffle);
        // The reference is a session of its own. Handing it to the selection as well would let
        // both sides draw from the same sequence of batches.
        const std::shared_ptr<BatchSession> host = data.openSession(2, requirements);
        const DeviceDatasetStorageSelection selection =
            selectDeviceDatasetStorageSession(data.openSession(2, requirements), data, gpu0(), 2);
        // Must stop the test: an unused selection returns the file session it was given, and
        // comparing one host reader with another would pass without touching the GPU path.
        ASSERT_TRUE(selection.report.used) << selection.report.reason;
        EXPECT_EQ(selection.report.reason, "compact_file_residency");
        auto device = std::dynamic_pointer_cast<DeviceResidentFileNamedBatchSession>(selection.session);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->getBatchFieldSourceDescription("a").kind, 1u);
        EXPECT_EQ(device->getBatchFieldSourceDescription("w").kind, 1u);
        // The ragged field is placed on the GPU as a tensor, so `raggedBytes` reads it directly
        // with no reference to materialise.
        EXPECT_EQ(device->getBatchTensorPlacement("r"), gpu0());
        expectHostReadersBatches(*host, *device, {"a", "w", "m"}, {"r"});
    }
}

// Affine windows served with the mandatory set only: the direct field is read from the files into
// host tensors, the windows are gathered on the GPU.
TEST_F(ResidentFileSessionTest, DirectFieldsReadFromTheFiles) {
    const DatasetMaterializationDescription affine = VexaTest::writeAffine(folder.path() / "affine");
    const auto affineDataset = FileDataset::open(folder.path() / "affine");
    // Eight training examples in batches of three leave a last batch of two, so the short tail is
    // also covered for the mixed host and GPU fields.
    const DatasetSplitManifest affineSplits(*affineDataset, ExampleIndexSet::contiguous(0, 8),
                                            ExampleIndexSet::contiguous(2, 5), std::nullopt);
    DatasetAccessPolicy access;
    // A strict mode throws where best effort would quietly hand back the file session, so reaching
    // the checks below already shows that residency worked.
    access.deviceStorage = DeviceDatasetStorage::StrictWindowedOnly;
    const TrainingData data(affineDataset, affineSplits, BatchPolicy(3, true, 5), access, "affine");
    const std::shared_ptr<BatchSession> host = data.openSession(2);
    const DeviceDatasetStorageSelection selection = selectDeviceDatasetStorageSession(data.openSession(2), data, gpu0(), 2);
    EXPECT_EQ(selection.report.reason, "compact_windowed_residency");
    EXPECT_EQ(selection.session->getBatchTensorPlacement("d"), TensorPlacement(TensorPlacement::MemDevices::CPU, 0));
    EXPECT_EQ(selection.session->getBatchFieldSourceDescription("d").kind, 0u);
    // "d" comes as a host tensor and "w" as a device reference; `fieldBytes` takes a different
    // branch for each.
    expectHostReadersBatches(*host, *selection.session, {"d", "w"}, {});
}

// Admission refusals name the windowed dataset; best effort keeps the file session, strict throws;
// a second selection shares the resident copy.
TEST_F(ResidentFileSessionTest, ReportsTheCompactDecision) {
    const TrainingData bestEffort = trainingData(DeviceDatasetStorage::BestEffort);
    const std::shared_ptr<BatchSession> source = bestEffort.openSession(1, requirements);
    // The last argument leaves zero bytes available, which forces the refusal whatever the size of
    // the dataset.
    const DeviceDatasetStorageSelection refused = selectDeviceDatasetStorageSession(source, bestEffort, gpu0(), 1, 0);
    // Compares pointers: best effort must return the very session it received, not an equivalent
    // new one.
    EXPECT_EQ(refused.session, source);
    EXPECT_FALSE(refused.report.used);
    EXPECT_EQ(refused.report.reason, "insufficient_device_memory_for_windowed_dataset");
    // The refusal quotes the cost of the smaller mandatory set, not that of the full set with the
    // direct field.
    EXPECT_EQ(refused.report.requiredBytes, mandatoryRequiredBytes(bestEffort, 1));

    // The windowed-only mode never tries the full set, and the files' direct reads cannot serve a
    // dataset with ragged tensors: it fails before any batch.
    const TrainingData windowedOnly = trainingData(DeviceDatasetStorage::StrictWindowedOnly);
    // No memory limit is passed here, so admission succeeds and the error comes from constructing
    // the session. The text therefore carries the construction error inside the materialization
    // failure.
    EXPECT_EQ(thrownText([&] { selectDeviceDatasetStorageSession(source, windowedOnly, gpu0(), 1); }),
              "device_dataset_storage=strict_windowed_only could not materialize device-resident dataset: "
              "device_dataset_materialization_failed:DeviceResidentFileNamedBatchSession cannot read CPU direct "
              "fields of a dataset with ragged tensors. required_bytes=" +
                  std::to_string(mandatoryRequiredBytes(windowedOnly, 1)) + " required_unused_bytes=2147483648");

    const TrainingData strict = trainingData(DeviceDatasetStorage::Strict);
    EXPECT_EQ(thrownText([&] { selectDeviceDatasetStorageSession(source, strict, gpu0(), 1, 0); }),
              "device_dataset_storage=strict could not materialize device-resident dataset: "
              "insufficient_device_memory_for_windowed_dataset required_bytes=" +
                  std::to_string(mandatoryRequiredBytes(strict, 1)) + " required_unused_bytes=2147483648");
    // Stays alive until the end of the test, so its resident copy is still there for the second
    // selection to share.
    const DeviceDatasetStorageSelection first = selectDeviceDatasetStorageSession(source, strict, gpu0(), 1);
    EXPECT_EQ(first.report.reason, "compact_file_residency");
    EXPECT_TRUE(first.report.constructed);
    EXPECT_EQ(first.report.windowL2Status, "enabled");
    EXPECT_EQ(first.report.windowL2Sources, 1u);
    EXPECT_EQ(first.report.windowL2SourceBytes, 24u);
    EXPECT_EQ(first.report.windowL2HitRatio, 1.0f);
    const DeviceDatasetStorageSelection second = selectDeviceDatasetStorageSession(source, strict, gpu0(), 1);
    EXPECT_TRUE(second.report.cacheHit);
    // A value outside the known splits must be refused by name, not answered with a count of zero.
    EXPECT_EQ(thrownText([&] { second.session->getNumExamples(ExampleType(7)); }),
              "DeviceResidentFileNamedBatchSession does not contain requested split.");

    const TrainingData off = trainingData(DeviceDatasetStorage::Strict, false, WindowedDeviceCache::Off);
    // Switching the cache off by policy has a status of its own, distinct from a device that
    // refuses it.
    EXPECT_EQ(selectDeviceDatasetStorageSession(source, off, gpu0(), 1).report.windowL2Status, "disabled_by_policy");
}

// A batch over the ragged value budget fails clearly and every slot it took returns to its pool,
// so with one slot of each kind the next acquisitions still succeed; window fields hand their
// consumer the source's access-policy window.
TEST_F(ResidentFileSessionTest, FailedBatchesReturnTheirSlots) {
    const uint64_t r = dataset->getSchema().getField("r").id;
    // Lowers the budget to 4 values for the two rows, which the first batch meets and the second
    // exceeds. It has to be changed before the session is opened with these requirements.
    requirements[r].raggedDescriptor = RaggedTensorDescriptor(TensorDescriptor(DataType::UINT16, {4, 2}),
                                                              RowPartitionDescriptor(2, 4, 0, DataType::UINT32));
    const TrainingData data = trainingData(DeviceDatasetStorage::Strict);
    // A queue depth of one leaves a single slot of each kind, so one slot lost by a failure would
    // show up in the next acquisition.
    const DeviceDatasetStorageSelection selection =
        selectDeviceDatasetStorageSession(data.openSession(1, requirements), data, gpu0(), 1);
    const std::shared_ptr<BatchSession> session = selection.session;
    uint64_t batchNum = 0;
    {
        // The inner scope ends the lease before the next one is asked for; with a single slot,
        // holding both at once is not possible.
        BatchLease first = session->leaseBatch(ExampleType::TRAIN, batchNum);  // rows 0, 1: one value
        const std::optional<DeviceAccessPolicyWindow> window =
            first.get().getDeviceBatchReference("w").getAccessPolicy();
        ASSERT_TRUE(window.has_value());
        EXPECT_EQ(window->bytes, 24u);
        // A ratio of 1.0 asks CUDA to apply the caching hint to all of the 24-byte window and not
        // to a fraction of it.
        EXPECT_EQ(window->hitRatio, 1.0f);
        // The mask is a device reference too but carries no policy: the hint belongs to the window
        // source alone.
        EXPECT_FALSE(first.get().getDeviceBatchReference("m").getAccessPolicy().has_value());
    }
    // Rows 2, 3 hold 5 values, one more than the budget.
    EXPECT_EQ(thrownText([&] { session->leaseBatch(ExampleType::TRAIN, batchNum); }),
              "Device resident ragged field 'r' requires 5 active values at row 1, exceeding maxTotalValues=4.");
    // The failed batch keeps its number and is not retried: after batch 1 fails, the next lease is
    // batch 2, and the one after it starts the next epoch at 0.
    for (const uint64_t expected : {2u, 0u}) {
        BatchLease next = session->leaseBatch(ExampleType::TRAIN, batchNum);
        EXPECT_EQ(batchNum, expected);
    }
    // No lease is open at this point, so the refusal below is due to the cancellation and not to
    // an exhausted pool.
    session->cancel();
    EXPECT_EQ(thrownText([&] { session->leaseBatch(ExampleType::TRAIN, batchNum); }),
              "DeviceResidentFileNamedBatchSession has been cancelled.");
}

// Construction refuses what the session cannot serve.
TEST_F(ResidentFileSessionTest, ConstructionRefusals) {
    // The lease is put together by hand, past selection and admission, so the constructor's own
    // checks are what the cases below reach.
    DeviceDatasetLease lease;
    lease.dataset = DeviceResidentNamedDataset::fromCompactFileDataset(description, gpu0(), {});
    const TrainingData data = trainingData(DeviceDatasetStorage::Strict);
    const uint64_t r = dataset->getSchema().getField("r").id;
    auto construct = [&](TrainingData::Requirements wanted, uint64_t depth) {
        return thrownText([&] {
            // The session is a temporary and only the text of its exception matters; each case
            // changes one input of an otherwise valid call.
            DeviceResidentFileNamedBatchSession(description, describeDeviceDatasetSession(data, wanted), lease, depth, 1, "x");
        });
    };
    EXPECT_EQ(construct(requirements, 0), "DeviceResidentFileNamedBatchSession batch_queue_depth must be >= 1.");
    // With no requirements at all the ragged field is still served, and its size cannot be derived
    // without a descriptor.
    EXPECT_EQ(construct({}, 1),
              "DeviceResidentFileNamedBatchSession requires an explicit materialization descriptor for ragged field 'r'.");
    TrainingData::Requirements wrongBatch = requirements;
    // Three rows in the partition against a batch size of two; the value tensor is left correct so
    // that only the row count can cause the refusal.
    wrongBatch[r].raggedDescriptor = RaggedTensorDescriptor(TensorDescriptor(DataType::UINT16, {16, 2}),
                                                            RowPartitionDescriptor(3, 16, 0, DataType::UINT64));
    EXPECT_EQ(construct(wrongBatch, 1),
              "DeviceResidentFileNamedBatchSession ragged materialization contract does not match field 'r'.");
    TrainingData::Requirements undescribed = requirements;
    // Here the field is requested by id but its descriptor is empty, which has a message different
    // from that of the empty requirements above.
    undescribed[r].raggedDescriptor.reset();
    EXPECT_EQ(construct(undescribed, 1), "DeviceResidentFileNamedBatchSession ragged field 'r' requires a materialization descriptor.");
}

// The window cache modes when the GPU refuses the persisting-L2 set-aside: "auto" reports the
// reason and serves without it, "required" fails the selection even under best effort.
TEST_F(ResidentFileSessionTest, WindowCacheModesWhenTheGpuRefuses) {
    auto refuseNextSetAside = [] {
        // Order matters: the manager first forgets its earlier state, the limit is then really
        // brought to zero, and the failure is injected last, because the clearing step itself has
        // to succeed.
        DeviceWindowL2CacheManager::instance().resetForTesting();
        ASSERT_EQ(trySetPersistingL2SetAsideBytes(0, 0).status, PersistingL2Status::Applied);
        VexaEmulation::injectFailure("cudaDeviceSetLimit", cudaErrorUnsupportedLimit);
    };
    refuseNextSetAside();
    const TrainingData automatic = trainingData(DeviceDatasetStorage::BestEffort);
    const DeviceDatasetStorageSelection served =
        selectDeviceDatasetStorageSession(automatic.openSession(1, requirements), automatic, gpu0(), 1);
    // The cache is only an optimisation under "auto": the dataset is resident and used although
    // the attempt to enable the cache failed.
    EXPECT_TRUE(served.report.used);
    EXPECT_TRUE(served.report.windowL2Attempted);
    EXPECT_FALSE(served.report.windowL2Enabled);
    EXPECT_EQ(served.report.windowL2Status, "unsupported");
    uint64_t batchNum = 0;
    BatchLease batch = served.session->leaseBatch(ExampleType::TRAIN, batchNum);
    // With no set-aside in place the reference must not offer a window, or consumers would apply a
    // hint the device has refused.
    EXPECT_FALSE(batch.get().getDeviceBatchReference("w").getAccessPolicy().has_value());

    // Repeated because the manager has already dealt with the first refusal; the reset makes the
    // next selection try the device again.
    refuseNextSetAside();
    const TrainingData required =
        trainingData(DeviceDatasetStorage::BestEffort, false, WindowedDeviceCache::Required);
    bool thrown = false;
    try {
        // Caught by type and not through `thrownText`, since the error class is part of what is
        // checked. Another exception type would leave the test body and fail it.
        selectDeviceDatasetStorageSession(required.openSession(1, requirements), required, gpu0(), 1);
    } catch (const WindowedDeviceCacheRequiredError &error) {
        thrown = true;
        // `rfind` with position 0 tests for a prefix, so the text that follows the name of the
        // CUDA call is left open.
        EXPECT_TRUE(std::string(error.what()).rfind(
                        "Required persisting-L2 cache could not be enabled for compact window source 's': unsupported: "
                        "cudaDeviceSetLimit",
                        0) == 0)
            << error.what();
    }
    EXPECT_TRUE(thrown);
    // The injected failure and the manager's state outlive the fixture, so both are cleared before
    // another test can meet them.
    VexaEmulation::clearInjectedFailures();
    DeviceWindowL2CacheManager::instance().resetForTesting();
}

// A release on the CUDA host-function thread after the session is gone, while the batch's
// consumption event cannot complete yet: it neither waits for the event there nor frees the slots'
// memory; the reaper does both later.
TEST_F(ResidentFileSessionTest, ReleasesNeverWaitOnTheReleasingThread) {
    const TrainingData data = trainingData(DeviceDatasetStorage::Strict);
    // Only the session is kept from the temporary selection, so the reset further down drops the
    // last reference this test holds.
    std::shared_ptr<BatchSession> session =
        selectDeviceDatasetStorageSession(data.openSession(1, requirements), data, gpu0(), 1).session;
    uint64_t batchNum = 0;
    // Shared by this thread and the CUDA callback through a raw pointer. It lives on this stack,
    // so the test must wait for the callback before it returns. The start value 99 fails the final
    // check if the callback never stores a count.
    struct Release {
        std::unique_ptr<Batch> batch;
        uint64_t callsDuringRelease = 99;
        std::latch done{1};
    } release{std::make_unique<Batch>(session->acquireBatch(ExampleType::TRAIN, batchNum))};
    Stream consumer(0);
    {
        // Materialise the window on the consumer's stream so its event covers real work.
        const DeviceBatchReference &window = release.batch->getDeviceBatchReference("w");
        Tensor destination(window.getOutputPlacement(), window.getOutputDescriptor());
        window.enqueueMaterialization(destination, consumer);
        // The destination is freed at the end of this scope, so its gather must be finished, and
        // that has to happen before the gate blocks the stream.
        consumer.synchronize();
    }
    // From here the batch is what outlives the session, so its release cannot count on the session
    // still being held by anyone else.
    session.reset();
    Stream gateStream(0);
    std::latch gate(1);
    ASSERT_EQ(cudaLaunchHostFunc(gateStream.getStream(), [](void *latch) { static_cast<std::latch *>(latch)->wait(); }, &gate),
              cudaSuccess);
    // The event is queued behind the blocked host function, so everything put on `consumer` after
    // this line stays pending until the gate opens.
    consumer.waitEvent(gateStream.putEvent());
    ASSERT_EQ(cudaLaunchHostFunc(consumer.getStream(),
                                 [](void *data) {
                                     auto *r = static_cast<Release *>(data);
                                     // Counting before and after brackets the release alone; frees
                                     // made earlier by other code drop out of the difference.
                                     const uint64_t before = memoryReleaseCalls();
                                     r->batch.reset();
                                     r->callsDuringRelease = memoryReleaseCalls() - before;
                                     r->done.count_down();
                                 },
                                 &release),
              cudaSuccess);
    // Recorded behind the callback on the same stream, so it cannot complete while the callback
    // runs: a release that waited for it there would wait for itself forever. The batch can still
    // be used here because the closed gate keeps the callback from starting.
    release.batch->findSourceReference("w")->recordConsumption(consumer);
    release.batch->findSourceReference("r")->recordConsumption(consumer);
    // The job shares ownership of both objects, since it may still be running when this function
    // has left its stack frame.
    auto reaperHeld = std::make_shared<std::promise<void>>();
    auto reaperRelease = std::make_shared<std::latch>(1);
    std::future<void> held = reaperHeld->get_future();
    // Parks the reaper, so that it cannot free memory while the callback is counting and spoil the
    // result.
    runOnBatchReleaseReaper([reaperHeld, reaperRelease] {
        reaperHeld->set_value();
        reaperRelease->wait();
    });
    // Once the job has started, the reaper is known to be parked; opening the gate earlier would
    // let it work during the measured release.
    held.wait();
    gate.count_down();
    // Waits on a plain latch, so this thread adds no CUDA call while the release is being
    // measured. The reaper is let go only after the count has been taken.
    release.done.wait();
    reaperRelease->count_down();
    // Lets the consumption events complete, which the deferred release depends on.
    consumer.synchronize();
    EXPECT_EQ(release.callsDuringRelease, 0u);
    // Finishes the deferred work inside this test, so that its frees do not run into whatever
    // comes next.
    drainReaper();
}

}  // namespace
