// Kernels launched by name run their threads through a loop made for the kernel: threads that wait
// part-way through a block, threads that leave early, parameters a kernel modifies, kernels
// reached through pointers or registered by address before their first launch by name, bounds
// tests (several of them, of one index or of several) and chunk tests, at which the compiler splits
// the loop, and threads run side by side.
#include "KernelTestSupport.h"

#include "Kernel/KernelLaunchEngine.h"

#include <algorithm>

#include <VexaPlatform/KernelLaunch.h>

namespace {

// Some threads wait at a barrier the others never reach (they count as arrived once they exit):
// after it, a waiting thread must see every thread of the block counted. Each thread also adds its
// index to its own copy of `base`, which the next thread must not see.
__global__ void someThreadsWaitKernel(int base, unsigned waitEvery, int *values, unsigned *counted,
                                      unsigned *seenAfterWait) {
    const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    const unsigned threads = blockDim.x * blockDim.y * blockDim.z;
    const size_t global = size_t(blockIdx.x) * threads + thread;
    base += int(thread);
    values[global] = base;
    if (thread % waitEvery == waitEvery - 1) {
        atomicAdd(&counted[blockIdx.x], 1u);
        __syncthreads();
        seenAfterWait[global] = atomicAdd(&counted[blockIdx.x], 0u);
    } else {
        atomicAdd(&counted[blockIdx.x], 1u);
    }
}

TEST(KernelThreadLoopTest, ThreadsWaitingPartWayThroughABlockSeeEveryThreadCounted) {
    struct Case {
        dim3 block;
        unsigned waitEvery;
    };
    // One waiter at the end, one in the middle, several, every thread; a 3-D block.
    const Case cases[] = {{dim3(96), 96}, {dim3(96), 50}, {dim3(256), 37}, {dim3(64), 1}, {dim3(8, 4, 3), 29}};
    const unsigned blocks = 5;
    for (const Case &c : cases) {
        const unsigned threads = c.block.x * c.block.y * c.block.z;
        SCOPED_TRACE(testing::Message() << threads << " threads, every " << c.waitEvery << "th waits");
        KernelTest::GuardedBuffer<int> values(blocks * threads);
        KernelTest::GuardedBuffer<unsigned> counted(blocks, 0u), seen(blocks * threads, 0u);
        vexaLaunch(someThreadsWaitKernel, dim3(blocks), c.block, 0, nullptr, 1000, c.waitEvery, values.data(),
                   counted.data(), seen.data());
        KernelTest::synchronize();
        const std::vector<int> written = values.download();
        const std::vector<unsigned> counts = seen.download();
        for (unsigned i = 0; i < blocks * threads; ++i) {
            const unsigned thread = i % threads;
            ASSERT_EQ(written[i], 1000 + int(thread)) << "element " << i;
            ASSERT_EQ(counts[i], thread % c.waitEvery == c.waitEvery - 1 ? threads : 0u) << "element " << i;
        }
        EXPECT_TRUE(values.guardsIntact());
        EXPECT_TRUE(seen.guardsIntact());
    }
}

// Threads leaving early (as PTX exit does) end only themselves; the threads after them still run.
__global__ void earlyLeavingKernel(int *out) {
    if (threadIdx.x % 3 == 1) VexaEmulation::Device::exitThread();
    out[blockIdx.x * blockDim.x + threadIdx.x] = int(threadIdx.x);
}

TEST(KernelThreadLoopTest, ThreadsLeavingEarlyEndOnlyThemselves) {
    const unsigned blocks = 3, threads = 100;
    KernelTest::GuardedBuffer<int> out(blocks * threads, -1);
    vexaLaunch(earlyLeavingKernel, dim3(blocks), dim3(threads), 0, nullptr, out.data());
    KernelTest::synchronize();
    const std::vector<int> values = out.download();
    for (unsigned i = 0; i < values.size(); ++i)
        ASSERT_EQ(values[i], i % threads % 3 == 1 ? -1 : int(i % threads)) << "element " << i;
}

// Every fifth thread calls into the engine (__activemask) from inside the loop: the threads before
// it, run by the loop without being recorded one by one, must count as exited by then, and the
// threads after it must still run (through the loop, entered again).
constexpr unsigned notCalling = 0xdeadu;
__global__ void activeMaskKernel(unsigned *masks) {
    const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    masks[size_t(blockIdx.x) * blockDim.x * blockDim.y * blockDim.z + thread] =
        thread % 5 == 3 ? __activemask() : notCalling;
}

TEST(KernelThreadLoopTest, ThreadsCallingTheEngineSeeTheThreadsBeforeThemExited) {
    // A partial last warp; rows of a 2-D block that end inside a warp; a 3-D block.
    for (const dim3 block : {dim3(80), dim3(12, 5), dim3(7, 3, 4)}) {
        const unsigned threads = block.x * block.y * block.z, blocks = 3;
        SCOPED_TRACE(testing::Message() << block.x << "x" << block.y << "x" << block.z);
        KernelTest::GuardedBuffer<unsigned> masks(blocks * threads, 0u);
        vexaLaunch(activeMaskKernel, dim3(blocks), block, 0, nullptr, masks.data());
        KernelTest::synchronize();
        const std::vector<unsigned> values = masks.download();
        for (unsigned i = 0; i < values.size(); ++i) {
            const unsigned thread = i % threads, lanes = std::min(32u, threads - thread / 32 * 32);
            const unsigned existing = lanes == 32 ? ~0u : (1u << lanes) - 1;
            ASSERT_EQ(values[i], thread % 5 == 3 ? existing & (~0u << (thread & 31)) : notCalling) << "element " << i;
        }
    }
}

__global__ void addKernel(int *out, int amount) { out[blockIdx.x * blockDim.x + threadIdx.x] += amount; }
__global__ void subtractKernel(int *out, int amount) { out[blockIdx.x * blockDim.x + threadIdx.x] -= amount; }
__global__ void registeredByAddressKernel(int *out, int amount) { out[threadIdx.x] = amount; }

TEST(KernelThreadLoopTest, KernelsReachedThroughPointersOrRegisteredByAddressRun) {
    KernelTest::GuardedBuffer<int> out(512, 10);
    for (const bool add : {true, false}) {
        void (*chosen)(int *, int) = add ? &addKernel : &subtractKernel;
        vexaLaunch(chosen, dim3(2), dim3(256), 0, nullptr, out.data(), 3);
    }
    vexaLaunch(addKernel, dim3(2), dim3(256), 0, nullptr, out.data(), 5);
    KernelTest::synchronize();
    EXPECT_EQ(out.download(), std::vector<int>(512, 15));
    EXPECT_EQ(VexaEmulation::kernelEntryOf(&subtractKernel).threadLoop.load(), nullptr);
    EXPECT_NE(VexaEmulation::kernelEntryOf(&addKernel).threadLoop.load(), nullptr);

    // Known by its address first (as after cudaLaunchKernel or an attribute query), the kernel
    // gains its own loop when launched by name. A launch by address leaves the entry as it was:
    // without a loop in the first run of this test, with the loop an earlier run of it (in the same
    // process, as under --gtest_repeat) gave it.
    const VexaEmulation::KernelEntry &entry = VexaEmulation::kernelEntryOf(&registeredByAddressKernel);
    const auto loopBefore = entry.threadLoop.load();
    int *pointer = out.data();
    int amount = 7;
    void *params[] = {&pointer, &amount};
    ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void *>(&registeredByAddressKernel), dim3(1), dim3(64), params,
                               0, nullptr),
              cudaSuccess);
    EXPECT_EQ(entry.threadLoop.load(), loopBefore);
    vexaLaunch(registeredByAddressKernel, dim3(1), dim3(32), 0, nullptr, out.data(), 8);
    KernelTest::synchronize();
    EXPECT_NE(entry.threadLoop.load(), nullptr);
    const std::vector<int> values = out.download();
    for (unsigned i = 0; i < 64; ++i) ASSERT_EQ(values[i], i < 32 ? 8 : 7) << "element " << i;
}

