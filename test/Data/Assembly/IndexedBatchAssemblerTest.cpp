#include "Utilities/Data/Assembly/IndexedBatchAssembler.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include "Data/DataTestFolder.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using VexaImplementation::DataType;
using VexaImplementation::RaggedTensor;
using VexaImplementation::RaggedTensorDescriptor;
using VexaImplementation::RowPartitionDescriptor;
using VexaImplementation::Tensor;
using VexaImplementation::TensorDescriptor;
using VexaTest::thrownText;

namespace {

// The statistics switches are read once per process: this program prints the line.
const bool statsSwitchedOn = [] {
    ::setenv("VEXA_INDEXED_BATCH_ASSEMBLER_STATS", "1", 1);
    return true;
}();

// Rows of a: int32 [1] holding the row number, and a ragged uint16 r with row % 3 values
// (row * 10, row * 10 + 1, ...), in shards of four rows.
std::shared_ptr<IndexedDatasetReader> writeDataset(const std::filesystem::path &directory, uint64_t rows) {
    const DatasetLayout layout = DatasetLayout::fromTensorShapes({{"a", {1}, DataType::INT32}}, {{"r", {}, DataType::UINT16}});
    DatasetWriter writer(directory, layout, 4, std::nullopt, false);
    std::vector<int32_t> a;
    std::vector<uint16_t> values;
    std::vector<uint64_t> offsets{0};
    for (uint64_t row = 0; row < rows; ++row) {
        a.push_back(int32_t(row));
        for (uint64_t v = 0; v < row % 3; ++v)
            values.push_back(uint16_t(row * 10 + v));
        offsets.push_back(values.size());
    }
    DatasetWriter::RaggedTensorBatchView ragged;
    ragged.dataType = DataType::UINT16;
    ragged.shape = {values.size()};
    ragged.data = values.data();
    ragged.numBytes = 2 * values.size();
    ragged.offsets = offsets.data();
    ragged.numExamples = rows;
    writer.writeIndexedExamples({{"a", {DataType::INT32, {rows, 1}, a.data(), 4 * rows}}}, {{"r", ragged}});
    writer.close();
    return IndexedDatasetReader::openDataset(directory);
}

RaggedTensorDescriptor raggedDescriptor(uint64_t rows, uint64_t maxTotal, uint64_t maxPerRow) {
    return RaggedTensorDescriptor(TensorDescriptor(DataType::UINT16, {maxTotal}),
                                  RowPartitionDescriptor(rows, maxTotal, maxPerRow, DataType::UINT32));
}

struct Delivered {
    uint64_t batchNum;
    uint32_t valid;
    std::vector<int32_t> rows;
};

Delivered take(IndexedBatchAssembler &assembler) {
    std::map<std::string, Tensor> tensors;
    std::map<std::string, RaggedTensor> ragged;
    IndexedReadyBatch ready;
    assembler.acquireBatch(tensors, ragged, ready);
    const int32_t *a = tensors.at("a").getMemPtr<int32_t>();
    Delivered delivered{ready.batchNum, ready.validExampleCount, std::vector<int32_t>(a, a + ready.validExampleCount)};
    assembler.returnBuffers(tensors, ragged);
    return delivered;
}

class ScopedEnv {
   public:
    ScopedEnv(const char *name, const char *value) : name(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(name); }

   private:
    const char *name;
};

}  // namespace

