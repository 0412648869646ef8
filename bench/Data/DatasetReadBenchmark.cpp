// Reading a dataset of 64 KiB records through a batch session against its peers in the same run:
// sequential O_DIRECT reads of the same shard files in 1 MiB blocks (what `dd iflag=direct bs=1M`
// does) and a plain loop of one buffered pread per record; and 4 KiB random O_DIRECT reads as IOPS,
// the I/O engine on io_uring (64 in flight) against a pread loop. Each ratio is the session's (or
// the engine's) throughput over the peer's.
#include "DeepLearning/Api/Data/FileDataset.h"
#include "Utilities/Data/Storage/DatasetWriter.h"
#include "Utilities/Data/Storage/UringDirect.h"
#include "Support/ScratchFolder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using VexaImplementation::DataType;
using VexaImplementation::UringDirect;

// Times ways of reading one on-disk dataset and reports throughputs and ratios as counters. Both
// benchmarks draw on a single dataset that is written on first use, kept for the life of the
// process and deleted at exit. Each defines its paths as lambdas, runs every path three times
// through the same timer and keeps the shortest run, so a disturbed run does not count. The
// sequential benchmark covers all shards, while the random one reads only the first in sorted
// order.
constexpr uint64_t RECORD_BYTES = 65536;
// The machines here have little free disk: VEXA_BENCH_DATASET_MIB sets the dataset size (512 MiB
// unless set).
uint64_t recordCount() {
    const char *mib = std::getenv("VEXA_BENCH_DATASET_MIB");
    // Text that is not a number parses as 0, which the lower bound below turns into 16 MiB, or 256
    // records. The default of 512 MiB gives 8192 records.
    const uint64_t megabytes = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 512;
    return std::max<uint64_t>(megabytes, 16) * 1048576 / RECORD_BYTES;
}

struct Dataset {
    Dataset() {
        folder = VexaBench::makeScratchFolder("vexa-bench-read");
        const DatasetLayout layout = DatasetLayout::fromTensorShapes({{"x", {RECORD_BYTES}, DataType::UINT8}});
        DatasetWriter writer(folder / "d", layout, 4096, records, false);
        std::vector<uint8_t> chunk(64 * RECORD_BYTES);
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = uint8_t(i * 131);
        // One 64-record chunk is written over and over, and the last write is cut to what remains:
        // 17 MiB is 272 records, so four full chunks and then 16 records.
        for (uint64_t written = 0; written < records; written += 64) {
            const uint64_t n = std::min<uint64_t>(64, records - written);
            writer.writeIndexedExamples({{"x", {DataType::UINT8, {n, RECORD_BYTES}, chunk.data(), n * RECORD_BYTES}}});
        }
        writer.close();
        for (const auto &entry : std::filesystem::directory_iterator(folder / "d"))
            if (entry.path().extension() == ".shard")
                shards.push_back(entry.path());
        // Directory iteration has no defined order; sorting fixes the read order and which shard
        // is the front one.
        std::sort(shards.begin(), shards.end());
    }
    ~Dataset() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    // Initialized before the constructor body runs, which already needs the count to size the
    // writer.
    uint64_t records = recordCount();
    std::filesystem::path folder;
    std::vector<std::filesystem::path> shards;
};

Dataset &dataset() {
    static Dataset instance;
    return instance;
}

