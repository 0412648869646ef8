// The gradient rule of a user CUDA kernel: the backward kernel the user declared for the output,
// fed the upstream gradient and the retained forward inputs, its outputs mapped to the forward
// inputs' gradients.
#include "Utilities/Expression/Autodiff/FlatBackwardPass.h"
#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"

#include <stdexcept>

namespace VexaImplementation {

// Appends one CUDA_KERNEL node per declared output of the kernel to the backward graph and returns
// the node indices by output name. Inputs are looked up by name but stored in the kernel's
// declared order, so the iteration order of the map has no effect. Every check runs before the
// expression is changed, so a throw leaves it as it was.
std::unordered_map<std::string, uint32_t> BackwardGraphBuilder::cudaKernel(
    const CudaKernelExpression &kernel, const std::unordered_map<std::string, uint32_t> &inputNodes) {
    using Spec = CudaKernelExpression::TensorParamSpec;
    // The count catches surplus entries that the name lookups would miss: for declared inputs a
    // and b, a map with a, b and c fails here, while one with a and c fails at the lookup of b.
    if (inputNodes.size() != kernel.inputs().size())
        throw std::runtime_error("Autodiff custom CUDA backward kernel input count does not match its declared ABI.");
    std::vector<uint32_t> bound;
    for (const Spec &input : kernel.inputs()) {
        const auto found = inputNodes.find(input.name);
        if (found == inputNodes.end())
            throw std::runtime_error("Autodiff custom CUDA backward kernel is missing input node '" + input.name + "'.");
        if (found->second >= expression_.nodes.size())
            throw std::runtime_error("Autodiff custom CUDA backward kernel input node is out of range.");
        const ExprOp op = expression_.nodes[found->second].op;
        // A plain tensor parameter takes a node of any operation except RIN and TRIN; the two
        // scalar kinds below each take exactly one operation.
        if (input.kind == Spec::TENSOR && (op == ExprOp::RIN || op == ExprOp::TRIN))
            throw std::runtime_error("Autodiff custom CUDA backward tensor input is wired to a runtime scalar node.");
        if (input.kind == Spec::TENSOR_RUNTIME_SCALAR && op != ExprOp::TRIN)
            throw std::runtime_error("Autodiff custom CUDA backward tensor-runtime-scalar input is wired to the wrong node kind.");
        if (input.kind == Spec::HOST_RUNTIME_SCALAR && op != ExprOp::RIN)
            throw std::runtime_error("Autodiff custom CUDA backward host-runtime-scalar input is wired to the wrong node kind.");
        bound.push_back(found->second);
    }
    // The graph keeps its own copy of the kernel and the nodes refer to it by position. No equal
    // entry is searched for, so each call adds one and the last position is the right index.
    expression_.cuda_kernels.push_back(std::make_shared<const CudaKernelExpression>(kernel));
    const auto spec = static_cast<uint32_t>(expression_.cuda_kernels.size() - 1);
    std::unordered_map<std::string, uint32_t> outputs;
    for (size_t j = 0; j < kernel.outputs().size(); ++j) {
        // The output nodes share the spec index and the input list. A kernel with two outputs
        // gives two nodes that differ in output index, 0 and 1, and in type.
        ExprNode node;
        node.op = ExprOp::CUDA_KERNEL;
        node.cuda_kernel_spec_index = spec;
        node.cuda_kernel_output_index = static_cast<uint32_t>(j);
        node.cuda_kernel_input_nodes = bound;
        const DataType dtype = kernel.outputs()[j].dtype;
        node.output_dtype = dtype;
        node.compute_dtype = dtype;
        node.backward_output_dtype = dtype;
        node.backward_compute_dtype = dtype;
        outputs.emplace(kernel.outputs()[j].name, append(node));
    }
    return outputs;
}

namespace {

/// The extent an upstream gradient over packed ragged values carries into the kernel's outputs.
struct RaggedUpstream {
    // Offsets node in the backward graph. This and the other fields are copied from one
    // RAGGED_VALUEWISE_EXTENT node, so that the same extent can be put back on the kernel's
    // outputs.
    uint32_t offsets = kNoExprNode;
    RaggedRuntimeExtentSource source = RaggedRuntimeExtentSource::DEVICE_OFFSETS;
    uint64_t batchSize = 0;
    uint64_t maxActiveValues = 0;
    uint64_t elementsPerValue = 0;
};

// Handles a single forward output: finds the backward kernel declared for it, binds that kernel's
// inputs by name and adds its mapped outputs to the forward inputs' gradients. A forward kernel
// with several outputs is treated one output node at a time, each with its own backward kernel
// call.
void cudaKernelBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    // Leaving first also means that an output without a declared backward kernel is accepted as
    // long as no requested gradient depends on it.
    if (!frame.reachesWrt(index))
        return;
    BackwardGraphBuilder &builder = frame.builder();
    const PhysicalExpression &forward = builder.forward();
    const ExprNode f = frame.forwardNode(index);
    if (f.cuda_kernel_spec_index >= forward.cuda_kernels.size() || forward.cuda_kernels[f.cuda_kernel_spec_index] == nullptr)
        throw std::runtime_error("CudaKernelExpression autodiff node references an invalid kernel spec.");
    const CudaKernelExpression &kernel = *forward.cuda_kernels[f.cuda_kernel_spec_index];
    // Equal sizes let boundForwardNode use a parameter's position as an index into the node's
    // inputs without a further check.
    if (f.cuda_kernel_output_index >= kernel.outputs().size() || f.cuda_kernel_input_nodes.size() != kernel.inputs().size())
        throw std::runtime_error("CudaKernelExpression autodiff node has invalid ABI metadata.");
    const std::string &outputName = kernel.outputs()[f.cuda_kernel_output_index].name;
    const CudaKernelExpression::BackwardSpec *spec = kernel.backwardSpecForOutput(outputName);
    if (spec == nullptr || spec->kernel == nullptr)
        throw std::runtime_error("CudaKernelExpression '" + kernel.name() + "' output '" + outputName +
                                 "' participates in backpropagation but has no explicit backward kernel. Declare one with "
                                 "CudaKernelExpression::Builder::backward(...).");
    const CudaKernelExpression &backwardKernel = *spec->kernel;
    std::unordered_map<std::string, size_t> forwardInput;
    for (size_t i = 0; i < kernel.inputs().size(); ++i)
        forwardInput.emplace(kernel.inputs()[i].name, i);
    // The at() call throws std::out_of_range for an unknown name, so each use below comes after a
    // count() test with the same name.
    const auto boundForwardNode = [&](const std::string &name) { return f.cuda_kernel_input_nodes[forwardInput.at(name)]; };

