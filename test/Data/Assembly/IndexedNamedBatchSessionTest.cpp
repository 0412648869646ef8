/*
 * Writes a ten-row dataset into a temporary folder, opens it again and drives batch sessions over
 * it, with CUDA streams on device 0 where events matter. The fixture builds folder, dataset and
 * splits in that order, and the tests open a session on them or construct one directly to see it
 * refused. Batches leave a session as leases or as plain batches, and the returned-buffer count of
 * a split shows when their buffers come back. Latches hold streams and threads at chosen points,
 * so each test depends on its order of launch, record, release and wait.
 */
#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Implementation/Data/Sessions/IndexedNamedBatchSession.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include "Data/DataTestFolder.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <latch>
#include <thread>

using VexaImplementation::DataType;
using VexaImplementation::IndexedNamedBatchSession;
using VexaImplementation::RaggedTensorDescriptor;
using VexaImplementation::RowPartitionDescriptor;
using VexaImplementation::TensorDescriptor;
using VexaTest::thrownText;
using namespace Vexa;

namespace {

// Ten rows: a int32 [1] = row, ragged uint16 "tokens" with row % 3 values.
std::shared_ptr<FileDataset> writeDataset(const std::filesystem::path &directory) {
    // The empty shape makes each token a scalar, so a row of "tokens" varies in its number of
    // values alone.
    const DatasetLayout layout =
        DatasetLayout::fromTensorShapes({{"a", {1}, DataType::INT32}}, {{"tokens", {}, DataType::UINT16}});
    DatasetWriter writer(directory, layout, 4, std::nullopt, false);
    std::vector<int32_t> a;
    std::vector<uint16_t> values;
    // The leading zero gives ten rows eleven offsets, with row r owning the values from offsets[r]
    // up to offsets[r + 1]. Row lengths 0, 1, 2, 0, ... give 0, 0, 1, 3, 3, 4, 6, 6, 7, 9, 9, so
    // rows 0, 3, 6 and 9 are empty.
    std::vector<uint64_t> offsets{0};
    for (uint64_t row = 0; row < 10; ++row) {
        a.push_back(int32_t(row));
        for (uint64_t v = 0; v < row % 3; ++v)
            values.push_back(uint16_t(row));
        offsets.push_back(values.size());
    }
    // The view holds bare pointers into the vectors, so it is filled after the loop: a later
    // push_back could move their storage.
    DatasetWriter::RaggedTensorBatchView ragged;
    ragged.dataType = DataType::UINT16;
    ragged.shape = {values.size()};
    ragged.data = values.data();
    // Two bytes for each uint16 value: nine values make 18 bytes.
    ragged.numBytes = 2 * values.size();
    ragged.offsets = offsets.data();
    ragged.numExamples = 10;
    // The dense size is in bytes too: ten rows of one int32 are 40.
    writer.writeIndexedExamples({{"a", {DataType::INT32, {10, 1}, a.data(), 40}}}, {{"tokens", ragged}});
    writer.close();
    return FileDataset::open(directory);
}

// Describes the form each field takes in a batch, keyed by field id. The dense field needs no
// descriptor, while the ragged one states room for 64 values and a row count that must equal the
// session's batch size. Four consecutive rows hold at most four tokens here (rows 4 to 7 have 1,
// 2, 0 and 1), so 64 is ample.
std::map<uint64_t, DatasetFieldMaterializationRequirement> requirementsFor(const FileDataset &dataset, uint64_t rows) {
    const uint64_t tokens = dataset.getField("tokens").id, a = dataset.getField("a").id;
    return {{a, {a, std::nullopt}},
            {tokens, {tokens, RaggedTensorDescriptor(TensorDescriptor(DataType::UINT16, {64}),
                                                     RowPartitionDescriptor(rows, 64, 0, DataType::UINT32))}}};
}

// Member order matters: the dataset is written into the folder and the splits are built from the
// dataset. Destruction runs in reverse, so the fixture lets go of the dataset before the folder.
class IndexedNamedBatchSessionTest : public ::testing::Test {
   protected:
    VexaTest::TemporaryFolder folder;
    std::shared_ptr<FileDataset> dataset = writeDataset(folder.path() / "d");
    // All ten rows go to training and none to validation, which gives the tests an empty split as
    // well.
    DatasetSplitManifest splits{*dataset, ExampleIndexSet::contiguous(0, 10), ExampleIndexSet::contiguous(0, 0),
                                std::nullopt};
    // The cast is unchecked, so it relies on openBatchSession choosing this session type for these
    // arguments. The 4 in the batch policy and the 4 given to requirementsFor have to stay equal.
    std::shared_ptr<IndexedNamedBatchSession> open(uint64_t queueDepth = 2) {
        return std::static_pointer_cast<IndexedNamedBatchSession>(
            dataset->openBatchSession(splits, BatchPolicy(4, false, std::nullopt), DatasetAccessPolicy{}, queueDepth,
                                      requirementsFor(*dataset, 4)));
    }
};

// Batches of ten rows at batch size 4 through leases: the last is short and says so, values are
// dense and ragged, and a lease without consumer events gives its buffers back before reset returns.
TEST_F(IndexedNamedBatchSessionTest, LeasesBatchesAndReturnsBuffersWithoutEvents) {
    auto session = open();
    EXPECT_EQ(session->getNumBatchesPerEpoch(ExampleType::TRAIN), 3u);
    EXPECT_EQ(session->getNumExamples(ExampleType::VALIDATE), 0u);
    for (uint64_t expected = 0; expected < 3; ++expected) {
        // A value no batch here can have, so the check below proves that leaseBatch wrote the
        // number.
        uint64_t batchNum = 99;
        BatchLease lease = session->leaseBatch(ExampleType::TRAIN, batchNum);
        EXPECT_EQ(batchNum, expected);
        const Batch &batch = lease.get();
        // Batches follow row order, so their first values are 0, 4 and 8.
        EXPECT_EQ(batch.getTensor("a").getMemPtr<int32_t>()[0], int32_t(4 * expected));
        EXPECT_TRUE(batch.isRaggedTensor("tokens"));
        EXPECT_TRUE(batch.allFieldsHaveSourceReferences());
        // A full batch leaves the count unset. The third starts at row 8 and has 10 - 8 = 2 valid
        // rows.
        EXPECT_EQ(batch.getValidExampleCount(), expected == 2 ? std::optional<uint32_t>(2) : std::nullopt);
        // One owner backs every field: keeping any one keeps them all.
        lease.releaseSourceResourcesExcept({"a"});
        EXPECT_EQ(session->getStatsSnapshot(ExampleType::TRAIN).batchBuffersReturned, expected);
        lease.reset();
        EXPECT_EQ(session->getStatsSnapshot(ExampleType::TRAIN).batchBuffersReturned, expected + 1);
    }
    // After the third batch the numbering starts again at 0 for the next epoch.
    EXPECT_EQ(session->getNextBatchNum(ExampleType::TRAIN), 0u);
    uint64_t batchNum = 0;
    // An empty split throws at once; it has no batch that a wait could bring.
    EXPECT_EQ(thrownText([&] { session->acquireBatch(ExampleType::VALIDATE, batchNum); }),
              "IndexedNamedBatchSession cannot get a batch from an empty split.");
    EXPECT_EQ(session->getStatsSnapshot(ExampleType::VALIDATE).resolvedIoBackend, "empty");
    // The second call checks that cancelling twice does no harm.
    session->cancel();
    session->cancel();
    EXPECT_EQ(thrownText([&] { session->acquireBatch(ExampleType::TRAIN, batchNum); }),
              "IndexedNamedBatchSession has been cancelled.");
}

// A consumer that recorded an event on a stream held by a host function: the buffers stay out
// until the event completes, and then the recycler gives them back.
TEST_F(IndexedNamedBatchSessionTest, BuffersWithEventsReturnAfterTheEventsOnTheRecycler) {
    auto session = open();
    Stream stream(0);
    // The host function blocks on this latch, so work queued later on the stream, the consumer's
    // event included, cannot complete before count_down.
    std::latch release(1);
    ASSERT_EQ(cudaLaunchHostFunc(stream.getStream(), [](void *latch) { static_cast<std::latch *>(latch)->wait(); },
                                 &release),
              cudaSuccess);
    uint64_t batchNum = 0;
    {
        BatchLease lease = session->leaseBatch(ExampleType::TRAIN, batchNum);
        // The event goes behind the blocked host function, and the lease then ends at the closing
        // brace with that event still pending.
        lease.get().findSourceReference("a")->recordConsumption(stream);
    }
    EXPECT_EQ(session->getStatsSnapshot(ExampleType::TRAIN).batchBuffersReturned, 0u);
    // This has to come before synchronize, which would otherwise wait for a host function that
    // nobody wakes.
    release.count_down();
    stream.synchronize();
    // The recycler returns the buffers once it has seen the event complete.
    while (session->getStatsSnapshot(ExampleType::TRAIN).batchBuffersReturned == 0)
        std::this_thread::yield();
    EXPECT_EQ(session->getStatsSnapshot(ExampleType::TRAIN).batchBuffersReturned, 1u);
}

// cancel() from another thread wakes an acquire waiting for buffers that are all leased out.
TEST_F(IndexedNamedBatchSessionTest, CancelWakesAnAcquireInProgress) {
    // With a queue depth of one, the lease held below is enough to make the next acquire wait.
    auto session = open(1);
    uint64_t batchNum = 0;
    BatchLease held = session->leaseBatch(ExampleType::TRAIN, batchNum);
    std::string message;
    // The latch shows that the thread is running, not that it already waits inside acquireBatch.
    // The result is the same either way, because an acquire that begins after cancel throws the
    // same text.
    std::latch started(1);
    std::thread waiter([&] {
        started.count_down();
        message = thrownText([&] { session->acquireBatch(ExampleType::TRAIN, batchNum); });
    });
    started.wait();
    session->cancel();
    // Joining first makes it safe to read the message, which the other thread writes.
    waiter.join();
    EXPECT_EQ(message, "IndexedNamedBatchSession has been cancelled.");
    // The lease has outlived the cancellation and still has to be able to give its batch back.
    held.reset();
}

TEST_F(IndexedNamedBatchSessionTest, RefusesBadRequirementsAndSplits) {
    const uint64_t tokens = dataset->getField("tokens").id;
    // Constructs the session directly, so the refusals come from its constructor and no batch is
    // requested.
    auto build = [&](std::map<uint64_t, DatasetFieldMaterializationRequirement> requirements,
                     const DatasetSplitManifest &manifest) {
        IndexedNamedBatchSession(dataset, manifest, BatchPolicy(4, false, std::nullopt), 2, requirements);
    };
    EXPECT_EQ(thrownText([&] { build({}, splits); }),
              "IndexedNamedBatchSession requires an explicit materialization descriptor for ragged field 'tokens'.");
    // A partition for 16 rows cannot match a batch size of 4.
    auto wrongRows = requirementsFor(*dataset, 16);
    EXPECT_EQ(thrownText([&] { build(wrongRows, splits); }),
              "IndexedNamedBatchSession ragged materialization contract does not match field 'tokens'.");
    // The field keeps its entry but loses the descriptor, which is reported differently from the
    // absent entry above.
    auto missing = requirementsFor(*dataset, 4);
    missing[tokens].raggedDescriptor.reset();
    EXPECT_EQ(thrownText([&] { build(missing, splits); }),
              "IndexedNamedBatchSession ragged field 'tokens' requires a materialization descriptor.");
    EXPECT_EQ(thrownText([&] {
                  IndexedNamedBatchSession(dataset, splits, BatchPolicy(4, false, std::nullopt), 0,
                                           requirementsFor(*dataset, 4));
              }),
              "IndexedNamedBatchSession batch_queue_depth must be >= 1.");
}

// A batch released on the CUDA host-function thread after its session is gone, with a consumer
// event recorded behind that very host function: the release must not wait there (the stream
// would never get past it) but leave the wait to the reaper.
TEST_F(IndexedNamedBatchSessionTest, ReleaseOnTheHostFunctionThreadNeverWaitsThere) {
    auto session = open();
    uint64_t batchNum = 0;
    // Held by pointer so that a host function can destroy the batch, leaving a null pointer as
    // proof that it ran.
    auto batch = std::make_unique<Batch>(session->acquireBatch(ExampleType::TRAIN, batchNum));
    // The batch is still out, so what it needs for its release must survive the session.
    session.reset();
    Stream stream(0);
    std::latch release(1);
    ASSERT_EQ(cudaLaunchHostFunc(stream.getStream(), [](void *latch) { static_cast<std::latch *>(latch)->wait(); },
                                 &release),
              cudaSuccess);
    // Queued behind the latch, so the batch cannot be destroyed before recordConsumption below has
    // used it.
    ASSERT_EQ(cudaLaunchHostFunc(stream.getStream(), [](void *held) { static_cast<std::unique_ptr<Batch> *>(held)->reset(); },
                                 &batch),
              cudaSuccess);
    // This event follows both host functions and cannot complete until the second returns. Waiting
    // for it inside the batch's destruction would therefore deadlock the stream.
    batch->findSourceReference("a")->recordConsumption(stream);
    release.count_down();
    stream.synchronize();
    EXPECT_EQ(batch, nullptr);
}

}  // namespace