// Ten examples at batch size 4: exact batches of 4, 4 and 2 rows, then the next epoch from the
// start; wrapped batches are always full, the last taking rows 8, 9, 0, 1 and the next epoch going
// on from row 2.
TEST(IndexedBatchAssembler, TailModes) {
    VexaTest::TemporaryFolder folder;
    const auto reader = writeDataset(folder.path() / "d", 10);
    const auto split = std::make_shared<const Vexa::ExampleIndexSet>(Vexa::ExampleIndexSet::contiguous(0, 10));
    for (bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "wrapped" : "exact");
        IndexedBatchAssembler assembler(reader, reader->getLayout(), split, "train", 4, 2, false, std::nullopt, wrapped, {});
        EXPECT_EQ(assembler.getNumBatchesPerEpoch(), 3u);
        std::vector<Delivered> got;
        for (int i = 0; i < 4; ++i)
            got.push_back(take(assembler));
        EXPECT_EQ(got[0].rows, (std::vector<int32_t>{0, 1, 2, 3}));
        EXPECT_EQ(got[1].rows, (std::vector<int32_t>{4, 5, 6, 7}));
        EXPECT_EQ(got[2].batchNum, 2u);
        EXPECT_EQ(got[3].batchNum, 0u);
        if (!wrapped) {
            EXPECT_EQ(got[2].valid, 2u);
            EXPECT_EQ(got[2].rows, (std::vector<int32_t>{8, 9}));
            EXPECT_EQ(got[3].rows, (std::vector<int32_t>{0, 1, 2, 3}));
        } else {
            EXPECT_EQ(got[2].rows, (std::vector<int32_t>{8, 9, 0, 1}));
            EXPECT_EQ(got[3].rows, (std::vector<int32_t>{2, 3, 4, 5}));
        }
        EXPECT_EQ(assembler.getNextBatchNum(), 1u);
    }
}

// Ragged values are packed in row order and read in runs; rows past a short batch's valid rows are
// empty; a row longer than the descriptor allows fails the batch with the length message.
TEST(IndexedBatchAssembler, RaggedValuesAndOffsets) {
    VexaTest::TemporaryFolder folder;
    const auto reader = writeDataset(folder.path() / "d", 6);
    const auto split = std::make_shared<const Vexa::ExampleIndexSet>(Vexa::ExampleIndexSet::contiguous(0, 6));
    {
        IndexedBatchAssembler assembler(reader, reader->getLayout(), split, "train", 4, 2, false, std::nullopt, false,
                                        {{"r", raggedDescriptor(4, 16, 2)}});
        for (const auto &[rows, offsets, values] :
             {std::tuple{4u, std::vector<uint32_t>{0, 0, 1, 3, 3}, std::vector<uint16_t>{10, 20, 21}},
              std::tuple{2u, std::vector<uint32_t>{0, 1, 3, 3, 3}, std::vector<uint16_t>{40, 50, 51}}}) {
            std::map<std::string, Tensor> tensors;
            std::map<std::string, RaggedTensor> ragged;
            IndexedReadyBatch ready;
            assembler.acquireBatch(tensors, ragged, ready);
            EXPECT_EQ(ready.validExampleCount, rows);
            const uint32_t *o = ragged.at("r").getRowPartitionRuntime().getOffsets().getMemPtr<uint32_t>();
            EXPECT_EQ(std::vector<uint32_t>(o, o + 5), offsets);
            // The same offsets are bound on the host, where consumers of the batch size their work.
            EXPECT_EQ(ragged.at("r").getRowPartitionRuntime().requireHostOffsets(),
                      std::vector<uint64_t>(offsets.begin(), offsets.end()));
            const uint16_t *v = ragged.at("r").getValues().getMemPtr<uint16_t>();
            EXPECT_EQ(std::vector<uint16_t>(v, v + values.size()), values);
            // A map that is not what was handed out is refused before anything goes back.
            std::map<std::string, Tensor> renamed{{"b", tensors.at("a")}};
            EXPECT_EQ(thrownText([&] { assembler.returnBuffers(renamed, ragged); }),
                      "IndexedBatchAssembler missing returned tensor: a");
            EXPECT_EQ(thrownText([&] { assembler.returnBuffers({}, ragged); }),
                      "IndexedBatchAssembler returned tensor count does not match output tensor count.");
            assembler.returnBuffers(tensors, ragged);
        }
        const IndexedBatchAssemblerStats stats = assembler.getStatsSnapshot();
        EXPECT_EQ(stats.batchesDelivered, 2u);
        EXPECT_GE(stats.readCallsSubmitted, 6u);
    }
    // One batch per epoch, so every failure found is the same one.
    const auto firstFour = std::make_shared<const Vexa::ExampleIndexSet>(Vexa::ExampleIndexSet::contiguous(0, 4));
    IndexedBatchAssembler tooLong(reader, reader->getLayout(), firstFour, "train", 4, 2, false, std::nullopt, false,
                                  {{"r", raggedDescriptor(4, 16, 1)}});
    std::map<std::string, Tensor> tensors;
    std::map<std::string, RaggedTensor> ragged;
    IndexedReadyBatch ready;
    EXPECT_EQ(thrownText([&] { tooLong.acquireBatch(tensors, ragged, ready); }),
              "IndexedBatchAssembler ragged field 'r' row 2 has length 2, exceeding maxValuesPerRow=1.");
    EXPECT_EQ(thrownText([&] {
                  IndexedBatchAssembler(reader, reader->getLayout(), split, "train", 4, 2, false, std::nullopt, false,
                                        {{"r", raggedDescriptor(3, 16, 0)}});
              }),
              "IndexedBatchAssembler ragged materialization descriptor does not match dataset field 'r'.");
}

