// A user-written CUDA kernel that takes part in expressions: its declared inputs and outputs.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace VexaImplementation {

/// Immutable once made. The expression graph reads only the declared ABI: the inputs (kind and
/// element type, in parameter order) and the outputs (element type). The source, launch policy,
/// by-value scalars and backward kernels belong to the kernel's builder and compiler.
class CudaKernelExpression {
   public:
    /// One declared input.
    struct TensorParamSpec {
        enum Kind : uint8_t {
            /// A device pointer to a dense tensor.
            TENSOR = 0,
            /// A device pointer to one element inside a tensor, bound at stamping.
            TENSOR_RUNTIME_SCALAR = 1,
            /// A by-value fp32 supplied at each run.
            HOST_RUNTIME_SCALAR = 2,
        };

        std::string name;
        DataType dtype = DataType::FP32;
        uint8_t kind = TENSOR;
    };

    /// One declared output.
    struct OutputParamSpec {
        std::string name;
        DataType dtype = DataType::FP32;
        /// When non-empty, the output takes the shape of the tensor input of that name.
        std::string like;
    };

    CudaKernelExpression(std::string name, std::string source, std::string entry, std::vector<TensorParamSpec> inputs,
                         std::vector<OutputParamSpec> outputs)
        : name_(std::move(name)),
          source_(std::move(source)),
          entry_(std::move(entry)),
          inputs_(std::move(inputs)),
          outputs_(std::move(outputs)) {}

    const std::string &name() const { return name_; }
    const std::string &source() const { return source_; }
    const std::string &entry() const { return entry_; }
    /// The ABI inputs in parameter order.
    const std::vector<TensorParamSpec> &inputs() const { return inputs_; }
    /// The outputs in declaration order.
    const std::vector<OutputParamSpec> &outputs() const { return outputs_; }

   private:
    std::string name_;
    std::string source_;
    std::string entry_;
    std::vector<TensorParamSpec> inputs_;
    std::vector<OutputParamSpec> outputs_;
};

}  // namespace VexaImplementation
