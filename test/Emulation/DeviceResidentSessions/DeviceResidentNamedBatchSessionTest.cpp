// The storage selection's snapshot road and the resident named batch session: batches gathered on
// the GPU equal, byte for byte, the batches the host reader assembles from the same files; the
// decision's report and refusals; the ring of tensor sets (events, tail modes, failures, releases
// that must not wait on the releasing thread).
#include "Data/DataTestFolder.h"
#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Implementation/Data/Materialization/NamedDatasetMaterializer.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetStorageSelection.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"
#include "DeepLearning/Implementation/Data/Sessions/BatchReleaseReaper.h"
#include "DeepLearning/Implementation/Data/Sessions/DeviceResidentNamedBatchSession.h"
#include "Emulation/DeviceResidentSessions/ReleaseReaperTesting.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"
#include "Utilities/Data/Storage/DatasetWriter.h"
#include "VexaEmulation/TestHooks.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <latch>
#include <thread>

namespace {

using namespace Vexa;
using namespace VexaImplementation;
using VexaTest::TemporaryFolder;
using VexaTest::drainReaper;
using VexaTest::memoryReleaseCalls;
using VexaTest::thrownText;

constexpr uint64_t rows = 10;

/// Ten rows: "a" int32 [3] = (e, -e, 7e), "b" uint8 [5] = 5e + k (odd row size).
std::shared_ptr<FileDataset> writeDense(const std::filesystem::path &directory) {
    const DatasetLayout layout =
        DatasetLayout::fromTensorShapes({{"a", {3}, DataType::INT32}, {"b", {5}, DataType::UINT8}});
    DatasetWriter writer(directory, layout, 4, std::nullopt, false);
    for (int32_t e = 0; e < int32_t(rows); ++e) {
        const int32_t a[3] = {e, -e, 7 * e};
        uint8_t b[5];
        for (int k = 0; k < 5; ++k) b[k] = uint8_t(5 * e + k);
        writer.writeIndexedExample({{"a", {DataType::INT32, {3}, a, sizeof a}}, {"b", {DataType::UINT8, {5}, b, sizeof b}}});
    }
    writer.close();
    return FileDataset::open(directory);
}

DatasetAccessPolicy access(DeviceDatasetStorage storage) {
    DatasetAccessPolicy policy;
    policy.deviceStorage = storage;
    return policy;
}

std::vector<uint8_t> hostBytes(const Tensor &tensor, uint64_t bytes) {
    std::vector<uint8_t> out(bytes);
    if (tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU) {
        std::memcpy(out.data(), tensor.getMemPtr<void>(), bytes);
    } else {
        EXPECT_EQ(cudaMemcpy(out.data(), tensor.getMemPtr<void>(), bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    }
    return out;
}

class ResidentSnapshotSessionTest : public ::testing::Test {
   protected:
    TemporaryFolder folder;
    std::shared_ptr<FileDataset> dataset = writeDense(folder.path() / "d");
    DatasetSplitManifest splits{*dataset, ExampleIndexSet::contiguous(0, rows), ExampleIndexSet::contiguous(2, 5),
                                std::nullopt};

    TrainingData trainingData(DeviceDatasetStorage storage, bool shuffle = false) const {
        return TrainingData(dataset, splits, BatchPolicy(4, shuffle, shuffle ? std::optional<uint64_t>(11) : std::nullopt),
                            access(storage), "dense");
    }
    void SetUp() override { resetDeviceDatasetMemoryReservationsForTesting(); }
};

// Two epochs of every split, unshuffled and shuffled with a seed: the device batches hold exactly
// the host reader's bytes in their valid rows, with the same batch numbers and valid counts.
TEST_F(ResidentSnapshotSessionTest, BatchesEqualTheHostReadersBatches) {
    for (bool shuffle : {false, true}) {
        SCOPED_TRACE(shuffle ? "shuffled" : "in order");
        const TrainingData data = trainingData(DeviceDatasetStorage::BestEffort, shuffle);
        const std::shared_ptr<BatchSession> host = data.openSession(2);
        const DeviceDatasetStorageSelection selection =
            selectDeviceDatasetStorageSession(data.openSession(2), data, VexaTest::gpu0(), 2);
        ASSERT_TRUE(selection.report.used) << selection.report.reason;
        EXPECT_EQ(selection.report.reason, "");
        EXPECT_EQ(selection.report.examples, rows);
        EXPECT_GT(selection.report.requiredBytes, selection.report.residentBytes);
        auto device = std::dynamic_pointer_cast<DeviceResidentNamedBatchSession>(selection.session);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->getDatasetName(), "dense");
        for (ExampleType split : {ExampleType::TRAIN, ExampleType::VALIDATE}) {
            ASSERT_EQ(device->getNumBatchesPerEpoch(split), host->getNumBatchesPerEpoch(split));
            for (uint64_t b = 0; b < 2 * device->getNumBatchesPerEpoch(split); ++b) {
                uint64_t hostNum = 99, deviceNum = 98;
                BatchLease expected = host->leaseBatch(split, hostNum);
                BatchLease actual = device->leaseBatch(split, deviceNum);
                EXPECT_EQ(deviceNum, hostNum);
                const std::optional<uint32_t> valid = expected.get().getValidExampleCount();
                EXPECT_EQ(actual.get().getValidExampleCount(), valid);
                const uint64_t validRows = valid.value_or(4);
                for (const auto &[name, rowBytes] : {std::pair<std::string, uint64_t>{"a", 12}, {"b", 5}}) {
                    const Tensor &tensor = actual.get().getTensor(name);
                    EXPECT_EQ(tensor.getPlacement(), VexaTest::gpu0());
                    EXPECT_EQ(hostBytes(tensor, validRows * rowBytes),
                              hostBytes(expected.get().getTensor(name), validRows * rowBytes))
                        << name << " batch " << b;
                }
            }
        }
    }
}

// The report: Off never tries; a second selection shares the resident copy; an admission refusal
// falls back under best effort and throws under strict; the strict windowed-only mode refuses a
// dataset without windows with the exact text.
TEST_F(ResidentSnapshotSessionTest, ReportsTheDecision) {
    const TrainingData off = trainingData(DeviceDatasetStorage::Off);
    const std::shared_ptr<BatchSession> source = off.openSession(1);
    DeviceDatasetStorageSelection selection = selectDeviceDatasetStorageSession(source, off, VexaTest::gpu0(), 1);
    EXPECT_EQ(selection.session, source);
    EXPECT_FALSE(selection.report.attempted);
    EXPECT_FALSE(selection.report.used);
    EXPECT_EQ(selection.report.reason, "");

    const TrainingData bestEffort = trainingData(DeviceDatasetStorage::BestEffort);
    {
        const DeviceDatasetStorageSelection first = selectDeviceDatasetStorageSession(source, bestEffort, VexaTest::gpu0(), 1);
        EXPECT_TRUE(first.report.constructed);
        EXPECT_FALSE(first.report.cacheHit);
        const DeviceDatasetStorageSelection second = selectDeviceDatasetStorageSession(source, bestEffort, VexaTest::gpu0(), 1);
        EXPECT_TRUE(second.report.used);
        EXPECT_TRUE(second.report.cacheHit);
        EXPECT_NE(first.session, second.session);
    }

    const TrainingData other(dataset, splits, BatchPolicy(3, false, std::nullopt),
                             access(DeviceDatasetStorage::BestEffort), "dense");
    const DeviceDatasetStorageSelection refused =
        selectDeviceDatasetStorageSession(source, other, splits, VexaTest::gpu0(), 1, uint64_t{1000});
    EXPECT_EQ(refused.session, source);
    EXPECT_FALSE(refused.report.used);
    EXPECT_EQ(refused.report.reason, "insufficient_device_memory");
    EXPECT_GT(refused.report.requiredBytes, 0u);
    EXPECT_EQ(refused.report.availableBytesAfterModelPlacement, 1000u);

    const TrainingData strict(dataset, splits, BatchPolicy(3, false, std::nullopt), access(DeviceDatasetStorage::Strict),
                              "dense");
    const std::string strictText =
        thrownText([&] { selectDeviceDatasetStorageSession(source, strict, splits, VexaTest::gpu0(), 1, uint64_t{1000}); });
    EXPECT_TRUE(VexaTest::startsWith(
        strictText, "device_dataset_storage=strict could not materialize device-resident dataset: insufficient_device_memory required_bytes="))
        << strictText;
    EXPECT_TRUE(VexaTest::contains(strictText, " available_bytes_after_model_placement=1000 required_unused_bytes=2147483648"));

    const TrainingData windowedOnly = trainingData(DeviceDatasetStorage::StrictWindowedOnly);
    EXPECT_EQ(thrownText([&] { selectDeviceDatasetStorageSession(source, windowedOnly, VexaTest::gpu0(), 1); }),
              "device_dataset_storage=strict_windowed_only could not materialize device-resident dataset: "
              "strict_windowed_only_requires_file_backed_windowed_dataset required_unused_bytes=2147483648");
    EXPECT_TRUE(VexaTest::isFailedCheck(
        thrownText([&] { selectDeviceDatasetStorageSession(nullptr, bestEffort, VexaTest::gpu0(), 1); }),
        "sourceSession != nullptr"));
}

std::shared_ptr<DeviceResidentNamedBatchSession> residentSession(const std::shared_ptr<FileDataset> &dataset,
                                                                 const DatasetSplitManifest &splits, uint64_t batchSize,
                                                                 uint64_t depth) {
    DeviceDatasetLease lease;
    lease.dataset = DeviceResidentNamedDataset::fromSnapshot(NamedDatasetRuntimeAccess::materializeSnapshot(*dataset, 4),
                                                             VexaTest::gpu0());
    return std::make_shared<DeviceResidentNamedBatchSession>(lease, splits, BatchPolicy(batchSize, false, std::nullopt),
                                                             depth, "dense");
}

std::vector<int32_t> firstColumn(const Batch &batch, uint64_t validRows) {
    const std::vector<int32_t> values = VexaTest::readTensor<int32_t>(batch.getTensor("a"));
    std::vector<int32_t> column;
    for (uint64_t r = 0; r < validRows; ++r) column.push_back(values[3 * r]);
    return column;
}

// The exact tail ends an epoch with a short batch; the wrapped tail runs on into the next epoch,
// and the mode can no longer change once a batch has been served.
TEST_F(ResidentSnapshotSessionTest, TailModesChooseTheRows) {
    struct Case {
        BatchTailMode mode;
        std::vector<std::vector<int32_t>> batches;
    } cases[] = {
        {BatchTailMode::EXACT_PARTIAL, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}, {0, 1, 2, 3}}},
        {BatchTailMode::LEGACY_WRAPPED, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 0, 1}, {2, 3, 4, 5}}},
    };
    for (const Case &c : cases) {
        auto session = residentSession(dataset, splits, 4, 2);
        session->setBatchTailModeForRuntime(c.mode);
        for (size_t b = 0; b < c.batches.size(); ++b) {
            uint64_t batchNum = 0;
            BatchLease lease = session->leaseBatch(ExampleType::TRAIN, batchNum);
            EXPECT_EQ(batchNum, b % 3);
            EXPECT_EQ(firstColumn(lease.get(), c.batches[b].size()), c.batches[b]);
        }
        EXPECT_EQ(thrownText([&] { session->setBatchTailModeForRuntime(BatchTailMode(1 - uint32_t(c.mode))); }),
                  "Batch tail mode must be selected before the first batch is leased.");
    }
}

