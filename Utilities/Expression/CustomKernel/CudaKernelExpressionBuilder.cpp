// The builder of custom kernel declarations and every cross-field rule of build().
#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace VexaImplementation {
namespace {

using Spec = CudaKernelExpression::TensorParamSpec;

// Accepts a name by returning and refuses it by throwing, so callers run it before they move the
// string away or touch the builder. `word` just names the role in the message. A single underscore
// in front passes, so "_n" is accepted while "__n" and "__" are refused.
void validateName(const std::string &name, const char *word) {
    if (name.empty())
        throw std::invalid_argument(std::string("CudaKernelExpression ") + word + " name cannot be empty.");
    if (name.size() >= 2 && name.starts_with("__"))
        throw std::invalid_argument(std::string("CudaKernelExpression ") + word +
                                    " name cannot start with reserved prefix '__': " + name);
}

// Lists the dtypes that have a matching alternative in the scalar variants; anything else falls to
// the default and throws. A dtype added here also needs a case in literalByDataType, or a saved
// kernel that uses it could not be read back.
void validateScalarDataType(DataType dtype) {
    switch (dtype) {
        case DataType::FP32:
        case DataType::FP64:
        case DataType::INT32:
        case DataType::INT64:
        case DataType::UINT32:
        case DataType::UINT64: return;
        default:
            throw std::invalid_argument("CudaKernelExpression scalar dtype '" +
                                        TensorDescriptor::getElementTypeName(dtype) +
                                        "' is not supported for by-value kernel scalar arguments. Supported scalar "
                                        "dtypes are int32, uint32, int64, uint64, fp32, and fp64.");
    }
}

// Checks one backward kernel against the forward declaration. For a forward kernel with inputs x
// and w and output y, a fitting backward kernel takes x, w and a gradient input such as grad_y,
// and returns gx and gw mapped to x and w. `usedForwardOutputs` is shared by the calls build()
// makes, which is how a second spec for the same output is noticed. The names in `forwardInputs`
// must already be known to be unique, because they are put into a map here.
void validateBackwardSpec(const CudaKernelExpression::BackwardSpec &spec, const std::vector<Spec> &forwardInputs,
                          const std::vector<CudaKernelExpression::OutputParamSpec> &forwardOutputs,
                          std::unordered_set<std::string> &usedForwardOutputs) {
    // Every call throws, so the code after a failed check may rely on the condition, for example
    // by dereferencing spec.kernel or by using a found iterator.
    const auto fail = [](const std::string &text) { throw std::invalid_argument("CudaKernelExpression " + text); };
    if (spec.kernel == nullptr)
        fail("backward specification contains a null kernel.");
    if (!usedForwardOutputs.insert(spec.forwardOutput).second)
        fail("has more than one backward kernel for forward output '" + spec.forwardOutput + "'.");
    const CudaKernelExpression::OutputParamSpec *forwardOutput = nullptr;
    for (const auto &output : forwardOutputs)
        if (output.name == spec.forwardOutput)
            forwardOutput = &output;
    if (forwardOutput == nullptr)
        fail("backward specification references unknown forward output '" + spec.forwardOutput + "'.");
    const CudaKernelExpression &kernel = *spec.kernel;
    // Limits nesting to one level: a kernel that already carries backward specs cannot serve as a
    // backward kernel itself.
    if (!kernel.backward().empty())
        fail("backward kernels cannot themselves declare backward kernels. Higher-order custom CUDA derivatives are "
             "not currently supported.");

    // Holds pointers into the caller's input list, which stays unchanged during this call.
    std::unordered_map<std::string, const Spec *> forwardByName;
    for (const Spec &input : forwardInputs)
        forwardByName.emplace(input.name, &input);
    const Spec *upstream = nullptr;
    // Sorts the backward kernel's inputs into the upstream gradient and inputs matched by name to
    // forward inputs. The backward kernel may leave out forward inputs it does not need, but it
    // cannot take a forward output by name, since the map holds inputs alone.
    for (const Spec &input : kernel.inputs()) {
        if (input.name == spec.upstreamGradientInput) {
            upstream = &input;
            continue;
        }
        const auto forward = forwardByName.find(input.name);
        if (forward == forwardByName.end())
            fail("backward kernel '" + kernel.name() + "' input '" + input.name +
                 "' must either be the configured upstream-gradient input or have the same name as a forward kernel "
                 "input.");
        // Kind is compared as well as dtype, since a tensor pointer, an element pointer and a
        // by-value fp32 are different kernel arguments even under the same name.
        if (forward->second->kind != input.kind || forward->second->dtype != input.dtype)
            fail("backward kernel input '" + input.name + "' must match the corresponding forward input kind and dtype.");
    }
    if (upstream == nullptr)
        fail("backward kernel '" + kernel.name() + "' is missing configured upstream-gradient input '" +
             spec.upstreamGradientInput + "'.");
    // The loop above tests the gradient name first, so a name that was also a forward input would
    // have been taken as the gradient without notice. This check refuses that ambiguity.
    if (forwardByName.contains(spec.upstreamGradientInput))
        fail("backward upstream-gradient input name '" + spec.upstreamGradientInput +
             "' must not collide with a forward-kernel input name.");
    if (upstream->kind != Spec::TENSOR)
        fail("backward upstream-gradient input must be a tensor input.");
    if (upstream->dtype != forwardOutput->dtype)
        fail("backward upstream-gradient input dtype must match forward output '" + spec.forwardOutput + "'.");

    std::unordered_map<std::string, DataType> backwardOutputs;
    for (const auto &output : kernel.outputs())
        backwardOutputs.emplace(output.name, output.dtype);
    // Equal sizes, together with the lookup of each mapping key below, prove that no backward
    // output is left unmapped. With outputs gx and gw, the mapping {gx: x} fails here as 2 against
    // 1, while {gx: x, other: w} passes here and fails at the lookup of "other".
    if (backwardOutputs.size() != spec.inputGradients.size())
        fail("backward kernel outputs must each be mapped to exactly one forward input gradient.");
    // Keys of the mapping are unique by the map type, but two keys can still name the same forward
    // input; this set catches that. Forward inputs without a gradient are allowed.
    std::unordered_set<std::string> targeted;
    for (const auto &[backwardOutput, forwardInput] : spec.inputGradients) {
        const auto output = backwardOutputs.find(backwardOutput);
        if (output == backwardOutputs.end())
            fail("backward gradient mapping references unknown backward output '" + backwardOutput + "'.");
        const auto target = forwardByName.find(forwardInput);
        if (target == forwardByName.end())
            fail("backward gradient mapping references unknown forward input '" + forwardInput + "'.");
        if (target->second->kind != Spec::TENSOR)
            fail("backward gradients may only target tensor-valued forward inputs: '" + forwardInput + "'.");
        if (!targeted.insert(forwardInput).second)
            fail("backward kernel maps more than one output to forward input gradient '" + forwardInput + "'.");
        if (output->second != target->second->dtype)
            fail("backward output '" + backwardOutput + "' dtype must match target forward input '" + forwardInput +
                 "'.");
    }
}

}  // namespace

