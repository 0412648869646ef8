// Helpers of the fused-equation tests: equations from expressions, GPU tensors of a shape, and the
// text of what a call throws.
#pragma once

#include "Support/ThrownText.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace VexaTest {

inline VexaImplementation::PhysicalOutputs outputsOf(
    std::initializer_list<std::pair<std::string, VexaImplementation::Expression>> named) {
    return VexaImplementation::Expression::outputs(named).physicalOutputs();
}

/// A GPU 0 tensor of `dtype` and `dims`; its contents are not set.
inline VexaImplementation::Tensor gpuTensor(VexaImplementation::DataType dtype, std::vector<uint64_t> dims) {
    return VexaImplementation::Tensor(
        VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::GPU, 0),
        VexaImplementation::TensorDescriptor(dtype, std::move(dims)));
}

}  // namespace VexaTest
