// Stage queries of the source emitter: element types, ragged extents, index width and kernel widths.
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"

#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/EquationCompiler/FusedStageCompilation.h"
#include "Utilities/Expression/Shapes/RaggedExtentShapes.h"
#include "Utilities/Expression/Typing/ExpressionDTypes.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <tuple>

namespace VexaImplementation {

namespace {

// Works out from a fused stage the facts that decide the form of its kernel: the element type of
// each input slot and output, the ragged row partition, whether 32-bit indices suffice, and how
// many elements one thread handles. The width queries first turn away stages of the wrong kind or
// layout, then collect the types and the ragged data, and last check types, strides and
// divisibility. A stage that merely does not fit a wide form gets 1 or nullopt, while inconsistent
// expressions throw. Results are computed afresh from the expression on each call.
constexpr uint64_t kUInt32Max = 0xFFFFFFFFULL;

// The leaves that carry an input slot. F32 is not among them, so code that must also skip literals
// tests for it separately.
bool isInputLeafStageAnalysis(ExprOp op) { return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN; }

bool isFlatFloat(DataType dtype) { return dtype == DataType::FP16 || dtype == DataType::FP32 || dtype == DataType::BF16; }

bool anyNodeIs(const PhysicalExpression &expr, ExprOp a, ExprOp b) {
    for (const ExprNode &node : expr.nodes) {
        if (node.op == a || node.op == b)
            return true;
    }
    return false;
}

// VIEW is not among the index-aware operations of expressionHasIndexAwareOps, so the ragged
// broadcast queries need this test in addition to that one.
bool hasStridedViewOrTake(const PhysicalExpression &expr) { return anyNodeIs(expr, ExprOp::VIEW, ExprOp::TAKE_ALONG_AXIS); }

const char *kindWord(NamedInput::Kind kind) {
    switch (kind) {
        case NamedInput::Kind::TENSOR:
            return "Tensor";
        case NamedInput::Kind::RUNTIME_SCALAR:
            return "RuntimeScalar";
        case NamedInput::Kind::TENSOR_RUNTIME_SCALAR:
            return "TensorRuntimeScalar";
    }
    return "Unknown";
}

// 4 when fp32 occurs, 8 when exactly one of fp16 and bf16 does, else 1.
uint32_t packetWidthOf(bool fp32, bool fp16, bool bf16) {
    // Both widths make 16 bytes of the type they are chosen for: 4 values of 4 bytes or 8 of 2
    // bytes. With fp32 present, fp16 and bf16 may occur together and the width is still 4.
    if (fp32)
        return 4;
    // The inequality acts as an exclusive or: fp16 alone gives 8, while both half types together,
    // or neither, give 1.
    return fp16 != bf16 ? 8 : 1;
}

// The memoised reach of a narrower ragged extent: every path to a sink must pass a strided-view
// backward and, after it, a full-width extent.
class NarrowExtentReach {
   public:
    // Turns the operand links around into a list of consumers for each node, since the walk goes
    // from an extent towards the sinks. A node that uses one parent twice is listed twice, which
    // costs only a memo lookup. The expression is held by reference and must outlive this object.
    NarrowExtentReach(const PhysicalExpression &expr, uint64_t fullWidth) : expr(expr), fullWidth(fullWidth) {
        consumers.resize(expr.nodes.size());
        for (uint32_t k = 0; k < expr.nodes.size(); ++k) {
            const ExprNode &node = expr.nodes[k];
            std::vector<uint32_t> refs = {node.lhs, node.rhs, node.aux, node.alpha_node, node.beta_node,
                                          node.matmul_epilogue_aux};
            // A CUDA_KERNEL node keeps its inputs in a list of its own, so they are added to the
            // fixed operand fields.
            if (node.op == ExprOp::CUDA_KERNEL)
                refs.insert(refs.end(), node.cuda_kernel_input_nodes.begin(), node.cuda_kernel_input_nodes.end());
            for (uint32_t parent : refs) {
                if (parent == kNoExprNode)
                    continue;
                if (parent >= expr.nodes.size())
                    throw std::runtime_error("ragged extent consumer graph references an out-of-range parent node.");
                consumers[parent].push_back(k);
            }
        }
    }