double shortestSeconds(int runs, const std::function<void()> &work) {
    double best = 1e30;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// O_DIRECT needs aligned memory, which a vector does not promise. Pass a size that is a multiple
// of 4096, as aligned_alloc expects.
struct AlignedBuffer {
    explicit AlignedBuffer(size_t bytes) : memory(static_cast<uint8_t *>(std::aligned_alloc(4096, bytes))) {}
    ~AlignedBuffer() { std::free(memory); }
    uint8_t *memory;
};

void SequentialRead(benchmark::State &state) {
    Dataset &data = dataset();
    const double totalBytes = double(data.records * RECORD_BYTES);
    const auto fileDataset = Vexa::FileDataset::open(data.folder / "d");
    const Vexa::DatasetSplitManifest splits(*fileDataset, Vexa::ExampleIndexSet::contiguous(0, data.records),
                                            Vexa::ExampleIndexSet::contiguous(0, 0), std::nullopt);
    // Opened outside the timed work, so the three runs share one session and its opening is not
    // charged to them. A batch is 64 records, or 4 MiB.
    const auto session =
        fileDataset->openBatchSession(splits, Vexa::BatchPolicy(64, false, std::nullopt), Vexa::DatasetAccessPolicy{}, 4, {});
    const uint64_t batches = session->getNumBatchesPerEpoch(ExampleType::TRAIN);
    const auto vexa = [&] {
        uint64_t batchNum = 0;
        for (uint64_t b = 0; b < batches; ++b)
            benchmark::DoNotOptimize(session->leaseBatch(ExampleType::TRAIN, batchNum).get().getValues().size());
    };
    AlignedBuffer block(1048576);
    const auto direct = [&] {
        for (const auto &shard : data.shards) {
            const int fd = ::open(shard.c_str(), O_RDONLY | O_DIRECT);
            if (fd < 0)
                throw std::runtime_error("O_DIRECT open failed");
            // The last block of a shard may come back short; the next offset then lies past the
            // end, where pread returns 0 and the loop stops.
            for (off_t offset = 0;; offset += 1048576) {
                const ssize_t got = ::pread(fd, block.memory, 1048576, offset);
                if (got <= 0)
                    break;
            }
            ::close(fd);
        }
    };
    std::vector<uint8_t> record(RECORD_BYTES);
    const auto preadLoop = [&] {
        for (const auto &shard : data.shards) {
            const int fd = ::open(shard.c_str(), O_RDONLY);
            const off_t size = off_t(std::filesystem::file_size(shard));
            // Starts 4096 bytes into the shard and reads only whole records, so a tail shorter
            // than 65536 bytes is left out.
            for (off_t offset = 4096; offset + off_t(RECORD_BYTES) <= size; offset += RECORD_BYTES)
                benchmark::DoNotOptimize(::pread(fd, record.data(), RECORD_BYTES, offset));
            ::close(fd);
        }
    };
    double vexaSeconds = 0, directSeconds = 0, preadSeconds = 0;
    for (auto _ : state) {
        vexaSeconds = shortestSeconds(3, vexa);
        directSeconds = shortestSeconds(3, direct);
        preadSeconds = shortestSeconds(3, preadLoop);
    }
    state.counters["dataset_MiB"] = totalBytes / 1048576;
    // Each throughput divides the same record bytes by its path's time, so the ratios below reduce
    // to peer seconds over session seconds.
    state.counters["session_GiBps"] = totalBytes / vexaSeconds / 1073741824;
    state.counters["direct_seq_GiBps"] = totalBytes / directSeconds / 1073741824;
    state.counters["pread_loop_GiBps"] = totalBytes / preadSeconds / 1073741824;
    state.counters["ratio_vs_direct_seq"] = directSeconds / vexaSeconds;
    state.counters["ratio_vs_pread_loop"] = preadSeconds / vexaSeconds;
}

void RandomRead4K(benchmark::State &state) {
    Dataset &data = dataset();
    const std::string path = data.shards.front().string();
    // Integer division drops a partial last block, so each offset drawn below has a full 4096
    // bytes behind it: a 10000-byte file would give blocks 0 and 1.
    const uint64_t blocks = std::filesystem::file_size(path) / 4096;
    constexpr uint32_t READS = 65536, DEPTH = 64;
    // The fixed seed repeats the same offsets from run to run, and both paths read this one list.
    std::mt19937_64 random(7);
    std::vector<uint64_t> offsets(READS);
    for (uint64_t &offset : offsets)
        offset = (random() % blocks) * 4096;
    AlignedBuffer buffers(DEPTH * 4096);
    const auto uring = [&] {
        // The ring, buffer registration and file registration are set up inside the timed work, as
        // the open is in the pread loop.
        UringDirect io(DEPTH, UringDirect::IoBackend::UringDirect);
        io.registerReusableBuffers({buffers.memory}, {DEPTH * 4096});
        io.registerLoadFileImpl(path, true);
        uint32_t submitted = 0, completed = 0;
        while (completed < READS) {
            // Refills until 64 reads are in flight or one is refused; a refused read is not
            // counted, so it is tried again after the next completion. Read 64 reuses slot 0,
            // which is free only because completions are taken oldest first: it can be queued once
            // read 0 is done.
            while (submitted < READS && submitted - completed < DEPTH &&
                   io.submitReadFixed(0, (submitted % DEPTH) * 4096, offsets[submitted], 4096))
                ++submitted;
            io.submit();
            io.waitCompletionInOrder();
            ++completed;
        }
    };
    const auto preadLoop = [&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
        for (uint64_t offset : offsets)
            benchmark::DoNotOptimize(::pread(fd, buffers.memory, 4096, off_t(offset)));
        ::close(fd);
    };
    double uringSeconds = 0, preadSeconds = 0;
    for (auto _ : state) {
        uringSeconds = shortestSeconds(3, uring);
        preadSeconds = shortestSeconds(3, preadLoop);
    }
    state.counters["uring_kIOPS"] = READS / uringSeconds / 1000;
    state.counters["pread_kIOPS"] = READS / preadSeconds / 1000;
    state.counters["ratio_vs_pread"] = preadSeconds / uringSeconds;
}

}  // namespace

// One iteration is enough because the timer repeats each path itself. The framework's own time
// spans all paths together, so read the counters instead.
BENCHMARK(SequentialRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RandomRead4K)->Iterations(1)->Unit(benchmark::kMillisecond);
