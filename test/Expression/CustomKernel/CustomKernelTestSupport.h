// Helpers of the custom-kernel tests: small declarations and direct access to the kernel reader.
#pragma once

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace VexaImplementation {
/// Reads kernel objects directly, as only the definition loader may outside tests.
struct CudaKernelExpressionReaderForTests {
    // With allowCompilation false the object still loads, and the refusal comes later, when
    // compile() is called on the result.
    static CudaKernelExpression read(const nlohmann::json &object, bool allowCompilation) {
        return CudaKernelExpression::deserialize(object, allowCompilation);
    }
};
}  // namespace VexaImplementation

namespace CustomKernelTest {

using namespace VexaImplementation;
using nlohmann::json;
using Dim = CudaKernelDimExpr;

inline Dim constant(uint64_t value) { return Dim{.kind = Dim::CONSTANT, .value = value}; }
inline Dim dimOf(const std::string &tensor, uint32_t axis) {
    return Dim{.kind = Dim::TENSOR_DIM, .tensorName = tensor, .axis = axis};
}
// Resolves to the product of the tensor's dims, so a shape without dims counts as 1 and a zero dim
// gives 0.
inline Dim numelOf(const std::string &tensor) { return Dim{.kind = Dim::TENSOR_NUMEL, .tensorName = tensor}; }

/// y = x * scale over numel(x) elements, one thread each.
inline const char *kScaleSource =
    "extern \"C\" __global__ void scale(const float *x, float *y, float s, unsigned long long n) {\n"
    "  const unsigned long long i = blockIdx.x * (unsigned long long)blockDim.x + threadIdx.x;\n"
    "  if (i < n) y[i] = x[i] * s;\n"
    "}\n";

inline CudaKernelExpression::Builder scaleBuilder(float factor = 2.0f) {
    CudaKernelExpression::Builder builder("scale");
    // Inputs, outputs and scalars are declared in the parameter order of the source: x, y, s, n.
    // The grid rounds up to whole blocks, so n = 130 launches 2 blocks of 128, and the 126 spare
    // threads are stopped by the kernel's i < n test.
    builder.source(kScaleSource)
        .entry("scale")
        .input("x", DataType::FP32)
        .outputLike("y", DataType::FP32, "x")
        .scalar("s", DataType::FP32, factor)
        .scalar("n", DataType::UINT64, numelOf("x"))
        .launchGrid1D(numelOf("x"), 128, 0);
    // Returned unbuilt so that tests can still add a backward kernel or replace the launch.
    return builder;
}

/// dx = dy * scale: the backward kernel of scaleBuilder's output "y".
inline CudaKernelExpression scaleBackward(float factor = 2.0f) {
    // The derivative of x * s by x is s, so the kernel needs the upstream gradient but not x
    // itself. The factor must equal the forward one.
    return CudaKernelExpression::Builder("scale_backward")
        .source("extern \"C\" __global__ void scale_backward(const float *dy, float *dx, float s, unsigned long long n) {\n"
                "  const unsigned long long i = blockIdx.x * (unsigned long long)blockDim.x + threadIdx.x;\n"
                "  if (i < n) dx[i] = dy[i] * s;\n"
                "}\n")
        .entry("scale_backward")
        .input("dy", DataType::FP32)
        .outputLike("dx", DataType::FP32, "dy")
        .scalar("s", DataType::FP32, factor)
        .scalar("n", DataType::UINT64, numelOf("dy"))
        .launchGrid1D(numelOf("dy"), 128, 0)
        .build();
}

inline CudaKernelExpression scaleWithBackward(float factor = 2.0f) {
    // The map goes from backward output to forward input: dx is the gradient of x.
    return scaleBuilder(factor).backward("y", scaleBackward(factor), "dy", {{"dx", "x"}}).build();
}

}  // namespace CustomKernelTest
