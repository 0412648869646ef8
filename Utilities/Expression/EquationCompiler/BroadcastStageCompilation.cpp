// Compiling a fused stage for its concrete broadcast groups; see Note [Specialized-broadcast cache].
#include "Utilities/Expression/Canonical/CanonicalForm.h"
#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelEmitters.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/CudaSourceEmitter/TiledLogicalTransposeConsumers.h"
#include "Utilities/Expression/EquationCompiler/CompiledEquationCache.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/EquationCompiler/FusedStageCompilation.h"
#include "Utilities/Expression/EquationCompiler/FusedStageRuntimeKeys.h"
#include "Utilities/Expression/EquationCompiler/PlannedStageForm.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// The elements each tensor slot must hold: the elements of the dims the groups were planned for,
// and at least the largest offset the groups' axis records reach plus one (kernels reading through
// views and gathers form their own offsets from those dims); row partitions as the flat kernels
// read them.
std::vector<std::optional<uint64_t>> broadcastInputLeastElements(const PhysicalExpression &expr,
                                                                 const std::vector<SpecializedBroadcastGroup> &groups) {
    // A slot that no group uses, or that is not a tensor, keeps an empty entry unless the
    // partition steps below set it.
    std::vector<std::optional<uint64_t>> least(expr.inputs.size());
    // With these operations the kernel works out its own offsets, so the axis strides do not bound
    // what it reads; reach then stays at 1 and the dims decide.
    const bool indexMapped = expressionHasTakeAlongAxisOp(expr) || expressionHasStridedViewOp(expr);
    for (const SpecializedBroadcastGroup &group : groups) {
        for (size_t k = 0; k < group.usedInputs.size(); ++k) {
            const uint32_t slot = group.usedInputs[k];
            if (slot >= expr.inputs.size() || expr.inputs[slot].kind != NamedInput::Kind::TENSOR)
                continue;
            // Dims 4, 1, 8 ask for 32 elements. A used input without recorded dims asks for 1, and
            // a zero extent makes the product 0.
            uint64_t elements = 1;
            if (k < group.inputDims.size())
                for (const uint64_t extent : group.inputDims[k])
                    elements *= extent;
            // The last offset is the sum of (extent - 1) * stride over the axes, and the count is
            // one more: extents 4 and 8 with strides 8 and 1 give 1 + 24 + 7 = 32. A broadcast
            // axis of stride 0 adds nothing. Axes of extent 0 are skipped because extent - 1 would
            // wrap around in unsigned arithmetic.
            uint64_t reach = 1;
            for (const SpecializedBroadcastAxis &axis : group.axes)
                if (!indexMapped && k < axis.inputStrides.size() && axis.extent > 0)
                    reach += (axis.extent - 1) * axis.inputStrides[k];
            // An empty group reads nothing, so the starting 1 must not count as a needed element.
            if (group.numel == 0)
                reach = 0;
            // Several groups may read one slot, so the largest need among them is kept.
            least[slot] = std::max({least[slot].value_or(0), elements, reach});
        }
    }
    // Replaces whatever the groups gave for these slots: a minimum of 0 accepts a tensor of any
    // size, while an empty entry would demand exactly the launch's element count.
    for (const uint32_t slot : raggedValuewiseExtentPartitionInputSlots(expr))
        least.at(slot) = 0;
    // Runs after the zeroing, so this minimum stands if the slot was also in that list. Device
    // offsets hold one more entry than there are rows, so a batch of 4 needs 5 elements; the other
    // sources need 1.
    if (const std::optional<RaggedValuewiseExtentEmissionSpec> extent = findRaggedValuewiseExtentSpec(expr))
        least.at(extent->partitionInputSlot) =
            extent->extentSource == RaggedRuntimeExtentSource::DEVICE_OFFSETS ? extent->batchSize + 1 : 1;
    return least;
}

