// The operand stage builders; see Note [Operand stage builders].
#include "Utilities/Expression/EquationCompiler/OperandStageBuilders.h"

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStageKind.h"
#include "Utilities/Expression/EquationCompiler/StageInputBinding.h"
#include "Utilities/Expression/Typing/ExpressionDTypes.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <initializer_list>
#include <stdexcept>

namespace VexaImplementation {

namespace {

using Kind = CompiledExecutionStageKind;

// Cuts one operand-taking node out of an expression and wraps it as an execution stage of its own,
// with its operands replaced by local input leaves. A public builder decides whether the operation
// is accepted, then hands a table of error sentences, a stage kind and a list of operand roles to
// buildOperandStage. That template checks the operands, binds each to a value id and a dtype,
// appends a leaf for it and points the copied node at the leaf. The typing mode in the table
// steers both the binding and the leaf's types. The tables are constant and a stage is returned by
// value, so builders share no mutable state.
struct OperandRole {
    // A member pointer lets one loop read the operand index from the source node and write the
    // local index into the same field of the copy.
    uint32_t ExprNode::*field;
    const char *role;
};

// How a bound operand's type is found and what its local leaf holds.
enum class OperandTyping {
    // A mapped node gives its output type; an IN leaf its stored type. All five leaf types are it.
    Bound,
    // As Bound; an IN leaf without a stored type falls back to its output type.
    BoundOrOutput,
    // The stored ("actual") type; an IN leaf must also carry its output type. The leaf keeps the actual
    // type and copies the other four from the operand.
    CopyActual,
    // As CopyActual for the checks; the leaf holds the reduction's supported input type throughout and
    // computes in that type's default compute type.
    Reduction,
};

// One member of the family: its sentences, with "{}" standing for the operand's role.
struct OperandStageMember {
    // Thrown as it stands, without a role filled in, because it is raised before the roles are
    // looked at.
    const char *wrongOperation;
    const char *missingInput;
    // Thrown for an operand index past the node vector; the missing-input sentence when null.
    const char *indexOutOfRange;
    // For an operand that has no entry in the value id map and is not an IN leaf either, so
    // nothing can supply it.
    const char *missingValue;
    // For a missing output type: on a mapped operand in every typing mode, on an IN leaf only
    // under CopyActual and Reduction.
    const char *parentDType;
    // For an IN leaf that yields no stored type, after the output-type fallback where the mode has
    // one.
    const char *inputDType;
    OperandTyping typing;
};

// Replaces the first "{}" only, and returns a sentence without one unchanged. "Missing value id
// for segmented-reduction {}." with the role "offsets" becomes "Missing value id for
// segmented-reduction offsets." The text must not be null, as it is used to construct a string.
std::string filled(const char *text, const char *role) {
    std::string result = text;
    if (const size_t at = result.find("{}"); at != std::string::npos)
        result.replace(at, 2, role);
    return result;
}

bool oneOf(ExprOp op, std::initializer_list<ExprOp> ops) {
    for (const ExprOp candidate : ops)
        if (candidate == op)
            return true;
    return false;
}

// The id is either a mapped value id or the input slot of an IN leaf. Later steps do not tell the
// two apart, so slots and value ids have to share one numbering.
struct BoundOperand {
    uint32_t valueId = 0;
    DataType dtype = DataType::FP32;
};

// Finds where an operand's value comes from and which type it has. The operand index must already
// be known to lie within the node vector, since it is used unchecked. Under BoundOrOutput, an IN
// leaf with no stored type but an FP32 output type binds as FP32; under Bound the same leaf raises
// the inputDType sentence.
BoundOperand bindOperand(const OperandStageMember &member, const PhysicalExpression &expr, uint32_t operand,
                         const char *role, const StageValueIds &valueIds) {
    const ExprNode &parent = expr.nodes[operand];
    const bool actualTyping = member.typing == OperandTyping::CopyActual || member.typing == OperandTyping::Reduction;
    // The map is asked first, so an operand with an entry, even an IN leaf, takes its id and
    // output type from here and its stored type is not consulted.
    if (const auto found = valueIds.find(operand); found != valueIds.end()) {
        if (!parent.output_dtype.has_value())
            throw std::runtime_error(filled(member.parentDType, role));
        return {found->second, *parent.output_dtype};
    }
    if (parent.op != ExprOp::IN)
        throw std::runtime_error(filled(member.missingValue, role));
    // Both actual-type modes insist on the output type although the stored type is what gets
    // returned.
    if (actualTyping && !parent.output_dtype.has_value())
        throw std::runtime_error(filled(member.parentDType, role));
    std::optional<DataType> stored = parent.input_tensor_dtype;
    if (!stored.has_value() && member.typing == OperandTyping::BoundOrOutput)
        stored = parent.output_dtype;
    if (!stored.has_value())
        throw std::runtime_error(filled(member.inputDType, role));
    return {parent.input_slot, *stored};
}

// Chooses the types a new leaf is given, from the bound type and the typing mode. The operation
// matters to Reduction alone, where it decides the supported input type.
LocalInputDTypes leafDTypes(const OperandStageMember &member, ExprOp op, const ExprNode &parent, DataType dtype) {
    switch (member.typing) {
        case OperandTyping::CopyActual: return copiedLocalInputDTypes(parent, dtype);
        case OperandTyping::Reduction: {
            const DataType supported = toSupportedInputDType(op, dtype);
            // Derived from the supported type, not the bound one, so the compute type follows any
            // substitution made on the line above. The result is filled by position, with the
            // compute type in third and fifth place.
            const DataType compute = defaultComputeDType(supported);
            return {supported, supported, compute, supported, compute};
        }
        // Takes in Bound and BoundOrOutput, which differ only in how bindOperand finds the type.
        default: return uniformLocalInputDTypes(dtype);
    }
}

// The shared shape: check the operation and operands, bind each operand in role order, copy the node
// over the local inputs. `check` sees every bound operand before the stage is finished.
template <typename Check>
PhysicalExecutionStage buildOperandStage(const OperandStageMember &member, bool accepted, Kind kind,
                                         const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                         const std::string &name, const StageValueIds &valueIds,
                                         std::initializer_list<OperandRole> roles, Check &&check) {
    // A bounds-checked read, and a reference: the expression itself is never modified.
    const ExprNode &source = expr.nodes.at(node);
    if (!accepted)
        throw std::runtime_error(member.wrongOperation);
    // All roles are looked at before any is bound, so a missing last operand is reported ahead of
    // a typing problem in the first. With 5 nodes and an operand index of 7, a member whose
    // indexOutOfRange is null throws its missing-input sentence here; one that has the sentence
    // lets the index pass to the second loop.
    for (const OperandRole &role : roles) {
        const uint32_t operand = source.*role.field;
        if (operand == kNoExprNode || (operand >= expr.nodes.size() && member.indexOutOfRange == nullptr))
            throw std::runtime_error(filled(member.missingInput, role.role));
    }
    PhysicalExecutionStage stage;
    // A full copy, so attributes carry over. Only the fields named in the roles are rewired; any
    // other operand field keeps the index it had in the expression.
    ExprNode root = source;
    uint32_t position = 0;
    for (const OperandRole &role : roles) {
        const uint32_t operand = source.*role.field;
        // Reached with a bad index only when indexOutOfRange is set, since the first loop has
        // thrown otherwise; filled therefore never gets a null text here.
        if (operand >= expr.nodes.size())
            throw std::runtime_error(filled(member.indexOutOfRange, role.role));
        const BoundOperand bound = bindOperand(member, expr, operand, role.role, valueIds);
        // Positions count the roles from 0 in list order, so reordering a role list changes what a
        // check sees. A throw from the check abandons the unfinished local stage.
        check(position++, bound.dtype);
        // Reads came from source and writes go to root, so the index of a new leaf is never
        // mistaken for an operand of the expression.
        root.*role.field =
            appendStageInput(stage, bound.valueId, leafDTypes(member, source.op, expr.nodes[operand], bound.dtype));
    }
    // Must follow the loop, because the node handed over has to carry the local leaf indices by
    // then.
    finishSingleOutputStage(stage, root, name, valueId, kind);
    return stage;
}

// Stands in for the check in builders that put no demand on operand types beyond what binding
// requires.
constexpr auto noCheck = [](uint32_t, DataType) {};

// Only the segmented reduction applies this; the other builders take their offsets without a type
// test at this point.
bool isOffsetsDType(DataType dtype) { return dtype == DataType::UINT32 || dtype == DataType::UINT64; }

// The null in third place means that an index past the node vector is reported with the
// missing-input sentence. The remaining sentences name the operand through its role.
const OperandStageMember kSegmentedReduction{
    "buildSegmentedReductionStage called on non-segmented-reduction node.",
    "Segmented-reduction node missing values or offsets input.",
    nullptr,
    "Missing value id for segmented-reduction {}.",
    "Segmented-reduction {} parent node is missing output dtype.",
    "Segmented-reduction {} input node is missing input dtype.",
    OperandTyping::Bound};
const OperandStageMember kSegmentedBroadcast{
    "buildSegmentedBroadcastStage called on non-segmented-broadcast node.",
    "Segmented-broadcast node missing per-segment values or offsets input.",
    nullptr,
    "Missing value id for segmented-broadcast {}.",
    "Segmented-broadcast {} parent node is missing output dtype.",
    "Segmented-broadcast {} input node is missing input dtype.",
    OperandTyping::Bound};
// Unlike the segmented tables, this one and the two backward ones below accept an IN leaf that
// knows only its output type.
const OperandStageMember kRaggedConv1d{
    "buildRaggedConv1dCausalStage called on non-ragged-Conv1D node.",
    "Ragged causal Conv1D node missing values, filter, or offsets input.",
    nullptr,
    "Missing materialized value for ragged causal Conv1D {}.",
    "Ragged causal Conv1D {} parent is missing output dtype.",
    "Ragged causal Conv1D {} input is missing dtype.",
    OperandTyping::BoundOrOutput};
const OperandStageMember kRaggedConv1dBackwardData{
    "buildRaggedConv1dCausalBackwardDataStage called on the wrong op.",
    "Ragged causal Conv1D backward-data node missing filter, grad_output, or offsets input.",
    nullptr,
    "Missing materialized value for ragged causal Conv1D backward-data {}.",
    "Ragged causal Conv1D backward-data {} parent is missing output dtype.",
    "Ragged causal Conv1D backward-data {} input is missing dtype.",
    OperandTyping::BoundOrOutput};
// The one table whose missing-input sentence has a placeholder, so the error names the absent
// operand itself.
const OperandStageMember kRaggedConv1dBackwardFilter{
    "buildRaggedConv1dCausalBackwardFilterStage called on the wrong op.",
    "Ragged causal Conv1D backward-filter missing {}.",
    nullptr,
    "Missing materialized value for ragged causal Conv1D backward-filter {}.",
    "Ragged causal Conv1D backward-filter {} parent is missing output dtype.",
    "Ragged causal Conv1D backward-filter {} input is missing dtype.",
    OperandTyping::BoundOrOutput};
// No sentence here has a placeholder, so the role name passed by the builder does not show up in
// messages. The same holds for the tables that follow.
const OperandStageMember kReduction{"buildReductionStage called on non-reduction node.",
                                    "Reduction node missing lhs input.",
                                    "Reduction input node index out of range.",
                                    "Missing value id for reduction input.",
                                    "Reduction parent node is missing resolved output_dtype.",
                                    "Reduction parent node is missing resolved actual input dtype.",
                                    OperandTyping::Reduction};
const OperandStageMember kConvolutionBackward{"buildConvolutionBackwardStage called on unsupported node.",
                                              "ConvolutionBackward node missing lhs or rhs input.",
                                              "ConvolutionBackward input node index out of range.",
                                              "Missing value id for ConvolutionBackward input.",
                                              "ConvolutionBackward parent node missing resolved output_dtype.",
                                              "ConvolutionBackward parent node missing resolved actual input dtype.",
                                              OperandTyping::CopyActual};
// Serves the plain and the segmented operations alike, so the missing-input sentence mentions
// offsets even when a plain operation, which has no such role, raises it.
const OperandStageMember kReduceMinMaxBackward{"buildReduceMinMaxBackwardStage called on unsupported node.",
                                               "ReduceMinMaxBackward node missing input, grad, or offsets input.",
                                               "ReduceMinMaxBackward input node index out of range.",
                                               "Missing value id for ReduceMinMaxBackward input.",
                                               "ReduceMinMaxBackward parent node missing resolved output_dtype.",
                                               "ReduceMinMaxBackward parent node missing resolved actual input dtype.",
                                               OperandTyping::CopyActual};
const OperandStageMember kScanMinMaxBackward{"buildScanMinMaxBackwardStage called on unsupported node.",
                                             "ScanMinMaxBackward node missing input, grad, or offsets input.",
                                             "ScanMinMaxBackward input node index out of range.",
                                             "Missing value id for ScanMinMaxBackward input.",
                                             "ScanMinMaxBackward parent node missing resolved output_dtype.",
                                             "ScanMinMaxBackward parent node missing resolved actual input dtype.",
                                             OperandTyping::CopyActual};

// Throws std::out_of_range for a node index past the end. Builders call it first, so such an index
// fails here, before the wrong-operation sentence can apply.
ExprOp opAt(const PhysicalExpression &expr, uint32_t node) { return expr.nodes.at(node).op; }

}  // namespace

PhysicalExecutionStage buildSegmentedReductionStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                    const std::string &name, const StageValueIds &valueIds) {
    const bool accepted = oneOf(opAt(expr, node), {ExprOp::SEGMENTED_REDUCE_SUM, ExprOp::SEGMENTED_REDUCE_MIN,
                                                   ExprOp::SEGMENTED_REDUCE_MAX, ExprOp::SEGMENTED_REDUCE_MEAN});
    return buildOperandStage(kSegmentedReduction, accepted, Kind::SegmentedReduction, expr, node, valueId, name,
                             valueIds, {{&ExprNode::lhs, "values"}, {&ExprNode::rhs, "offsets"}},
                             [](uint32_t position, DataType dtype) {
                                 // Position 1 is the offsets role. The values at position 0 pass
                                 // with whatever type they were bound to.
                                 if (position == 1 && !isOffsetsDType(dtype))
                                     throw std::runtime_error(
                                         "Expression segmented-reduction offsets dtype is not supported by CUB.");
                             });
}