// Bounds tests the compiler splits the thread loop at: the threads before the bound and the threads
// after it take different sides of the test, and an unsigned index that wraps inside the block takes
// the first side again after the wrap, so its loop must not be split there.
__global__ void unsignedBoundKernel(size_t n, int *inside, int *outside) {
    const size_t i = size_t(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < n) inside[i] = int(2 * i + 1);
    else outside[i] = -int(i);
}
__global__ void signedBoundKernel(int n, int *inside) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    inside[i] = 3 * i;
}
__global__ void wrappingBoundKernel(unsigned offset, unsigned n, int *inside) {
    const unsigned i = offset + threadIdx.x;
    if (i < n) inside[blockIdx.x * blockDim.x + threadIdx.x] = int(threadIdx.x) + 1;
}

TEST(KernelThreadLoopTest, BoundsTestsTakeTheirSideForEveryThread) {
    const unsigned blocks = 3, threads = 128, total = blocks * threads;
    for (const long long bound : {-5ll, 0ll, 1ll, 127ll, 128ll, 129ll, 200ll, 383ll, 384ll, 1000ll}) {
        SCOPED_TRACE(testing::Message() << "bound " << bound);
        KernelTest::GuardedBuffer<int> inside(total, 7), outside(total, 7), signedInside(total, 7);
        vexaLaunch(unsignedBoundKernel, dim3(blocks), dim3(threads), 0, nullptr, size_t(std::max(bound, 0ll)),
                   inside.data(), outside.data());
        vexaLaunch(signedBoundKernel, dim3(blocks), dim3(threads), 0, nullptr, int(bound), signedInside.data());
        KernelTest::synchronize();
        const std::vector<int> in = inside.download(), out = outside.download(), signedIn = signedInside.download();
        for (unsigned i = 0; i < total; ++i) {
            const bool below = (long long)i < bound;
            ASSERT_EQ(in[i], below ? int(2 * i + 1) : 7) << "element " << i;
            ASSERT_EQ(out[i], below ? 7 : -int(i)) << "element " << i;
            ASSERT_EQ(signedIn[i], below ? int(3 * i) : 7) << "element " << i;
        }
        EXPECT_TRUE(inside.guardsIntact() && outside.guardsIntact() && signedInside.guardsIntact());
    }
    // offset + threadIdx.x passes 2^32 - 1 at thread 64: below the bound up to thread 47, above it up
    // to 63, below it again from 64 on.
    KernelTest::GuardedBuffer<int> wrapped(total, 0);
    vexaLaunch(wrappingBoundKernel, dim3(blocks), dim3(threads), 0, nullptr, 0xFFFFFFC0u, 0xFFFFFFF0u, wrapped.data());
    KernelTest::synchronize();
    const std::vector<int> values = wrapped.download();
    for (unsigned i = 0; i < total; ++i) {
        const unsigned thread = i % threads;
        ASSERT_EQ(values[i], thread < 48 || thread >= 64 ? int(thread) + 1 : 0) << "element " << i;
    }
}

