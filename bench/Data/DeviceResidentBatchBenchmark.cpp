// An epoch of device-resident batches against a plain host gather loop, in one run: a dataset of
// 64-byte records and one of 4 KiB records is made resident on the GPU (the storage selection's
// canonical copy), and one shuffled epoch of batches is gathered there by the resident batch session
// (row choice on the host, row-index upload, the gather kernel, the wait for the batch). The peer
// gathers the same rows in the same order from the same records in host memory with one memcpy per
// row into a batch buffer. The ratio is the peer's time over the session's: at 1 the session costs
// what a host memcpy gather costs. The gather kernel alone (the same rows, no session) is timed too,
// with the geometry this platform launches it with (what the session gets) and with the GPU's
// rows-per-block rule forced.
#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Api/Data/DeviceDatasetResidency.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetStorageSelection.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedGatherKernel.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentRowCopy.h"
#include "DeepLearning/Implementation/Data/Sessions/DeviceResidentNamedBatchSession.h"
#include "Utilities/Data/Storage/DatasetWriter.h"
#include "Utilities/Random/FullPeriodRandom.h"
#include "Support/ScratchFolder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace Vexa;
using VexaImplementation::DataType;
using VexaImplementation::TensorPlacement;

struct Case {
    uint64_t recordBytes;
    uint64_t records;
    uint64_t batchSize;
};

struct ResidentDataset {
    explicit ResidentDataset(const Case &shape) : shape(shape) {
        folder = VexaBench::makeScratchFolder("vexa-bench-resident");
        const DatasetLayout layout = DatasetLayout::fromTensorShapes({{"x", {shape.recordBytes}, DataType::UINT8}});
        DatasetWriter writer(folder / "d", layout, 1 << 18, shape.records, false);
        host.resize(shape.records * shape.recordBytes);
        for (size_t i = 0; i < host.size(); ++i) host[i] = uint8_t(i * 131 + (i >> 12));
        const uint64_t chunk = 4096;
        for (uint64_t written = 0; written < shape.records; written += chunk) {
            const uint64_t n = std::min(chunk, shape.records - written);
            writer.writeIndexedExamples({{"x",
                                          {DataType::UINT8, {n, shape.recordBytes}, host.data() + written * shape.recordBytes,
                                           n * shape.recordBytes}}});
        }
        writer.close();
        dataset = FileDataset::open(folder / "d");
    }
    ~ResidentDataset() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    Case shape;
    std::filesystem::path folder;
    std::vector<uint8_t> host;
    std::shared_ptr<FileDataset> dataset;
};