// The layout each tensor slot is read with: the groups address every used input through the dims
// and strides of the tensor they were resolved against, so the kernel serves that layout only.
std::vector<std::optional<CompiledEquation::InputLayout>> broadcastInputReadLayouts(
    const PhysicalExpression &expr, const std::vector<SpecializedBroadcastGroup> &groups) {
    std::vector<std::optional<CompiledEquation::InputLayout>> layouts(expr.inputs.size());
    // The loop stops at the shortest of the three lists, so an input lacking dims or strides keeps
    // no layout and counts as densely read.
    for (const SpecializedBroadcastGroup &group : groups)
        for (size_t k = 0; k < group.usedInputs.size() && k < group.inputStrides.size() && k < group.inputDims.size();
             ++k) {
            const uint32_t slot = group.usedInputs[k];
            // The first group that uses a slot fixes its layout; later groups leave it alone.
            if (slot < expr.inputs.size() && expr.inputs[slot].kind == NamedInput::Kind::TENSOR &&
                !layouts[slot].has_value())
                layouts[slot] = CompiledEquation::InputLayout{group.inputDims[k], group.inputStrides[k]};
        }
    return layouts;
}

}  // namespace

// Checks the stage, emits the kernel source for the groups, and compiles, links and loads it only
// if no equation with the same source and target is cached. The launch fields are then filled in
// from the planned stage and the groups. The cache and the callers share the returned object, so a
// change to it after return reaches every holder.
std::shared_ptr<CompiledEquation> EquationCompiler::compileSpecializedBroadcastStage(
    const CompiledExecutionStage &stage, const EquationSignature &signature,
    const std::vector<SpecializedBroadcastGroup> &groups) {
    if (stage.kind != CompiledExecutionStageKind::FusedKernel)
        throw std::runtime_error("compileSpecializedBroadcastStage called on non-fused stage.");
    if (groups.empty())
        throw std::runtime_error("compileSpecializedBroadcastStage requires at least one broadcast group.");
    const PhysicalExpression &expr = stage.expr;
    std::optional<RaggedRuntimeExtentSource> extentSource;
    // The compiled equation has a single raggedExtentSource, so all device-side extent nodes must
    // agree on one. Host extents are passed over and leave extentSource empty, which later leaves
    // deviceRuntimeExtent false.
    for (const ExprNode &node : expr.nodes) {
        if (node.op != ExprOp::RAGGED_VALUEWISE_EXTENT ||
            node.ragged_runtime_extent_source == RaggedRuntimeExtentSource::HOST_EXTENT)
            continue;
        if (extentSource.has_value() && *extentSource != node.ragged_runtime_extent_source)
            throw std::runtime_error("one fused kernel cannot combine different ragged runtime-extent physical sources.");
        extentSource = node.ragged_runtime_extent_source;
    }
    // The driver loads a module into the current context, so the right device's context must be
    // current before the load below.
    ensureCudaContextCurrent(signature.deviceNum);

    const PhysicalExecutionStage planned = plannedFormOf(stage);
    const uint32_t elementsPerThread = CudaSourceEmitter::specializedBroadcastElementsPerThread(planned, groups);
    enforceFusedFastPathGate("specialized broadcast",
                             CudaSourceEmitter::fusedGateRequiredSpecializedBroadcastElementsPerThread(planned, groups),
                             elementsPerThread);
    // The source is part of the cache key, so it is emitted on every call; a hit saves the
    // compile, link and load.
    const std::string source = CudaSourceEmitter::emitSpecializedBroadcast(planned, groups, "fused_kernel");
    // The device number is in the key because a loaded module belongs to one context and cannot
    // serve another device. Capability 8.6 on device 0 without fast math starts
    // "|sm=86|dev=0|fast=0|src=".
    const std::string key = "|sm=" + std::to_string(signature.computeCapabilityMajor) +
                            std::to_string(signature.computeCapabilityMinor) +
                            "|dev=" + std::to_string(signature.deviceNum) +
                            "|fast=" + (signature.useFastMath ? "1" : "0") + "|src=" + source;
    if (std::optional<std::shared_ptr<CompiledEquation>> cached = specializedBroadcastCache().get(key))
        return *cached;

    std::vector<NamedInput::Kind> inputKinds;
    for (const NamedInput &input : expr.inputs)
        inputKinds.push_back(input.kind);
    const std::vector<DataType> inputDTypes = collectCompiledInputDTypes(expr);
    std::vector<DataType> outputDTypes;
    // Output types follow the order of the stage's outputs, not of the nodes, and a bad output is
    // refused before any compilation.
    for (const CompiledStageOutput &output : stage.outputs) {
        if (output.node >= expr.nodes.size())
            throw std::runtime_error("Stage output local_node_idx out of range.");
        if (!expr.nodes[output.node].output_dtype.has_value())
            throw std::runtime_error("Specialized broadcast output node missing resolved output_dtype.");
        outputDTypes.push_back(*expr.nodes[output.node].output_dtype);
    }
    const std::vector<char> cubin = linkToCubin(compileToLtoIr(source, "fused_kernel", signature), signature);
    std::shared_ptr<CompiledEquation> compiled =
        loadCubin(EquationCacheKey{canonicalize(expr), signature, false}, cubin, "fused_kernel", inputKinds,
                  inputDTypes, outputDTypes, signature.deviceNum);

    compiled->flatUInt32Numel = false;
    compiled->deviceRuntimeExtent = extentSource.has_value();
    if (extentSource.has_value())
        compiled->raggedExtentSource = *extentSource;
    compiled->inputLeastElements = broadcastInputLeastElements(expr, groups);
    compiled->inputReadLayouts = broadcastInputReadLayouts(expr, groups);
    // Tested before the consumer form, so a stage that fits both is launched as a transposed
    // output. Both forms use launchKind 3; only the consumer branch sets
    // tiledLogicalTransposeConsumer to 1.
    if (stageHasTransposedMaterializedOutput(stage.outputs)) {
        compiled->launchKind = 3;
        compiled->flatElementsPerThread = 1;
        compiled->tiledTransposePackScalars = tiledTransposeSpecializedBroadcastPackScalars(planned);
        compiled->tiledUInt32Indexing = groupsSupportUInt32IndexMath(groups);
    } else if (tryFindTiledLogicalTransposeConsumerFrontiers(planned, groups).has_value()) {
        compiled->launchKind = 3;
        compiled->flatElementsPerThread = 1;
        const uint32_t slotBytes = CudaSourceEmitter::tiledLogicalTransposeConsumerSlotBytes(planned, groups);
        // Narrow frontier scalars share tile words (Note [Transpose consumer tiles]).
        compiled->tiledTransposePackScalars = CudaSourceEmitter::tiledLogicalTransposeConsumerPackScalars(planned, groups);
        compiled->tiledLogicalTransposeConsumer = 1;
        // 32-bit indexing is chosen from the groups, since the field defaults to true and must be
        // cleared when they do not support it.
        compiled->tiledUInt32Indexing = groupsSupportUInt32IndexMath(groups);
        compiled->consumerSlotBytes = static_cast<int32_t>(slotBytes);
        compiled->consumerDensePackedInputLoadCount = static_cast<int32_t>(
            CudaSourceEmitter::tiledLogicalTransposeConsumerDensePackedInputLoadCount(planned, groups));
        compiled->consumerVectorizedOutputCount = static_cast<int32_t>(
            CudaSourceEmitter::tiledLogicalTransposeConsumerVectorizedOutputCount(planned, groups));
    } else {
        compiled->flatElementsPerThread = elementsPerThread;
        // Three groups give launchKind 2 and a count of 3; a single group leaves both fields as
        // they were.
        if (groups.size() > 1) {
            compiled->launchKind = 2;
            compiled->broadcastGroupCount = static_cast<int32_t>(groups.size());
        }
    }
    stampDeviceRuntimeExtentOccupancyGrid(*compiled);
    // Stored last, so that a later hit finds an equation whose launch fields are already filled
    // in.
    specializedBroadcastCache().put(key, compiled);
    return compiled;
}

}  // namespace VexaImplementation
