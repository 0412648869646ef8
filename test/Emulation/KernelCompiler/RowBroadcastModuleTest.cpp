// Kernels of a run-time compiled module that find an element's row and column from its linear index,
// as the fused kernels with broadcast operands do, through row lengths the compiler knows: each
// element comes out as the host computes it, for rows shorter and longer than a block, rows that do
// and do not divide it, a partial last block, an index that wraps round its type, and divisions of
// other values than the thread's index; and a fault in such a kernel names its thread.
#include "Emulation/Rtc/RtcTestSupport.h"

#include <cuda_runtime.h>

#include <string>
#include <vector>

namespace {

using VexaTest::driver;

// out[i] = x[i] + a value of i's row + a value of its column, plus quotients and remainders by
// multiples of the row length: a power of two (shifts and masks), lengths that are not (divisions
// and remainders), and a row too short to be split at all.
constexpr char elementSource[] = R"(
template <unsigned cols>
__device__ int element(const int *x, const int *rowValues, const int *columnValues, unsigned i) {
    return x[i] + rowValues[i / cols] + columnValues[i % cols] + 7 * int(i / (2U * cols)) + 3 * int(i % (3U * cols));
}
)";

/// A kernel `rows<cols>` computing that element for every index below n.
std::string rowKernel(unsigned cols) {
    const std::string c = std::to_string(cols);
    return "extern \"C\" __global__ void rows" + c +
           "(const int *x, const int *rowValues, const int *columnValues, int *out, unsigned n) {\n"
           "    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;\n"
           "    if (i < n) out[i] = element<" + c + "U>(x, rowValues, columnValues, i);\n"
           "}\n";
}

constexpr char otherKernelsSource[] = R"(
// The index passes 2^32 - 1 inside a block where `offset` is near it: its quotient starts again at 0.
extern "C" __global__ void wrapping(unsigned offset, unsigned *out) {
    const unsigned i = offset + threadIdx.x;
    out[blockIdx.x * blockDim.x + threadIdx.x] = (i / 100U) * 1000U + i % 100U;
}
// Divisions of values other than the thread's index: one loaded, one moving by three per thread, one
// that is no induction at all.
extern "C" __global__ void otherDividends(const unsigned *values, unsigned *out, unsigned n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = values[i] / 100U + (3U * i) / 128U + (i ^ 5U) % 64U + (i * i) / 256U;
}
)";

/// The module, loaded into the primary context (a device reset unloads it).
struct RowModule {
    RowModule() {
        VexaTest::makePrimaryContextCurrent();
        std::string source = elementSource;
        for (const unsigned cols : {128U, 784U, 48U, 10U})
            source += rowKernel(cols);
        const std::vector<char> image = VexaTest::buildModuleImage(source + otherKernelsSource);
        if (!image.empty()) EXPECT_EQ(driver().cuModuleLoadData(&module, image.data()), CUDA_SUCCESS);
    }
    CUfunction function(const char *name) const {
        CUfunction found = nullptr;
        EXPECT_EQ(driver().cuModuleGetFunction(&found, module, name), CUDA_SUCCESS) << name;
        return found;
    }
    CUmodule module = nullptr;
};