// A set released with events is reused only once they have completed; one released without events
// at once; a waiting acquire fails when the session is cancelled.
TEST_F(ResidentSnapshotSessionTest, SetsReturnAfterTheirEvents) {
    auto session = residentSession(dataset, splits, 4, 1);
    Stream consumer(0);
    std::latch gate(1);
    ASSERT_EQ(cudaLaunchHostFunc(consumer.getStream(), [](void *latch) { static_cast<std::latch *>(latch)->wait(); }, &gate),
              cudaSuccess);
    uint64_t batchNum = 0;
    {
        BatchLease lease = session->leaseBatch(ExampleType::TRAIN, batchNum);
        lease.get().findSourceReference("a")->recordConsumption(consumer);
    }
    EXPECT_EQ(session->getStatsSnapshot(ExampleType::TRAIN).batchesReturned, 1u);
    EXPECT_EQ(session->getStatsSnapshot(ExampleType::TRAIN).freeBatchTensorSets, 0u);
    // One per split stream (test is the validation population here) and the pending event.
    EXPECT_EQ(session->getSynchronizeEvents().size(), 4u);
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        uint64_t n = 0;
        BatchLease lease = session->leaseBatch(ExampleType::TRAIN, n);
        acquired = true;
        EXPECT_EQ(firstColumn(lease.get(), 4), (std::vector<int32_t>{4, 5, 6, 7}));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired);
    gate.count_down();
    waiter.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(session->getStatsSnapshot(ExampleType::TRAIN).freeBatchTensorSets, 1u);

    BatchLease held = session->leaseBatch(ExampleType::TRAIN, batchNum);
    std::string message;
    std::thread blocked([&] {
        uint64_t n = 0;
        message = thrownText([&] { session->acquireBatch(ExampleType::TRAIN, n); });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    session->cancel();
    blocked.join();
    EXPECT_EQ(message, "DeviceResidentNamedBatchSession has been cancelled.");
    EXPECT_EQ(thrownText([&] { session->getNumExamples(ExampleType(9)); }),
              "DeviceResidentNamedBatchSession does not contain requested split.");
}

// A release on the CUDA host-function thread, while the batch's consumption event (recorded after
// it on the same stream) cannot complete yet: whether the session was cancelled or is gone, the
// release neither waits for the event there nor frees the set's memory before the event completes.
TEST_F(ResidentSnapshotSessionTest, ReleasesNeverWaitOnTheReleasingThread) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "session destroyed" : "session cancelled");
        // The reaper may still be destroying the previous round's session, which frees host memory
        // and so synchronizes the device: let it finish before the gate below holds a stream.
        drainReaper();
        auto session = residentSession(dataset, splits, 4, 1);
        uint64_t batchNum = 0;
        struct Release {
            std::unique_ptr<Batch> batch;
            uint64_t callsDuringRelease = 99;
            std::latch done{1};
        } release{std::make_unique<Batch>(session->acquireBatch(ExampleType::TRAIN, batchNum))};
        session->cancel();
        if (destroy) session.reset();
        // The release runs only once the gate opens, and the event follows it on its stream.
        Stream gateStream(0), consumer(0);
        std::latch gate(1);
        ASSERT_EQ(cudaLaunchHostFunc(gateStream.getStream(), [](void *latch) { static_cast<std::latch *>(latch)->wait(); },
                                     &gate),
                  cudaSuccess);
        Event opened = gateStream.putEvent();
        consumer.waitEvent(opened);
        ASSERT_EQ(cudaLaunchHostFunc(consumer.getStream(),
                                     [](void *data) {
                                         auto *r = static_cast<Release *>(data);
                                         const uint64_t before = memoryReleaseCalls();
                                         r->batch.reset();
                                         r->callsDuringRelease = memoryReleaseCalls() - before;
                                         r->done.count_down();
                                     },
                                     &release),
                  cudaSuccess);
        release.batch->findSourceReference("a")->recordConsumption(consumer);
        // Only the host-function thread may make CUDA calls while the release runs: earlier releases
        // finish and the reaper is then held, and this thread waits without CUDA calls.
        // The reaper's job owns what it waits on: it may run on after this round's stack is gone.
        auto reaperHeld = std::make_shared<std::promise<void>>();
        auto reaperRelease = std::make_shared<std::latch>(1);
        std::future<void> held = reaperHeld->get_future();
        runOnBatchReleaseReaper([reaperHeld, reaperRelease] {
            reaperHeld->set_value();
            reaperRelease->wait();
        });
        held.wait();
        gate.count_down();
        release.done.wait();
        reaperRelease->count_down();
        consumer.synchronize();
        EXPECT_EQ(release.callsDuringRelease, 0u);
        EXPECT_EQ(release.batch, nullptr);
    }
    drainReaper();
}

