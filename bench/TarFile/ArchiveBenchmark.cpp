// Saving and loading an archive of GPU tensors against writing and reading the same bytes with plain
// sequential file I/O. VEXA_BENCH_ARCHIVE_BYTES sets the total size (default 2 GiB); the folder is
// VEXA_BENCH_ARCHIVE_DIR (default: the working directory).
#include "Utilities/TarFile/TarReader.h"
#include "Utilities/TarFile/TarWriter.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace VexaImplementation;
using Clock = std::chrono::steady_clock;

// The total size is split evenly over this many tensors, so the default 2 GiB gives 32 MiB each;
// the fill, save and load loops and the byte totals all rely on the same count.
constexpr int numTensors = 64;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// Drops the file's cached pages so that the next read comes from the disk, as it does after a
/// direct-I/O write.
void dropCachedPages(const std::string &path) {
    // A read-only descriptor is enough here. The sync has to come before the advice, because
    // POSIX_FADV_DONTNEED leaves dirty pages in the cache; offset 0 with length 0 covers the whole
    // file.
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Lays the buffers end to end with no headers, and calls fsync before returning so that the
// caller's timing includes flushing the data, not just copying it into the page cache.
void plainWrite(const std::string &path, const std::vector<std::vector<uint8_t>> &buffers) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (const std::vector<uint8_t> &buffer : buffers) {
        // A write may accept fewer bytes than asked, so each pass resumes at `done`; an empty
        // buffer makes no call.
        for (size_t done = 0; done < buffer.size();) {
            const ssize_t written = ::write(fd, buffer.data() + done, buffer.size() - done);
            if (written <= 0)
                throw std::runtime_error("plain write failed");
            done += size_t(written);
        }
    }
    ::fsync(fd);
    ::close(fd);
}

// The buffers' existing sizes decide how much is read into each, so they must match the sizes and
// order given to plainWrite.
void plainRead(const std::string &path, std::vector<std::vector<uint8_t>> &buffers) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    for (std::vector<uint8_t> &buffer : buffers) {
        for (size_t done = 0; done < buffer.size();) {
            const ssize_t got = ::read(fd, buffer.data() + done, buffer.size() - done);
            // Zero means end of file: a file shorter than the buffers together is an error rather
            // than an endless loop.
            if (got <= 0)
                throw std::runtime_error("plain read failed");
            done += size_t(got);
        }
    }
    ::close(fd);
}

void saveAndLoadAgainstSequentialIo(benchmark::State &state) {
    const char *sizeSetting = std::getenv("VEXA_BENCH_ARCHIVE_BYTES");
    const uint64_t totalBytes = sizeSetting ? std::stoull(sizeSetting) : (uint64_t(2) << 30);
    // Rounds each share down to a multiple of 4096, which also keeps the division by 4 into FP32
    // elements exact. A total of 1000000 gives 15625 per tensor, rounded to 12288; a total below
    // 262144 gives 0.
    const uint64_t tensorBytes = totalBytes / numTensors / 4096 * 4096;
    const char *directorySetting = std::getenv("VEXA_BENCH_ARCHIVE_DIR");
    // The benchmark works in its own subfolder because remove_all deletes the whole of it at the
    // end.
    const std::filesystem::path directory =
        std::filesystem::path(directorySetting ? directorySetting : ".") / "VexaArchiveBenchmark";
    std::filesystem::create_directories(directory);
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);

    std::vector<Tensor> tensors, loaded;
    std::vector<std::vector<uint8_t>> hostCopies(numTensors, std::vector<uint8_t>(tensorBytes));
    Stream stream(gpu);
    for (int i = 0; i < numTensors; ++i) {
        tensors.push_back(Tensor::randoms(gpu, TensorDescriptor(DataType::FP32, {tensorBytes / 4}), stream, -1.0, 1.0));
        loaded.emplace_back(gpu, TensorDescriptor(DataType::FP32, {tensorBytes / 4}));
        std::memset(hostCopies[i].data(), i, tensorBytes);
    }
    // Waits for the work queued on the stream, so that filling the tensors is not counted in the
    // first save.
    stream.synchronize();

    double saveSeconds = 0, loadSeconds = 0, writeSeconds = 0, readSeconds = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        vexa_file::TarWriter writer("bench", uint64_t(512) << 20, uint64_t(512) << 20);
        for (int i = 0; i < numTensors; ++i)
            writer.addArchiveFile("tensor" + std::to_string(i), tensors[i]);
        writer.createArchive(directory, true);
        saveSeconds += secondsSince(start);

        const std::string plainPath = (directory / "plain.bin").string();
        start = Clock::now();
        plainWrite(plainPath, hostCopies);
        writeSeconds += secondsSince(start);

        // Runs between the timers, over the archive's files and plain.bin alike, so neither read
        // is served from pages its write left behind.
        for (const auto &entry : std::filesystem::directory_iterator(directory))
            dropCachedPages(entry.path().string());

        start = Clock::now();
        vexa_file::TarReader reader("bench", directory);
        for (int i = 0; i < numTensors; ++i)
            reader.readFile("tensor" + std::to_string(i), loaded[i]);
        loadSeconds += secondsSince(start);

        start = Clock::now();
        plainRead(plainPath, hostCopies);
        readSeconds += secondsSince(start);
    }
    std::filesystem::remove_all(directory);
    // The seconds add up over all iterations, so the bytes must too; the MiB counter below is for
    // one iteration.
    const double bytes = double(state.iterations()) * double(tensorBytes) * numTensors;
    state.counters["MiB"] = double(tensorBytes) * numTensors / (1 << 20);
    state.counters["save_GBps"] = bytes / saveSeconds / 1e9;
    state.counters["plain_write_GBps"] = bytes / writeSeconds / 1e9;
    // Plain time over archive time: 2 s against 1.6 s gives 1.25, and above 1 the archive is
    // faster.
    state.counters["save_vs_plain"] = writeSeconds / saveSeconds;
    state.counters["load_GBps"] = bytes / loadSeconds / 1e9;
    state.counters["plain_read_GBps"] = bytes / readSeconds / 1e9;
    state.counters["load_vs_plain"] = readSeconds / loadSeconds;
}

// The reported time spans all four transfers and the cache dropping, so the separate speeds are
// found only in the counters.
BENCHMARK(saveAndLoadAgainstSequentialIo)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