// Several bounds tests in one thread, four elements a block apart: the compiler splits the loop at
// each in turn, and every copy must still take each test's side for every thread.
__global__ void fourPerThreadKernel(float a, const float *x, float *out, size_t n) {
    const size_t first = size_t(blockIdx.x) * blockDim.x * 4 + threadIdx.x;
    for (int k = 0; k < 4; ++k) {
        const size_t i = first + size_t(k) * blockDim.x;
        if (i < n) out[i] = a * x[i] + 1.0f;
    }
}

TEST(KernelThreadLoopTest, SeveralBoundsTestsInOneThreadEachTakeTheirSide) {
    const unsigned threads = 64, blocks = 3, capacity = blocks * threads * 4;
    std::vector<float> values(capacity);
    for (unsigned i = 0; i < capacity; ++i) values[i] = float(i);
    KernelTest::GuardedBuffer<float> input(values);
    for (const size_t n : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(200), size_t(255), size_t(256),
                           size_t(700), size_t(capacity)}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        KernelTest::GuardedBuffer<float> output(capacity, -1.0f);
        vexaLaunch(fourPerThreadKernel, dim3(blocks), dim3(threads), 0, nullptr, 2.0f, input.data(), output.data(), n);
        KernelTest::synchronize();
        const std::vector<float> result = output.download();
        for (unsigned i = 0; i < capacity; ++i) ASSERT_EQ(result[i], i < n ? 2.0f * float(i) + 1.0f : -1.0f) << "element " << i;
        EXPECT_TRUE(output.guardsIntact());
    }
}

// Outputs of different sizes in one kernel, as fused kernels with several outputs make: bounds tests
// of one index against different constants, in any order and either form. The compiler splits the
// loop at each, so that the threads between two bounds run free of tests; every thread must still
// take each test's side, also where the index wraps inside a block (offset 2^32 - 64: at thread 64).
__global__ void severalOutputSizesKernel(unsigned offset, int *below200, int *below40, int *upTo300, int *from120) {
    const unsigned thread = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned i = offset + thread;
    if (i < 200u) below200[thread] = int(i) + 1;
    if (i < 40u) below40[thread] = 2 * int(i) + 1;
    if (i <= 300u) upTo300[thread] = 3 * int(i) + 1;
    if (i >= 120u) from120[thread] = int(i) - 5;
}

