// The fan-in and fan-out of named parameters, read from how the compiled equation consumes them:
// as matmul/GEMM or convolution operands, as inputs of fused element-wise kernels, and through fans
// compilation attached to a stage. Shapes are propagated stage by stage so later consumers see the
// right operand dims.
#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include "Utilities/Expression/Autodiff/BatchedMatmulLayout.h"
#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/FusedEquation/OutputQueries.h"
#include "Utilities/Expression/FusedEquation/RootInputBinding.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

using Kind = CompiledExecutionStageKind;
using Dims = std::vector<uint64_t>;
using FanMap = std::unordered_map<std::string, ParameterFanOverride>;

/// Names, by root slot, of the named tensor inputs that are parameters.
struct ParameterSlots {
    // Keys are root slots, and the lookups below compare them directly with stage input value ids.
    // A parameter is therefore matched only where a stage reads its root id, not where a stage
    // reads a value computed from it.
    std::unordered_map<uint32_t, std::string> names;

    /// Merges (a, b) for stage input i when it is a parameter's root input; a zero fan becomes 1.
    void record(const CompiledExecutionStage &stage, size_t i, uint64_t a, uint64_t b, FanMap &fans) const {
        // An input position the stage does not have is ignored rather than treated as an error, as
        // is an input that is not a parameter.
        if (i >= stage.inputValueIds.size())
            return;
        const auto found = names.find(stage.inputValueIds[i]);
        if (found == names.end())
            return;
        // The first number is the fan-in and the second the fan-out. A zero dimension would give a
        // zero fan, which is raised to 1 before merging.
        mergeParameterFanOverride(fans, ParameterFanOverride{found->second, a == 0 ? 1 : a, b == 0 ? 1 : b});
    }
    const std::string *parameterOf(const CompiledExecutionStage &stage, size_t i) const {
        if (i >= stage.inputValueIds.size())
            return nullptr;
        // The returned pointer refers into the map, so it stays usable as long as the entry is not
        // removed.
        const auto found = names.find(stage.inputValueIds[i]);
        return found == names.end() ? nullptr : &found->second;
    }
};

uint64_t product(const Dims &dims, size_t from) {
    // Starting from 1 makes an empty range, such as a scalar's dimensions, count as one element.
    // For {8, 4, 3, 3} from axis 2 the result is 9.
    uint64_t p = 1;
    for (size_t a = from; a < dims.size(); ++a)
        p *= dims[a];
    return p;
}

void matmulFans(const CompiledExecutionStage &stage, const std::vector<Dims> &inputDims, const ParameterSlots &slots,
                FanMap &fans) {
    if (inputDims.size() < 2 || stage.inputValueIds.size() < 2)
        throw std::runtime_error("Matmul/gemm stage expected at least two inputs for parameter fan override inference.");
    const CompiledMatmul &plan = *stage.matmul;
    uint64_t m = 0, k = 0, n = 0;
    if (plan.op == ExprOp::MATMUL) {
        // The shape plan accounts for batch axes and transposition, so m, k and n describe the
        // product of an m by k matrix and a k by n matrix.
        const BatchedMatmulShapePlan shape = planBatchedMatmulShape(inputDims[0], inputDims[1], plan.transposeA, plan.transposeB);
        m = shape.m;
        k = shape.k;
        n = shape.n;
    } else {
        const Dims &a = inputDims[0], &b = inputDims[1];
        if (a.size() != 2 || b.size() != 2)
            throw std::runtime_error("GEMM parameter fan override inference currently only supports rank-2 inputs.");
        // The transpose flags select the axis. For a of {64, 128}, k is 128 and m is 64; with
        // transposeA, k is 64 and m is 128.
        k = plan.transposeA ? a[0] : a[1];
        m = plan.transposeA ? a[1] : a[0];
        const uint64_t kb = plan.transposeB ? b[1] : b[0];
        n = plan.transposeB ? b[0] : b[1];
        if (k != kb)
            throw std::runtime_error("GEMM parameter fan override inference found incompatible matrix dimensions.");
    }
    // Both operands take the shared dimension k as fan-in and their own outer dimension as
    // fan-out. With A of {32, 128} and B of {128, 10}, A gets 128 and 32, and B gets 128 and 10.
    // Further inputs of the stage are not recorded here.
    slots.record(stage, 0, k, m, fans);
    slots.record(stage, 1, k, n, fans);
}