// Validates the member rather than the parameter, which has already been moved from at this point.
CudaKernelExpression::Builder::Builder(std::string name) : name_(std::move(name)) { validateName(name_, "kernel"); }

// Stores the text unchecked; an empty source is refused later by build().
CudaKernelExpression::Builder &CudaKernelExpression::Builder::source(std::string source) {
    source_ = std::move(source);
    return *this;
}

CudaKernelExpression::Builder &CudaKernelExpression::Builder::entry(std::string entry) {
    validateName(entry, "entrypoint");
    entry_ = std::move(entry);
    return *this;
}

// The three input methods append to one shared list and differ in the kind they record, so the
// order of calls among them decides the kernel's argument order.
CudaKernelExpression::Builder &CudaKernelExpression::Builder::input(std::string name, DataType dtype) {
    validateName(name, "input");
    inputs_.push_back({std::move(name), dtype, Spec::TENSOR});
    return *this;
}

CudaKernelExpression::Builder &CudaKernelExpression::Builder::tensorRuntimeScalarInput(std::string name,
                                                                                       DataType dtype) {
    validateName(name, "tensor runtime scalar input");
    inputs_.push_back({std::move(name), dtype, Spec::TENSOR_RUNTIME_SCALAR});
    return *this;
}

CudaKernelExpression::Builder &CudaKernelExpression::Builder::hostRuntimeScalarInput(std::string name, DataType dtype) {
    validateName(name, "host runtime scalar input");
    // Runs before the append, so a refused dtype leaves the input list as it was.
    requireFp32HostRuntimeScalarDeclaration(dtype);
    inputs_.push_back({std::move(name), dtype, Spec::HOST_RUNTIME_SCALAR});
    return *this;
}

// The value keeps the variant alternative the caller passed, which need not be the one that
// belongs to `dtype`; conversion happens when the scalar is resolved.
CudaKernelExpression::Builder &CudaKernelExpression::Builder::scalar(std::string name, DataType dtype,
                                                                     ScalarValue value) {
    validateName(name, "scalar");
    validateScalarDataType(dtype);
    scalars_.push_back({std::move(name), dtype, std::move(value)});
    return *this;
}

CudaKernelExpression::Builder &CudaKernelExpression::Builder::output(std::string name, DataType dtype,
                                                                     std::vector<DimExpr> shape) {
    validateName(name, "output");
    if (shape.empty())
        throw std::invalid_argument("CudaKernelExpression output '" + name +
                                    "' requires a non-empty shape. Use scalar outputs as shape {1}.");
    // The empty last field marks an output with an explicit shape; build() and the JSON writer
    // both branch on whether `like` is empty.
    outputs_.push_back({std::move(name), dtype, std::move(shape), {}});
    return *this;
}