    // Returns whether each path from this node to a sink meets both conditions in order. The two
    // flags describe the path so far and are part of the memo key, because one node can be reached
    // in different states. The memo is written only after the recursion, so the graph must have no
    // cycles.
    bool reach(uint32_t node, bool seen, bool reached) {
        const auto key = std::make_tuple(node, seen, reached);
        if (const auto found = memo.find(key); found != memo.end())
            return found->second;
        const ExprNode &current = expr.nodes[node];
        if (current.op == ExprOp::VIEW_BWD)
            seen = true;
        // A full-width extent counts only once a VIEW_BWD has been passed; one that comes earlier
        // leaves the flag unset.
        if (seen && !reached && current.op == ExprOp::RAGGED_VALUEWISE_EXTENT &&
            current.ragged_runtime_elements_per_value == fullWidth)
            reached = true;
        bool result = true;
        // A node without consumers is a sink, and the path is judged there. If an extent feeds a
        // VIEW_BWD followed by a full-width extent, but also feeds a second sink directly, the
        // second path makes the whole answer false.
        if (consumers[node].empty()) {
            result = seen && reached;
        } else {
            for (uint32_t consumer : consumers[node]) {
                if (!reach(consumer, seen, reached)) {
                    result = false;
                    break;
                }
            }
        }
        memo[key] = result;
        return result;
    }

