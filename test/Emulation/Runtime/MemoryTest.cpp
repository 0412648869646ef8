// Memory: alignment, separate device ranges, accounting and exhaustion, frees of bad pointers,
// page-locked and registered host memory, pointer attributes.
#include "RuntimeTestSupport.h"

#include "Runtime/PointerClassification.h"

#include <VexaEmulation/KernelLibraryCalls.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using namespace VexaEmulationTest;

namespace {

TEST(EmulatedMemory, AllocationsAreAlignedAndCountedAgainstCapacity) {
    size_t freeBefore = 0, total = 0;
    ASSERT_CUDA_OK(cudaMemGetInfo(&freeBefore, &total));
    cudaDeviceProp properties{};
    ASSERT_CUDA_OK(cudaGetDeviceProperties(&properties, 0));
    EXPECT_EQ(total, properties.totalGlobalMem);
    EXPECT_GT(total, size_t{2} << 30);

    const struct {
        size_t bytes;
        size_t accounted;
    } cases[] = {{1, 256}, {255, 256}, {256, 256}, {257, 512}, {1 << 20, 1 << 20}, {(1 << 20) + 3, (1 << 20) + 256}};
    std::vector<void *> blocks;
    size_t expectedFree = freeBefore;
    for (const auto &c : cases) {
        void *p = nullptr;
        ASSERT_CUDA_OK(cudaMalloc(&p, c.bytes));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u) << c.bytes;
        expectedFree -= c.accounted;
        size_t freeNow = 0;
        ASSERT_CUDA_OK(cudaMemGetInfo(&freeNow, &total));
        EXPECT_EQ(freeNow, expectedFree) << c.bytes;
        blocks.push_back(p);
    }
    for (void *p : blocks) ASSERT_CUDA_OK(cudaFree(p));
    size_t freeAfter = 0;
    ASSERT_CUDA_OK(cudaMemGetInfo(&freeAfter, &total));
    EXPECT_EQ(freeAfter, freeBefore);

    void *none = reinterpret_cast<void *>(1);
    ASSERT_CUDA_OK(cudaMalloc(&none, 0));
    EXPECT_EQ(none, nullptr);
    EXPECT_CUDA(cudaErrorInvalidValue, cudaMalloc(nullptr, 16));
    cudaGetLastError();
}

TEST(EmulatedMemory, ExhaustionFailsWithoutStickingAndFreeingRestores) {
    size_t freeBytes = 0, total = 0;
    ASSERT_CUDA_OK(cudaMemGetInfo(&freeBytes, &total));
    void *tooBig = nullptr;
    EXPECT_CUDA(cudaErrorMemoryAllocation, cudaMalloc(&tooBig, freeBytes + 1));
    EXPECT_EQ(tooBig, nullptr);
    EXPECT_CUDA(cudaErrorMemoryAllocation, cudaGetLastError());
    EXPECT_CUDA(cudaSuccess, cudaGetLastError());  // not sticky

    // Fill the device exactly (nothing is touched, so no memory is committed), then one more byte fails.
    void *all = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&all, freeBytes));
    size_t left = 1;
    ASSERT_CUDA_OK(cudaMemGetInfo(&left, &total));
    EXPECT_EQ(left, 0u);
    void *one = nullptr;
    EXPECT_CUDA(cudaErrorMemoryAllocation, cudaMalloc(&one, 1));
    ASSERT_CUDA_OK(cudaFree(all));
    ASSERT_CUDA_OK(cudaMalloc(&one, 1));
    ASSERT_CUDA_OK(cudaFree(one));
    cudaGetLastError();
}

TEST(EmulatedMemory, EachDeviceHasItsOwnRangeAndAccounting) {
    void *onZero = nullptr, *onOne = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&onZero, 4096));
    ASSERT_CUDA_OK(cudaSetDevice(1));
    size_t freeOne = 0, total = 0, freeOneAfter = 0;
    ASSERT_CUDA_OK(cudaMemGetInfo(&freeOne, &total));
    ASSERT_CUDA_OK(cudaMalloc(&onOne, 4096));
    ASSERT_CUDA_OK(cudaMemGetInfo(&freeOneAfter, &total));
    EXPECT_EQ(freeOne - freeOneAfter, 4096u);
    ASSERT_CUDA_OK(cudaSetDevice(0));

    cudaPointerAttributes attributes{};
    ASSERT_CUDA_OK(cudaPointerGetAttributes(&attributes, onOne));
    EXPECT_EQ(attributes.type, cudaMemoryTypeDevice);
    EXPECT_EQ(attributes.device, 1);
    ASSERT_CUDA_OK(cudaPointerGetAttributes(&attributes, static_cast<char *>(onZero) + 100));
    EXPECT_EQ(attributes.type, cudaMemoryTypeDevice);
    EXPECT_EQ(attributes.device, 0);
    EXPECT_EQ(VexaEmulation::classifyPointer(onOne).kind, VexaEmulation::PointerKind::Device);
    EXPECT_EQ(VexaEmulation::classifyPointer(onOne).device, 1);
    // A block of another device may be freed from here, as under unified addressing.
    ASSERT_CUDA_OK(cudaFree(onOne));
    ASSERT_CUDA_OK(cudaFree(onZero));
}