/// A device copy of `values`, freed with it.
template <typename T>
struct DeviceArray {
    explicit DeviceArray(const std::vector<T> &values) : size(values.size()) {
        EXPECT_EQ(cudaMalloc(&data, size * sizeof(T)), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(data, values.data(), size * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~DeviceArray() { EXPECT_EQ(cudaFree(data), cudaSuccess); }
    std::vector<T> download() const {
        std::vector<T> values(size);
        EXPECT_EQ(cudaMemcpy(values.data(), data, size * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return values;
    }
    T *data = nullptr;
    size_t size;
};

CUresult launch(CUfunction function, unsigned blocks, unsigned threads, std::vector<void *> params) {
    return driver().cuLaunchKernel(function, blocks, 1, 1, threads, 1, 1, 0, nullptr, params.data(), nullptr);
}

TEST(KernelCompiler, KernelsReadingRowsAndColumnsComputeWhatTheHostComputes) {
    const RowModule rows;
    ASSERT_NE(rows.module, nullptr);
    struct Kernel {
        const char *name;
        unsigned cols;
    };
    constexpr unsigned capacity = 6 * 784 + 5;
    std::vector<int> x(capacity), rowValues(capacity), columnValues(784);
    for (unsigned i = 0; i < capacity; ++i) x[i] = int(i % 13) - 6, rowValues[i] = int(i) * 1000;
    for (unsigned c = 0; c < columnValues.size(); ++c) columnValues[c] = int(c) * 3 + 1;
    const DeviceArray<int> dx(x), dRows(rowValues), dColumns(columnValues);
    for (const Kernel kernel : {Kernel{"rows128", 128}, Kernel{"rows784", 784}, Kernel{"rows48", 48}, Kernel{"rows10", 10}}) {
        const CUfunction function = rows.function(kernel.name);
        ASSERT_NE(function, nullptr);
        // Whole blocks, a partial last block, blocks shorter and longer than a row, one element.
        for (const unsigned threads : {256u, 96u, 1000u}) {
            for (const unsigned n : {capacity, capacity - 5, 6 * 784u, 2 * 256u + 1, 1u}) {
                SCOPED_TRACE(testing::Message() << kernel.name << ", " << threads << " threads, " << n << " elements");
                DeviceArray<int> out(std::vector<int>(capacity, -1));
                int *outData = out.data;
                const int *xData = dx.data, *rowData = dRows.data, *columnData = dColumns.data;
                unsigned count = n;
                ASSERT_EQ(launch(function, (n + threads - 1) / threads, threads, {&xData, &rowData, &columnData, &outData, &count}),
                          CUDA_SUCCESS);
                ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
                const std::vector<int> result = out.download();
                const unsigned cols = kernel.cols;
                for (unsigned i = 0; i < capacity; ++i) {
                    const int expected = i >= n ? -1
                                                : x[i] + rowValues[i / cols] + columnValues[i % cols] + 7 * int(i / (2 * cols)) +
                                                      3 * int(i % (3 * cols));
                    ASSERT_EQ(result[i], expected) << "element " << i;
                }
            }
        }
    }
    EXPECT_EQ(driver().cuModuleUnload(rows.module), CUDA_SUCCESS);
}

TEST(KernelCompiler, IndicesThatWrapOrAreNotTheThreadsComputeWhatTheHostComputes) {
    const RowModule rows;
    ASSERT_NE(rows.module, nullptr);
    const CUfunction wrapping = rows.function("wrapping"), otherDividends = rows.function("otherDividends");
    ASSERT_NE(wrapping, nullptr);
    ASSERT_NE(otherDividends, nullptr);
    constexpr unsigned blocks = 3, threads = 256, total = blocks * threads;
    // The index wraps part-way through a row (at thread 64), at a row's start (2^32 - 96 is 42949672 rows
    // of 100), right after the block's last thread, or not at all.
    for (const unsigned offset : {0xFFFFFFC0u, 0xFFFFFF00u, 0xFFFFFFA0u, 50u}) {
        SCOPED_TRACE(testing::Message() << "offset " << offset);
        DeviceArray<unsigned> out(std::vector<unsigned>(total, 1));
        unsigned *outData = out.data;
        unsigned start = offset;
        ASSERT_EQ(launch(wrapping, blocks, threads, {&start, &outData}), CUDA_SUCCESS);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<unsigned> result = out.download();
        for (unsigned j = 0; j < total; ++j) {
            const unsigned i = offset + j % threads;
            ASSERT_EQ(result[j], (i / 100) * 1000 + i % 100) << "element " << j;
        }
    }
    std::vector<unsigned> values(total);
    for (unsigned i = 0; i < total; ++i) values[i] = i * 37 + 11;
    const DeviceArray<unsigned> dValues(values);
    DeviceArray<unsigned> out(std::vector<unsigned>(total, 1));
    const unsigned *valueData = dValues.data;
    unsigned *outData = out.data;
    unsigned n = total - 17;
    ASSERT_EQ(launch(otherDividends, blocks, threads, {&valueData, &outData, &n}), CUDA_SUCCESS);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<unsigned> result = out.download();
    for (unsigned i = 0; i < total; ++i)
        ASSERT_EQ(result[i], i >= n ? 1u : values[i] / 100 + (3 * i) / 128 + (i ^ 5) % 64 + (i * i) / 256) << "element " << i;
    EXPECT_EQ(driver().cuModuleUnload(rows.module), CUDA_SUCCESS);
}

// A read past the end of an allocation by the last thread of a launch, in the first, a middle or the
// last row of its block, fails the launch, and the report names that thread and its block.
TEST(KernelCompiler, AFaultInAKernelReadingRowsNamesItsThread) {
    constexpr unsigned allocated = 8192;
    for (const char *name : {"rows128", "rows784"}) {
        for (const unsigned faulting : {0u, 127u, 128u, 300u, 1023u, 1100u}) {
            const std::string what = std::string(name) + ", thread " + std::to_string(faulting);
            const RowModule rows;
            ASSERT_NE(rows.module, nullptr);
            const CUfunction function = rows.function(name);
            ASSERT_NE(function, nullptr);
            int *x = nullptr, *others = nullptr;
            ASSERT_EQ(cudaMalloc(&x, allocated * sizeof(int)), cudaSuccess);
            ASSERT_EQ(cudaMalloc(&others, 2 * allocated * sizeof(int)), cudaSuccess);
            ASSERT_EQ(cudaMemset(x, 0, allocated * sizeof(int)), cudaSuccess);
            ASSERT_EQ(cudaMemset(others, 0, 2 * allocated * sizeof(int)), cudaSuccess);
            // Thread `faulting`, the last, reads just past the allocation's end; those before it read inside.
            const int *shifted = x + allocated - faulting, *rowData = others, *columnData = others;
            int *outData = others + allocated;
            unsigned n = faulting + 1;
            testing::internal::CaptureStderr();
            const CUresult launched = launch(function, (n + 255) / 256, 256, {&shifted, &rowData, &columnData, &outData, &n});
            const cudaError_t status = cudaDeviceSynchronize();
            const std::string report = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(launched == CUDA_SUCCESS || launched == CUDA_ERROR_ILLEGAL_ADDRESS) << launched << ", " << what;
            EXPECT_EQ(status, cudaErrorIllegalAddress) << what;
            EXPECT_NE(report.find("block (" + std::to_string(faulting / 256) + ", 0, 0): "), std::string::npos) << what << ": " << report;
            EXPECT_NE(report.find("by thread " + std::to_string(faulting % 256) + "\n"), std::string::npos) << what << ": " << report;
            // The reset frees the allocations and unloads the module.
            ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
            cudaGetLastError();
        }
    }
}

}  // namespace