TEST(KernelThreadLoopTest, BoundsTestsOfSeveralOutputSizesTakeTheirSideForEveryThread) {
    const unsigned blocks = 3, threads = 128, total = blocks * threads;
    for (const unsigned offset : {0u, 30u, 150u, 250u, 1000u, 0xFFFFFFC0u}) {
        SCOPED_TRACE(testing::Message() << "offset " << offset);
        KernelTest::GuardedBuffer<int> below200(total, 0), below40(total, 0), upTo300(total, 0), from120(total, 0);
        vexaLaunch(severalOutputSizesKernel, dim3(blocks), dim3(threads), 0, nullptr, offset, below200.data(),
                   below40.data(), upTo300.data(), from120.data());
        KernelTest::synchronize();
        const std::vector<int> a = below200.download(), b = below40.download(), c = upTo300.download(),
                               d = from120.download();
        for (unsigned thread = 0; thread < total; ++thread) {
            const unsigned i = offset + thread;
            ASSERT_EQ(a[thread], i < 200u ? int(i) + 1 : 0) << "thread " << thread;
            ASSERT_EQ(b[thread], i < 40u ? 2 * int(i) + 1 : 0) << "thread " << thread;
            ASSERT_EQ(c[thread], i <= 300u ? 3 * int(i) + 1 : 0) << "thread " << thread;
            ASSERT_EQ(d[thread], i >= 120u ? int(i) - 5 : 0) << "thread " << thread;
        }
        EXPECT_TRUE(below200.guardsIntact() && below40.guardsIntact() && upTo300.guardsIntact() && from120.guardsIntact());
    }
}

// The threads of a row are independent between synchronisations, so the loop may run them side by
// side: a broadcast operand read through an index that is not affine in the thread (an element's
// row), and elements updated in place, each against what one thread alone computes. The element
// count is not a multiple of the block, so the last block has threads past the bound.
__global__ void rowShiftedExponentialKernel(unsigned n, const float *values, const float *rowMaxima, float *out) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = expf(values[i] - rowMaxima[(i >> 5) & 1023u]);
}
__global__ void rowScaledInPlaceKernel(unsigned n, float *values, const float *rowScales) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    values[i] = values[i] / rowScales[i >> 5];
}

TEST(KernelThreadLoopTest, ThreadsRunSideBySideComputeWhatEachComputesAlone) {
    const unsigned n = 1000, rows = (n + 31) / 32, threads = 256, blocks = (n + threads - 1) / threads;
    std::vector<float> values(n), rowValues(rows);
    for (unsigned i = 0; i < n; ++i) values[i] = float(int(i % 97) - 48) * 0.37f;
    for (unsigned r = 0; r < rows; ++r) rowValues[r] = 0.5f + float(r % 7);
    KernelTest::GuardedBuffer<float> input(values), rowBuffer(rowValues), shifted(n, -1.0f), inPlace(values);
    vexaLaunch(rowShiftedExponentialKernel, dim3(blocks), dim3(threads), 0, nullptr, n, input.data(), rowBuffer.data(),
               shifted.data());
    vexaLaunch(rowScaledInPlaceKernel, dim3(blocks), dim3(threads), 0, nullptr, n, inPlace.data(), rowBuffer.data());
    KernelTest::synchronize();
    const std::vector<float> exponentials = shifted.download(), scaled = inPlace.download();
    for (unsigned i = 0; i < n; ++i) {
        ASSERT_EQ(exponentials[i], expf(values[i] - rowValues[(i >> 5) & 1023u])) << "element " << i;
        ASSERT_EQ(scaled[i], values[i] / rowValues[i >> 5]) << "element " << i;
    }
    EXPECT_TRUE(shifted.guardsIntact() && inPlace.guardsIntact());
}

// Threads that each take a chunk of four elements: whole chunks of aligned arrays at once, the last
// partial chunk and chunks of unaligned arrays element by element. The compiler splits the thread
// loop at the bounds test and again where the chunk test (a count that shrinks by four per thread,
// joined with the arrays' alignment) changes its answer: every element must be written once, by the
// path its chunk takes.
__global__ void chunkedAffineKernel(const float *in, float *out, int *paths, unsigned n) {
    const unsigned idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (idx >= n / 4u + (n % 4u != 0u ? 1u : 0u)) return;
    const unsigned base = idx * 4u;
    const bool whole = n - base >= 4u;
    const bool aligned = ((reinterpret_cast<unsigned long long>(in) | reinterpret_cast<unsigned long long>(out)) & 15ull) == 0;
    if (whole && aligned) {
        float4 chunk = *reinterpret_cast<const float4 *>(in + base);
        chunk.x = 2.0f * chunk.x + 1.0f;
        chunk.y = 2.0f * chunk.y + 1.0f;
        chunk.z = 2.0f * chunk.z + 1.0f;
        chunk.w = 2.0f * chunk.w + 1.0f;
        *reinterpret_cast<float4 *>(out + base) = chunk;
        paths[idx] = 1;
        return;
    }
    for (unsigned lane = 0; lane < 4u; ++lane)
        if (lane < n - base) out[base + lane] = 2.0f * in[base + lane] + 1.0f;
    paths[idx] = 2;
}

