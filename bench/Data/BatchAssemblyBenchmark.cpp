// Assembling the demo network's batches (784 floats and ten one-hot bytes a record, 16,384 records
// written to one shard) through a batch session, beside plain loops that fill the same two batch
// buffers from the same shard file: one preadv per record (each record's bytes go straight to its
// two slots, as the session's reads do), and two memcpys per record from a copy of the file in
// memory (the bound for any copy out of the page cache). The peers split each batch over a pool of
// threads, swept over 1, 2, 4, 8 and every core, the fastest kept and its count printed. Timed:
// - an epoch of the training batches from a session already open (each batch leased and released,
//   as a fit's training pass takes them);
// - the first batch of a fresh session (what a fit waits for before its first step can start),
//   against the peers' time for one batch.
// Each ratio is the peer's time over the session's (above 1: the session is faster).
#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "Utilities/Data/Storage/DatasetShard.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include "Support/PeerTiming.h"
#include "Support/ScratchFolder.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using VexaImplementation::DataType;

constexpr uint64_t kFeatures = 784, kClasses = 10, kRows = 1u << 14;
constexpr uint64_t kFeatureBytes = kFeatures * sizeof(float), kRecordBytes = kFeatureBytes + kClasses;

struct DemoDataset {
    DemoDataset() {
        folder = VexaBench::makeScratchFolder("vexa-bench-assembly");
        std::mt19937 random(5);
        std::uniform_real_distribution<float> grey(0.0f, 1.0f);
        std::vector<float> features(kRows * kFeatures);
        for (float &value : features)
            value = grey(random);
        std::vector<uint8_t> labels(kRows * kClasses, 0);
        for (uint64_t row = 0; row < kRows; ++row)
            labels[row * kClasses + random() % kClasses] = 1;
        const DatasetLayout layout = DatasetLayout::fromTensorShapes(
            {{"examples", {kFeatures}, DataType::FP32}, {"labels", {kClasses}, DataType::UINT8}});
        DatasetWriter writer(folder, layout, 65536, kRows, false);
        writer.writeIndexedExamples(
            {{"examples", {DataType::FP32, {kRows, kFeatures}, features.data(), features.size() * sizeof(float)}},
             {"labels", {DataType::UINT8, {kRows, kClasses}, labels.data(), labels.size()}}});
        writer.close();
        dataset = Vexa::FileDataset::open(folder);
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".shard")
                shards.push_back(entry.path());
        if (shards.size() != 1)
            throw std::runtime_error("The benchmark expects its dataset in one shard.");
        DatasetShard shard;
        shard.openShard(shards.front().string());
        firstRecordOffset = shard.getExampleReadRequest(ExampleType::TRAIN, 0).fileOffsetBytes;
        if (shard.getExampleReadRequest(ExampleType::TRAIN, 1).fileOffsetBytes != firstRecordOffset + kRecordBytes)
            throw std::runtime_error("The benchmark expects the records back to back.");
    }
    ~DemoDataset() {
        dataset.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::filesystem::path folder;
    std::shared_ptr<Vexa::FileDataset> dataset;
    std::vector<std::filesystem::path> shards;
    uint64_t firstRecordOffset = 0;
};

DemoDataset &demoDataset() {
    static DemoDataset instance;
    return instance;
}

std::shared_ptr<Vexa::TrainingData> trainingData(uint64_t batch) {
    const DemoDataset &data = demoDataset();
    return std::make_shared<Vexa::TrainingData>(
        data.dataset,
        Vexa::DatasetSplitManifest(*data.dataset, Vexa::ExampleIndexSet::contiguous(0, kRows),
                                   Vexa::ExampleIndexSet::contiguous(0, 0), std::nullopt),
        Vexa::BatchPolicy(batch, false, std::nullopt), Vexa::DatasetAccessPolicy{}, "bench");
}

/// A batch's two buffers, as the peers fill them.
struct PeerBatch {
    explicit PeerBatch(uint64_t rows) : features(rows * kFeatureBytes), labels(rows * kClasses) {}
    std::vector<uint8_t> features, labels;
};

/// `fill(begin, end)` over [0, rows) cut into `threads` parts, the parts on their own threads.
template <typename Fill>
void splitRows(uint64_t rows, int threads, const Fill &fill) {
    if (threads == 1) {
        fill(uint64_t(0), rows);
        return;
    }
    std::vector<std::thread> pool;
    for (int part = 0; part < threads; ++part)
        pool.emplace_back([&, part] { fill(rows * part / threads, rows * (part + 1) / threads); });
    for (std::thread &thread : pool)
        thread.join();
}

/// The fastest thread count of peerThreadCounts() for `run(threads)`, timed in turns, printed under
/// `what`.
double sweptPeerSeconds(const std::string &what, const std::function<void(int)> &run) {
    std::vector<VexaBench::TimedPath> paths;
    for (int threads : VexaBench::peerThreadCounts())
        paths.emplace_back([&run, threads] { run(threads); });
    const std::vector<double> seconds = VexaBench::bestSecondsInTurns(paths);
    size_t kept = 0;
    std::string sweep;
    for (size_t i = 0; i < seconds.size(); ++i) {
        sweep += " " + std::to_string(VexaBench::peerThreadCounts()[i]) + ":" + std::to_string(seconds[i] * 1e3) + " ms";
        if (seconds[i] < seconds[kept])
            kept = i;
    }
    std::fprintf(stderr, "%s kept %d thread(s) (swept%s)\n", what.c_str(), VexaBench::peerThreadCounts()[kept],
                 sweep.c_str());
    return seconds[kept];
}