// Three workers; the first batch is held back until the next two are loaded. Batches still come out
// in order, and the statistics line reports each assembled, delivered and returned batch.
TEST(IndexedBatchAssembler, PublishesInOrderWhateverOrderWorkersFinish) {
    VexaTest::TemporaryFolder folder;
    const auto reader = writeDataset(folder.path() / "d", 12);
    const auto split = std::make_shared<const Vexa::ExampleIndexSet>(Vexa::ExampleIndexSet::contiguous(0, 12));
    ScopedEnv workers("VEXA_INDEXED_BATCH_ASSEMBLER_LOAD_WORKERS", "3");
    std::mutex mutex;
    std::condition_variable changed;
    std::set<uint64_t> loaded;
    IndexedBatchAssembler::beforeBatchCompletesForTesting = [&](uint64_t ordinal) {
        std::unique_lock<std::mutex> lock(mutex);
        if (ordinal == 0)
            changed.wait(lock, [&] { return loaded.count(1) && loaded.count(2); });
        loaded.insert(ordinal);
        changed.notify_all();
    };
    ::testing::internal::CaptureStderr();
    {
        IndexedBatchAssembler assembler(reader, reader->getLayout(), split, "train", 4, 3, false, std::nullopt, false, {});
        EXPECT_EQ(assembler.getLoadWorkerCount(), 3u);
        for (uint64_t batch = 0; batch < 3; ++batch) {
            const Delivered got = take(assembler);
            EXPECT_EQ(got.batchNum, batch);
            EXPECT_EQ(got.rows[0], int32_t(4 * batch));
        }
    }
    IndexedBatchAssembler::beforeBatchCompletesForTesting = nullptr;
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("IndexedNamedBatchSession stats: event=assembled_batch split=train batch=0 "), std::string::npos);
    EXPECT_NE(lines.find("event=get_batch split=train batch=2 "), std::string::npos);
    EXPECT_NE(lines.find("event=return_batch split=train batch=0 "), std::string::npos);
    EXPECT_NE(lines.find(" load_workers=3 "), std::string::npos);
    EXPECT_NE(lines.find(" resolved_io_backend="), std::string::npos);
}

