// A user-written CUDA kernel used inside expressions: its declared inputs and outputs.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace VexaImplementation {

// Note [Kernel declaration subset]
// This class holds the part of a custom kernel's declaration that expression graphs, canonical
// texts and saved definitions read: name, source, entry point, the ABI inputs (kind and element
// type in parameter order), the outputs (element type, optionally the shape of a named input) and
// whether a source read from a saved model may be compiled. By-value scalar arguments, explicit
// output shapes, launch policies and backward kernels are not held; the JSON reader refuses
// objects that carry them rather than dropping them.

/// Immutable once made.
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
                         std::vector<OutputParamSpec> outputs, bool loadedSourceCompilationAllowed = true)
        : name_(std::move(name)),
          source_(std::move(source)),
          entry_(std::move(entry)),
          inputs_(std::move(inputs)),
          outputs_(std::move(outputs)),
          loadedSourceCompilationAllowed_(loadedSourceCompilationAllowed) {}

    const std::string &name() const { return name_; }
    const std::string &source() const { return source_; }
    const std::string &entry() const { return entry_; }
    /// The ABI inputs in parameter order.
    const std::vector<TensorParamSpec> &inputs() const { return inputs_; }
    /// The outputs in declaration order.
    const std::vector<OutputParamSpec> &outputs() const { return outputs_; }
    /// False for a kernel read from a saved model without permission to compile its source.
    bool loadedSourceCompilationAllowed() const { return loadedSourceCompilationAllowed_; }

    /// The source as it is compiled: the fixed prelude (fixed-width integer typedefs and a line
    /// directive naming "fused.cu") followed by the user source.
    std::string compiledSource() const;

    /// The canonical declaration text that stands for the kernel inside canonical expression texts:
    /// "name=", "entry=", "source_hash=" (of the user source), "inputs=" name:kind:dtype; ...,
    /// "outputs=" name:dtype:like(input) or shape(); ..., "scalars=" and "launch=", one per line,
    /// without a final newline.
    std::string cacheSignature() const;

    /// The kernel's object in a definition's "cuda_kernels": "schema_version" 1, "name", "source",
    /// "entry", "compiled_source_hash", "loaded_source_compilation_allowed", "inputs", "outputs" and
    /// "scalars". The source is written in plain text; protection for saving happens afterwards.
    nlohmann::json architectureJson() const;

    /// Reads a plaintext kernel object; `allowLoadedSourceCompilation` becomes the compile
    /// permission (the stored flag is ignored). Throws std::runtime_error for an object without
    /// "source", a bad schema version, an unknown input kind, a stale "compiled_source_hash", a
    /// declaration that breaks the naming rules, and for members this declaration cannot hold (see
    /// Note [Kernel declaration subset]).
    static std::shared_ptr<const CudaKernelExpression> deserialize(const nlohmann::json &object,
                                                                   bool allowLoadedSourceCompilation);

    /// "tensor", "tensor_runtime_scalar", "host_runtime_scalar"; "unknown" for another code.
    static const char *kindName(uint8_t kind);

   private:
    std::string name_;
    std::string source_;
    std::string entry_;
    std::vector<TensorParamSpec> inputs_;
    std::vector<OutputParamSpec> outputs_;
    bool loadedSourceCompilationAllowed_ = true;
};

}  // namespace VexaImplementation
