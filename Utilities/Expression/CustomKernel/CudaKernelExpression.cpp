/*
 * Stores the description of a user kernel and derives text from it: the source handed to the
 * compiler, the records shown for inspection, and a signature of its interface. The compiled
 * source is a fixed prelude followed by the user source, built by one function so that inspection
 * and compilation see the same text. The constructor moves its arguments into place without
 * checking them. The lookups and text builders are const and compute their results afresh on each
 * call.
 */
#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/CustomKernel/StableSourceHash.h"

#include <stdexcept>
#include <string_view>

namespace VexaImplementation {
namespace {

// Gives user sources the fixed-width integer types without any system header, and makes the first
// line of the user source line 1 of "fused.cu" in compiler messages.
constexpr std::string_view kCompiledSourcePrelude =
    "\n"
    "#ifndef VEXA_CUDA_KERNEL_EXPRESSION_FIXED_WIDTH_TYPES\n"
    "#define VEXA_CUDA_KERNEL_EXPRESSION_FIXED_WIDTH_TYPES\n"
    "typedef signed char int8_t;\n"
    "typedef unsigned char uint8_t;\n"
    "typedef signed short int16_t;\n"
    "typedef unsigned short uint16_t;\n"
    "typedef signed int int32_t;\n"
    "typedef unsigned int uint32_t;\n"
    "typedef signed long long int64_t;\n"
    "typedef unsigned long long uint64_t;\n"
    "#endif\n"
    "#line 1 \"fused.cu\"\n";
// The prelude is part of each compiled source, so changing it changes the compiled source hash and
// the key of the compiled kernel cache. The assertion catches an edit that alters the length, not
// one that keeps it.
static_assert(kCompiledSourcePrelude.size() == 387);

}  // namespace

std::string cudaKernelExpressionCompiledSourceForInspection(const std::string &source) {
    return std::string(kCompiledSourcePrelude) + source;
}

// These words are written into cacheSignature, so renaming one changes the signature of kernels
// with such an input. The parameter is a plain uint8_t, hence the default for values outside the
// enumeration.
const char *cudaKernelInputKindName(uint8_t kind) {
    switch (kind) {
        case CudaKernelExpression::TensorParamSpec::TENSOR: return "tensor";
        case CudaKernelExpression::TensorParamSpec::TENSOR_RUNTIME_SCALAR: return "tensor_runtime_scalar";
        case CudaKernelExpression::TensorParamSpec::HOST_RUNTIME_SCALAR: return "host_runtime_scalar";
        default: return "unknown";
    }
}

void requireFp32HostRuntimeScalarDeclaration(DataType dtype) {
    if (dtype != DataType::FP32)
        throw std::invalid_argument("CudaKernelExpression host runtime scalar dtype '" +
                                    TensorDescriptor::getElementTypeName(dtype) +
                                    "' is not supported. Host runtime scalars are currently bound as fp32 values.");
}

CudaKernelExpression::CudaKernelExpression(std::string name, std::string source, std::string entry,
                                           std::vector<TensorParamSpec> inputs, std::vector<OutputParamSpec> outputs,
                                           std::vector<ScalarParamSpec> scalars, LaunchFunction launch,
                                           std::optional<LaunchSpec> launchSpec, std::vector<BackwardSpec> backward,
                                           bool loadedSourceCompilationAllowed)
    : name_(std::move(name)),
      source_(std::move(source)),
      entry_(std::move(entry)),
      inputs_(std::move(inputs)),
      outputs_(std::move(outputs)),
      scalars_(std::move(scalars)),
      launch_(std::move(launch)),
      launchSpec_(std::move(launchSpec)),
      backward_(std::move(backward)),
      loadedSourceCompilationAllowed_(loadedSourceCompilationAllowed) {}

// Scans in order, so the first spec wins if two name the same output, and null means the output
// has no backward kernel. The pointer refers into backward_ and must not outlive this object.
const CudaKernelExpression::BackwardSpec *CudaKernelExpression::backwardSpecForOutput(
    const std::string &forwardOutput) const {
    for (const BackwardSpec &spec : backward_)
        if (spec.forwardOutput == forwardOutput)
            return &spec;
    return nullptr;
}

std::string CudaKernelExpression::compiledSource() const { return cudaKernelExpressionCompiledSourceForInspection(source_); }

// The hash here covers the prelude and the source together, whereas cacheSignature hashes the user
// source alone, so the two hashes of one kernel are not interchangeable.
CudaKernelExpression::SourceInfo CudaKernelExpression::sourceInfo() const {
    SourceInfo info;
    info.name = name_;
    info.entry = entry_;
    info.source = source_;
    info.compiledSource = compiledSource();
    info.compiledSourceHash = stableSourceHash(info.compiledSource);
    info.loadedSourceCompilationAllowed = loadedSourceCompilationAllowed_;
    return info;
}

// Lists this kernel first, then each backward kernel followed by its own backward kernels, depth
// first. If K has backward kernels A and B, and A has C, the result is K, A, C, B. A null kernel
// at any depth throws instead of being skipped.
std::vector<CudaKernelExpression::SourceInfo> CudaKernelExpression::sourceInfos() const {
    std::vector<SourceInfo> infos{sourceInfo()};
    for (const BackwardSpec &spec : backward_) {
        if (spec.kernel == nullptr)
            throw std::runtime_error("CudaKernelExpression '" + name_ + "' contains a null backward kernel.");
        for (SourceInfo &info : spec.kernel->sourceInfos())
            infos.push_back(std::move(info));
    }
    return infos;
}

// Builds the signature as labelled lines in a fixed order, with list entries in declaration order.
// Reordering inputs therefore gives a different signature, as does any change to the separators or
// labels.
std::string CudaKernelExpression::cacheSignature() const {
    std::string text = "name=" + name_ + "\n";
    text += "entry=" + entry_ + "\n";
    text += "source_hash=" + stableSourceHash(source_) + "\n";
    text += "inputs=";
    for (const TensorParamSpec &input : inputs_)
        text += input.name + ":" + cudaKernelInputKindName(input.kind) + ":" +
                TensorDescriptor::getElementTypeName(input.dtype) + ";";
    text += "\noutputs=";
    for (const OutputParamSpec &output : outputs_) {
        text += output.name + ":" + TensorDescriptor::getElementTypeName(output.dtype) + ":";
        // A nonempty `like` takes precedence and the shape is then left out of the text. Otherwise
        // each dimension is followed by a comma, the last one too: two dimensions d0 and d1 give
        // shape(d0,d1,).
        if (!output.like.empty()) {
            text += "like(" + output.like + ")";
        } else {
            text += "shape(";
            for (const DimExpr &dim : output.shape)
                text += dim.describe() + ",";
            text += ")";
        }
        text += ";";
    }
    text += "\nscalars=";
    // Scalar dtypes are written as their enumeration number, unlike the type names used for inputs
    // and outputs, so renumbering DataType would change these signatures.
    for (const ScalarParamSpec &scalar : scalars_)
        text += scalar.name + ":" + std::to_string(static_cast<int>(scalar.dtype)) + ";";
    // A declarative launch spec contributes its JSON text; without one, a fixed marker is written,
    // as a callback has no text form.
    text += launchSpec_.has_value() ? "\nlaunch=" + launchSpec_->architectureJson().dump() : "\nlaunch=<runtime_callback>";
    return text;
}

}  // namespace VexaImplementation
