// The engine's contract with the emulated driver and graphs: module kernels registered through a
// parameter-marshalling trampoline (as generated modules do), stored launches run later with new
// parameter values and a graph execution context that device code can reach.
#include "KernelTestSupport.h"

#include "Kernel/KernelLaunchEngine.h"

#include <VexaPlatform/KernelLaunch.h>

namespace {

extern "C" __global__ void moduleScaleEntry(float *data, float factor, int n) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) data[i] *= factor;
}

// What a generated module exports next to each entry.
extern "C" void moduleScaleTrampoline(const void *, void *const *params) {
    moduleScaleEntry(*static_cast<float **>(params[0]), *static_cast<float *>(params[1]), *static_cast<int *>(params[2]));
}

TEST(KernelEngineContractTest, ModuleKernelsRegisterLaunchAndUnregister) {
    static int moduleToken = 0;
    const size_t sizes[] = {sizeof(float *), sizeof(float), sizeof(int)};
    const VexaEmulation::KernelEntry *entry = VexaEmulation::registerModuleKernel(
        &moduleToken, "moduleScaleEntry", reinterpret_cast<const void *>(&moduleScaleEntry), &moduleScaleTrampoline,
        sizes, nullptr, 3);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(VexaEmulation::registerModuleKernel(&moduleToken, "moduleScaleEntry",
                                                  reinterpret_cast<const void *>(&moduleScaleEntry),
                                                  &moduleScaleTrampoline, sizes, nullptr, 3),
              nullptr)
        << "a module has one entry per name";
    EXPECT_EQ(VexaEmulation::findModuleKernel(&moduleToken, "moduleScaleEntry"), entry);
    EXPECT_EQ(VexaEmulation::findModuleKernel(&moduleToken, "missing"), nullptr);
    EXPECT_EQ(VexaEmulation::findKernel(entry), entry) << "the entry doubles as its function handle";

    KernelTest::GuardedBuffer<float> data(std::vector<float>(100, 2.0f));
    float *pointer = data.data();
    float factor = 1.5f;
    int n = 100;
    void *params[] = {&pointer, &factor, &n};
    ASSERT_EQ(VexaEmulation::launchKernelOnStream(*entry, dim3(4), dim3(32), 0, nullptr, params), cudaSuccess);
    factor = 100.0f;  // values are copied at launch time
    KernelTest::synchronize();
    EXPECT_EQ(data.download(), std::vector<float>(100, 3.0f));
    EXPECT_TRUE(data.guardsIntact());

    VexaEmulation::unregisterModuleKernels(&moduleToken);
    EXPECT_EQ(VexaEmulation::findModuleKernel(&moduleToken, "moduleScaleEntry"), nullptr);
    EXPECT_EQ(VexaEmulation::findKernel(entry), nullptr);
}

__global__ void contextProbeKernel(unsigned long long *out, int value) {
    const VexaEmulation::KernelLaunchContext *context = VexaEmulation::currentKernelLaunch();
    if (threadIdx.x == 0 && blockIdx.x == 0) {
        out[0] = reinterpret_cast<unsigned long long>(context->graphExecutionContext);
        out[1] = static_cast<unsigned long long>(value);
        out[2] = context->launch->grid.x;
    }
}