// Without a budget the assembler keeps its depth of batches ahead of the consumer; with one it
// starts no batch past it until asked, and a batch asked for past it is still served, in order.
TEST(IndexedBatchAssembler, ReadsAheadWithinItsBudget) {
    VexaTest::TemporaryFolder folder;
    const auto reader = writeDataset(folder.path() / "d", 10);
    const auto split = std::make_shared<const Vexa::ExampleIndexSet>(Vexa::ExampleIndexSet::contiguous(0, 10));
    ::testing::internal::CaptureStderr();
    for (const std::optional<uint64_t> budget : {std::optional<uint64_t>(), std::optional<uint64_t>(2)}) {
        SCOPED_TRACE(budget ? "budget of 2" : "no budget");
        IndexedBatchAssembler assembler(reader, reader->getLayout(), split, "train", 4, 2, false, std::nullopt, false, {});
        if (budget)
            assembler.limitReadAhead(*budget);
        EXPECT_EQ(take(assembler).batchNum, 0u);
        EXPECT_EQ(take(assembler).batchNum, 1u);
        const auto started = [&] { return assembler.getStatsSnapshot().startBatchCalls; };
        if (!budget) {
            // Both buffers came back, so batches 2 and 3 (the next epoch's first) get started (and
            // a fifth start may already wait for a buffer).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (started() < 4 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_GE(started(), 4u);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(started(), 2u);
        const Delivered third = take(assembler);
        EXPECT_EQ(third.batchNum, 2u);
        EXPECT_EQ(third.rows, (std::vector<int32_t>{8, 9}));
        EXPECT_EQ(take(assembler).rows, (std::vector<int32_t>{0, 1, 2, 3}));
        EXPECT_EQ(started(), 4u);
    }
    ::testing::internal::GetCapturedStderr();
}

// A batch of 16 records of 256 KiB (4 MiB) loads in two parts on two workers; every row lands in
// its slot and the batches come out whole and in order, a short last one included (read ahead no
// further than the batches taken, so that the parts can be counted).
TEST(IndexedBatchAssembler, ALargeBatchLoadsInPartsWithEveryRowInItsSlot) {
    constexpr uint64_t rows = 40, width = 65536;
    VexaTest::TemporaryFolder folder;
    {
        DatasetWriter writer(folder.path() / "d", DatasetLayout::fromTensorShapes({{"a", {width}, DataType::INT32}}, {}), 8,
                             std::nullopt, false);
        std::vector<int32_t> a(rows * width);
        for (uint64_t i = 0; i < a.size(); ++i)
            a[i] = int32_t(i);
        writer.writeIndexedExamples({{"a", {DataType::INT32, {rows, width}, a.data(), 4 * a.size()}}});
        writer.close();
    }
    const auto reader = IndexedDatasetReader::openDataset(folder.path() / "d");
    const auto split = std::make_shared<const Vexa::ExampleIndexSet>(Vexa::ExampleIndexSet::contiguous(0, rows));
    ScopedEnv workers("VEXA_INDEXED_BATCH_ASSEMBLER_LOAD_WORKERS", "2");
    ::testing::internal::CaptureStderr();
    {
        IndexedBatchAssembler assembler(reader, reader->getLayout(), split, "train", 16, 2, false, std::nullopt, false, {});
        assembler.limitReadAhead(4);
        for (uint64_t taken = 0; taken < 4; ++taken) {
            std::map<std::string, Tensor> tensors;
            std::map<std::string, RaggedTensor> ragged;
            IndexedReadyBatch ready;
            assembler.acquireBatch(tensors, ragged, ready);
            EXPECT_EQ(ready.batchNum, taken % 3);
            EXPECT_EQ(ready.validExampleCount, ready.batchNum == 2 ? 8u : 16u);
            const int32_t *a = tensors.at("a").getMemPtr<int32_t>();
            for (uint64_t slot = 0; slot < ready.validExampleCount; ++slot) {
                const int32_t first = int32_t((ready.batchNum * 16 + slot) * width);
                ASSERT_EQ(a[slot * width], first) << "slot " << slot;
                ASSERT_EQ(a[slot * width + width - 1], first + int32_t(width) - 1) << "slot " << slot;
            }
            assembler.returnBuffers(tensors, ragged);
        }
        // Two parts for each of the three full batches, one for the half batch (2 MiB); a part counts
        // once its worker has handed the batch on.
        const auto parts = [&] { return assembler.getStatsSnapshot().loadWorkerBatches; };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (parts() < 7 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(parts(), 7u);
    }
    ::testing::internal::GetCapturedStderr();
}

// A worker's failure reaches the consumer as the very exception object it threw, at every later call.
TEST(IndexedBatchAssembler, WorkerFailureIsRethrownAsTheSameObject) {
    struct LoadFailure : std::runtime_error {
        LoadFailure() : std::runtime_error("load failed") {}
    };
    VexaTest::TemporaryFolder folder;
    const auto reader = writeDataset(folder.path() / "d", 8);
    const auto split = std::make_shared<const Vexa::ExampleIndexSet>(Vexa::ExampleIndexSet::contiguous(0, 8));
    IndexedBatchAssembler::beforeBatchCompletesForTesting = [](uint64_t ordinal) {
        if (ordinal == 1)
            throw LoadFailure();
    };
    {
        IndexedBatchAssembler assembler(reader, reader->getLayout(), split, "train", 4, 2, false, std::nullopt, false, {});
        const LoadFailure *seen[2] = {nullptr, nullptr};
        for (const LoadFailure *&slot : seen) {
            try {
                // Batch 0 may or may not make it out before the failure closes the queues.
                for (int i = 0; i < 3; ++i)
                    take(assembler);
            } catch (const LoadFailure &failure) {
                slot = &failure;
            }
        }
        ASSERT_NE(seen[0], nullptr);
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_THROW(assembler.getNextBatchNum(), LoadFailure);
    }
    IndexedBatchAssembler::beforeBatchCompletesForTesting = nullptr;
}

TEST(IndexedBatchAssembler, ConstructionChecksAndDefaults) {
    VexaTest::TemporaryFolder folder;
    const auto reader = writeDataset(folder.path() / "d", 8);
    const auto split = std::make_shared<const Vexa::ExampleIndexSet>(Vexa::ExampleIndexSet::contiguous(0, 8));
    EXPECT_NE(thrownText([&] {
                  IndexedBatchAssembler(nullptr, reader->getLayout(), split, "train", 0, 2, false, std::nullopt, false, {});
              }).find("batchSize > 0"),
              std::string::npos);
    EXPECT_NE(thrownText([&] {
                  IndexedBatchAssembler(nullptr, reader->getLayout(), split, "train", 4, 2, false, std::nullopt, false, {});
              }).find("this->reader != nullptr"),
              std::string::npos);
    const auto outside = std::make_shared<const Vexa::ExampleIndexSet>(Vexa::ExampleIndexSet::contiguous(4, 5));
    EXPECT_EQ(thrownText([&] {
                  IndexedBatchAssembler(reader, reader->getLayout(), outside, "validate", 4, 2, false, std::nullopt, false, {});
              }),
              "IndexedDatasetReader validate index is outside dataset row count.");
    {
        ScopedEnv workers("VEXA_INDEXED_BATCH_ASSEMBLER_LOAD_WORKERS", "abc");
        EXPECT_EQ(thrownText([&] {
                      IndexedBatchAssembler(reader, reader->getLayout(), split, "train", 4, 2, false, std::nullopt, false, {});
                  }),
                  "VEXA_INDEXED_BATCH_ASSEMBLER_LOAD_WORKERS must be a positive integer when set.");
    }
    ScopedEnv workers("VEXA_INDEXED_BATCH_ASSEMBLER_LOAD_WORKERS", "16");
    IndexedBatchAssembler assembler(reader, reader->getLayout(), split, "train", 3, 5000, true, 7, false, {});
    EXPECT_EQ(assembler.getLoadWorkerCount(), 3u);
    EXPECT_EQ(assembler.getLoadWorkQueueDepth(), 4096u);
    EXPECT_EQ(assembler.getCompletedBatchQueueDepth(), 4096u);
    // Records of 20 bytes (a and the 16-byte ragged reference) fit 1024 times in 8 MiB.
    EXPECT_EQ(assembler.getReaderQueueDepth(), 1024u);
}