double shortestSecondsDeviceResidentBatchBenchmark(int runs, const std::function<void()> &work) {
    double best = 1e30;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void residentEpochAgainstHostGather(benchmark::State &state, Case shape) {
    ResidentDataset data(shape);
    resetDeviceDatasetMemoryReservationsForTesting();
    DatasetAccessPolicy access;
    access.deviceStorage = DeviceDatasetStorage::Strict;
    const DatasetSplitManifest splits(*data.dataset, ExampleIndexSet::contiguous(0, shape.records),
                                      ExampleIndexSet::contiguous(0, shape.batchSize), std::nullopt);
    const TrainingData training(data.dataset, splits, BatchPolicy(shape.batchSize, true, 7), access, "bench");
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    const DeviceDatasetStorageSelection selection =
        selectDeviceDatasetStorageSession(training.openSession(1), training, gpu, 2);
    const std::shared_ptr<BatchSession> session = selection.session;
    const uint64_t batches = session->getNumBatchesPerEpoch(ExampleType::TRAIN);

    auto residentEpoch = [&] {
        for (uint64_t b = 0; b < batches; ++b) {
            uint64_t batchNum = 0;
            BatchLease lease = session->leaseBatch(ExampleType::TRAIN, batchNum);
            benchmark::DoNotOptimize(lease.get().getTensor("x").getMemPtr<void>());
        }
    };
    // The peer: the same permutation drawn the same way, one memcpy per row.
    std::vector<uint8_t> batchBuffer(shape.batchSize * shape.recordBytes);
    FullPeriodRandom permutation(shape.records, false);
    permutation.reseed(7);
    auto hostEpoch = [&] {
        for (uint64_t b = 0; b < batches; ++b) {
            const uint64_t valid = std::min(shape.batchSize, shape.records - b * shape.batchSize);
            for (uint64_t j = 0; j < valid; ++j) {
                const uint64_t row = permutation.nextValue();
                std::memcpy(batchBuffer.data() + j * shape.recordBytes, data.host.data() + row * shape.recordBytes,
                            shape.recordBytes);
            }
            benchmark::DoNotOptimize(batchBuffer.data());
            benchmark::ClobberMemory();
        }
    };

    // The kernel alone over a copy of the same records, one launch per batch of the same rows.
    if (dynamic_cast<const VexaImplementation::DeviceResidentNamedBatchSession *>(session.get()) == nullptr)
        throw std::runtime_error("the storage selection did not return the resident session");
    std::vector<uint64_t> rows(batches * shape.batchSize);
    {
        FullPeriodRandom order(shape.records, false);
        order.reseed(7);
        for (uint64_t &row : rows) row = order.nextValue();
    }
    const TensorPlacement host(TensorPlacement::MemDevices::CPU, 0);
    VexaImplementation::Tensor rowsHost(host, VexaImplementation::TensorDescriptor(DataType::UINT64, {rows.size()}));
    std::memcpy(rowsHost.getMemPtr<void>(), rows.data(), 8 * rows.size());
    VexaImplementation::Tensor rowsDevice(gpu, rowsHost.getDescriptor());
    VexaImplementation::Stream stream(0);
    rowsDevice.copyFromAsync(rowsHost, stream);
    VexaImplementation::Tensor residentRecords(gpu, VexaImplementation::TensorDescriptor(DataType::UINT8, {shape.records, shape.recordBytes}));
    {
        // The records themselves: untouched device pages would all read as one page of zeros, which
        // stays in cache and flatters the kernel.
        VexaImplementation::Tensor recordsHost(host, residentRecords.getDescriptor());
        std::memcpy(recordsHost.getMemPtr<void>(), data.host.data(), data.host.size());
        residentRecords.copyFromAsync(recordsHost, stream);
        stream.synchronize();
    }
    VexaImplementation::Tensor batchTensor(gpu, VexaImplementation::TensorDescriptor(DataType::UINT8, {shape.batchSize, shape.recordBytes}));
    stream.synchronize();
    auto kernelEpoch = [&](uint32_t rowsPerBlock) {
        for (uint64_t b = 0; b < batches; ++b) {
            const uint64_t valid = std::min(shape.batchSize, shape.records - b * shape.batchSize);
            VexaImplementation::Tensor batchRows = rowsDevice.aliasView({shape.batchSize}, {1}, b * shape.batchSize);
            launchDeviceResidentNamedGatherKernelWithRowsPerCtaForBenchmark(residentRecords, batchTensor, batchRows, valid,
                                                                            rowsPerBlock, stream);
        }
        stream.synchronize();
    };

    residentEpoch();
    hostEpoch();
    const uint32_t gpuRule = VexaImplementation::DeviceResidentRowCopy::defaultRowsPerBlock(shape.recordBytes, shape.batchSize);
    double residentSeconds = 0, plain = 0, kernelPlatform = 0, kernelGpuRule = 0;
    for (auto _ : state) {
        residentSeconds = shortestSecondsDeviceResidentBatchBenchmark(3, residentEpoch);
        plain = shortestSecondsDeviceResidentBatchBenchmark(3, hostEpoch);
        kernelPlatform = shortestSecondsDeviceResidentBatchBenchmark(3, [&] { kernelEpoch(0); });
        kernelGpuRule = shortestSecondsDeviceResidentBatchBenchmark(3, [&] { kernelEpoch(gpuRule); });
        state.SetIterationTime(residentSeconds);
    }
    const double bytes = double(shape.records) * double(shape.recordBytes);
    state.counters["resident_GBps"] = bytes / residentSeconds / 1e9;
    state.counters["host_gather_GBps"] = bytes / plain / 1e9;
    state.counters["ratio_vs_host_gather"] = plain / residentSeconds;
    state.counters["kernel_only_ratio"] = plain / kernelPlatform;
    state.counters["kernel_gpu_rule_ratio"] = plain / kernelGpuRule;
    state.counters["kernel_rows_per_block"] =
        double(VexaImplementation::DeviceResidentRowCopy::rowsPerBlockOnThisPlatform(gpuRule, shape.recordBytes));
    state.counters["gpu_rule_rows_per_block"] = double(gpuRule);
    state.counters["batches"] = double(batches);
}

// 64-byte records: 2^20 rows (64 MiB) in batches of 1024; 4 KiB records: 2^15 rows (128 MiB) in
// batches of 256.
BENCHMARK_CAPTURE(residentEpochAgainstHostGather, records64B, Case{64, 1 << 20, 1024})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(residentEpochAgainstHostGather, records4KiB, Case{4096, 1 << 15, 256})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
