// Loading an archive into host tensors against reading the same bytes of the same shard file raw,
// in one run: with the direct I/O engine itself (1 MiB reads into registered buffers, the queue
// depth swept, the best kept) and with plain buffered pread (the thread count swept, the best
// kept). The page cache is dropped before every run. VEXA_BENCH_ARCHIVE_LOAD_MIB sets the size
// (512 MiB unless set), cut into 32 or 512 files; the folder is made under the temporary directory.
#include "Utilities/TarFile/TarReader.h"
#include "Utilities/TarFile/TarWriter.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/ScratchFolder.h"
#include "Utilities/Data/Storage/UringDirect.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace VexaImplementation;

constexpr uint64_t blockBytes = 1 << 20;

uint64_t archiveBytes() {
    const char *mib = std::getenv("VEXA_BENCH_ARCHIVE_LOAD_MIB");
    return std::max<uint64_t>(mib != nullptr ? std::strtoull(mib, nullptr, 10) : 512, 32) << 20;
}

Tensor hostTensor(uint64_t bytes) {
    return Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::UINT8, {bytes}), 4096);
}

void dropCachedPages(const std::filesystem::path &path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path.string());
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

/// The shortest of `runs` timed runs of `work`, each after the page cache of `file` is dropped.
double shortestColdSeconds(int runs, const std::filesystem::path &file, const std::function<void()> &work) {
    double best = 1e30;
    for (int run = 0; run < runs; ++run) {
        dropCachedPages(file);
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

/// Reads `bytes` (a multiple of 4096) of `path` from offset 0 with the engine, `depth` reads of 1 MiB in flight.
void engineRead(const std::string &path, uint64_t bytes, uint32_t depth, uint8_t *buffers) {
    UringDirect io(64, UringDirect::IoBackend::UringDirect);
    io.registerReusableBuffers({buffers}, {depth * blockBytes});
    io.registerLoadFileImpl(path, true);
    const uint64_t blocks = (bytes + blockBytes - 1) / blockBytes;
    uint64_t submitted = 0, completed = 0;
    while (completed < blocks) {
        while (submitted < blocks && submitted - completed < depth &&
               io.submitReadFixed(0, (submitted % depth) * blockBytes, submitted * blockBytes,
                                  std::min(blockBytes, bytes - submitted * blockBytes)))
            ++submitted;
        io.submit();
        io.waitCompletionInOrder();
        ++completed;
    }
}

/// Reads `bytes` of `path` into `destination` with buffered pread, `threads` threads taking 4 MiB
/// chunks in turn.
void preadRead(const std::string &path, uint64_t bytes, uint32_t threads, uint8_t *destination) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    constexpr uint64_t chunkBytes = 4 * blockBytes;
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (uint64_t offset = t * chunkBytes; offset < bytes; offset += threads * chunkBytes)
                for (uint64_t done = 0, want = std::min(chunkBytes, bytes - offset); done < want;) {
                    const ssize_t got = ::pread(fd, destination + offset + done, want - done, off_t(offset + done));
                    if (got <= 0)
                        return;
                    done += uint64_t(got);
                }
        });
    for (std::thread &thread : pool)
        thread.join();
    ::close(fd);
}

/// The archive holds `state.range(0)` files of equal size.
void ArchiveLoadAgainstRawReads(benchmark::State &state) {
    const int numFiles = int(state.range(0));
    const uint64_t fileBytes = archiveBytes() / uint64_t(numFiles) / 4096 * 4096;
    const std::filesystem::path folder = VexaBench::makeScratchFolder("vexa-bench-archive-load");
    std::vector<Tensor> saved, loaded;
    {
        vexa_file::TarWriter writer("bench", uint64_t(5) << 30, uint64_t(512) << 20);
        for (int i = 0; i < numFiles; ++i) {
            saved.push_back(hostTensor(fileBytes));
            auto *bytes = static_cast<uint8_t *>(saved.back().getMemPtr<void>());
            for (uint64_t b = 0; b < fileBytes; ++b)
                bytes[b] = uint8_t(b * 131 + i);
            writer.addArchiveFile("tensor" + std::to_string(i), saved.back());
            loaded.push_back(hostTensor(fileBytes));
        }
        writer.createArchive(folder, false);
    }
    const std::filesystem::path shard = folder / "bench.vexa.tar";
    const uint64_t tarBytes = std::filesystem::file_size(shard) / 4096 * 4096;
    const auto load = [&] {
        vexa_file::TarReader reader("bench", folder);
        for (int i = 0; i < numFiles; ++i)
            reader.readFile("tensor" + std::to_string(i), loaded[i]);
    };
    Tensor raw = hostTensor(tarBytes + blockBytes);
    auto *rawBytes = static_cast<uint8_t *>(raw.getMemPtr<void>());

    // The best setting of a sweep: the shortest time and the setting that gave it.
    const auto bestOf = [&](const char *peer, std::initializer_list<uint32_t> settings,
                            const std::function<void(uint32_t)> &read) {
        std::pair<double, uint32_t> best{1e30, 0};
        for (const uint32_t setting : settings) {
            const double seconds = shortestColdSeconds(3, shard, [&] { read(setting); });
            std::fprintf(stderr, "%s %u: %.2f GB/s\n", peer, setting, double(tarBytes) / seconds / 1e9);
            best = std::min(best, {seconds, setting});
        }
        return best;
    };
    double loadSeconds = 0;
    std::pair<double, uint32_t> engine, pread;
    for (auto _ : state) {
        loadSeconds = shortestColdSeconds(3, shard, load);
        engine = bestOf("engine, reads in flight", {1, 4, 16, 64}, [&](uint32_t depth) { engineRead(shard.string(), tarBytes, depth, rawBytes); });
        pread = bestOf("pread, threads", {1, 2, 4, 8}, [&](uint32_t threads) { preadRead(shard.string(), tarBytes, threads, rawBytes); });
    }
    const auto [engineSeconds, engineDepth] = engine;
    const auto [preadSeconds, preadThreads] = pread;
    std::filesystem::remove_all(folder);
    const double bytes = double(fileBytes) * numFiles;
    state.counters["MiB"] = bytes / (1 << 20);
    state.counters["load_GBps"] = bytes / loadSeconds / 1e9;
    state.counters["engine_GBps"] = bytes / engineSeconds / 1e9;
    state.counters["engine_depth_kept"] = engineDepth;
    state.counters["pread_GBps"] = bytes / preadSeconds / 1e9;
    state.counters["pread_threads_kept"] = preadThreads;
    state.counters["load_vs_engine"] = engineSeconds / loadSeconds;
    state.counters["load_vs_pread"] = preadSeconds / loadSeconds;
}

BENCHMARK(ArchiveLoadAgainstRawReads)->Arg(32)->Arg(512)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
