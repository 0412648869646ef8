// The generated sources built by the emulated NVRTC and nvJitLink, loaded and launched through the
// emulated driver on runtime streams, against plain host references.
#include "Emulation/Rtc/RtcTestSupport.h"
#include "RealNvrtc/RtcTestSources.h"

#include "Kernel/KernelLaunchEngine.h"
#include "Runtime/StreamCapture.h"

#include <VexaEmulation/TestHooks.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstring>
#include <latch>
#include <random>

namespace {

using VexaTest::driver;

// A device buffer of `count` values with guard values on both sides, so that writes outside the
// range the kernel owns are caught.
template <class T>
class GuardedBuffer {
  public:
    // Counted in elements, not bytes: for float it makes 64 bytes on each side.
    static constexpr size_t guard = 16;

    // Fills the whole allocation from one host image. With a count of 7 it holds 39 elements: 0 to
    // 15 are guard, 16 to 22 data, 23 to 38 guard. Pick a guardValue the kernel would not write,
    // since a stray write of that same value goes unnoticed.
    GuardedBuffer(size_t count, T fill, T guardValue) : count_(count), guardValue_(guardValue) {
        EXPECT_EQ(cudaMalloc(&base_, (count + 2 * guard) * sizeof(T)), cudaSuccess);
        std::vector<T> host(count + 2 * guard, guardValue);
        std::fill(host.begin() + guard, host.end() - guard, fill);
        EXPECT_EQ(cudaMemcpy(base_, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~GuardedBuffer() { cudaFree(base_); }
    // A copy would free the same base_ a second time.
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    // Skips the leading guard, so this is the pointer to hand to kernels; base_ is for
    // whole-allocation copies and the free.
    T *data() { return static_cast<T *>(base_) + guard; }

    // Overwrites just the data and leaves the guards as they are. A failed ASSERT returns from
    // this method only; the calling test goes on.
    void upload(const std::vector<T> &values) {
        ASSERT_EQ(values.size(), count_);
        ASSERT_EQ(cudaMemcpy(data(), values.data(), count_ * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }

    /// The values, after checking that both guards are intact.
    std::vector<T> download() {
        std::vector<T> host(count_ + 2 * guard);
        EXPECT_EQ(cudaMemcpy(host.data(), base_, host.size() * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        for (size_t i = 0; i < guard; ++i) {
            // Comparing bytes matches the guard bit for bit and asks no equality operator of T. A
            // mismatch is reported, but the data is still returned.
            EXPECT_EQ(std::memcmp(&host[i], &guardValue_, sizeof(T)), 0) << "guard before the data overwritten";
            EXPECT_EQ(std::memcmp(&host[count_ + guard + i], &guardValue_, sizeof(T)), 0)
                << "guard after the data overwritten";
        }
        return std::vector<T>(host.begin() + guard, host.end() - guard);
    }

  private:
    size_t count_;
    T guardValue_;
    // Start of the allocation, that is of the leading guard, not of the data.
    void *base_ = nullptr;
};

// Fixture: the primary context is current, a stream exists, and modules are built from the shared
// generated sources.
class EmulatedDriverLaunch : public ::testing::Test {
  protected:
    // The context has to be current before the stream is created, because a stream belongs to the
    // context current at that moment.
    void SetUp() override {
        VexaTest::makePrimaryContextCurrent();
        ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
    }
    // Unloads whatever is still listed in modules_. A test that unloads a module itself must also
    // remove it from the list, or the second unload fails here.
    void TearDown() override {
        for (CUmodule module : modules_) EXPECT_EQ(driver().cuModuleUnload(module), CUDA_SUCCESS);
        EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
    }

    // Builds and loads a new module on each call, so two calls with the same source give two
    // separate modules. Failures are recorded with EXPECT, as ASSERT cannot be used in a function
    // that returns a value; callers must check for null before launching.
    CUfunction function(const VexaTest::RtcTestSource &source, const char *name) {
        const std::vector<char> image = VexaTest::buildModuleImage(source.source);
        if (image.empty()) return nullptr;
        CUmodule module = nullptr;
        EXPECT_EQ(driver().cuModuleLoadData(&module, image.data()), CUDA_SUCCESS);
        if (module == nullptr) return nullptr;
        // Listed before the lookup by name, so that the module is unloaded even when the kernel is
        // not found.
        modules_.push_back(module);
        CUfunction f = nullptr;
        EXPECT_EQ(driver().cuModuleGetFunction(&f, module, name), CUDA_SUCCESS);
        return f;
    }

    // cudaStream_t and CUstream are the same pointer type, so the runtime's stream goes to driver
    // calls without a cast.
    CUstream stream() const { return stream_; }

    // In load order: right after a call to function(), back() is the module of the kernel it
    // returned, which the unloading tests rely on.
    std::vector<CUmodule> modules_;
    cudaStream_t stream_ = nullptr;
};

TEST_F(EmulatedDriverLaunch, FusedElementwiseKernelMatchesTheHostReference) {
    CUfunction kernel = function(VexaTest::fusedElementwiseSource("fmaf(alpha, x0, x1) * x0 - x1"), "fused_kernel");
    ASSERT_NE(kernel, nullptr);
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> values(-4.0f, 4.0f);
    for (const size_t n : {size_t{1}, size_t{7}, size_t{257}, size_t{4097}}) {
        std::vector<float> in0(n);
        std::vector<__half> in1(n);
        for (size_t i = 0; i < n; ++i) {
            in0[i] = values(random);
            in1[i] = __float2half(values(random));
        }
        GuardedBuffer<float> a(n, 0.0f, -1.0f);
        GuardedBuffer<__half> b(n, __float2half(0.0f), __float2half(-1.0f));
        GuardedBuffer<float> out(n, 0.0f, 12345.0f);
        a.upload(in0);
        b.upload(in1);
        const float *aPointer = a.data();
        const __half *bPointer = b.data();
        float *outPointer = out.data();
        float alpha = 0.75f;
        unsigned long long numel = n;
        // The driver takes the address of each argument, so the pointers need named variables.
        // Nothing converts the values: each variable must have the size of the kernel's parameter,
        // which is why numel is widened to unsigned long long.
        void *params[] = {&aPointer, &bPointer, &outPointer, &alpha, &numel};
        // A grid smaller than the data, so that the grid-stride loop runs.
        const unsigned grid = static_cast<unsigned>(std::min<size_t>((n + 255) / 256, 4));
        // The grids for the four sizes are 1, 1, 2 and 4. For 4097 elements 17 blocks would be
        // needed, but the cap leaves 4 * 256 = 1024 threads, so thread 0 has to visit 0, 1024,
        // 2048, 3072 and 4096.
        ASSERT_EQ(driver().cuLaunchKernel(kernel, grid, 1, 1, 256, 1, 1, 0, stream(), params, nullptr), CUDA_SUCCESS);
        ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
        const std::vector<float> result = out.download();
        for (size_t i = 0; i < n; ++i) {
            const double x0 = in0[i];
            // Uses the value after rounding to half, as that is what the kernel reads, not the
            // float that was drawn.
            const double x1 = __half2float(in1[i]);
            const double expected = (alpha * x0 + x1) * x0 - x1;
            // The tolerance is absolute near zero and relative for large values. With x0 and x1
            // both -4 the result is (-3 - 4) * -4 + 4 = 32, which allows an error of 3.3e-4.
            EXPECT_NEAR(result[i], expected, 1e-5 * (1.0 + std::fabs(expected))) << "n " << n << " element " << i;
        }
    }
}

TEST_F(EmulatedDriverLaunch, BlockReductionWithSharedMemoryShufflesAndAtomics) {
    CUfunction kernel = function(VexaTest::blockSumSource(), "block_sum");
    ASSERT_NE(kernel, nullptr);
    const unsigned n = 100003;
    std::vector<float> input(n);
    double expected = 0.0;
    for (unsigned i = 0; i < n; ++i) {
        // The inputs are multiples of 0.125 from -1 to 1, so float adds them exactly here and the
        // order in which blocks finish cannot change the sum. Each run of 17 cancels out; 100003
        // is 5882 runs plus 9 values, -8 to 0 in eighths, so the expected sum is -4.5.
        input[i] = static_cast<float>(static_cast<int>(i % 17) - 8) * 0.125f;
        expected += input[i];
    }
    GuardedBuffer<float> in(n, 0.0f, 0.0f);
    GuardedBuffer<float> out(1, 0.0f, -7.0f);
    in.upload(input);
    const float *inPointer = in.data();
    float *outPointer = out.data();
    unsigned count = n;
    void *params[] = {&inPointer, &outPointer, &count};
    // 1024-thread blocks: 32 warps meet at the barrier.
    ASSERT_EQ(driver().cuLaunchKernel(kernel, 13, 1, 1, 1024, 1, 1, 0, stream(), params, nullptr), CUDA_SUCCESS);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_NEAR(out.download()[0], expected, 1e-3);
}

// A module's kernels run their blocks on their own thread loops; threads that wait at a barrier or
// in a shuffle are finished on fibers, or the block runs as the kernel's block loop. The engine
// counts the path of every launch.
TEST_F(EmulatedDriverLaunch, ModuleKernelsRunOnTheirThreadLoopsUntilAThreadWaits) {
    CUfunction elementwise = function(VexaTest::fusedElementwiseSource("x0 * x1"), "fused_kernel");
    CUfunction reduction = function(VexaTest::blockSumSource(), "block_sum");
    ASSERT_NE(elementwise, nullptr);
    ASSERT_NE(reduction, nullptr);
    const unsigned n = 1000;
    GuardedBuffer<float> a(n, 3.0f, 0.0f), out(n, 0.0f, 0.0f), sum(1, 0.0f, 0.0f);
    GuardedBuffer<__half> b(n, __float2half(0.5f), __float2half(0.0f));
    const float *aPointer = a.data();
    const __half *bPointer = b.data();
    float *outPointer = out.data(), *sumPointer = sum.data();
    float alpha = 1.0f;
    unsigned long long numel = n;
    unsigned count = n;
    void *elementwiseParams[] = {&aPointer, &bPointer, &outPointer, &alpha, &numel};
    void *reductionParams[] = {&aPointer, &sumPointer, &count};

    // Reset after both modules are loaded, so that the counts cover just the launches below. They
    // add up from here on and are not reset between the two launches.
    VexaEmulation::resetKernelPathCounts();
    ASSERT_EQ(driver().cuLaunchKernel(elementwise, 4, 1, 1, 256, 1, 1, 0, stream(), elementwiseParams, nullptr),
              CUDA_SUCCESS);
    // Launches are asynchronous; the stream must be drained before the counts are read.
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(VexaEmulation::kernelPathCounts().threadLoop, 1u);
    EXPECT_EQ(VexaEmulation::kernelPathCounts().fibers, 0u);
    ASSERT_EQ(driver().cuLaunchKernel(reduction, 2, 1, 1, 256, 1, 1, 0, stream(), reductionParams, nullptr),
              CUDA_SUCCESS);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    // Where modules are compiled with block loops, the reduction runs as its own.
    const bool asBlockLoop = reinterpret_cast<const VexaEmulation::KernelEntry *>(reduction)->blockLoop.load() != nullptr;
    // Still 1 from the elementwise launch: the reduction must be counted once, under fibers or
    // under blockLoop, and not under threadLoop.
    EXPECT_EQ(VexaEmulation::kernelPathCounts().threadLoop, 1u);
    EXPECT_EQ(VexaEmulation::kernelPathCounts().fibers, asBlockLoop ? 0u : 1u);
    EXPECT_EQ(VexaEmulation::kernelPathCounts().blockLoop, asBlockLoop ? 1u : 0u);
    // 3 * 0.5 = 1.5 and 3 * 1000 are exact in float, so both results can be compared without a
    // tolerance.
    EXPECT_EQ(out.download(), std::vector<float>(n, 1.5f));
    EXPECT_EQ(sum.download()[0], 3.0f * n);
}

TEST_F(EmulatedDriverLaunch, StructureAndPackedBufferParametersArriveIntact) {
    const VexaTest::RtcTestSource source = VexaTest::multipleEntriesSource();
    CUfunction affine = function(source, "affine");
    CUfunction fill = function(source, "fill_index");
    ASSERT_NE(affine, nullptr);
    ASSERT_NE(fill, nullptr);

    // Passed by value as raw bytes, so it must match the kernel's structure member for member. The
    // double is aligned to 8: scale is at 0, shift at 4, repeat at 8, then 4 bytes of padding,
    // bias at 16, 24 bytes in all.
    struct Affine {
        float scale;
        float shift;
        int repeat;
        double bias;
    } p{2.0f, -1.0f, 3, 0.5};
    const unsigned n = 70;
    std::vector<float> data(n);
    for (unsigned i = 0; i < n; ++i) data[i] = static_cast<float>(i) * 0.25f;
    GuardedBuffer<float> values(n, 0.0f, 99.0f);
    values.upload(data);
    float *valuesPointer = values.data();
    unsigned count = n;
    void *params[] = {&valuesPointer, &p, &count};
    // 3 * 32 = 96 threads for 70 values: the surplus ones must write nothing, and the guard after
    // the data starts right at index 70.
    ASSERT_EQ(driver().cuLaunchKernel(affine, 3, 1, 1, 32, 1, 1, 0, stream(), params, nullptr), CUDA_SUCCESS);

    // The same parameters of fill_index in the packed form: int*, char, unsigned at their alignments.
    GuardedBuffer<int> indices(n, 0, -5);
    // With 64-bit pointers the offsets are 0, 8 and 12. The compiler's 3 bytes of padding after
    // tag are the ones the packed form needs.
    struct {
        int *out;
        char tag;
        unsigned n;
    } packed{indices.data(), 42, n};
    size_t packedSize = sizeof(packed);
    // Key and value pairs closed by the end marker. The buffer is given by its address and the
    // size by a pointer to it. The kernel parameter array must then be null, as the driver does
    // not accept both forms at once.
    void *extra[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, &packed, CU_LAUNCH_PARAM_BUFFER_SIZE, &packedSize,
                     CU_LAUNCH_PARAM_END};
    // Both launches are on one stream, so the single synchronize below finishes them both.
    ASSERT_EQ(driver().cuLaunchKernel(fill, 1, 1, 1, 128, 1, 1, 0, stream(), nullptr, extra), CUDA_SUCCESS);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);

    const std::vector<float> transformed = values.download();
    const std::vector<int> filled = indices.download();
    for (unsigned i = 0; i < n; ++i) {
        float x = data[i];
        // For i = 8 the input is 2, the three rounds give 3, 5 and 9, and the bias makes it 9.5.
        // The packed launch leaves 8042 at the same index.
        for (int r = 0; r < p.repeat; ++r) x = x * p.scale + p.shift;
        EXPECT_FLOAT_EQ(transformed[i], x + 0.5f) << i;
        EXPECT_EQ(filled[i], static_cast<int>(i) * 1000 + 42) << i;
    }
}

TEST_F(EmulatedDriverLaunch, InvalidConfigurationsFailWithDriverCodes) {
    CUfunction fill = function(VexaTest::multipleEntriesSource(), "fill_index");
    ASSERT_NE(fill, nullptr);
    // Placeholder arguments: each launch in this test has to be refused by the call itself, before
    // a kernel could use them.
    int *out = nullptr;
    char tag = 0;
    unsigned n = 0;
    void *params[] = {&out, &tag, &n};
    struct Case {
        const char *label;
        unsigned grid;
        unsigned block;
        unsigned shared;
        CUstream stream;
        CUresult expected;
    };
    // Its address serves as a handle that is not null but was never returned by a stream creation.
    int notAStream = 0;
    // Each case spoils one setting and keeps the others valid, so the code can be traced to that
    // setting. 2048 threads are twice what a CUDA block may have, and 1u << 20 asks for 1 MiB of
    // shared memory.
    const Case cases[] = {
        {"block too large", 1, 2048, 0, stream(), CUDA_ERROR_INVALID_VALUE},
        {"empty grid", 0, 32, 0, stream(), CUDA_ERROR_INVALID_VALUE},
        {"too much dynamic shared memory", 1, 32, 1u << 20, stream(), CUDA_ERROR_INVALID_VALUE},
        {"unknown stream", 1, 32, 0, reinterpret_cast<CUstream>(&notAStream), CUDA_ERROR_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(driver().cuLaunchKernel(fill, c.grid, 1, 1, c.block, 1, 1, c.shared, c.stream, params, nullptr),
                  c.expected)
            << c.label;
    }

    // The stream is not capturing here, so the attribute has no graph node to refer to and the
    // launch must fail.
    VexaTest::DeviceUpdatableLaunch launch(32, stream());
    EXPECT_EQ(driver().cuLaunchKernelEx(&launch.config, fill, params, nullptr), CUDA_ERROR_INVALID_VALUE)
        << "device-updatable kernel nodes exist only in graphs";

    int blocks = 0;
    EXPECT_EQ(driver().cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, fill, 256, 0), CUDA_SUCCESS);
    EXPECT_GE(blocks, 1);
}

// Collects what a capturing stream is given, without running it.
class CollectingSink : public VexaEmulation::StreamCaptureSink {
  public:
    // Takes over the operation and reports success, so the launch call sees it as accepted
    // although nothing has run.
    cudaError_t append(cudaStream_t, VexaEmulation::StreamOperation operation) override {
        operations.push_back(std::move(operation));
        return cudaSuccess;
    }
    std::vector<VexaEmulation::StreamOperation> operations;
};

TEST_F(EmulatedDriverLaunch, CapturedLaunchRecordsDeviceUpdatableAndKeepsItsModuleLoaded) {
    CUfunction fill = function(VexaTest::multipleEntriesSource(), "fill_index");
    ASSERT_NE(fill, nullptr);
    GuardedBuffer<int> out(8, 0, -1);
    int *outPointer = out.data();
    char tag = 3;
    unsigned n = 8;
    void *params[] = {&outPointer, &tag, &n};
    VexaTest::DeviceUpdatableLaunch launch(8, stream());

    // The test's own reference keeps the collected operations alive after the sink is taken off
    // the stream.
    auto sink = std::make_shared<CollectingSink>();
    ASSERT_EQ(VexaEmulation::setStreamCaptureSink(stream_, sink), cudaSuccess);
    // The result is checked only after the sink is removed; an ASSERT here would leave the stream
    // capturing during cleanup.
    const CUresult launched = driver().cuLaunchKernelEx(&launch.config, fill, params, nullptr);
    ASSERT_EQ(VexaEmulation::setStreamCaptureSink(stream_, nullptr), cudaSuccess);
    ASSERT_EQ(launched, CUDA_SUCCESS);
    ASSERT_EQ(sink->operations.size(), 1u);
    const VexaEmulation::StreamOperation &operation = sink->operations.front();
    ASSERT_EQ(operation.kind, VexaEmulation::OperationKind::Kernel);
    // The description's type is erased, and the cast is valid because the kind was asserted to be
    // Kernel just above.
    const auto *description = static_cast<const VexaEmulation::KernelLaunchDescription *>(operation.description.get());
    EXPECT_TRUE(description->deviceUpdatable);
    // The launch records where to store the device node, an address inside the caller's attribute,
    // so launch must outlive the capture.
    EXPECT_EQ(description->deviceNodeOut, &launch.attribute.value.deviceUpdatableKernelNode.devNode);
    // In this emulation a CUfunction is the address of the engine's KernelEntry, so the two can be
    // compared as pointers.
    EXPECT_EQ(description->entry, reinterpret_cast<const VexaEmulation::KernelEntry *>(fill));

    // The captured work still runs after its module was unloaded: it holds the module.
    ASSERT_EQ(driver().cuModuleUnload(modules_.back()), CUDA_SUCCESS);
    modules_.pop_back();
    // Called directly rather than through the stream, hence no synchronize before the download.
    EXPECT_EQ(operation.execute(), cudaSuccess);
    const std::vector<int> filled = out.download();
    for (unsigned i = 0; i < n; ++i) EXPECT_EQ(filled[i], static_cast<int>(i) * 1000 + 3);
}

TEST_F(EmulatedDriverLaunch, UnloadingWithALaunchPendingLetsTheLaunchFinish) {
    CUfunction fill = function(VexaTest::multipleEntriesSource(), "fill_index");
    ASSERT_NE(fill, nullptr);
    GuardedBuffer<int> out(64, 0, -1);
    int *outPointer = out.data();
    char tag = 9;
    unsigned n = 64;
    void *params[] = {&outPointer, &tag, &n};
    // The stream is held behind a host function until the module has been unloaded.
    std::latch unloaded(1);
    // The lambda captures nothing, so it converts to a plain function pointer and gets the latch
    // through the user data argument.
    ASSERT_EQ(cudaLaunchHostFunc(stream_, [](void *latch) { static_cast<std::latch *>(latch)->wait(); }, &unloaded),
              cudaSuccess);
    ASSERT_EQ(driver().cuLaunchKernel(fill, 2, 1, 1, 32, 1, 1, 0, stream(), params, nullptr), CUDA_SUCCESS);
    ASSERT_EQ(driver().cuModuleUnload(modules_.back()), CUDA_SUCCESS);
    modules_.pop_back();
    // The handle must be refused for new launches while the earlier one is still queued, so this
    // comes before the latch is released.
    EXPECT_EQ(driver().cuLaunchKernel(fill, 2, 1, 1, 32, 1, 1, 0, stream(), params, nullptr), CUDA_ERROR_INVALID_HANDLE);
    unloaded.count_down();
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    const std::vector<int> filled = out.download();
    for (unsigned i = 0; i < n; ++i) EXPECT_EQ(filled[i], static_cast<int>(i) * 1000 + 9);
}

TEST_F(EmulatedDriverLaunch, HostFunctionsMayNotCallTheDriver) {
    CUfunction fill = function(VexaTest::multipleEntriesSource(), "fill_index");
    ASSERT_NE(fill, nullptr);
    // Both results start as success, so the test also fails if the host function never runs.
    struct Attempt {
        CUfunction function;
        CUstream stream;
        CUresult launch = CUDA_SUCCESS;
        CUresult load = CUDA_SUCCESS;
    } attempt{fill, stream()};
    // Stores the codes for the test thread to check after the synchronize; attempt has to live
    // until then.
    const auto callDriver = [](void *data) {
        auto *a = static_cast<Attempt *>(data);
        int *out = nullptr;
        char tag = 0;
        unsigned n = 0;
        void *params[] = {&out, &tag, &n};
        a->launch = driver().cuLaunchKernel(a->function, 1, 1, 1, 1, 1, 1, 0, a->stream, params, nullptr);
        CUmodule module = nullptr;
        // The text is no module image, yet the expected code is the one for a forbidden call: that
        // check has to come before the image is judged.
        a->load = driver().cuModuleLoadData(&module, "not an image");
    };
    ASSERT_EQ(cudaLaunchHostFunc(stream_, callDriver, &attempt), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(attempt.launch, CUDA_ERROR_NOT_PERMITTED);
    EXPECT_EQ(attempt.load, CUDA_ERROR_NOT_PERMITTED);
}

TEST_F(EmulatedDriverLaunch, EveryLoadHasItsOwnDeviceVariables) {
    CUfunction first = function(VexaTest::deviceCounterSource(), "count_launches");
    CUfunction second = function(VexaTest::deviceCounterSource(), "count_launches");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    GuardedBuffer<unsigned> out(1, 0u, 0xdeadu);
    unsigned *outPointer = out.data();
    void *params[] = {&outPointer};
    // Each launch runs 2 * 64 = 128 threads, but the expected value rises by one per launch, not
    // per thread.
    const auto launchAndRead = [&](CUfunction f) {
        EXPECT_EQ(driver().cuLaunchKernel(f, 2, 1, 1, 64, 1, 1, 0, stream(), params, nullptr), CUDA_SUCCESS);
        EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
        return out.download()[0];
    };
    EXPECT_EQ(launchAndRead(first), 1u);
    EXPECT_EQ(launchAndRead(first), 2u);
    // A shared variable would give 3 here, after the two launches of first.
    EXPECT_EQ(launchAndRead(second), 1u) << "two loads of one image share a __device__ variable";
}

// Each load's descriptor is closed at once, so every load reuses one descriptor number; a process
// keeps far more modules than any fixed set of spellings of that number.
TEST_F(EmulatedDriverLaunch, ManyLoadsOfOneDescriptorNumberStayDistinct) {
    std::vector<CUfunction> functions;
    for (int i = 0; i < 150; ++i) {
        functions.push_back(function(VexaTest::deviceCounterSource(), "count_launches"));
        // Stops at the first load that fails and names it, instead of launching null handles
        // later.
        ASSERT_NE(functions.back(), nullptr) << "load " << i;
    }
    GuardedBuffer<unsigned> out(1, 0u, 0xdeadu);
    unsigned *outPointer = out.data();
    void *params[] = {&outPointer};
    // Samples the first, the 78th and the last load. Each is launched once and must read 1; a load
    // that shared its variable with an earlier sample would read 2 or more.
    for (const CUfunction f : {functions.front(), functions[77], functions.back()}) {
        EXPECT_EQ(driver().cuLaunchKernel(f, 1, 1, 1, 32, 1, 1, 0, stream(), params, nullptr), CUDA_SUCCESS);
        EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
        EXPECT_EQ(out.download()[0], 1u);
    }
}

TEST_F(EmulatedDriverLaunch, CapturedDriverLaunchesBecomeGraphNodesTheDriverCanUpdate) {
    CUfunction fill = function(VexaTest::multipleEntriesSource(), "fill_index");
    ASSERT_NE(fill, nullptr);
    GuardedBuffer<int> out(16, 0, -1);
    int *outPointer = out.data();
    char tag = 1;
    unsigned n = 16;
    void *params[] = {&outPointer, &tag, &n};
    VexaTest::DeviceUpdatableLaunch launch(16, stream());

    ASSERT_EQ(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeGlobal), cudaSuccess);
    // EXPECT rather than ASSERT, so that the capture is ended even when the launch fails.
    EXPECT_EQ(driver().cuLaunchKernelEx(&launch.config, fill, params, nullptr), CUDA_SUCCESS);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(stream_, &graph), cudaSuccess);
    EXPECT_NE(launch.attribute.value.deviceUpdatableKernelNode.devNode, nullptr) << "capture hands out the device node";
    // 0 is the fill value from the constructor, and a launch that ran would have left 1 from the
    // tag.
    EXPECT_EQ(out.download()[0], 0) << "captured work does not run";

    cudaGraphNode_t node = nullptr;
    // Goes in as the room in the node array and comes back as the number of nodes written.
    size_t count = 1;
    ASSERT_EQ(cudaGraphGetNodes(graph, &node, &count), cudaSuccess);
    ASSERT_EQ(count, 1u);
    CUDA_KERNEL_NODE_PARAMS_v2 nodeParams{};
    ASSERT_EQ(driver().graphKernelNodeGetParams(node, &nodeParams), CUDA_SUCCESS);
    EXPECT_EQ(nodeParams.func, fill);
    EXPECT_EQ(nodeParams.blockDimX, 16u);

    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    char newTag = 5;
    void *newParams[] = {&outPointer, &newTag, &n};
    // Only the argument array is replaced; the function, grid and block size stay as read from the
    // node.
    nodeParams.kernelParams = newParams;
    // Changes the instantiated graph, not the graph it came from. The node was captured with tag
    // 1, so element 3 must become 3005 and not 3001.
    EXPECT_EQ(driver().graphExecKernelNodeSetParams(exec, node, &nodeParams), CUDA_SUCCESS);
    ASSERT_EQ(cudaGraphLaunch(exec, stream_), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    const std::vector<int> filled = out.download();
    for (unsigned i = 0; i < n; ++i) EXPECT_EQ(filled[i], static_cast<int>(i) * 1000 + 5);
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
}

}  // namespace
