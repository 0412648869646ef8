// Binding a compiled user kernel to concrete tensors: checked inputs, allocated outputs, the launch
// configuration, resolved scalars and the argument list the kernel receives.
#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/TensorElementSize.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/CustomKernel/CompiledCudaKernel.h"
#include "Utilities/Expression/StampedEquation/StampedCudaKernel.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionStage.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {
namespace {

using Spec = CudaKernelExpression::TensorParamSpec;
using Param = StampedCudaKernelParam;

// The set is unordered, so the names appear in an unspecified order that can differ between
// messages. An empty set gives an empty text, which the callers print as "{}".
std::string joinNames(const std::unordered_set<std::string> &names) {
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::string typeName(DataType dtype) { return TensorDescriptor::getElementTypeName(dtype); }

// A floating value truncated toward zero into 64 bits, as the conversion rules of by-value scalars
// define it: NaN and values outside the range become the minimum int64 (signed), and unsigned
// values of 2^63 or more keep their top bit.
int64_t truncateToInt64(double value) {
    // The upper bound is 2^63 itself because the largest int64, 2^63 - 1, has no exact double and
    // would round up to 2^63, so a test for values above it would let 2^63 through. The lower
    // bound -2^63 is exact and stays allowed. The test must come before the cast, which is
    // undefined for NaN and for values that do not fit.
    if (std::isnan(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// Expects no negative value: resolveScalar, its caller, throws on those first. NaN and values of
// 2^64 or more both give 2^63, the bit pattern of the minimum int64.
uint64_t truncateToUint64(double value) {
    if (std::isnan(value))
        return uint64_t{1} << 63;
    if (value >= 9223372036854775808.0) {
        if (value >= 18446744073709551616.0)
            return uint64_t{1} << 63;
        // The value is shifted down into the signed range, converted, and given its top bit back.
        // For 2^63 + 4096 the difference is 4096, and setting bit 63 restores 2^63 + 4096. The
        // subtraction is exact because doubles of this size are already whole numbers.
        return static_cast<uint64_t>(value - 9223372036854775808.0) | (uint64_t{1} << 63);
    }
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}

// Marked noreturn, as are the two helpers for negative values, so a caller can go straight on to
// its conversion after the check without an else branch.
[[noreturn]] void outsideRange(const std::string &name, const char *range) {
    throw std::runtime_error("CudaKernelExpression scalar '" + name + "' is outside " + range + " range.");
}

// Rejects instead of wrapping. The int64 minimum that truncateToInt64 returns for NaN also falls
// outside this range, so a NaN meant for an int32 parameter ends in this error.
int32_t toInt32(int64_t value, const std::string &name) {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        outsideRange(name, "int32");
    return static_cast<int32_t>(value);
}

// Also catches the 2^63 that truncateToUint64 returns for NaN and for oversized values, so an
// uint32 parameter never receives that pattern cut down to 0.
uint32_t toUint32(uint64_t value, const std::string &name) {
    if (value > std::numeric_limits<uint32_t>::max())
        outsideRange(name, "uint32");
    return static_cast<uint32_t>(value);
}

[[noreturn]] void negativeSigned() {
    throw std::runtime_error("CudaKernelExpression cannot convert negative signed scalar to unsigned value.");
}
[[noreturn]] void negativeFloating() {
    throw std::runtime_error("CudaKernelExpression cannot convert negative floating scalar to unsigned value.");
}

// The value as one of the source alternatives: a signed, unsigned or floating number.
struct SourceValue {
    // Tells which of s, u and f holds the number; the other two stay zero and must not be read.
    // asFloat counts only while isFloat is set.
    enum { Signed, Unsigned, Floating } kind;
    int64_t s = 0;
    uint64_t u = 0;
    double f = 0.0;
    bool isFloat = false;  // float (not double), so fp32 keeps it exactly
    float asFloat = 0.0f;
};

}  // namespace

// Works in two steps: the held alternative is first reduced to a signed, unsigned or floating
// number, then converted to the declared dtype. The conversion rules depend on both sides, so the
// same number can be accepted from one source kind and refused from another. The C++ type returned
// follows spec.dtype and not the type the spec holds.
CudaKernelScalarValue CudaKernelExpression::resolveScalar(const ScalarParamSpec &spec,
                                                          const CudaKernelTensorMap &tensors) const {
    SourceValue v{SourceValue::Signed};
    // Set when the number came from an expression over tensor sizes. Such a value is unsigned like
    // a plain uint64, but it is range-checked for int64 where the plain one is copied bit for bit.
    bool fromDim = false;
    std::visit(
        [&](const auto &held) {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, int32_t> || std::is_same_v<Held, int64_t>) {
                v.kind = SourceValue::Signed;
                v.s = held;
            } else if constexpr (std::is_same_v<Held, uint32_t> || std::is_same_v<Held, uint64_t>) {
                v.kind = SourceValue::Unsigned;
                v.u = held;
            } else if constexpr (std::is_same_v<Held, float>) {
                v.kind = SourceValue::Floating;
                v.f = held;
                v.isFloat = true;
                v.asFloat = held;
            } else if constexpr (std::is_same_v<Held, double>) {
                v.kind = SourceValue::Floating;
                v.f = held;
            } else {
                // Every alternative that is not one of the six number types lands here and must
                // offer resolve(tensors). The tensors it names have to be in the map already,
                // which is why stampCompiled passes inputs and outputs together.
                v.kind = SourceValue::Unsigned;
                v.u = held.resolve(tensors);
                fromDim = true;
            }
        },
        spec.value);
    const std::string &name = spec.name;
    switch (spec.dtype) {
        case DataType::FP32:
            if (v.kind == SourceValue::Floating)
                return v.isFloat ? v.asFloat : static_cast<float>(v.f);
            // Large integers are rounded to the nearest values fp32 can hold, without an error:
            // 16777217 becomes 16777216.
            return v.kind == SourceValue::Signed ? static_cast<float>(v.s) : static_cast<float>(v.u);
        case DataType::FP64:
            if (v.kind == SourceValue::Floating)
                return v.f;
            // Integers above 2^53 in magnitude may be rounded here, again without an error.
            return v.kind == SourceValue::Signed ? static_cast<double>(v.s) : static_cast<double>(v.u);
        case DataType::INT32:
        case DataType::INT64: {
            int64_t value = 0;
            if (v.kind == SourceValue::Signed) {
                value = v.s;
            } else if (v.kind == SourceValue::Floating) {
                // Truncation goes toward zero: 3.9 gives 3 and -3.9 gives -3. For INT64 a NaN or
                // an oversized value is returned as the minimum int64, while for INT32 the later
                // toInt32 turns it into an error.
                value = truncateToInt64(v.f);
            } else if (fromDim) {
                // A size that does not fit is refused, since the cast would make it negative. With
                // INT32 the narrower limit is applied afterwards by toInt32.
                if (v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                    throw std::runtime_error("CudaKernelExpression scalar expression exceeds int64_t range for scalar '" +
                                             name + "'.");
                value = static_cast<int64_t>(v.u);
            } else if (spec.dtype == DataType::INT32) {
                // This check has to come before the cast. An unsigned 2^64 - 1 would otherwise
                // become -1, which toInt32 accepts as a valid int32.
                if (v.u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
                    outsideRange(name, "int32");
                value = static_cast<int64_t>(v.u);
            } else {
                // Values of 2^63 or more turn negative: 2^64 - 1 is passed as -1. The kernel
                // receives the same 64 bits either way.
                value = static_cast<int64_t>(v.u);  // bit for bit
            }
            if (spec.dtype == DataType::INT32)
                return toInt32(value, name);
            return value;
        }
        case DataType::UINT32:
        case DataType::UINT64: {
            uint64_t value = 0;
            if (v.kind == SourceValue::Signed) {
                // Refused before the cast, which would wrap -1 to 2^64 - 1.
                if (v.s < 0)
                    negativeSigned();
                value = static_cast<uint64_t>(v.s);
            } else if (v.kind == SourceValue::Floating) {
                // The test looks at the value before truncation, so -0.5 is refused although it
                // would truncate to 0. Negative zero passes and gives 0. NaN compares false and
                // passes too, then becomes 2^63, which UINT64 returns and UINT32 refuses.
                if (v.f < 0.0)
                    negativeFloating();
                value = truncateToUint64(v.f);
            } else {
                value = v.u;
            }
            if (spec.dtype == DataType::UINT32)
                return toUint32(value, name);
            return value;
        }
        // Any other dtype is noticed only here, when the scalar is resolved during stamping.
        default:
            throw std::runtime_error("CudaKernelExpression scalar '" + name + "' has unsupported dtype '" +
                                     typeName(spec.dtype) + "'.");
    }
}

// Works through the outputs in declared order, since the dimensions of one output may refer to
// inputs and to outputs declared before it, but not to later ones. For each it derives the shape,
// compares it with what the caller asked for, then checks the supplied tensor or allocates a new
// one at the given placement.
CudaKernelTensorMap CudaKernelExpression::allocateAndValidateOutputs(const CudaKernelTensorMap &inputs,
                                                                     const CudaKernelTensorMap &preallocatedOutputs,
                                                                     const CudaKernelShapeMap &requestedOutputShapes,
                                                                     const TensorPlacement &placement) const {
    // Holds the inputs plus the outputs finished so far, for resolving dimensions; result holds
    // the outputs alone.
    CudaKernelTensorMap working = inputs;
    CudaKernelTensorMap result;
    for (const OutputParamSpec &output : outputs_) {
        std::vector<uint64_t> shape;
        if (!output.like.empty()) {
            shape = lookupCudaKernelTensor(inputs, output.like, "output-like shape").getDimensions();
        } else {
            for (const DimExpr &dim : output.shape)
                shape.push_back(dim.resolve(working));
        }
        // A request never sets the shape, it only has to agree with the derived one. A missing
        // entry or an empty shape means no demand, so a scalar shape cannot be demanded this way.
        if (const auto requested = requestedOutputShapes.find(output.name);
            requested != requestedOutputShapes.end() && !requested->second.empty() && requested->second != shape)
            throw std::runtime_error("CudaKernelExpression requested output shape for '" + output.name +
                                     "' does not match spec.");
        Tensor tensor;
        if (const auto supplied = preallocatedOutputs.find(output.name); supplied != preallocatedOutputs.end()) {
            tensor = supplied->second;
            // A supplied tensor must match the spec exactly in dtype and shape; it is neither
            // converted nor resized. The layout check comes first, before its type and dimensions
            // are read.
            validateCudaKernelDenseContiguous(tensor, output.name, "output");
            if (tensor.getDataType() != output.dtype)
                throw std::runtime_error("CudaKernelExpression output '" + output.name + "' dtype mismatch. Got " +
                                         typeName(tensor.getDataType()) + ", expected " + typeName(output.dtype) + ".");
            if (tensor.getDimensions() != shape)
                throw std::runtime_error("CudaKernelExpression output '" + output.name + "' shape mismatch.");
        } else {
            tensor = Tensor(placement, TensorDescriptor(output.dtype, shape));
        }
        // Must stay ahead of the next line, which moves the tensor away.
        working.insert_or_assign(output.name, tensor);
        result.emplace(output.name, std::move(tensor));
    }
    // Catches a misspelled output name, for which a fresh tensor would otherwise be allocated
    // while the caller waits for data in the supplied one.
    for (const auto &[name, tensor] : preallocatedOutputs)
        if (!result.contains(name))
            throw std::runtime_error("CudaKernelExpression received unknown preallocated output: " + name);
    return result;
}

// Needs shapes only, so it can run without any tensor or GPU memory. The result follows the
// declared order of the outputs and carries no names, so callers match the shapes by position.
std::vector<std::vector<uint64_t>> CudaKernelExpression::inferOutputShapesFromInputShapes(
    const CudaKernelShapeMap &inputShapes) const {
    CudaKernelShapeMap working = inputShapes;
    std::vector<std::vector<uint64_t>> result;
    for (const OutputParamSpec &output : outputs_) {
        std::vector<uint64_t> shape;
        if (!output.like.empty()) {
            const auto found = working.find(output.like);
            if (found == working.end())
                throw std::runtime_error("CudaKernelExpression output '" + output.name + "' is like unknown input shape '" +
                                         output.like + "'.");
            shape = found->second;
        } else {
            for (const DimExpr &dim : output.shape)
                shape.push_back(dim.resolve(working));
        }
        // Makes the shape visible to outputs declared later. It has to be copied here before the
        // next line moves it into the result.
        working.emplace(output.name, shape);
        result.push_back(std::move(shape));
    }
    return result;
}

// Runs in a fixed order: check the supplied names, settle the outputs, resolve the launch
// configuration, then build the parameter list. Each step reads what the one before it produced. A
// wrong set of names throws std::invalid_argument, while a tensor that does not fit its spec
// throws std::runtime_error.
std::shared_ptr<StampedCudaKernel> CudaKernelExpression::stampCompiled(
    const std::shared_ptr<CompiledCudaKernel> &compiled, const CudaKernelTensorMap &inputs,
    const CudaKernelTensorMap &preallocatedOutputs, const CudaKernelShapeMap &requestedOutputShapes,
    const Stream &stream, CudaKernelTensorMap &outputs, const CudaKernelBindingMap &tensorScalarBindings) const {
    if (compiled == nullptr)
        throw std::runtime_error("CudaKernelExpression::stampCompiled requires a compiled kernel.");
    // The declared names are split by kind because tensors and tensor runtime scalars arrive in
    // separate maps and are checked separately.
    std::unordered_set<std::string> tensorNames, scalarNames, hostNames;
    for (const TensorParamSpec &input : inputs_) {
        switch (input.kind) {
            case Spec::TENSOR: tensorNames.insert(input.name); break;
            case Spec::TENSOR_RUNTIME_SCALAR: scalarNames.insert(input.name); break;
            case Spec::HOST_RUNTIME_SCALAR: hostNames.insert(input.name); break;
            default: throw std::runtime_error("CudaKernelExpression encountered unknown input parameter kind.");
        }
    }
    // Equal counts together with the loops below, which refuse undeclared names, prove that each
    // declared name was supplied. With {a, b} declared, {a} fails on the count, and {a, c} passes
    // it but fails on c.
    if (inputs.size() != tensorNames.size())
        throw std::invalid_argument("CudaKernelExpression tensor input count mismatch. Expected {" +
                                    joinNames(tensorNames) + "}.");
    if (tensorScalarBindings.size() != scalarNames.size())
        throw std::invalid_argument("CudaKernelExpression tensor runtime scalar input count mismatch. Expected {" +
                                    joinNames(scalarNames) + "}.");
    for (const auto &[name, tensor] : inputs)
        if (!tensorNames.contains(name))
            throw std::invalid_argument("CudaKernelExpression received unexpected input tensor: " + name);
    for (const auto &[name, binding] : tensorScalarBindings)
        if (!scalarNames.contains(name))
            throw std::invalid_argument("CudaKernelExpression received unexpected tensor runtime scalar input: " + name);

    const int32_t gpu = stream.getGpuNum();
    // The caller's map is overwritten here, before the inputs are checked for dtype and device, so
    // a throw further down leaves it filled with outputs no kernel has written.
    outputs = allocateAndValidateOutputs(inputs, preallocatedOutputs, requestedOutputShapes,
                                         TensorPlacement(TensorPlacement::MemDevices::GPU, gpu));

    const LaunchContext context{&inputs, &outputs, gpu};
    // A launch function takes precedence; launchSpec_ is read only without one, so one of the two
    // must be set. The context points at the caller's input and output maps, so the outputs must
    // be settled first, and a launch function must not keep those pointers after it returns.
    const CudaKernelLaunchConfig launchConfig = launch_ ? launch_(context) : launchSpec_->resolve(context);

    // Scalars may refer to the sizes of inputs and outputs alike, so both are merged into one map
    // for resolveScalar.
    CudaKernelTensorMap resolution = inputs;
    for (const auto &[name, tensor] : outputs)
        resolution.emplace(name, tensor);

    std::vector<Tensor> inputTensors;
    std::vector<TensorScalarBinding> bindings;
    std::vector<Tensor> outputTensors;
    // The list follows the order inputs, outputs, scalars, each group in declared order, and the
    // kernel's signature has to agree with it. A parameter holds an index into the vector of its
    // own kind. Inputs x (tensor), s (tensor runtime scalar) and y (tensor) get the indices 0, 0
    // and 1.
    std::vector<Param> params;
    inputTensors.reserve(tensorNames.size());
    bindings.reserve(scalarNames.size());
    outputTensors.reserve(outputs_.size());
    params.reserve(inputs_.size() + outputs_.size() + scalars_.size());

    for (const TensorParamSpec &input : inputs_) {
        if (input.kind == Spec::TENSOR) {
            const Tensor &tensor = lookupCudaKernelTensor(inputs, input.name, "kernel input parameter");
            validateCudaKernelDenseContiguous(tensor, input.name, "input");
            if (tensor.getDataType() != input.dtype)
                throw std::runtime_error("CudaKernelExpression input '" + input.name + "' dtype mismatch. Got " +
                                         typeName(tensor.getDataType()) + ", expected " + typeName(input.dtype) + ".");
            if (tensor.getPlacement().getDeviceNum() != gpu)
                throw std::runtime_error("CudaKernelExpression input '" + input.name + "' GPU does not match stream GPU.");
            // The index is the vector's size before the tensor is appended, so the parameter has
            // to be pushed first. The same holds for bindings and outputs below.
            params.push_back(Param{Param::TensorInput, input.name, inputTensors.size(), int32_t{0}});
            inputTensors.push_back(tensor);
        } else if (input.kind == Spec::TENSOR_RUNTIME_SCALAR) {
            const auto found = tensorScalarBindings.find(input.name);
            if (found == tensorScalarBindings.end())
                throw std::runtime_error("CudaKernelExpression missing tensor runtime scalar input: " + input.name);
            const TensorScalarBinding &binding = found->second;
            const std::string prefix = "CudaKernelExpression tensor runtime scalar '" + input.name;
            if (!binding.tensor.isInitialized())
                throw std::runtime_error(prefix + "' buffer is not initialized.");
            if (binding.tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
                throw std::runtime_error(prefix + "' buffer must be on GPU.");
            if (binding.tensor.getPlacement().getDeviceNum() != gpu)
                throw std::runtime_error(prefix + "' GPU does not match stream GPU.");
            // Compares the dtype stated by the binding, not that of the backing tensor, so a
            // scalar can sit at a byte offset inside a larger buffer.
            if (binding.dtype != input.dtype)
                throw std::runtime_error(prefix + "' dtype mismatch. Got " + typeName(binding.dtype) + ", expected " +
                                         typeName(input.dtype) + ".");
            const uint64_t elementBytes = checkedWholeByteElementSizeBytes(input.dtype, "CudaKernelExpression");
            const uint64_t bufferBytes = binding.tensor.getArraySizeInBytes();
            // Written as a subtraction because byteOffset + elementBytes could overflow; the first
            // test keeps the subtraction from wrapping. An 8-byte element at offset 12 of a
            // 16-byte buffer has only 4 bytes left and is refused.
            if (binding.byteOffset > bufferBytes || elementBytes > bufferBytes - binding.byteOffset)
                throw std::runtime_error(prefix + "' binding exceeds backing buffer size.");
            // The kernel dereferences the address as the element type, so a misaligned one would
            // fault on the device and poison the context.
            const auto address = reinterpret_cast<uintptr_t>(binding.tensor.getMemPtr<void>()) + binding.byteOffset;
            // The test uses the full address and not the offset alone, since the start of the
            // buffer counts as well. A 4-byte element at address 4102 leaves a remainder of 2 and
            // is refused.
            if (address % elementBytes != 0)
                throw std::runtime_error(prefix + "' binding byte offset " + std::to_string(binding.byteOffset) +
                                         " is not aligned to its " + std::to_string(elementBytes) + "-byte element.");
            params.push_back(Param{Param::TensorRuntimeScalarInput, input.name, bindings.size(), int32_t{0}});
            bindings.push_back(binding);
        } else {
            // Stamping receives no value for a host runtime scalar, so the parameter starts at
            // 0.0f, which is also why its declared type has to be fp32. Its index 0 refers to no
            // vector.
            requireFp32HostRuntimeScalarDeclaration(input.dtype);
            params.push_back(Param{Param::HostRuntimeScalarInput, input.name, 0, 0.0f});
        }
    }
    for (const OutputParamSpec &output : outputs_) {
        params.push_back(Param{Param::TensorOutput, output.name, outputTensors.size(), int32_t{0}});
        outputTensors.push_back(lookupCudaKernelTensor(outputs, output.name, "kernel output parameter"));
    }
    // By-value scalars are fixed at this point: the stamped kernel stores the resolved number, not
    // the expression it came from.
    for (const ScalarParamSpec &scalar : scalars_)
        params.push_back(Param{Param::Scalar, scalar.name, 0, resolveScalar(scalar, resolution)});
    return std::make_shared<StampedCudaKernel>(compiled, std::move(inputTensors), std::move(bindings),
                                               std::move(outputTensors), std::move(params), launchConfig, stream);
}

// Wraps a single kernel as a plan with one stage. It requests no output shapes, so those follow
// from the spec or have to match the preallocated tensors.
StampedExecutionPlan CudaKernelExpression::stamp(const CudaKernelTensorMap &inputs,
                                                 const CudaKernelTensorMap &preallocatedOutputs, Stream &stream,
                                                 const CudaKernelBindingMap &tensorScalarBindings) const {
    // Compiled for the stream's own GPU, the same device stampCompiled requires the inputs to be
    // on.
    const std::shared_ptr<CompiledCudaKernel> compiled = compile(stream.getGpuNum());
    CudaKernelTensorMap outputs;
    StampedExecutionStage stage;
    stage.kind = StampedExecutionStage::Kind::CudaKernel;
    // Fills outputs as a side effect, so it must run before the plan takes that map over at the
    // end.
    stage.cuda_kernel = stampCompiled(compiled, inputs, preallocatedOutputs, {}, stream, outputs, tensorScalarBindings);
    stage.gpu_num = static_cast<uint32_t>(compiled->gpuNum);
    std::vector<StampedExecutionStage> stages;
    stages.push_back(std::move(stage));
    return StampedExecutionPlan(std::move(stages), std::move(outputs), stream);
}

}  // namespace VexaImplementation