TEST(KernelEngineContractTest, StoredLaunchesRunLaterWithReboundParameters) {
    const VexaEmulation::KernelEntry &entry = VexaEmulation::kernelEntryOf(&contextProbeKernel);
    KernelTest::GuardedBuffer<unsigned long long> out(3);
    unsigned long long *pointer = out.data();
    int value = 7;
    void *params[] = {&pointer, &value};
    auto launch = std::make_shared<VexaEmulation::KernelLaunchDescription>();
    launch->entry = &entry;
    launch->grid = dim3(3);
    launch->block = dim3(16);
    launch->arguments = VexaEmulation::KernelArguments(entry, params);
    ASSERT_EQ(launch->arguments.count(), 2u);
    EXPECT_EQ(*static_cast<int *>(launch->arguments.pointers()[1]), 7);
    // A copy (a graph node's) holds values of its own, and a move leaves nothing behind.
    VexaEmulation::KernelArguments copy = launch->arguments;
    EXPECT_NE(copy.pointers()[1], launch->arguments.pointers()[1]);
    EXPECT_EQ(*static_cast<int *>(copy.pointers()[1]), 7);
    const VexaEmulation::KernelArguments moved = std::move(copy);
    EXPECT_EQ(*static_cast<int *>(moved.pointers()[1]), 7);
    EXPECT_EQ(copy.count(), 0u);

    int graphMarker = 0;
    EXPECT_EQ(VexaEmulation::runKernelLaunch(*launch, 0, &graphMarker), cudaSuccess);
    EXPECT_EQ(out.download(), (std::vector<unsigned long long>{reinterpret_cast<unsigned long long>(&graphMarker), 7, 3}));

    value = 42;  // an exec update rebinds new values
    launch->arguments = VexaEmulation::KernelArguments(entry, params);
    launch->grid = dim3(5);
    VexaEmulation::StreamOperation operation = VexaEmulation::makeKernelOperation(launch, 0);
    EXPECT_EQ(operation.kind, VexaEmulation::OperationKind::Kernel);
    EXPECT_EQ(operation.description.get(), static_cast<const void *>(launch.get()));
    ASSERT_EQ(VexaEmulation::submitToStream(nullptr, std::move(operation)), cudaSuccess);
    KernelTest::synchronize();
    EXPECT_EQ(out.download(), (std::vector<unsigned long long>{0, 42, 5}));
    EXPECT_EQ(VexaEmulation::currentKernelLaunch(), nullptr) << "outside kernels";
}

struct alignas(16) Wide {
    float values[4];
};

__global__ void mixedParametersKernel(char, Wide, double *, short) {}

TEST(KernelEngineContractTest, ParameterLayoutFollowsSizesAndAlignments) {
    const void *kernel = reinterpret_cast<const void *>(&mixedParametersKernel);
    VexaEmulation::kernelEntryOf(&mixedParametersKernel);
    const std::vector<std::pair<size_t, size_t>> expected = {{0, 1}, {16, 16}, {32, 8}, {40, 2}};
    for (size_t i = 0; i < expected.size(); ++i) {
        size_t offset = 0, size = 0;
        ASSERT_EQ(cudaFuncGetParamInfo(kernel, i, &offset, &size), cudaSuccess);
        EXPECT_EQ(offset, expected[i].first) << i;
        EXPECT_EQ(size, expected[i].second) << i;
    }
    EXPECT_EQ(cudaFuncGetParamInfo(kernel, 4, nullptr, nullptr), cudaErrorInvalidValue);
    cudaGetLastError();
}

TEST(KernelEngineContractTest, DeviceUpdatableLaunchesNeedACapturingStream) {
    const void *kernel = reinterpret_cast<const void *>(&contextProbeKernel);
    VexaEmulation::kernelEntryOf(&contextProbeKernel);
    unsigned long long *pointer = nullptr;
    int value = 0;
    void *params[] = {&pointer, &value};
    cudaLaunchAttribute attribute{};
    attribute.id = cudaLaunchAttributeDeviceUpdatableKernelNode;
    attribute.val.deviceUpdatableKernelNode.deviceUpdatable = 1;
    cudaLaunchConfig_t config{};
    config.gridDim = dim3(1);
    config.blockDim = dim3(1);
    config.attrs = &attribute;
    config.numAttrs = 1;
    EXPECT_EQ(cudaLaunchKernelExC(&config, kernel, params), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// Static __shared__ data is per block even with many blocks running at once on several workers.
__global__ void sharedIsolationKernel(int *mismatches) {
    __shared__ unsigned owner[256];
    for (int round = 0; round < 20; ++round) {
        owner[threadIdx.x] = blockIdx.x * 1000 + round;
        __syncthreads();
        const unsigned other = owner[(threadIdx.x + 37) % blockDim.x];
        if (other != blockIdx.x * 1000 + round) atomicAdd(mismatches, 1);
        __syncthreads();
    }
}

TEST(KernelEngineContractTest, StaticSharedMemoryIsPrivateToEachBlock) {
    KernelTest::GuardedBuffer<int> mismatches(1);
    vexaLaunch(sharedIsolationKernel, dim3(512), dim3(256), 0, nullptr, mismatches.data());
    KernelTest::synchronize();
    EXPECT_EQ(mismatches.download()[0], 0);
}

}  // namespace