// lhs holds one value per segment, though its role is called "values" in messages just as for the
// reduction.
PhysicalExecutionStage buildSegmentedBroadcastStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                    const std::string &name, const StageValueIds &valueIds) {
    return buildOperandStage(kSegmentedBroadcast, opAt(expr, node) == ExprOp::SEGMENTED_BROADCAST,
                             Kind::SegmentedBroadcast, expr, node, valueId, name, valueIds,
                             {{&ExprNode::lhs, "values"}, {&ExprNode::rhs, "offsets"}}, noCheck);
}

PhysicalExecutionStage buildRaggedConv1dCausalStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                    const std::string &name, const StageValueIds &valueIds) {
    return buildOperandStage(kRaggedConv1d, opAt(expr, node) == ExprOp::RAGGED_CONV1D_CAUSAL, Kind::RaggedConv1dCausal,
                             expr, node, valueId, name, valueIds,
                             {{&ExprNode::lhs, "values"}, {&ExprNode::rhs, "filter"}, {&ExprNode::aux, "offsets"}},
                             noCheck);
}

// The operand order differs from the forward stage: the filter sits in lhs and the output gradient
// in rhs, while the forward node keeps its filter in rhs.
PhysicalExecutionStage buildRaggedConv1dCausalBackwardDataStage(const PhysicalExpression &expr, uint32_t node,
                                                                uint32_t valueId, const std::string &name,
                                                                const StageValueIds &valueIds) {
    return buildOperandStage(kRaggedConv1dBackwardData, opAt(expr, node) == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA,
                             Kind::RaggedConv1dCausalBackwardData, expr, node, valueId, name, valueIds,
                             {{&ExprNode::lhs, "filter"}, {&ExprNode::rhs, "grad_output"}, {&ExprNode::aux, "offsets"}},
                             noCheck);
}