CudaKernelExpression::Builder &CudaKernelExpression::Builder::outputLike(std::string name, DataType dtype,
                                                                         std::string inputName) {
    validateName(name, "output");
    // An empty input name would make this output look like one with an explicit shape, but without
    // any dimensions. Whether the input exists is checked in build(), so outputs may be declared
    // before the inputs they refer to.
    validateName(inputName, "input");
    outputs_.push_back({std::move(name), dtype, {}, std::move(inputName)});
    return *this;
}

// The last launch call wins. Passing an empty function leaves neither form set, which build()
// refuses.
CudaKernelExpression::Builder &CudaKernelExpression::Builder::launch(LaunchFunction launch) {
    launch_ = std::move(launch);
    launchSpec_.reset();
    return *this;
}

CudaKernelExpression::Builder &CudaKernelExpression::Builder::launchGrid1D(DimExpr elements, uint32_t blockSize,
                                                                           uint32_t dynamicSharedBytes) {
    // Tested before either launch field changes, so a failed call keeps the earlier launch
    // setting.
    if (blockSize == 0)
        throw std::invalid_argument("CudaKernelExpression grid_1d launch block_size must be nonzero.");
    launchSpec_ = LaunchSpec::grid1D(std::move(elements), blockSize, dynamicSharedBytes);
    launch_ = nullptr;
    return *this;
}

// Takes the kernel by value and moves it into shared const storage, so copies of this builder and
// the expressions it builds refer to one backward kernel. The match with the forward declaration
// is left to build(), because inputs and outputs may still be added after this call.
CudaKernelExpression::Builder &CudaKernelExpression::Builder::backward(
    std::string forwardOutput, CudaKernelExpression kernel, std::string upstreamGradientInput,
    std::unordered_map<std::string, std::string> inputGradients) {
    validateName(forwardOutput, "forward output");
    validateName(upstreamGradientInput, "backward upstream-gradient input");
    if (inputGradients.empty())
        throw std::invalid_argument(
            "CudaKernelExpression backward specification requires at least one input-gradient output mapping.");
    backward_.push_back({std::move(forwardOutput), std::make_shared<const CudaKernelExpression>(std::move(kernel)),
                         std::move(upstreamGradientInput), std::move(inputGradients)});
    return *this;
}

// Checks presence first, then names, then backward specs, and copies the fields at the end. The
// first rule broken decides which message the caller sees.
CudaKernelExpression CudaKernelExpression::Builder::build() const {
    if (source_.empty())
        throw std::invalid_argument("CudaKernelExpression requires CUDA source.");
    if (entry_.empty())
        throw std::invalid_argument("CudaKernelExpression requires an entrypoint.");
    if (inputs_.empty())
        throw std::invalid_argument("CudaKernelExpression requires at least one input.");
    if (outputs_.empty())
        throw std::invalid_argument("CudaKernelExpression requires at least one output tensor.");
    if (!launch_ && !launchSpec_.has_value())
        throw std::invalid_argument("CudaKernelExpression requires a launch function or serializable launch spec.");

    // Inputs, outputs and scalars share one set of names, so an input "n" and a scalar "n" clash
    // although they sit in different lists.
    std::unordered_set<std::string> names;
    std::unordered_set<std::string> tensorInputs;
    const auto claim = [&names](const std::string &name, const char *category) {
        if (!names.insert(name).second)
            throw std::invalid_argument(std::string("CudaKernelExpression duplicate parameter name for ") + category +
                                        ": " + name);
    };
    // Must finish before the outputs are checked, because `like` is looked up in the set filled
    // here. Runtime scalar inputs claim their name but stay out of that set, so an output cannot
    // take its shape from them.
    for (const Spec &input : inputs_) {
        claim(input.name, "input");
        if (input.kind == Spec::TENSOR)
            tensorInputs.insert(input.name);
    }
    for (const OutputParamSpec &output : outputs_) {
        claim(output.name, "output");
        if (!output.like.empty() && !tensorInputs.contains(output.like))
            throw std::invalid_argument("CudaKernelExpression output '" + output.name +
                                        "' must be declared like a tensor input, got unknown/non-tensor input '" +
                                        output.like + "'.");
    }
    for (const ScalarParamSpec &scalar : scalars_)
        claim(scalar.name, "scalar");

    // Comes after the name checks, since validateBackwardSpec relies on unique forward input
    // names.
    std::unordered_set<std::string> usedForwardOutputs;
    for (const BackwardSpec &spec : backward_)
        validateBackwardSpec(spec, inputs_, outputs_, usedForwardOutputs);

    // Kernels built in code may compile their source, hence the final true; deserialize()
    // overwrites it with the caller's decision.
    return CudaKernelExpression(name_, source_, entry_, inputs_, outputs_, scalars_, launch_, launchSpec_, backward_, true);
}

}  // namespace VexaImplementation
