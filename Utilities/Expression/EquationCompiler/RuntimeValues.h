// The values a compiled equation runs on: tensors, host scalars and scalars held in device memory.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>
#include <variant>

namespace VexaImplementation {

/// A runtime scalar that lives in device memory: the tensor holding it and the byte offset of the
/// scalar inside the tensor's array. Kernels receive the tensor's address plus the offset.
struct TensorScalarBinding {
    Tensor tensor;
    uint64_t byteOffset = 0;
    DataType dtype = DataType::FP32;
};

/// One runtime input or value: a tensor, a host fp32 scalar or a device-resident scalar.
using RuntimeInput = std::variant<Tensor, float, TensorScalarBinding>;

/// The tensor of `input`; std::runtime_error "Expected tensor runtime input." for another alternative.
const Tensor &runtimeInputTensor(const RuntimeInput &input);
/// The binding of `input`; std::runtime_error "Expected tensor scalar runtime input." otherwise.
const TensorScalarBinding &runtimeInputTensorScalarBinding(const RuntimeInput &input);

}  // namespace VexaImplementation