// Here lhs is the forward input instead of the filter; gradient and offsets stay where the
// backward-data stage has them.
PhysicalExecutionStage buildRaggedConv1dCausalBackwardFilterStage(const PhysicalExpression &expr, uint32_t node,
                                                                  uint32_t valueId, const std::string &name,
                                                                  const StageValueIds &valueIds) {
    return buildOperandStage(kRaggedConv1dBackwardFilter, opAt(expr, node) == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER,
                             Kind::RaggedConv1dCausalBackwardFilter, expr, node, valueId, name, valueIds,
                             {{&ExprNode::lhs, "input"}, {&ExprNode::rhs, "grad_output"}, {&ExprNode::aux, "offsets"}},
                             noCheck);
}

// Arg-min and arg-max get a stage kind of their own but are otherwise built like the other
// reductions, with the same sentences and the same Reduction typing of the leaf.
PhysicalExecutionStage buildReductionStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                           const std::string &name, const StageValueIds &valueIds) {
    const ExprOp op = opAt(expr, node);
    const bool arg = op == ExprOp::RARGMIN || op == ExprOp::RARGMAX;
    const bool accepted = arg || oneOf(op, {ExprOp::RSUM, ExprOp::RPROD, ExprOp::RMIN, ExprOp::RMAX, ExprOp::RAVG,
                                            ExprOp::RNORM1, ExprOp::RNORM2, ExprOp::RSUMSQ});
    return buildOperandStage(kReduction, accepted, arg ? Kind::ArgMinMax : Kind::Reduction, expr, node, valueId, name,
                             valueIds, {{&ExprNode::lhs, "lhs"}}, noCheck);
}