TEST(EmulatedMemory, FreeRejectsEveryPointerThatStartsNoLiveAllocation) {
    char *device = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(reinterpret_cast<void **>(&device), 1024));
    void *pinned = nullptr;
    ASSERT_CUDA_OK(cudaHostAlloc(&pinned, 1024, cudaHostAllocPortable));
    int stackValue = 0;
    char *freed = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(reinterpret_cast<void **>(&freed), 512));
    ASSERT_CUDA_OK(cudaFree(freed));

    const struct {
        const char *what;
        void *pointer;
    } cases[] = {
        {"inside an allocation", device + 256},
        {"freed", freed},
        {"pageable host", &stackValue},
        {"pinned host", pinned},
    };
    for (const auto &c : cases) EXPECT_CUDA(cudaErrorInvalidValue, cudaFree(c.pointer)) << c.what;
    EXPECT_CUDA(cudaErrorInvalidValue, cudaFreeHost(device));
    EXPECT_CUDA(cudaErrorInvalidValue, cudaFreeHost(&stackValue));
    EXPECT_CUDA(cudaSuccess, cudaFree(nullptr));
    EXPECT_CUDA(cudaSuccess, cudaFreeHost(nullptr));
    cudaPointerAttributes attributes{};
    ASSERT_CUDA_OK(cudaPointerGetAttributes(&attributes, freed));
    EXPECT_EQ(attributes.type, cudaMemoryTypeUnregistered);
    EXPECT_EQ(VexaEmulation::classifyPointer(freed).kind, VexaEmulation::PointerKind::InvalidDevice);
    ASSERT_CUDA_OK(cudaFreeHost(pinned));
    ASSERT_CUDA_OK(cudaFree(device));
    cudaGetLastError();
}

/// How many of the pages of [pointer, pointer + bytes) are resident; the range is page-aligned.
size_t residentPages(const void *pointer, size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident(bytes / page);
    if (mincore(const_cast<void *>(pointer), bytes, resident.data()) != 0) return ~size_t{0};
    size_t count = 0;
    for (unsigned char r : resident) count += r & 1;
    return count;
}

// Freed pages stay committed for the next block, so that a kernel writing a fresh temporary does not
// fault every page in again; once some hundreds of MiB are held that way, they go back at once.
TEST(EmulatedMemory, FreedPagesStayCommittedUpToABound) {
    constexpr size_t blockBytes = size_t(32) << 20;
    const size_t pages = blockBytes / static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<char *> blocks(12);
    for (char *&block : blocks) {
        ASSERT_CUDA_OK(cudaMalloc(reinterpret_cast<void **>(&block), blockBytes));
        ASSERT_CUDA_OK(cudaMemset(block, 1, blockBytes));
    }
    ASSERT_CUDA_OK(cudaFree(blocks[0]));
    EXPECT_EQ(residentPages(blocks[0], blockBytes), pages);
    EXPECT_EQ(VexaEmulation::classifyPointer(blocks[0]).kind, VexaEmulation::PointerKind::InvalidDevice);
    for (size_t i = 1; i < blocks.size(); ++i) ASSERT_CUDA_OK(cudaFree(blocks[i]));
    EXPECT_EQ(residentPages(blocks[0], blockBytes), 0u);
    size_t held = 0;
    for (char *block : blocks) held += residentPages(block, blockBytes);
    EXPECT_LE(held, 8 * pages);
}

/// The memory mappings of this process (lines of /proc/self/maps).
size_t processMappings() {
    std::ifstream maps("/proc/self/maps");
    size_t lines = 0;
    for (std::string line; std::getline(maps, line);) ++lines;
    return lines;
}

/// Whether the system has guard markers (MADV_GUARD_INSTALL), which fault without a mapping of their own.
bool systemHasGuardMarkers() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *range = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const bool usable = range != MAP_FAILED && madvise(range, page, 102) == 0;
    if (range != MAP_FAILED) munmap(range, page);
    return usable;
}