void convolutionFans(const CompiledExecutionStage &stage, const std::vector<Dims> &inputDims, const ParameterSlots &slots,
                     FanMap &fans) {
    if (inputDims.size() < 2 || stage.inputValueIds.size() < 2)
        throw std::runtime_error("Convolution stage expected at least two inputs for parameter fan override inference.");
    const Dims &x = inputDims[0], &w = inputDims[1];
    if (x.size() != w.size() || (x.size() != 4 && x.size() != 5))
        throw std::runtime_error(
            "Convolution parameter fan override inference currently only supports rank-4 NCHW/KCRS and rank-5 NCDHW/KCDHW "
            "input/filter tensors.");
    // The input has its channels on axis 1. The filter has output channels on axis 0, input
    // channels per group on axis 1 and its spatial axes from 2 on, whose product is taps.
    const uint64_t c = x[1], kOut = w[0], cg = w[1], taps = product(w, 2);
    const uint64_t g = stage.convolution->geometry.groups;
    // The zero test stands first because the last condition takes a remainder by g. Together the
    // conditions make the division below exact.
    if (g == 0 || c != cg * g || kOut % g != 0)
        throw std::runtime_error("Convolution parameter fan override inference found invalid grouped channel geometry.");
    // With a filter of {64, 16, 3, 3}, 2 groups and 32 input channels, taps is 9, a is 32 * 9 =
    // 288 and b is 16 * 9 = 144. The filter gets fan-in 144 and fan-out 288; a parameter used as
    // the convolution input gets the two swapped.
    const uint64_t a = (kOut / g) * taps, b = cg * taps;
    slots.record(stage, 0, a, b, fans);
    slots.record(stage, 1, b, a, fans);
}

/// A parameter read element-wise: fan-out is how many output elements of a row each of its elements
/// reaches (a bias over rows of width N gives 1, a scalar broadcast over them gives N).
void fusedKernelFans(const CompiledExecutionStage &stage, const std::vector<Dims> &inputDims,
                     const std::vector<Dims> &outputDims, const ParameterSlots &slots, FanMap &fans) {
    const PhysicalExpression &local = stage.expr;
    std::unordered_map<std::string, uint64_t> elements;
    for (const ExprNode &node : local.nodes) {
        if (node.op != ExprOp::IN)
            continue;
        if (node.input_slot >= inputDims.size())
            throw std::runtime_error("Fused-kernel parameter fan override inference input slot out of range.");
        // Records the parameter's total element count. A parameter read by several nodes keeps the
        // first entry.
        if (const std::string *name = slots.parameterOf(stage, node.input_slot))
            elements.emplace(*name, product(inputDims[node.input_slot], 0));
    }
    std::unordered_map<std::string, uint64_t> rowSize;
    for (size_t o = 0; o < stage.outputs.size(); ++o) {
        const Dims &dims = outputDims[o];
        // A row is everything behind the first axis: {32, 10} gives 10 and {32, 4, 5} gives 20.
        // Outputs of rank 0 or 1 count as rows of one element.
        const uint64_t row = dims.size() <= 1 ? 1 : product(dims, 1);
        // Only inputs that this output depends on are visited, so a parameter does not pick up the
        // row size of an output it does not feed.
        std::unordered_set<uint32_t> reachable;
        collectReachableLocalNodes(local, stage.outputs[o].node, reachable);
        for (const uint32_t index : reachable) {
            if (index >= local.nodes.size())
                throw std::runtime_error("Fused-kernel parameter fan override inference reachable node out of range.");
            const ExprNode &node = local.nodes[index];
            if (node.op != ExprOp::IN)
                continue;
            if (node.input_slot >= inputDims.size())
                throw std::runtime_error("Fused-kernel parameter fan override inference reachable input slot out of range.");
            if (const std::string *name = slots.parameterOf(stage, node.input_slot)) {
                uint64_t &size = rowSize[*name];
                // A new entry starts at 0, and the largest row among the outputs that the
                // parameter reaches is kept: rows of 10 and 40 leave 40.
                size = std::max(size, row);
            }
        }
    }
    for (const auto &[name, row] : rowSize) {
        const auto count = elements.find(name);
        if (count == elements.end())
            continue;
        // Integer division, with 1 as the lower limit. For rows of 10, a bias of 10 elements gives
        // 1, a scalar gives 10, and a parameter of 40 elements gives 0, raised to 1. An empty
        // parameter is handled separately to avoid dividing by zero. The fan-in is 1 in each case.
        const uint64_t fanOut = count->second == 0 ? 1 : std::max<uint64_t>(1, row / count->second);
        mergeParameterFanOverride(fans, ParameterFanOverride{name, 1, fanOut});
    }
}

std::vector<Dims> propagatedOutputDims(const CompiledExecutionStage &stage, const std::vector<Dims> &inputDims) {
    // Embedding lookups are refused here, so an equation containing such a stage gets an exception
    // instead of a partial result.
    if (stage.kind == Kind::EmbeddingLookup)
        throw std::runtime_error("Unknown execution stage kind in getParameterFanOverrides.");
    if (stage.kind == Kind::CudaKernel) {
        if (stage.cudaKernelExpression == nullptr)
            throw std::runtime_error("Missing compiled CUDA kernel expression stage.");
        if (stage.cudaKernelExpression->inputs().size() != inputDims.size())
            throw std::runtime_error("CUDA kernel stage input shape count mismatch.");
    }
    std::vector<Dims> outputs;
    // One entry per stage output, in the same order, which the caller relies on when it stores the
    // dimensions by output index.
    for (size_t o = 0; o < stage.outputs.size(); ++o)
        outputs.push_back(resolveOutputDimsForStageOutput(stage, o, inputDims));
    return outputs;
}

}  // namespace