// The 2D and 3D operations, for data and filter alike, share one stage kind. The copied root keeps
// its operation, which is what still tells them apart.
PhysicalExecutionStage buildConvolutionBackwardStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                     const std::string &name, const StageValueIds &valueIds) {
    const bool accepted = oneOf(opAt(expr, node), {ExprOp::CONV2D_BWD_DATA, ExprOp::CONV2D_BWD_FILTER,
                                                   ExprOp::CONV3D_BWD_DATA, ExprOp::CONV3D_BWD_FILTER});
    return buildOperandStage(kConvolutionBackward, accepted, Kind::ConvolutionBackward, expr, node, valueId, name,
                             valueIds, {{&ExprNode::lhs, "lhs"}, {&ExprNode::rhs, "rhs"}}, noCheck);
}

PhysicalExecutionStage buildReduceMinMaxBackwardStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                      const std::string &name, const StageValueIds &valueIds) {
    // The operation alone decides whether offsets are bound. On a plain RMIN_BW or RMAX_BW node
    // the aux field is neither checked nor rewired.
    const ExprOp op = opAt(expr, node);
    const bool segmented = op == ExprOp::SEG_REDUCE_MIN_BW || op == ExprOp::SEG_REDUCE_MAX_BW;
    const bool accepted = segmented || op == ExprOp::RMIN_BW || op == ExprOp::RMAX_BW;
    // Two calls are needed because the role list is an initializer list of fixed length, three
    // entries here and two below. An operation that is not accepted falls through to the second
    // call, which throws the wrong-operation sentence.
    if (segmented)
        return buildOperandStage(kReduceMinMaxBackward, accepted, Kind::ReduceMinMaxBackward, expr, node, valueId, name,
                                 valueIds,
                                 {{&ExprNode::lhs, "input"}, {&ExprNode::rhs, "grad"}, {&ExprNode::aux, "offsets"}},
                                 noCheck);
    return buildOperandStage(kReduceMinMaxBackward, accepted, Kind::ReduceMinMaxBackward, expr, node, valueId, name,
                             valueIds, {{&ExprNode::lhs, "input"}, {&ExprNode::rhs, "grad"}}, noCheck);
}

