// Helpers of the conditional-graph tests: fp32 GPU tensors from host values, plans stamped from
// expressions, and reading results back.
#pragma once

#include "Expression/FusedEquation/FusedEquationTestSupport.h"
#include "Support/DeviceTensors.h"

#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaTest {

inline VexaImplementation::Tensor floats(const std::vector<float> &values) {
    return deviceTensor<float>(VexaImplementation::DataType::FP32, {values.size()}, values);
}

inline void setBoolean(VexaImplementation::Tensor &tensor, bool value) {
    const uint8_t byte = value ? 1 : 0;
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), &byte, 1, cudaMemcpyHostToDevice), cudaSuccess);
}

inline VexaImplementation::Tensor boolean(bool value, std::vector<uint64_t> dims = {1}) {
    VexaImplementation::Tensor tensor(gpu0(), VexaImplementation::TensorDescriptor(VexaImplementation::DataType::BOOLEAN,
                                                                                   std::move(dims)));
    setBoolean(tensor, value);
    return tensor;
}

/// A shared plan stamping `outputs` on GPU 0 over `inputs`, writing into `preallocated`.
inline std::shared_ptr<VexaImplementation::StampedExecutionPlan> stampedPlan(
    std::initializer_list<std::pair<std::string, VexaImplementation::Expression>> outputs,
    const VexaImplementation::FusedEquation::TensorMap &inputs, const VexaImplementation::Stream &stream,
    const VexaImplementation::FusedEquation::TensorMap &preallocated = {}) {
    const VexaImplementation::FusedEquation equation = VexaImplementation::FusedEquation::compile(outputsOf(outputs), 0);
    return std::make_shared<VexaImplementation::StampedExecutionPlan>(equation.stamp(inputs, stream, {}, preallocated));
}

/// A plan without stages whose single output is `tensor`: a predicate or branch the test sets itself.
inline std::shared_ptr<VexaImplementation::StampedExecutionPlan> planHolding(const std::string &name,
                                                                           const VexaImplementation::Tensor &tensor,
                                                                           const VexaImplementation::Stream &stream) {
    return std::make_shared<VexaImplementation::StampedExecutionPlan>(
        std::vector<VexaImplementation::StampedExecutionStage>{},
        std::unordered_map<std::string, VexaImplementation::Tensor>{{name, tensor}}, stream);
}

}  // namespace VexaTest