std::unordered_map<std::string, ParameterFanOverride> FusedEquation::getParameterFanOverrides(
    const TensorMap &inputs, const std::unordered_set<std::string> &parameterNames, const TensorScalarMap &tensorScalars,
    const ShapeMap &requestedOutputShapes) const {
    FanMap fans;
    // Without parameter names there is nothing to report, so binding and compilation are skipped.
    if (parameterNames.empty())
        return fans;
    if (physicalOutputs.conditional != nullptr) {
        if (backwardConfig.has_value())
            throw std::runtime_error("Parameter fan overrides are unavailable for deferred conditional backward equations.");
        // Each part of a conditional is compiled as an equation of its own and queried
        // recursively, with the inputs filtered for that part. Results from different parts for
        // the same parameter are merged into one entry.
        const auto mergeFrom = [&](const PhysicalOutputs &part, const ShapeMap &requested) {
            const FusedEquation equation = compileWithOptions(part, deviceNum, compileOption);
            for (const auto &[name, fan] :
                 equation.getParameterFanOverrides(filterTensorInputsForOutputs(part, inputs), parameterNames,
                                                   filterTensorScalarInputsForOutputs(part, tensorScalars), requested))
                mergeParameterFanOverride(fans, fan);
        };
        // The requested shapes belong to the branch outputs, so the predicate is given none. Both
        // branches are visited, whichever one a run would take.
        mergeFrom(physicalOutputs.conditional->predicate, {});
        mergeFrom(physicalOutputs.conditional->then_branch, requestedOutputShapes);
        mergeFrom(physicalOutputs.conditional->else_branch, requestedOutputShapes);
        return fans;
    }

    const RootValues values = bindRootInputsForCompilation(inputs, {}, tensorScalars, requestedOutputShapes);
    const std::shared_ptr<CompiledOutputs> compiled = compileForRootValues(values);
    ParameterSlots slots;
    // Scalars and other input kinds are left out even if their name is in the set.
    for (const NamedInput &input : rootInputs)
        if (input.kind == NamedInput::Kind::TENSOR && parameterNames.count(input.name) != 0)
            slots.names.emplace(input.slot, input.name);
    std::unordered_map<uint32_t, Dims> dimsById;
    // The dimension map starts with the root values, keyed by slot, and then grows by the outputs
    // of one stage at a time.
    for (const auto &[slot, value] : values)
        dimsById.emplace(slot, runtimeInputDims(value));
    // Aliases of root inputs need their dimensions before the first stage is visited, because a
    // stage may read the alias id.
    applyAvailableValueAliases(compiled->valueAliases, dimsById);

    for (const CompiledExecutionStage &stage : compiled->stages) {
        std::vector<Dims> inputDims;
        for (const uint32_t id : stage.inputValueIds) {
            const auto found = dimsById.find(id);
            // Stages are walked in list order, so an input must be a root, an alias or an output
            // of an earlier stage. Anything else has no dimensions yet and throws.
            if (found == dimsById.end())
                throw std::runtime_error("Missing input shape for parameter fan override inference.");
            inputDims.push_back(found->second);
        }
        if (stage.kind == Kind::Matmul && stage.matmul != nullptr)
            matmulFans(stage, inputDims, slots, fans);
        else if (stage.kind == Kind::Convolution && stage.convolution != nullptr)
            convolutionFans(stage, inputDims, slots, fans);
        // Output dimensions are worked out for stages that contribute no fans as well, since later
        // stages need them as input dimensions.
        const std::vector<Dims> outputDims = propagatedOutputDims(stage, inputDims);
        if (stage.kind == Kind::FusedKernel) {
            if (inputDims.size() != stage.inputValueIds.size())
                throw std::runtime_error("Fused-kernel parameter fan override inference stage input count mismatch.");
            if (outputDims.size() != stage.outputs.size())
                throw std::runtime_error("Fused-kernel parameter fan override inference stage output count mismatch.");
            fusedKernelFans(stage, inputDims, outputDims, slots, fans);
        }
        // Fans attached during compilation may name other parameters, so they are filtered by the
        // requested names before merging.
        for (const ParameterFanOverride &fan : stage.parameterFanOverrides)
            if (parameterNames.count(fan.name) != 0)
                mergeParameterFanOverride(fans, fan);
        // The outputs are stored before aliases are applied again, so an alias of one of them is
        // resolved in time for the next stage.
        for (size_t o = 0; o < stage.outputs.size(); ++o)
            dimsById[stage.outputs[o].valueId] = outputDims[o];
        applyAvailableValueAliases(compiled->valueAliases, dimsById);
    }
    return fans;
}

}  // namespace VexaImplementation