// Small blocks do not cost a mapping each: the system's limit (65530 by default) once ended a process
// holding some 30,000 of them, and blocks freed on one device without device work since still held
// their mappings while another device allocated as many. Without guard markers the first 8192 live
// blocks keep two mappings each, and the rest share.
TEST(EmulatedMemory, ManySmallBlocksTakeFewMappings) {
    constexpr int blockCount = 24000;
    const size_t sizes[] = {16, 256, 4096, 4097, 20000, 65536};
    const size_t before = processMappings() + (systemHasGuardMarkers() ? 0 : 2 * 8192);
    std::vector<void *> blocks(blockCount);
    for (int device : {0, 1}) {
        ASSERT_CUDA_OK(cudaSetDevice(device));
        for (int i = 0; i < blockCount; ++i)
            ASSERT_CUDA_OK(cudaMalloc(&blocks[i], sizes[i % std::size(sizes)])) << "block " << i << " on " << device;
        EXPECT_LT(processMappings(), before + 1000) << "with " << blockCount << " live blocks on device " << device;
        for (void *block : blocks) ASSERT_CUDA_OK(cudaFree(block));
    }
    ASSERT_CUDA_OK(cudaSetDevice(0));
    ASSERT_CUDA_OK(cudaDeviceSynchronize());
    EXPECT_LT(processMappings(), before + 1000);
}

// A set of zeros over a block no work has touched yet is left undone (its pages read as zeros
// already); everywhere else it must still write: over a block that landed on a freed block's pages,
// over a block written since, and when captured, where it runs only with the graph.
TEST(EmulatedMemory, ZerosAreSetWhereverTheBlockMayHoldOtherBytes) {
    constexpr size_t bytes = 3000;
    const auto expectEvery = [](void *block, unsigned char value, const char *what) {
        std::vector<unsigned char> host(bytes, 0xcd);
        ASSERT_CUDA_OK(cudaMemcpy(host.data(), block, bytes, cudaMemcpyDeviceToHost));
        for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(host[i], value) << what << ", byte " << i;
    };
    void *fresh = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&fresh, bytes));
    ASSERT_CUDA_OK(cudaMemset(fresh, 0, bytes));
    expectEvery(fresh, 0, "a fresh block");
    ASSERT_CUDA_OK(cudaMemset(fresh, 0x5a, bytes));
    ASSERT_CUDA_OK(cudaMemset(fresh, 0, bytes));
    expectEvery(fresh, 0, "a block written since");

    ASSERT_CUDA_OK(cudaMemset(fresh, 0x5a, bytes));
    ASSERT_CUDA_OK(cudaFree(fresh));
    void *reused = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&reused, bytes));
    ASSERT_EQ(reused, fresh) << "the same size lands on the freed block's pages";
    ASSERT_CUDA_OK(cudaMemset(reused, 0, bytes));
    expectEvery(reused, 0, "a block on a freed block's pages");

    void *captured = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&captured, bytes));
    ScopedStream stream;
    cudaGraph_t graph = nullptr;
    cudaGraphExec_t exec = nullptr;
    ASSERT_CUDA_OK(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal));
    ASSERT_CUDA_OK(cudaMemsetAsync(captured, 0, bytes, stream));
    ASSERT_CUDA_OK(cudaStreamEndCapture(stream, &graph));
    ASSERT_CUDA_OK(cudaGraphInstantiate(&exec, graph, 0));
    ASSERT_CUDA_OK(cudaMemset(captured, 0x5a, bytes));
    ASSERT_CUDA_OK(cudaGraphLaunch(exec, stream));
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    expectEvery(captured, 0, "a captured set");
    ASSERT_CUDA_OK(cudaGraphExecDestroy(exec));
    ASSERT_CUDA_OK(cudaGraphDestroy(graph));
    for (void *block : {reused, captured}) ASSERT_CUDA_OK(cudaFree(block));
}

