// Helpers of the emulated graph library's tests: device buffers of fp32/fp16/bf16 filled from and read
// into double, a handle on its own stream, and a random source.
#pragma once

#include <cudnn_frontend.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <cudnn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace FrontendTest {

namespace fe = cudnn_frontend;

// Any type other than FLOAT counts as 2 bytes, so this and the buffer below are meant only for
// FLOAT, HALF and BFLOAT16. Integer tensors need their own allocation.
inline int64_t elementBytes(fe::DataType_t type) { return type == fe::DataType_t::FLOAT ? 4 : 2; }

/// What a value becomes when stored as `type`.
inline double roundTo(fe::DataType_t type, double value) {
    // The value passes through float first, exactly as upload() converts it, so host references
    // and device contents agree. As HALF, 0.1 becomes 0.0999755859375.
    if (type == fe::DataType_t::HALF) return static_cast<double>(__half2float(__float2half(static_cast<float>(value))));
    if (type == fe::DataType_t::BFLOAT16)
        return static_cast<double>(__bfloat162float(__float2bfloat16(static_cast<float>(value))));
    return static_cast<double>(static_cast<float>(value));
}

/// A device array of `count` elements of `type`.
class DeviceBuffer {
public:
    // EXPECT is used because the fatal ASSERT macros cannot return from a constructor. If the
    // allocation fails, the test is marked failed and carries on.
    DeviceBuffer(fe::DataType_t type, int64_t count) : type(type), count(count) {
        EXPECT_EQ(cudaMalloc(&pointer, static_cast<size_t>(count * elementBytes(type))), cudaSuccess);
    }
    ~DeviceBuffer() { cudaFree(pointer); }
    // The buffer owns its device pointer and frees it in the destructor, so a copy would free the
    // same memory twice.
    DeviceBuffer(const DeviceBuffer &) = delete;
    DeviceBuffer &operator=(const DeviceBuffer &) = delete;

    // Reads `count` entries, so `values` must hold at least that many; extra entries are ignored.
    void upload(const std::vector<double> &values) {
        // The elements are packed into a host byte array and sent in one transfer. Using memcpy to
        // write them avoids aliasing a byte array as another type.
        std::vector<uint8_t> bytes(static_cast<size_t>(count * elementBytes(type)));
        for (int64_t i = 0; i < count; ++i) {
            const float v = static_cast<float>(values[i]);
            if (type == fe::DataType_t::FLOAT) {
                std::memcpy(bytes.data() + 4 * i, &v, 4);
            } else if (type == fe::DataType_t::HALF) {
                const __half h = __float2half(v);
                std::memcpy(bytes.data() + 2 * i, &h, 2);
            } else {
                const __nv_bfloat16 h = __float2bfloat16(v);
                std::memcpy(bytes.data() + 2 * i, &h, 2);
            }
        }
        EXPECT_EQ(cudaMemcpy(pointer, bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    // Does not wait for work on any particular stream, so callers using the fixture's stream call
    // synchronize() first. Widening each stored element to double is exact and adds no error to a
    // comparison.
    std::vector<double> download() const {
        std::vector<uint8_t> bytes(static_cast<size_t>(count * elementBytes(type)));
        EXPECT_EQ(cudaMemcpy(bytes.data(), pointer, bytes.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        std::vector<double> values(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) {
            if (type == fe::DataType_t::FLOAT) {
                float v;
                std::memcpy(&v, bytes.data() + 4 * i, 4);
                values[i] = v;
            } else if (type == fe::DataType_t::HALF) {
                __half h;
                std::memcpy(&h, bytes.data() + 2 * i, 2);
                values[i] = __half2float(h);
            } else {
                __nv_bfloat16 h;
                std::memcpy(&h, bytes.data() + 2 * i, 2);
                values[i] = __bfloat162float(h);
            }
        }
        return values;
    }
    // Lends the pointer without giving up ownership; it is valid only while this buffer lives.
    void *get() const { return pointer; }

private:
    fe::DataType_t type;
    int64_t count;
    void *pointer = nullptr;
};

/// Random values in [-1, 1], already rounded to `type` so references see what the device holds.
inline std::vector<double> randomValues(std::mt19937 &random, int64_t count, fe::DataType_t type, double low = -1.0,
                                        double high = 1.0) {
    std::uniform_real_distribution<double> distribution(low, high);
    std::vector<double> values(static_cast<size_t>(count));
    // Values are drawn in index order, so a generator with the same seed and the same sequence of
    // calls repeats the same data.
    for (auto &v : values) v = roundTo(type, distribution(random));
    return values;
}

/// A cuDNN handle bound to its own stream.
class HandleFixture : public ::testing::Test {
protected:
    // The handle is bound to the stream before any graph uses it, which is what lets synchronize()
    // wait for graph work by waiting on that stream alone.
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
        ASSERT_EQ(cudnnCreate(&handle), CUDNN_STATUS_SUCCESS);
        ASSERT_EQ(cudnnSetStream(handle, stream), CUDNN_STATUS_SUCCESS);
    }
    void TearDown() override {
        // The handle goes first because it still refers to the stream.
        cudnnDestroy(handle);
        cudaStreamDestroy(stream);
    }
    void synchronize() { ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess); }

    /// Validates, builds, plans with the primary heuristic, checks support and builds every plan.
    void prepare(fe::graph::Graph &graph) {
        // Each stage depends on the one before it, so the first failure ends the sequence. The
        // failure ends only this method, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        // The second validate() runs only to fetch the message after a failure.
        ASSERT_TRUE(graph.validate().is_good()) << graph.validate().get_message();
        ASSERT_TRUE(graph.build_operation_graph(handle).is_good());
        ASSERT_TRUE(graph.create_execution_plans({fe::HeurMode_t::A}).is_good());
        ASSERT_TRUE(graph.check_support(handle).is_good());
        ASSERT_TRUE(graph.build_plans(handle).is_good());
    }

    cudaStream_t stream = nullptr;
    cudnnHandle_t handle = nullptr;
};

}  // namespace FrontendTest