    uint32_t upstream = g;
    std::optional<RaggedUpstream> ragged;
    // This reference is read only before forwardValue or cudaKernel can append nodes, since growth
    // of the node storage could invalidate it. What is needed later is copied into ragged.
    const ExprNode &gNode = builder.node(g);
    // Such a node wraps packed values (lhs) together with their offsets (rhs). The wrapper is
    // taken off only if the backward kernel also receives those same offsets as an input.
    if (gNode.op == ExprOp::RAGGED_VALUEWISE_EXTENT) {
        if (gNode.lhs == kNoExprNode || gNode.rhs == kNoExprNode || gNode.ragged_runtime_batch_size == 0 ||
            gNode.ragged_runtime_max_active_values == 0 || gNode.ragged_runtime_elements_per_value == 0)
            throw std::runtime_error("CudaKernelExpression backward received malformed ragged upstream-gradient metadata.");
        const ExprNode &offsets = builder.node(gNode.rhs);
        if (offsets.op != ExprOp::IN)
            throw std::runtime_error("CudaKernelExpression ragged backward requires canonical direct-input offsets.");
        for (const CudaKernelExpression::TensorParamSpec &input : backwardKernel.inputs()) {
            if (input.name == spec->upstreamGradientInput || forwardInput.count(input.name) == 0)
                continue;
            const uint32_t candidate = boundForwardNode(input.name);
            if (candidate >= forward.nodes.size())
                throw std::runtime_error("CudaKernelExpression ragged backward offsets candidate is out of range.");
            // The candidate is a forward node and the offsets a backward node, so their indices
            // are not comparable and the input slot decides. Forward node 2 and backward node 9
            // match if both read slot 1. Without a match, ragged stays empty and the kernel gets g
            // with its wrapper.
            if (forward.nodes[candidate].op == ExprOp::IN && forward.nodes[candidate].input_slot == offsets.input_slot) {
                ragged = RaggedUpstream{gNode.rhs, gNode.ragged_runtime_extent_source, gNode.ragged_runtime_batch_size,
                                        gNode.ragged_runtime_max_active_values, gNode.ragged_runtime_elements_per_value};
                upstream = gNode.lhs;
                break;
            }
        }
    }