TEST(KernelThreadLoopTest, ChunkTestsTakeTheirSideForEveryThread) {
    const unsigned threads = 128, blocks = 2, capacity = blocks * threads * 4 + 4;
    std::vector<float> values(capacity);
    for (unsigned i = 0; i < capacity; ++i) values[i] = float(i) * 0.25f - 7.0f;
    KernelTest::GuardedBuffer<float> input(values);
    for (const unsigned offset : {0u, 1u}) {
        for (const unsigned n : {0u, 1u, 3u, 4u, 5u, 255u, 256u, 257u, 1021u, 1024u}) {
            SCOPED_TRACE(testing::Message() << "n " << n << ", offset " << offset);
            KernelTest::GuardedBuffer<float> output(capacity, -1.0f);
            KernelTest::GuardedBuffer<int> paths(blocks * threads, 0);
            vexaLaunch(chunkedAffineKernel, dim3(blocks), dim3(threads), 0, nullptr, input.data() + offset,
                       output.data() + offset, paths.data(), n);
            KernelTest::synchronize();
            const std::vector<float> result = output.download();
            const std::vector<int> taken = paths.download();
            for (unsigned i = 0; i < capacity; ++i) {
                const bool written = i >= offset && i - offset < n;
                ASSERT_EQ(result[i], written ? 2.0f * values[i] + 1.0f : -1.0f) << "element " << i;
            }
            for (unsigned idx = 0; idx < blocks * threads; ++idx) {
                const int expected = idx * 4 >= n ? 0 : offset == 0 && n - idx * 4 >= 4 ? 1 : 2;
                ASSERT_EQ(taken[idx], expected) << "thread " << idx;
            }
            EXPECT_TRUE(output.guardsIntact() && paths.guardsIntact());
        }
    }
}

// Tests of inductions that move by more than one: a count that shrinks by four per thread and wraps
// below zero holds, fails and holds again after the wrap, so its loop must not be split there; a
// bound the index reaches in steps of two, with the bound itself inside, up to the type's end.
__global__ void shrinkingCountKernel(unsigned n, int *holds, int *fails) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (n - 4u * i >= 4u) holds[i] = 1;
    else fails[i] = 1;
}
__global__ void inclusiveStepTwoKernel(unsigned n, int *holds, int *fails) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (2u * i <= n) holds[i] = 1;
    else fails[i] = 1;
}

TEST(KernelThreadLoopTest, TestsOfInductionsMovingByMoreThanOneTakeTheirSideForEveryThread) {
    const unsigned threads = 128, blocks = 2, total = blocks * threads;
    for (const unsigned n : {0u, 1u, 10u, 255u, 256u, 1000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        KernelTest::GuardedBuffer<int> shrinkHolds(total, 0), shrinkFails(total, 0), stepHolds(total, 0),
            stepFails(total, 0);
        vexaLaunch(shrinkingCountKernel, dim3(blocks), dim3(threads), 0, nullptr, n, shrinkHolds.data(), shrinkFails.data());
        vexaLaunch(inclusiveStepTwoKernel, dim3(blocks), dim3(threads), 0, nullptr, n, stepHolds.data(), stepFails.data());
        KernelTest::synchronize();
        const std::vector<int> a = shrinkHolds.download(), b = shrinkFails.download(), c = stepHolds.download(),
                               d = stepFails.download();
        for (unsigned i = 0; i < total; ++i) {
            const bool shrinkHolds = n - 4u * i >= 4u, stepHolds = 2u * i <= n;
            ASSERT_EQ(a[i], shrinkHolds ? 1 : 0) << "thread " << i;
            ASSERT_EQ(b[i], shrinkHolds ? 0 : 1) << "thread " << i;
            ASSERT_EQ(c[i], stepHolds ? 1 : 0) << "thread " << i;
            ASSERT_EQ(d[i], stepHolds ? 0 : 1) << "thread " << i;
        }
    }
}

}  // namespace
