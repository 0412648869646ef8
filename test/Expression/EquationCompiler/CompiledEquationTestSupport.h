// Helpers of the compiled-equation tests: the target of a device, device buffers, and a launch of a
// loaded kernel through the driver interface.
#pragma once

#include "Utilities/CudaDriver/CudaDriverApi.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace VexaTest {

inline VexaImplementation::EquationSignature signatureOf(int device, uint32_t inputCount = 0) {
    cudaDeviceProp properties{};
    if (cudaGetDeviceProperties(&properties, device) != cudaSuccess)
        throw std::runtime_error("no device " + std::to_string(device));
    VexaImplementation::EquationSignature signature;
    signature.inputCount = inputCount;
    signature.computeCapabilityMajor = properties.major;
    signature.computeCapabilityMinor = properties.minor;
    signature.deviceNum = device;
    return signature;
}

/// The text of what `action` throws as std::runtime_error; "" when it throws nothing.
template <typename Action>
std::string thrownText(Action &&action) {
    try {
        action();
    } catch (const std::runtime_error &failure) {
        return failure.what();
    }
    return "";
}

/// Device memory of one device holding a copy of host bytes.
class DeviceBuffer {
   public:
    DeviceBuffer(int device, const void *bytes, size_t size) : size(size) {
        EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
        EXPECT_EQ(cudaMalloc(&pointer, size), cudaSuccess);
        if (bytes != nullptr)
            EXPECT_EQ(cudaMemcpy(pointer, bytes, size, cudaMemcpyHostToDevice), cudaSuccess);
    }
    template <typename T>
    DeviceBuffer(int device, const std::vector<T> &values) : DeviceBuffer(device, values.data(), values.size() * sizeof(T)) {}
    ~DeviceBuffer() { (void)cudaFree(pointer); }
    DeviceBuffer(const DeviceBuffer &) = delete;
    DeviceBuffer &operator=(const DeviceBuffer &) = delete;

    template <typename T>
    std::vector<T> read() const {
        std::vector<T> values(size / sizeof(T));
        EXPECT_EQ(cudaMemcpy(values.data(), pointer, size, cudaMemcpyDeviceToHost), cudaSuccess);
        return values;
    }

    void *pointer = nullptr;
    size_t size = 0;
};

/// Launches `kernel` over `numel` elements (blocks of 256) on a new stream of `device` and waits;
/// returns the launch status and then the stream's.
inline CUresult launchAndWait(int device, CUfunction kernel, std::vector<void *> arguments, uint32_t numel) {
    EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
    cudaStream_t stream = nullptr;
    EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    const VexaImplementation::CudaDriverApi &driver = VexaImplementation::CudaDriverApi::instance();
    const unsigned blocks = (numel + 255) / 256;
    CUresult status = driver.cuLaunchKernel(kernel, blocks, 1, 1, 256, 1, 1, 0, reinterpret_cast<CUstream>(stream),
                                            arguments.data(), nullptr);
    const cudaError_t finished = cudaStreamSynchronize(stream);
    (void)cudaStreamDestroy(stream);
    if (status == CUDA_SUCCESS && finished != cudaSuccess)
        status = finished == cudaErrorLaunchFailure ? CUDA_ERROR_LAUNCH_FAILED : CUDA_ERROR_UNKNOWN;
    return status;
}

/// fp16 bits of a float, rounded to nearest even as the device converts: subnormals below 2^-14,
/// infinity from 65520 on, NaN kept NaN. Host references round their intermediates through it, so
/// a tiny value must come out tiny, never as bits that decode to some large number.
inline uint16_t halfBits(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t magnitude = bits & 0x7fffffffu;
    if (magnitude > 0x7f800000u)
        return static_cast<uint16_t>(sign | 0x7e00u);
    if (magnitude >= 0x477ff000u)  // 65520, halfway from the largest fp16 to 2^16, ties to infinity
        return static_cast<uint16_t>(sign | 0x7c00u);
    if (magnitude < 0x38800000u) {  // below 2^-14: a multiple of 2^-24 (2^-14 itself at 1024)
        const float units = std::nearbyint(std::fabs(value) * 16777216.0f);
        return static_cast<uint16_t>(sign | static_cast<uint16_t>(units));
    }
    const uint32_t exponent = (magnitude >> 23) - 127 + 15, mantissa = magnitude & 0x7fffffu;
    uint32_t half = (exponent << 10) | (mantissa >> 13);
    const uint32_t dropped = mantissa & 0x1fffu;
    if (dropped > 0x1000u || (dropped == 0x1000u && (half & 1u) != 0))
        ++half;  // a carry moves into the exponent, which is what rounding up there means
    return static_cast<uint16_t>(sign | half);
}

}  // namespace VexaTest

namespace VexaTest {

/// Appends nodes to the expression of a fused stage, every node with resolved element types.
class StageBuilder {
   public:
    StageBuilder() { stage.kind = 0; }

    uint32_t input(const std::string &name, VexaImplementation::DataType dtype = VexaImplementation::DataType::FP32,
                   VexaImplementation::NamedInput::Kind kind = VexaImplementation::NamedInput::Kind::TENSOR) {
        using namespace VexaImplementation;
        ExprNode node;
        node.op = static_cast<ExprOp>(static_cast<uint16_t>(ExprOp::IN) + static_cast<uint16_t>(kind));
        node.input_slot = stage.expr.getOrCreateInputSlot(name, kind);
        node.input_tensor_dtype = dtype;
        node.output_dtype = dtype;
        if (node.input_slot >= stage.inputValueIds.size())
            stage.inputValueIds.push_back(node.input_slot);
        return add(node);
    }
    uint32_t scalar(double value) {
        VexaImplementation::ExprNode node;
        node.op = VexaImplementation::ExprOp::F32;
        node.scalar_fp = value;
        node.output_dtype = VexaImplementation::DataType::FP32;
        return add(node);
    }
    uint32_t op(VexaImplementation::ExprOp op, uint32_t lhs, uint32_t rhs = VexaImplementation::kNoExprNode,
                VexaImplementation::DataType dtype = VexaImplementation::DataType::FP32) {
        VexaImplementation::ExprNode node;
        node.op = op;
        node.lhs = lhs;
        node.rhs = rhs;
        node.output_dtype = dtype;
        node.compute_dtype = VexaImplementation::DataType::FP32;
        return add(node);
    }
    uint32_t add(const VexaImplementation::ExprNode &node) {
        stage.expr.nodes.push_back(node);
        return static_cast<uint32_t>(stage.expr.nodes.size() - 1);
    }
    void output(const std::string &name, uint32_t node, uint32_t layout = 0) {
        stage.outputs.push_back({name, node, static_cast<uint32_t>(100 + stage.outputs.size()), layout});
        if (stage.expr.output_node == VexaImplementation::kNoExprNode)
            stage.expr.output_node = node;
    }

    VexaImplementation::PhysicalExecutionStage stage;
};

}  // namespace VexaTest