    std::unordered_map<std::string, uint32_t> bindings;
    CudaKernelShapeMap shapes;
    for (const CudaKernelExpression::TensorParamSpec &input : backwardKernel.inputs()) {
        if (bindings.count(input.name) != 0)
            continue;
        // Tested before the forward names, so a name that occurs in both roles receives the
        // gradient. Its shape is that of the forward output being differentiated.
        if (input.name == spec->upstreamGradientInput) {
            bindings.emplace(input.name, upstream);
            if (frame.forwardDimsKnown())
                shapes.emplace(input.name, frame.dimsOf(index));
            continue;
        }
        if (forwardInput.count(input.name) == 0)
            throw std::runtime_error(
                "CudaKernelExpression backward kernel contains an input that does not bind to a forward kernel input: " +
                input.name);
        const uint32_t source = boundForwardNode(input.name);
        bindings.emplace(input.name, builder.forwardValue(source));
        if (frame.forwardDimsKnown())
            shapes.emplace(input.name, frame.dimsOf(source));
    }
    const std::unordered_map<std::string, uint32_t> outputs = builder.cudaKernel(backwardKernel, bindings);
    std::unordered_map<std::string, std::vector<uint64_t>> outputShapes;
    if (frame.forwardDimsKnown()) {
        // Inferred shapes come back by output position and are stored by name here, because the
        // gradient mapping below refers to outputs by name.
        const std::vector<std::vector<uint64_t>> inferred = backwardKernel.inferOutputShapesFromInputShapes(shapes);
        for (size_t j = 0; j < inferred.size(); ++j)
            outputShapes.emplace(backwardKernel.outputs()[j].name, inferred[j]);
    }

    for (const auto &[gradientOutput, inputName] : spec->inputGradients) {
        if (forwardInput.count(inputName) == 0)
            throw std::runtime_error("CudaKernelExpression backward gradient mapping references unknown forward input: " +
                                     inputName);
        const uint32_t target = boundForwardNode(inputName);
        // Inputs that lead to no requested gradient are dropped before the output lookup and the
        // shape check, so neither applies to them.
        if (!frame.reachesWrt(target))
            continue;
        const auto produced = outputs.find(gradientOutput);
        if (produced == outputs.end())
            throw std::runtime_error("CudaKernelExpression backward gradient mapping references unknown backward output: " +
                                     gradientOutput);
        // The shapes must be equal, with no broadcasting: an output of [8, 1] for an input of [8]
        // throws. When forward dimensions are unknown, this check is left out.
        if (frame.forwardDimsKnown()) {
            const auto shape = outputShapes.find(gradientOutput);
            if (shape == outputShapes.end() || shape->second != frame.dimsOf(target))
                throw std::runtime_error("CudaKernelExpression backward output '" + gradientOutput +
                                         "' must have exactly the shape of forward input '" + inputName + "'.");
        }
        uint32_t contribution = produced->second;
        if (ragged.has_value()) {
            const CudaKernelExpression::OutputParamSpec *declared = nullptr;
            for (const CudaKernelExpression::OutputParamSpec &output : backwardKernel.outputs())
                if (output.name == gradientOutput)
                    declared = &output;
            if (declared == nullptr)
                throw std::runtime_error("CudaKernelExpression backward output metadata disappeared while propagating ragged extent.");
            // Only an output declared like the upstream gradient follows the packed values, so
            // only it regains the extent that was taken off above. Other outputs are passed on as
            // the kernel produced them.
            if (declared->like == spec->upstreamGradientInput)
                contribution = builder.raggedValuewiseExtent(contribution, ragged->offsets, ragged->batchSize,
                                                             ragged->maxActiveValues, ragged->elementsPerValue,
                                                             frame.gradDTypeOf(target), ragged->source);
        }
        builder.addContribution(target, contribution);
    }
}

}  // namespace

// Returns false for any other operation and leaves the graph untouched. True means the node was
// dealt with, even if no input needed a contribution.
bool applyCudaKernelGradientRule(FlatBackwardFrame &frame, uint32_t node, uint32_t g) {
    if (frame.forwardNode(node).op != ExprOp::CUDA_KERNEL)
        return false;
    cudaKernelBackward(frame, node, g);
    return true;
}

}  // namespace VexaImplementation