// Mirrors buildReduceMinMaxBackwardStage for scans: SEG_SCAN_MIN_BW binds input, grad and offsets
// as three leaves, SCAN_MIN_BW only the first two.
PhysicalExecutionStage buildScanMinMaxBackwardStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                    const std::string &name, const StageValueIds &valueIds) {
    const ExprOp op = opAt(expr, node);
    const bool segmented = op == ExprOp::SEG_SCAN_MIN_BW || op == ExprOp::SEG_SCAN_MAX_BW;
    // Must name every plain operation the second call is meant to build, since anything left out
    // is refused there.
    const bool accepted = segmented || op == ExprOp::SCAN_MIN_BW || op == ExprOp::SCAN_MAX_BW;
    if (segmented)
        return buildOperandStage(kScanMinMaxBackward, accepted, Kind::ScanMinMaxBackward, expr, node, valueId, name,
                                 valueIds,
                                 {{&ExprNode::lhs, "input"}, {&ExprNode::rhs, "grad"}, {&ExprNode::aux, "offsets"}},
                                 noCheck);
    return buildOperandStage(kScanMinMaxBackward, accepted, Kind::ScanMinMaxBackward, expr, node, valueId, name,
                             valueIds, {{&ExprNode::lhs, "input"}, {&ExprNode::rhs, "grad"}}, noCheck);
}

}  // namespace VexaImplementation