// Frees wait for the device's work but leave its errors to the streams' own synchronization: a
// failed asynchronous call is still reported after frees of device, page-locked and registered memory.
TEST(EmulatedMemory, FreesLeaveTheErrorsOfQueuedWorkToTheirStreams) {
    ScopedStream stream;
    void *device = nullptr, *pinned = nullptr;
    std::vector<char> registered(4096);
    ASSERT_CUDA_OK(cudaMalloc(&device, 256));
    ASSERT_CUDA_OK(cudaMallocHost(&pinned, 256));
    ASSERT_CUDA_OK(cudaHostRegister(registered.data(), registered.size(), cudaHostRegisterDefault));
    ASSERT_CUDA_OK(VexaEmulation::submitLibraryCall(stream, "failingCall", [] { return cudaErrorInvalidValue; }));
    ASSERT_CUDA_OK(cudaFree(device));
    ASSERT_CUDA_OK(cudaFreeHost(pinned));
    ASSERT_CUDA_OK(cudaHostUnregister(registered.data()));
    EXPECT_CUDA(cudaErrorInvalidValue, cudaStreamSynchronize(stream));
    EXPECT_CUDA(cudaSuccess, cudaStreamSynchronize(stream));
    cudaGetLastError();
}

// A free waits for the work queued on every stream of the device, busy or not.
TEST(EmulatedMemory, FreesWaitForTheWorkOfEveryStreamOfTheDevice) {
    ScopedStream idle, busy;
    void *block = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&block, 256));
    std::atomic<bool> finished{false};
    ASSERT_CUDA_OK(VexaEmulation::submitLibraryCall(busy, "slowCall", [&finished] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished.store(true);
        return cudaSuccess;
    }));
    ASSERT_CUDA_OK(cudaFree(block));
    EXPECT_TRUE(finished.load());
    ASSERT_CUDA_OK(cudaStreamSynchronize(busy));
}

TEST(EmulatedMemory, PinnedAndRegisteredHostMemory) {
    void *pinned = nullptr;
    EXPECT_CUDA(cudaErrorInvalidValue, cudaHostAlloc(&pinned, 64, 0x40));
    ASSERT_CUDA_OK(cudaHostAlloc(&pinned, 64, cudaHostAllocPortable | cudaHostAllocWriteCombined));
    unsigned flags = 0;
    ASSERT_CUDA_OK(cudaHostGetFlags(&flags, pinned));
    EXPECT_EQ(flags, static_cast<unsigned>(cudaHostAllocPortable | cudaHostAllocWriteCombined | cudaHostAllocMapped));
    void *mapped = nullptr;
    ASSERT_CUDA_OK(cudaHostGetDevicePointer(&mapped, pinned, 0));
    EXPECT_EQ(mapped, pinned);
    cudaPointerAttributes attributes{};
    ASSERT_CUDA_OK(cudaPointerGetAttributes(&attributes, pinned));
    EXPECT_EQ(attributes.type, cudaMemoryTypeHost);
    EXPECT_EQ(VexaEmulation::classifyPointer(pinned).kind, VexaEmulation::PointerKind::PinnedHost);
    EXPECT_CUDA(cudaErrorHostMemoryAlreadyRegistered, cudaHostRegister(pinned, 64, cudaHostRegisterDefault));

    std::vector<char> buffer(3 * 4096);
    ASSERT_CUDA_OK(cudaHostRegister(buffer.data() + 100, 4096, cudaHostRegisterPortable));
    EXPECT_EQ(VexaEmulation::classifyPointer(buffer.data() + 200).kind, VexaEmulation::PointerKind::RegisteredHost);
    EXPECT_EQ(VexaEmulation::classifyPointer(buffer.data() + 100 + 4096).kind, VexaEmulation::PointerKind::Pageable);
    EXPECT_CUDA(cudaErrorHostMemoryAlreadyRegistered, cudaHostRegister(buffer.data(), 200, 0));
    EXPECT_CUDA(cudaErrorHostMemoryNotRegistered, cudaHostUnregister(buffer.data() + 200));
    EXPECT_CUDA(cudaErrorInvalidValue, cudaHostRegister(buffer.data(), 16, 0x100));
    EXPECT_CUDA(cudaErrorInvalidValue, cudaHostRegister(buffer.data(), 0, 0));
    ASSERT_CUDA_OK(cudaHostUnregister(buffer.data() + 100));
    EXPECT_CUDA(cudaErrorHostMemoryNotRegistered, cudaHostUnregister(buffer.data() + 100));
    EXPECT_EQ(VexaEmulation::classifyPointer(buffer.data() + 200).kind, VexaEmulation::PointerKind::Pageable);

    void *device = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(&device, 4096));
    EXPECT_CUDA(cudaErrorInvalidValue, cudaHostRegister(device, 4096, 0));
    ASSERT_CUDA_OK(cudaFree(device));
    ASSERT_CUDA_OK(cudaFreeHost(pinned));
    EXPECT_CUDA(cudaErrorInvalidValue, cudaFreeHost(pinned));  // double free
    cudaGetLastError();
}

}  // namespace