// A ragged snapshot field served with explicit descriptors; a batch over the value budget fails
// clearly and its tensor set returns to the ring, so the next acquires fail or succeed but never
// wait for a set that is gone.
TEST_F(ResidentSnapshotSessionTest, FailedBatchesReturnTheirSetToTheRing) {
    const DatasetLayout layout = DatasetLayout::fromTensorShapes({{"a", {1}, DataType::UINT8}}, {}, {}, {{"r", {}, DataType::UINT16}});
    {
        DatasetWriter writer(folder.path() / "r", layout, 4, std::nullopt, false);
        writer.close();
    }
    const auto contract = FileDataset::open(folder.path() / "r");
    const DatasetSchema schema = contract->getSchema();
    // Row e has e values 100e + v.
    std::vector<uint16_t> values;
    std::vector<uint64_t> offsets{0};
    for (uint64_t e = 0; e < 5; ++e) {
        for (uint64_t v = 0; v < e; ++v) values.push_back(uint16_t(100 * e + v));
        offsets.push_back(values.size());
    }
    auto hostTensor = [](DataType type, std::vector<uint64_t> dims, const void *data, size_t bytes) {
        Tensor tensor(TensorPlacement(TensorPlacement::MemDevices::CPU, 0), TensorDescriptor(type, std::move(dims)));
        std::memcpy(tensor.getMemPtr<void>(), data, bytes);
        return tensor;
    };
    const std::vector<uint8_t> dense{0, 1, 2, 3, 4};
    MaterializedNamedDatasetSnapshot snapshot{DatasetId::fromStableMaterial("ragged-ring"), schema,
                                              FileDatasetRuntimeAccess::layout(*contract), 5, {}, {}, 0.0};
    snapshot.fields.emplace(schema.getField("a").id, hostTensor(DataType::UINT8, {5, 1}, dense.data(), 5));
    snapshot.raggedFields.emplace(
        schema.getField("r").id,
        RaggedTensor(hostTensor(DataType::UINT16, {values.size()}, values.data(), 2 * values.size()),
                     hostTensor(DataType::UINT64, {offsets.size()}, offsets.data(), 8 * offsets.size())));
    DeviceDatasetLease lease;
    lease.dataset = DeviceResidentNamedDataset::fromSnapshot(snapshot, VexaTest::gpu0());
    const uint64_t r = schema.getField("r").id, a = schema.getField("a").id;
    const DatasetSplitManifest manifest(snapshot.datasetId, 5, ExampleIndexSet::contiguous(0, 5),
                                        {{"validate", ExampleIndexSet::contiguous(0, 0)}}, "validate", std::nullopt);
    DeviceDatasetSessionDescription description{
        manifest, BatchPolicy(2, false, std::nullopt),
        {{a, {a, std::nullopt}},
         {r, {r, RaggedTensorDescriptor(TensorDescriptor(DataType::UINT16, {4}),
                                        RowPartitionDescriptor(2, 4, 0, DataType::UINT32))}}},
        WindowedDeviceCache::Auto};
    auto session = std::make_shared<DeviceResidentNamedBatchSession>(lease, description, 1, "ragged");
    uint64_t batchNum = 0;
    {
        BatchLease first = session->leaseBatch(ExampleType::TRAIN, batchNum);  // rows 0, 1: one value
        const RaggedTensor &ragged = first.get().getRaggedTensor("r");
        EXPECT_EQ(VexaTest::readTensor<uint32_t>(ragged.getRowPartitionRuntime().getOffsets()), (std::vector<uint32_t>{0, 0, 1}));
        EXPECT_EQ(VexaTest::readTensor<uint16_t>(ragged.getValues())[0], 100);
    }
    // Rows 2, 3 need 5 values and row 4 alone needs 4 of at most 4: the first fails, the second fits.
    EXPECT_EQ(thrownText([&] { session->leaseBatch(ExampleType::TRAIN, batchNum); }),
              "Device resident ragged field 'r' requires 5 active values at row 1, exceeding maxTotalValues=4.");
    EXPECT_EQ(session->getStatsSnapshot(ExampleType::TRAIN).freeBatchTensorSets, 1u);
    BatchLease last = session->leaseBatch(ExampleType::TRAIN, batchNum);
    EXPECT_EQ(batchNum, 2u);
    EXPECT_EQ(VexaTest::readTensor<uint16_t>(last.get().getRaggedTensor("r").getValues()),
              (std::vector<uint16_t>{400, 401, 402, 403}));
    EXPECT_EQ(last.get().getValidExampleCount(), std::optional<uint32_t>(1));
}

}  // namespace
