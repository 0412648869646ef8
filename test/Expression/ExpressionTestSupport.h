// Small helpers shared by the expression tests: exception capture and user kernels.
#pragma once

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/Logical/LogicalExpressionNode.h"

#include <memory>
#include <string>
#include <vector>

namespace ExpressionTest {

/// The message of the exception of type E that `f` throws, or a marker when it throws none.
template <typename E, typename F>
std::string messageOf(F &&f) {
    try {
        f();
    } catch (const E &error) {
        return error.what();
    }
    return "<no exception of the expected type>";
}

using Spec = VexaImplementation::CudaKernelExpression::TensorParamSpec;

/// A kernel with the given ABI inputs and fp32 outputs named o0, o1, ... shaped {1}, launched by a
/// callback.
inline std::shared_ptr<const VexaImplementation::CudaKernelExpression> makeKernel(std::vector<Spec> inputs,
                                                                                  size_t outputCount = 1) {
    using VexaImplementation::CudaKernelExpression;
    CudaKernelExpression::Builder builder("k");
    builder.source("__global__ void k() {}").entry("k");
    for (const Spec &input : inputs) {
        if (input.kind == Spec::TENSOR_RUNTIME_SCALAR)
            builder.tensorRuntimeScalarInput(input.name, input.dtype);
        else if (input.kind == Spec::HOST_RUNTIME_SCALAR)
            builder.hostRuntimeScalarInput(input.name, input.dtype);
        else
            builder.input(input.name, input.dtype);
    }
    for (size_t i = 0; i < outputCount; ++i)
        builder.output("o" + std::to_string(i), VexaImplementation::DataType::FP32, {{.value = 1}});
    builder.launch([](const CudaKernelExpression::LaunchContext &) { return VexaImplementation::CudaKernelLaunchConfig{}; });
    return std::make_shared<const CudaKernelExpression>(builder.build());
}

/// A CUDA_KERNEL output node of `application`.
inline VexaImplementation::LogicalNodePtr makeKernelOutput(
    const std::shared_ptr<const VexaImplementation::LogicalCudaKernelApplication> &application, uint32_t outputIndex,
    std::optional<VexaImplementation::DataType> dtype = VexaImplementation::DataType::FP32) {
    VexaImplementation::ExprNode node;
    node.op = VexaImplementation::ExprOp::CUDA_KERNEL;
    node.cuda_kernel_output_index = outputIndex;
    node.output_dtype = dtype;
    return VexaImplementation::LogicalExpressionNode::create(std::move(node), {}, std::nullopt, std::nullopt, application);
}

}  // namespace ExpressionTest