/// One preadv per record into its two slots, `batches` batches of `rows` records.
void preadvBatches(int fd, uint64_t firstOffset, uint64_t batches, uint64_t rows, PeerBatch &batch, int threads) {
    for (uint64_t b = 0; b < batches; ++b)
        splitRows(rows, threads, [&](uint64_t begin, uint64_t end) {
            for (uint64_t row = begin; row < end; ++row) {
                iovec vector[2] = {{batch.features.data() + row * kFeatureBytes, kFeatureBytes},
                                   {batch.labels.data() + row * kClasses, kClasses}};
                const off_t offset = off_t(firstOffset + (b * rows + row) * kRecordBytes);
                if (::preadv(fd, vector, 2, offset) != ssize_t(kRecordBytes))
                    throw std::runtime_error("The benchmark's preadv peer read short.");
            }
        });
}

/// Two memcpys per record from the records in memory.
void memcpyBatches(const std::vector<uint8_t> &records, uint64_t batches, uint64_t rows, PeerBatch &batch,
                   int threads) {
    for (uint64_t b = 0; b < batches; ++b)
        splitRows(rows, threads, [&](uint64_t begin, uint64_t end) {
            for (uint64_t row = begin; row < end; ++row) {
                const uint8_t *record = records.data() + (b * rows + row) * kRecordBytes;
                std::memcpy(batch.features.data() + row * kFeatureBytes, record, kFeatureBytes);
                std::memcpy(batch.labels.data() + row * kClasses, record + kFeatureBytes, kClasses);
            }
        });
    benchmark::ClobberMemory();
}

void leaseEpoch(Vexa::BatchSession &session) {
    for (uint64_t b = 0; b < session.getNumBatchesPerEpoch(ExampleType::TRAIN); ++b) {
        uint64_t batchNum = 0;
        benchmark::DoNotOptimize(session.leaseBatch(ExampleType::TRAIN, batchNum).get().getValues().size());
    }
}

void DemoBatchAssembly(benchmark::State &state) {
    const uint64_t batch = uint64_t(state.range(0)), batches = kRows / batch;
    DemoDataset &data = demoDataset();
    const std::shared_ptr<Vexa::TrainingData> training = trainingData(batch);
    const int fd = ::open(data.shards.front().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("The benchmark cannot open its shard.");
    std::vector<uint8_t> records(kRows * kRecordBytes);
    if (::pread(fd, records.data(), records.size(), off_t(data.firstRecordOffset)) != ssize_t(records.size()))
        throw std::runtime_error("The benchmark cannot read its shard.");
    PeerBatch peerBatch(batch);
    for (auto _ : state) {
        // A session deep enough to keep a whole epoch loaded or loading, as a fit's is; each epoch
        // raises its read-ahead budget by one epoch as it starts, so that no epoch finds its batches
        // read while the other paths ran.
        const std::shared_ptr<Vexa::BatchSession> open = training->openSession(batches);
        open->setReadAheadBudgetForRuntime(ExampleType::TRAIN, 0);
        uint64_t budget = 0;
        const std::vector<double> ours = VexaBench::bestSecondsInTurns({
            [&] {
                budget += batches;
                open->setReadAheadBudgetForRuntime(ExampleType::TRAIN, budget);
                leaseEpoch(*open);
            },
            [&] {
                const std::shared_ptr<Vexa::BatchSession> fresh = training->openSession(batches);
                fresh->setReadAheadBudgetForRuntime(ExampleType::TRAIN, 1);
                uint64_t batchNum = 0;
                benchmark::DoNotOptimize(fresh->leaseBatch(ExampleType::TRAIN, batchNum).get().getValues().size());
            },
        });
        const double preadvEpoch = sweptPeerSeconds("preadv per record, an epoch", [&](int threads) {
            preadvBatches(fd, data.firstRecordOffset, batches, batch, peerBatch, threads);
        });
        const double memcpyEpoch = sweptPeerSeconds(
            "memcpy per record, an epoch", [&](int threads) { memcpyBatches(records, batches, batch, peerBatch, threads); });
        const double preadvFirst = sweptPeerSeconds("preadv per record, one batch", [&](int threads) {
            preadvBatches(fd, data.firstRecordOffset, 1, batch, peerBatch, threads);
        });
        const double memcpyFirst = sweptPeerSeconds(
            "memcpy per record, one batch", [&](int threads) { memcpyBatches(records, 1, batch, peerBatch, threads); });
        state.counters["epoch_ms"] = ours[0] * 1e3;
        state.counters["epoch_GBps"] = double(kRows * kRecordBytes) / ours[0] / 1e9;
        state.counters["preadv_over_epoch"] = preadvEpoch / ours[0];
        state.counters["memcpy_over_epoch"] = memcpyEpoch / ours[0];
        state.counters["first_batch_ms"] = ours[1] * 1e3;
        state.counters["preadv_over_first_batch"] = preadvFirst / ours[1];
        state.counters["memcpy_over_first_batch"] = memcpyFirst / ours[1];
    }
    ::close(fd);
}

}  // namespace

BENCHMARK(DemoBatchAssembly)->Arg(256)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond);