   private:
    const PhysicalExpression &expr;
    uint64_t fullWidth;
    std::vector<std::vector<uint32_t>> consumers;
    std::map<std::tuple<uint32_t, bool, bool>, bool> memo;
};

// An empty result has two meanings: the inputs differ in type, or no tensor input remains after
// the exclusions. Runtime scalars are not considered.
std::optional<DataType> commonTensorInputDType(const PhysicalExpression &expr, const std::vector<DataType> &slotDTypes,
                                               const std::unordered_set<uint32_t> *excluded) {
    std::optional<DataType> common;
    for (const NamedInput &input : expr.inputs) {
        if (input.kind != NamedInput::Kind::TENSOR || (excluded != nullptr && excluded->count(input.slot) != 0))
            continue;
        const DataType dtype = slotDTypes.at(input.slot);
        if (common.has_value() && *common != dtype)
            return std::nullopt;
        common = dtype;
    }
    return common;
}

}  // namespace

// The casts stand on the factors so that the product is formed in 64 bits. Block 20000000 with 256
// threads gives 5120000000, which 32 bits would wrap to 825032704. The text has no outer
// parentheses, so a caller that builds it into a larger expression must add them.
std::string emitFlatThreadIndexExpr(bool use32) {
    if (use32)
        return "blockIdx.x * blockDim.x + threadIdx.x";
    return "static_cast<unsigned long long>(blockIdx.x) * static_cast<unsigned long long>(blockDim.x) + "
           "static_cast<unsigned long long>(threadIdx.x)";
}

// Extents and strides are tested in addition to the element count, since the count of output
// elements does not by itself bound the strides of the inputs. A value of exactly 4294967295 is
// still accepted.
bool groupSupportsUInt32IndexMath(const SpecializedBroadcastGroup &group) {
    if (group.numel > kUInt32Max)
        return false;
    for (const SpecializedBroadcastAxis &axis : group.axes) {
        if (axis.extent > kUInt32Max || axis.outputStride > kUInt32Max)
            return false;
        for (uint64_t stride : axis.inputStrides) {
            if (stride > kUInt32Max)
                return false;
        }
    }
    return true;
}

// One group that needs 64 bits decides for the whole list. An empty list gives true.
bool groupsSupportUInt32IndexMath(const std::vector<SpecializedBroadcastGroup> &groups) {
    return std::all_of(groups.begin(), groups.end(), groupSupportsUInt32IndexMath);
}

// Returns one type per slot, read from the leaves that load it. The FP32 each entry starts with
// never reaches a caller, because a slot that no leaf refers to throws below.
std::vector<DataType> collectInputSlotDTypes(const PhysicalExpression &expr) {
    std::vector<DataType> dtypes(expr.inputs.size(), DataType::FP32);
    std::vector<bool> seen(expr.inputs.size(), false);
    for (const ExprNode &node : expr.nodes) {
        if (!isInputLeafStageAnalysis(node.op))
            continue;
        if (node.input_slot >= expr.inputs.size())
            throw std::runtime_error("Input slot out of range while collecting fused stage input dtypes.");
        const DataType dtype = requireNodeInputTensorDType(node);
        // The first leaf of a slot sets its type and later ones must agree, since the kernel has
        // one parameter type per slot.
        if (!seen[node.input_slot]) {
            seen[node.input_slot] = true;
            dtypes[node.input_slot] = dtype;
        } else if (dtypes[node.input_slot] != dtype) {
            throw std::runtime_error("Inconsistent resolved input_tensor_dtype for fused stage input slot.");
        }
    }
    // Slots are checked after all nodes have been seen, as their leaves may stand anywhere in the
    // expression. Callers can therefore rely on each entry of the result.
    for (uint32_t slot = 0; slot < seen.size(); ++slot) {
        if (seen[slot])
            continue;
        const NamedInput &input = expr.inputs[slot];
        throw std::runtime_error("Unused or unresolved input slot encountered in fused stage: slot=" +
                                 std::to_string(slot) + ", name='" + input.name + "', kind=" + kindWord(input.kind) +
                                 ". This usually means the fused stage declared an input in expr.inputs that no "
                                 "INPUT/RUNTIME_SCALAR/TENSOR_RUNTIME_SCALAR node actually referenced.");
    }
    return dtypes;
}

// The result runs parallel to stage.outputs, so a position in one is valid in the other; the
// broadcast width query looks up a group's output indices this way. A node that is output twice
// appears twice.
std::vector<DataType> collectOutputDTypes(const PhysicalExecutionStage &stage) {
    std::vector<DataType> dtypes;
    dtypes.reserve(stage.outputs.size());
    for (const CompiledStageOutput &output : stage.outputs) {
        if (output.node >= stage.expr.nodes.size())
            throw std::runtime_error("Stage output local_node_idx out of range.");
        dtypes.push_back(requireNodeOutputDType(stage.expr.nodes[output.node]));
    }
    return dtypes;
}

// Checks the count, the layout and the node index, so callers may use the output's node without a
// range check of their own. The reference points into the stage and is valid only as long as the
// stage is.
const CompiledStageOutput &requireSingleTransposedMaterializedOutput(const PhysicalExecutionStage &stage) {
    if (stage.outputs.size() != 1)
        throw std::runtime_error("Transposed fused materialization currently supports exactly one output.");
    const CompiledStageOutput &output = stage.outputs.front();
    if (output.layout != 1)
        throw std::runtime_error("Expected a transposed materialized fused output.");
    if (output.node >= stage.expr.nodes.size())
        throw std::runtime_error("Transposed fused output local_node_idx out of range.");
    return output;
}

// These operations make a stage unfit for the flat and packed widths in this code. VIEW is not in
// the list, so queries that must refuse it test for it themselves.
bool expressionHasIndexAwareOps(const PhysicalExpression &expr) {
    for (const ExprNode &node : expr.nodes) {
        if (node.op == ExprOp::ROPE || node.op == ExprOp::VIEW_BWD || node.op == ExprOp::TRANSPOSE ||
            node.op == ExprOp::TAKE_ALONG_AXIS)
            return true;
    }
    return false;
}

bool hasAnyRaggedValuewiseExtentMarker(const PhysicalExpression &expr) {
    return anyNodeIs(expr, ExprOp::RAGGED_VALUEWISE_EXTENT, ExprOp::RAGGED_VALUEWISE_EXTENT);
}

// The caller supplies the memo with one entry per node, each set to something other than 0 and 1,
// such as -1, for "not known yet". A memo filled with zeros would answer false for every node.
// Entries are written after the recursion, which relies on the graph having no cycles.
bool nodeDependsOnRaggedExtent(const PhysicalExpression &expr, uint32_t node, std::vector<int8_t> &memo) {
    if (node >= expr.nodes.size() || node >= memo.size())
        throw std::runtime_error("ragged valuewise extent dependency walk encountered an invalid node index.");
    if (memo[node] == 0 || memo[node] == 1)
        return memo[node] == 1;
    const ExprNode &current = expr.nodes[node];
    bool depends = current.op == ExprOp::RAGGED_VALUEWISE_EXTENT;
    if (!depends) {
        // Follows more links than NarrowExtentReach does: the rotary and attention operands count
        // as well, so an extent that only feeds a sequence length still makes the node dependent.
        std::vector<uint32_t> refs = {current.lhs,
                                      current.rhs,
                                      current.aux,
                                      current.alpha_node,
                                      current.beta_node,
                                      current.matmul_epilogue_aux,
                                      current.rope_effective_sequence_length_node,
                                      current.rope_position_ids_node,
                                      current.attention_seq_len_q_node,
                                      current.attention_seq_len_kv_node,
                                      current.attention_ragged_offset_q_node,
                                      current.attention_ragged_offset_kv_node,
                                      current.attention_page_table_k_node,
                                      current.attention_page_table_v_node,
                                      current.attention_dropout_seed_node,
                                      current.attention_dropout_offset_node};
        if (current.op == ExprOp::CUDA_KERNEL)
            refs.insert(refs.end(), current.cuda_kernel_input_nodes.begin(), current.cuda_kernel_input_nodes.end());
        for (uint32_t ref : refs) {
            // The walk stops at the first dependent operand, so the remaining ones may stay
            // unknown in the memo and are worked out when they are asked for.
            if (ref != kNoExprNode && nodeDependsOnRaggedExtent(expr, ref, memo)) {
                depends = true;
                break;
            }
        }
    }
    memo[node] = depends ? 1 : 0;
    return depends;
}

// Gathers the extents whose length comes from the device, requires them to share one row
// partition, and returns that partition with the largest elements-per-value found. Without such an
// extent the result is empty; malformed or mixed extents throw.
std::optional<RaggedValuewiseExtentEmissionSpec> findRaggedValuewiseExtentSpec(const PhysicalExpression &expr) {
    if (expr.nodes.empty())
        return std::nullopt;
    struct Record {
        uint32_t node;
        RaggedValuewiseExtentEmissionSpec spec;
        uint64_t elementsPerValue;
    };
    std::vector<Record> records;
    for (uint32_t j = 0; j < expr.nodes.size(); ++j) {
        const ExprNode &node = expr.nodes[j];
        // Host extents are passed over here although hasAnyRaggedValuewiseExtentMarker counts
        // them. A stage can therefore have a marker and still get no spec, and
        // flatElementsPerThread handles that case.
        if (node.op != ExprOp::RAGGED_VALUEWISE_EXTENT ||
            node.ragged_runtime_extent_source == RaggedRuntimeExtentSource::HOST_EXTENT)
            continue;
        if (node.lhs >= expr.nodes.size() || node.rhs >= expr.nodes.size())
            throw std::runtime_error("ragged valuewise extent node has invalid values or offsets input.");
        // rhs of an extent node names the row offsets and lhs the values. The offsets must be a
        // tensor leaf, because the spec identifies them by input slot.
        const ExprNode &offsets = expr.nodes[node.rhs];
        if (offsets.op != ExprOp::IN || offsets.input_slot >= expr.inputs.size() ||
            expr.inputs[offsets.input_slot].kind != NamedInput::Kind::TENSOR)
            throw std::runtime_error("ragged valuewise extent partition source must be a direct tensor input.");
        const DataType partitionDType = requireNodeInputTensorDType(offsets);
        if (partitionDType != DataType::UINT32 && partitionDType != DataType::UINT64)
            throw std::runtime_error(
                "device ragged valuewise extent source must use the canonical UINT32 or UINT64 row-partition dtype.");
        // Zero is refused in all three counts, so the widths and group sizes derived from them
        // later do not start from an empty partition.
        if (node.ragged_runtime_batch_size == 0 || node.ragged_runtime_max_active_values == 0 ||
            node.ragged_runtime_elements_per_value == 0)
            throw std::runtime_error("ragged valuewise extent metadata must be non-zero.");
        RaggedValuewiseExtentEmissionSpec spec;
        spec.partitionInputSlot = offsets.input_slot;
        spec.partitionNode = node.rhs;
        spec.partitionDType = partitionDType;
        spec.extentSource = node.ragged_runtime_extent_source;
        spec.batchSize = node.ragged_runtime_batch_size;
        spec.maxActiveValues = node.ragged_runtime_max_active_values;
        // The elements-per-value figure is kept beside the spec, not in it. It may differ between
        // extents, and the common maximum is known only when all of them have been read.
        records.push_back({j, spec, node.ragged_runtime_elements_per_value});
    }
    if (records.empty())
        return std::nullopt;
    const RaggedValuewiseExtentEmissionSpec &first = records.front().spec;
    uint64_t width = 0;
    for (const Record &record : records) {
        const RaggedValuewiseExtentEmissionSpec &spec = record.spec;
        // Extents are compared by slot, not by leaf node, so two leaves that load the same offsets
        // are accepted. The node in the returned spec is that of the first extent.
        if (spec.partitionInputSlot != first.partitionInputSlot || spec.partitionDType != first.partitionDType ||
            spec.extentSource != first.extentSource || spec.batchSize != first.batchSize ||
            spec.maxActiveValues != first.maxActiveValues)
            throw std::runtime_error("one fused kernel cannot combine different ragged row partitions.");
        width = std::max(width, record.elementsPerValue);
    }
    // A narrower extent is allowed only if its values are widened again on every path. With
    // extents of 64 and 16 elements per value the width is 64, and the one of 16 must pass a
    // VIEW_BWD and then an extent of 64 before each sink. The consumer graph is built only when
    // widths differ.
    if (std::any_of(records.begin(), records.end(), [&](const Record &r) { return r.elementsPerValue < width; })) {
        NarrowExtentReach reach(expr, width);
        for (const Record &record : records) {
            if (record.elementsPerValue < width && !reach.reach(record.node, false, false))
                throw std::runtime_error("one fused kernel cannot combine unrelated ragged runtime widths.");
        }
    }
    // Everything but the width is equal in all records, apart from the leaf node, so the first one
    // stands for them all.
    RaggedValuewiseExtentEmissionSpec spec = first;
    spec.elementsPerValue = width;
    return spec;
}

// Collects the offsets slots so that type checks can leave them out: their integer type would
// otherwise spoil the common element type of the data. Host extents are included, and an extent
// whose offsets are not a plain input is passed over without an error.
std::unordered_set<uint32_t> raggedValuewiseExtentPartitionInputSlots(const PhysicalExpression &expr) {
    std::unordered_set<uint32_t> slots;
    for (const ExprNode &node : expr.nodes) {
        if (node.op != ExprOp::RAGGED_VALUEWISE_EXTENT || node.rhs >= expr.nodes.size())
            continue;
        const ExprNode &offsets = expr.nodes[node.rhs];
        if (offsets.op == ExprOp::IN && offsets.input_slot < expr.inputs.size())
            slots.insert(offsets.input_slot);
    }
    return slots;
}

// The index is a position in the group's usedInputs, not an input slot. The innermost axis is
// recognised by its output stride of 1. A result of 1 means neighbouring output elements read
// neighbouring input elements, and 0 means they read the same one.
uint64_t specializedBroadcastInnermostInputStride(const SpecializedBroadcastGroup &group, size_t usedInput) {
    if (usedInput >= group.usedInputs.size())
        throw std::runtime_error("specialized broadcast used-input index out of range.");
    for (const SpecializedBroadcastAxis &axis : group.axes) {
        if (axis.outputStride != 1)
            continue;
        if (usedInput >= axis.inputStrides.size())
            throw std::runtime_error("specialized broadcast input stride metadata is incomplete.");
        return axis.inputStrides[usedInput];
    }
    // Without an axis of output stride 1 the input does not advance, which is the same answer as
    // for a broadcast input.
    return 0;
}

// Compares how input and output can be packed, not the types themselves. FP16 in and BF16 out are
// in one class and give false, FP16 in and fp8 out give true, and FP32 with any integer type gives
// false, as both are in class 0.
bool shouldUseDecoupledLineVectorizedTranspose(std::optional<DataType> commonInputDType, DataType outputDType) {
    if (!commonInputDType.has_value())
        return false;
    const auto widthClass = [](DataType dtype) {
        if (dtype == DataType::FP16 || dtype == DataType::BF16)
            return 2;
        if (dtype == DataType::FP8_E4M3 || dtype == DataType::FP8_E5M2)
            return 1;
        return 0;
    };
    return widthClass(*commonInputDType) != widthClass(outputDType);
}

// The check for an empty list is needed because all_of is true on an empty range.
bool fusedGateAllSameDType(const std::vector<DataType> &dtypes, DataType dtype) {
    return !dtypes.empty() && std::all_of(dtypes.begin(), dtypes.end(), [&](DataType d) { return d == dtype; });
}

// Finds the single compute type in which a stage of this storage type can run in two-lane form.
// Leaves and literals have no say; the first other node sets the type, and a later one that
// differs ends the search with an empty result.
std::optional<DataType> getVectorizedStageComputeDTypeImpl(const PhysicalExpression &expr, DataType storage) {
    const bool fp8 = storage == DataType::FP8_E4M3 || storage == DataType::FP8_E5M2;
    if (storage != DataType::FP16 && storage != DataType::BF16 && !fp8)
        return std::nullopt;
    std::optional<DataType> common;
    bool computing = false;
    for (const ExprNode &node : expr.nodes) {
        if (isInputLeafStageAnalysis(node.op) || node.op == ExprOp::F32)
            continue;
        const DataType compute = requireNodeComputeDType(node);
        if (!computing) {
            common = compute;
            computing = true;
        } else if (*common != compute) {
            return std::nullopt;
        }
    }
    // A stage of leaves only has no compute type of its own, so the default for the storage type
    // is used. FP16 and BF16 accept it only if it is the storage type itself.
    if (!computing) {
        const DataType fallback = defaultComputeDType(storage);
        if (fp8)
            return fallback;
        return fallback == storage ? std::optional<DataType>(storage) : std::nullopt;
    }
    // Stored fp8 may compute in either half type, but FP16 and BF16 must compute in themselves.
    // FP16 storage with all nodes in FP32 is therefore refused, while FP8_E4M3 storage with nodes
    // in BF16 gives BF16.
    if (fp8)
        return (*common == DataType::FP16 || *common == DataType::BF16) ? common : std::nullopt;
    return *common == storage ? common : std::nullopt;
}

// Returns the one type shared by the tensor inputs, all outputs and the intermediate values, or
// nothing if any of them differs. The excluded slots are ragged row offsets, which are read as
// integers and take no part in the packed data.
std::optional<DataType> getVectorizedStageStorageDTypeImpl(const PhysicalExpression &expr,
                                                           const std::vector<DataType> &inputSlotDTypes,
                                                           const std::vector<DataType> &outputDTypes,
                                                           const std::unordered_set<uint32_t> *excludedSlots) {
    if (inputSlotDTypes.empty() || outputDTypes.empty() || expressionHasIndexAwareOps(expr) || expr.inputs.empty())
        return std::nullopt;
    const std::optional<DataType> storage = commonTensorInputDType(expr, inputSlotDTypes, excludedSlots);
    if (!storage.has_value())
        return std::nullopt;
    const DataType s = *storage;
    if (s != DataType::FP16 && s != DataType::BF16 && s != DataType::FP8_E4M3 && s != DataType::FP8_E5M2)
        return std::nullopt;
    if (!std::all_of(outputDTypes.begin(), outputDTypes.end(), [&](DataType d) { return d == s; }))
        return std::nullopt;
    if (!getVectorizedStageComputeDTypeImpl(expr, s).has_value())
        return std::nullopt;
    // Agreement at the inputs and outputs is not enough, since a node in between could still
    // produce another type. Scalars and literals are exempt.
    for (const ExprNode &node : expr.nodes) {
        if (node.op == ExprOp::RIN || node.op == ExprOp::TRIN || node.op == ExprOp::F32)
            continue;
        if (node.op == ExprOp::IN && excludedSlots != nullptr && excludedSlots->count(node.input_slot) != 0)
            continue;
        if (requireNodeOutputDType(node) != s)
            return std::nullopt;
        if (node.op == ExprOp::IN && requireNodeInputTensorDType(node) != s)
            return std::nullopt;
    }
    return s;
}

// The ragged counterpart of getVectorizedStageStorageDType: it needs a device row partition and
// leaves the offsets slot out of the type comparison.
std::optional<DataType> getRaggedFlatVectorizedStageStorageDType(const PhysicalExecutionStage &stage) {
    if (stage.kind != 0 || stageHasTransposedMaterializedOutput(stage.outputs) ||
        expressionHasIndexAwareOps(stage.expr) || !findRaggedValuewiseExtentSpec(stage.expr).has_value())
        return std::nullopt;
    const std::unordered_set<uint32_t> excluded = raggedValuewiseExtentPartitionInputSlots(stage.expr);
    return getVectorizedStageStorageDTypeImpl(stage.expr, collectInputSlotDTypes(stage.expr), collectOutputDTypes(stage),
                                              &excluded);
}

// Applies the flat type rules and then checks each broadcast group for packets of eight elements.
// One group that does not fit refuses the whole stage, and fp8 storage is refused as well.
std::optional<DataType> getRaggedSpecializedBroadcastVectorizedStageStorageDType(
    const PhysicalExecutionStage &stage, const std::vector<SpecializedBroadcastGroup> &groups) {
    if (stage.kind != 0 || groups.empty() || stageHasTransposedMaterializedOutput(stage.outputs) ||
        expressionHasIndexAwareOps(stage.expr) || hasStridedViewOrTake(stage.expr))
        return std::nullopt;
    const std::optional<RaggedValuewiseExtentEmissionSpec> spec = findRaggedValuewiseExtentSpec(stage.expr);
    if (!spec.has_value())
        return std::nullopt;
    const std::unordered_set<uint32_t> excluded = raggedValuewiseExtentPartitionInputSlots(stage.expr);
    const std::optional<DataType> storage = getVectorizedStageStorageDTypeImpl(
        stage.expr, collectInputSlotDTypes(stage.expr), collectOutputDTypes(stage), &excluded);
    if (!storage.has_value() || (*storage != DataType::BF16 && *storage != DataType::FP16))
        return std::nullopt;
    for (const SpecializedBroadcastGroup &group : groups) {
        if (group.outputDims.empty() || group.usedInputs.size() != group.inputLoadKinds.size())
            return std::nullopt;
        // The innermost dimension, the group and its share per ragged value must all be multiples
        // of 8, so that no packet crosses the end of a row or of the active values. An innermost
        // dimension of 16 passes and one of 12 does not.
        if (group.outputDims.back() % 8 != 0 || group.numel % 8 != 0 ||
            specializedRaggedGroupElementsPerValue(spec->maxActiveValues, group.numel) % 8 != 0)
            return std::nullopt;
        // The offsets may not also be read as data. A two-lane load takes neighbouring elements,
        // so its input must advance by 1 along the innermost axis.
        for (size_t k = 0; k < group.usedInputs.size(); ++k) {
            if (excluded.count(group.usedInputs[k]) != 0)
                return std::nullopt;
            if (group.inputLoadKinds[k] == SpecializedInputLoadKind::Vector2 &&
                specializedBroadcastInnermostInputStride(group, k) != 1)
                return std::nullopt;
        }
    }
    return storage;
}

// Unlike the packed query above, this one lets fp16, bf16 and fp32 occur together and picks the
// packet width from the mixture. A result of 1 means one element per thread.
uint32_t raggedWideScalarSpecializedBroadcastElementsPerThread(const PhysicalExecutionStage &stage,
                                                               const std::vector<SpecializedBroadcastGroup> &groups) {
    if (hasStridedViewOrTake(stage.expr) || stage.kind != 0 || groups.empty() ||
        stageHasTransposedMaterializedOutput(stage.outputs) || expressionHasIndexAwareOps(stage.expr))
        return 1;
    const std::optional<RaggedValuewiseExtentEmissionSpec> spec = findRaggedValuewiseExtentSpec(stage.expr);
    if (!spec.has_value())
        return 1;
    const std::unordered_set<uint32_t> partitions = raggedValuewiseExtentPartitionInputSlots(stage.expr);
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(stage.expr);
    const std::vector<DataType> outputDTypes = collectOutputDTypes(stage);
    bool fp32 = false, fp16 = false, bf16 = false;
    // Records the type and also tells whether it is one of the three accepted ones. The flags
    // gather over all groups, so the whole stage gets one width.
    const auto note = [&](DataType dtype) {
        fp32 = fp32 || dtype == DataType::FP32;
        fp16 = fp16 || dtype == DataType::FP16;
        bf16 = bf16 || dtype == DataType::BF16;
        return isFlatFloat(dtype);
    };
    for (const SpecializedBroadcastGroup &group : groups) {
        if (group.outputDims.empty() || group.usedInputs.size() != group.inputLoadKinds.size())
            return 1;
        for (uint32_t slot : group.usedInputs) {
            if (slot >= stage.expr.inputs.size() || partitions.count(slot) != 0 ||
                stage.expr.inputs[slot].kind != NamedInput::Kind::TENSOR || !note(slotDTypes[slot]))
                return 1;
        }
        for (uint32_t position : group.outputIndices) {
            if (position >= outputDTypes.size() || !note(outputDTypes[position]))
                return 1;
        }
    }
    // The width is known only after all groups have been read, hence the second loop for
    // divisibility and strides. An fp16 input with an fp32 output gives 4; if an innermost
    // dimension is then 6, the answer falls back to 1.
    const uint32_t width = packetWidthOf(fp32, fp16, bf16);
    if (width == 1)
        return 1;
    for (const SpecializedBroadcastGroup &group : groups) {
        if (group.outputDims.back() % width != 0 || group.numel % width != 0 ||
            specializedRaggedGroupElementsPerValue(spec->maxActiveValues, group.numel) % width != 0)
            return 1;
        for (size_t k = 0; k < group.usedInputs.size(); ++k) {
            // Stricter than the packed query: a Vector2 input must advance by 1, and an input of
            // any other load kind must stay fixed along the innermost axis, so that one loaded
            // value serves the whole packet.
            const uint64_t wanted = group.inputLoadKinds[k] == SpecializedInputLoadKind::Vector2 ? 1 : 0;
            if (specializedBroadcastInnermostInputStride(group, k) != wanted)
                return 1;
        }
    }
    return width;
}

namespace StageAnalysis {

// Stages with any ragged marker are turned away before the types are collected;
// getRaggedFlatVectorizedStageStorageDType answers for them.
std::optional<DataType> getVectorizedStageStorageDType(const PhysicalExecutionStage &stage) {
    if (stage.kind != 0 || hasAnyRaggedValuewiseExtentMarker(stage.expr))
        return std::nullopt;
    return getVectorizedStageStorageDTypeImpl(stage.expr, collectInputSlotDTypes(stage.expr), collectOutputDTypes(stage),
                                              nullptr);
}

// Tries the packed two-lane form first and falls back to a width taken from the element types. The
// packed widths are 16 bytes per thread: 8 values of fp16 or bf16, or 16 of fp8.
uint32_t flatElementsPerThread(const PhysicalExecutionStage &stage) {
    if (stage.kind != 0 || stageHasTransposedMaterializedOutput(stage.outputs) || expressionHasIndexAwareOps(stage.expr))
        return 1;
    const bool ragged = hasAnyRaggedValuewiseExtentMarker(stage.expr);
    const std::optional<DataType> vectorStorage =
        ragged ? getRaggedFlatVectorizedStageStorageDType(stage) : getVectorizedStageStorageDType(stage);
    // An empty optional is unequal to any type, so a stage without a packed form passes both tests
    // and goes on below.
    if (vectorStorage == DataType::FP16 || vectorStorage == DataType::BF16)
        return 8;
    if (vectorStorage == DataType::FP8_E4M3 || vectorStorage == DataType::FP8_E5M2)
        return 16;
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(stage.expr);
    const std::vector<DataType> outputDTypes = collectOutputDTypes(stage);
    // Without ragged extents the widest input or output type sets the count for 16 bytes. An FP32
    // input with an FP16 output gives 16 / 4 = 4, and an 8-byte type gives 2. Starting at 1 keeps
    // the divisor from being zero.
    if (!ragged) {
        uint32_t widest = 1;
        for (DataType dtype : slotDTypes)
            widest = std::max(widest, dataTypeStorageBytes(dtype));
        for (DataType dtype : outputDTypes)
            widest = std::max(widest, dataTypeStorageBytes(dtype));
        const uint32_t count = 16 / widest;
        return count == 0 ? 1 : count;
    }
    // A stage whose markers are all host extents has no device partition to work from and stays at
    // one element.
    if (!findRaggedValuewiseExtentSpec(stage.expr).has_value())
        return 1;
    const std::unordered_set<uint32_t> partitions = raggedValuewiseExtentPartitionInputSlots(stage.expr);
    bool fp32 = false, fp16 = false, bf16 = false;
    const auto note = [&](DataType dtype) {
        fp32 = fp32 || dtype == DataType::FP32;
        fp16 = fp16 || dtype == DataType::FP16;
        bf16 = bf16 || dtype == DataType::BF16;
        return isFlatFloat(dtype);
    };
    for (const NamedInput &input : stage.expr.inputs) {
        if (partitions.count(input.slot) != 0)
            continue;
        // In a ragged stage a runtime scalar forces the width to 1, whereas the branch above
        // merely counts its size.
        if (input.kind != NamedInput::Kind::TENSOR || !note(slotDTypes.at(input.slot)))
            return 1;
    }
    for (DataType dtype : outputDTypes) {
        if (!note(dtype))
            return 1;
    }
    // This can still give 8 when the packed form was refused, for example when all inputs and
    // outputs are FP16 but a node computes in FP32.
    return packetWidthOf(fp32, fp16, bf16);
}

// An empty result means that no particular width is required, not that the width is 1. The stage
// needs plain float tensors throughout, apart from the ragged offsets.
std::optional<uint32_t> fusedGateRequiredFlatElementsPerThread(const PhysicalExecutionStage &stage) {
    if (stage.kind != 0 || stageHasTransposedMaterializedOutput(stage.outputs) ||
        expressionHasIndexAwareOps(stage.expr) || anyNodeIs(stage.expr, ExprOp::VIEW, ExprOp::VIEW_BWD) ||
        anyNodeIs(stage.expr, ExprOp::TAKE_ALONG_AXIS, ExprOp::TRANSPOSE))
        return std::nullopt;
    std::unordered_set<uint32_t> excluded;
    if (hasAnyRaggedValuewiseExtentMarker(stage.expr))
        excluded = raggedValuewiseExtentPartitionInputSlots(stage.expr);
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(stage.expr);
    std::vector<DataType> dtypes;
    for (const NamedInput &input : stage.expr.inputs) {
        if (excluded.count(input.slot) != 0)
            continue;
        if (input.kind != NamedInput::Kind::TENSOR || !isFlatFloat(slotDTypes.at(input.slot)))
            return std::nullopt;
        dtypes.push_back(slotDTypes.at(input.slot));
    }
    for (DataType dtype : collectOutputDTypes(stage)) {
        if (!isFlatFloat(dtype))
            return std::nullopt;
        dtypes.push_back(dtype);
    }
    if (dtypes.empty())
        return std::nullopt;
    // A uniform half type asks for 8 elements and any fp32 for 4. What remains is a mixture of
    // fp16 and bf16, which sets no requirement.
    if (fusedGateAllSameDType(dtypes, DataType::BF16) || fusedGateAllSameDType(dtypes, DataType::FP16))
        return 8;
    if (std::find(dtypes.begin(), dtypes.end(), DataType::FP32) != dtypes.end())
        return 4;
    return std::nullopt;
}

// The number of scalars that one transposed element moves together. Stages without a transposed
// output give 1; with one, the checks of requireSingleTransposedMaterializedOutput apply and may
// throw.
uint32_t tiledTransposePackScalars(const PhysicalExecutionStage &stage) {
    if (stage.kind != 0 || !stageHasTransposedMaterializedOutput(stage.outputs))
        return 1;
    const CompiledStageOutput &output = requireSingleTransposedMaterializedOutput(stage);
    const DataType out = requireNodeOutputDType(stage.expr.nodes[output.node]);
    const std::optional<DataType> common =
        commonTensorInputDType(stage.expr, collectInputSlotDTypes(stage.expr), nullptr);
    const bool outHalf = out == DataType::FP16 || out == DataType::BF16;
    const bool outFp8 = out == DataType::FP8_E4M3 || out == DataType::FP8_E5M2;
    // When the inputs have no common type, the output type decides alone: 2 for the half types, 4
    // for fp8 and 1 otherwise.
    if (!common.has_value())
        return outHalf ? 2 : (outFp8 ? 4 : 1);
    const bool inHalf = *common == DataType::FP16 || *common == DataType::BF16;
    const bool inFp8 = *common == DataType::FP8_E4M3 || *common == DataType::FP8_E5M2;
    // Both packs fill 4 bytes. Only the size class has to match, so FP16 in with BF16 out gives 2,
    // while FP16 in with fp8 out gives 1.
    if (inHalf && outHalf)
        return 2;
    if (inFp8 && outFp8)
        return 4;
    return 1;
}

}  // namespace StageAnalysis

}  // namespace VexaImplementation
