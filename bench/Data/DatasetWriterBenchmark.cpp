// Writing 10^6 dense records of 64 bytes and of 4 KiB with DatasetWriter, against its peer in the
// same run: a plain buffered C++ write (std::ofstream) of the same bytes in the same chunks to one
// file. Both leave the data in the page cache (neither syncs the records). Each ratio is the peer's
// time over the writer's: at 1 the writer costs nothing beyond the bytes it writes.
#include "Utilities/Data/Storage/DatasetWriter.h"
#include "Support/ScratchFolder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using VexaImplementation::DataType;

constexpr uint64_t RECORD_COUNT = 1000000;
constexpr uint64_t BATCH_RECORDS = 4096;
constexpr uint64_t EXAMPLES_PER_SHARD = 1 << 18;

/// The shortest of a few runs of `work`, in seconds; `reset` runs before each, untimed.
double shortestSeconds(int runs, const std::function<void()> &reset, const std::function<void()> &work) {
    double best = 1e30;
    for (int run = 0; run < runs; ++run) {
        reset();
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void writeRecords(benchmark::State &state, bool batched) {
    const uint64_t recordBytes = static_cast<uint64_t>(state.range(0));
    const DatasetLayout layout = DatasetLayout::fromTensorShapes({{"x", {recordBytes}, DataType::UINT8}});
    std::vector<uint8_t> data(BATCH_RECORDS * recordBytes);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131);
    const std::filesystem::path folder = VexaBench::makeScratchFolder("vexa-bench-data");
    const auto clear = [&] {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ::sync();  // the previous run's dirty pages must not be charged to this one
    };
    const int runs = recordBytes > 1024 ? 3 : 5;

    const auto vexa = [&] {
        DatasetWriter writer(folder / "dataset", layout, EXAMPLES_PER_SHARD, RECORD_COUNT, false);
        // The views are made once and pointed at each example, as a caller that writes many would.
        DatasetWriter::TensorBatchViews batch = {{"x", {DataType::UINT8, {BATCH_RECORDS, recordBytes}, data.data(), 0}}};
        DatasetWriter::TensorViews example = {{"x", {DataType::UINT8, {recordBytes}, data.data(), recordBytes}}};
        DatasetWriter::TensorBatchView &batchView = batch.begin()->second;
        DatasetWriter::TensorView &exampleView = example.begin()->second;
        for (uint64_t written = 0; written < RECORD_COUNT;) {
            const uint64_t n = std::min(BATCH_RECORDS, RECORD_COUNT - written);
            if (batched) {
                batchView.shape[0] = n;
                batchView.numBytes = n * recordBytes;
                writer.writeIndexedExamples(batch);
            } else {
                for (uint64_t i = 0; i < n; ++i) {
                    exampleView.data = data.data() + i * recordBytes;
                    writer.writeIndexedExample(example);
                }
            }
            written += n;
        }
        writer.close();
    };
    const auto plain = [&] {
        std::ofstream output(folder / "plain.bin", std::ios::binary);
        for (uint64_t written = 0; written < RECORD_COUNT;) {
            const uint64_t n = std::min(BATCH_RECORDS, RECORD_COUNT - written);
            if (batched) {
                output.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(n * recordBytes));
            } else {
                for (uint64_t i = 0; i < n; ++i)
                    output.write(reinterpret_cast<const char *>(data.data() + i * recordBytes),
                                 static_cast<std::streamsize>(recordBytes));
            }
            written += n;
        }
        output.close();
        if (!output)
            throw std::runtime_error("plain write failed");
    };

    // Alternating runs, so that both see the same state of the page cache and the disk.
    double vexaSeconds = 1e30, plainSeconds = 1e30;
    for (auto _ : state) {
        for (int run = 0; run < runs; ++run) {
            plainSeconds = std::min(plainSeconds, shortestSeconds(1, clear, plain));
            vexaSeconds = std::min(vexaSeconds, shortestSeconds(1, clear, vexa));
        }
        state.SetIterationTime(vexaSeconds);
    }
    std::filesystem::remove_all(folder);
    const double bytes = static_cast<double>(RECORD_COUNT * recordBytes);
    state.counters["writer_GBps"] = bytes / vexaSeconds / 1e9;
    state.counters["plain_GBps"] = bytes / plainSeconds / 1e9;
    state.counters["vs_plain_write"] = plainSeconds / vexaSeconds;
}

void batchWrites(benchmark::State &state) { writeRecords(state, true); }
void exampleWrites(benchmark::State &state) { writeRecords(state, false); }

}  // namespace

BENCHMARK(batchWrites)->Arg(64)->Arg(4096)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(exampleWrites)->Arg(64)->Arg(4096)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
