// What every backward construction shares: its options, the forward values it needs retained, and
// the normalisation of the wrt, upstream-input and seed-node arguments.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/FusedEquation/RootInputBinding.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace VexaImplementation {

/// Forward input name -> dims.
using InputDimsMap = std::map<std::string, std::vector<uint64_t>>;
/// Forward output name -> name of the backward input carrying its upstream gradient.
using UpstreamInputNameMap = std::map<std::string, std::string>;
/// Forward output name -> runtime element type of its upstream gradient input.
using UpstreamInputDTypeMap = std::map<std::string, DataType>;
/// Forward output name -> forward node whose value seeds its gradient.
using UpstreamNodeMap = std::map<std::string, uint32_t>;
/// Forward node index -> name of a backward input that already carries its retained value.
using RetainedValueNameMap = std::map<uint32_t, std::string>;

/// Which wrt inputs add their gradient to an existing gradient buffer of the same name.
struct GradientAccumulationPolicy {
    bool accumulateAll = false;
    std::set<std::string> accumulatedInputNames;

    bool accumulates(const std::string &wrtName) const {
        return accumulateAll || accumulatedInputNames.count(wrtName) != 0;
    }
};

/// One forward value the backward graph reads: the forward run must retain it and bind it to the
/// named backward input.
struct ForwardValueRequirement {
    enum class Kind : uint8_t {
        NODE_OUTPUT = 0,
        MATMUL_EPILOGUE_AUX = 1,
        CONDITIONAL_PREDICATE = 2,
    };

    uint32_t forwardNode = kNoExprNode;
    std::string backwardInputName;
    Kind kind = Kind::NODE_OUTPUT;
    /// One selector per conditional nesting level (0 then, 1 else); empty in a flat expression.
    std::vector<uint8_t> branchPath;

    bool operator==(const ForwardValueRequirement &) const = default;
};

/// "node output", "matmul epilogue auxiliary", "conditional predicate".
std::string forwardValueRequirementKindText(ForwardValueRequirement::Kind kind);

/// Ascending by branch path (a prefix first), forward node, kind, then backward input name.
void sortForwardValueRequirements(std::vector<ForwardValueRequirement> &requirements);

/// The backward outputs with every forward value they need, sorted.
struct BackwardBuildResult {
    PhysicalOutputs outputs;
    std::vector<ForwardValueRequirement> forwardValueRequirements;
};

inline constexpr const char *kSavedForwardValuePrefix = "__vexa_saved_forward_value_";
inline constexpr const char *kSavedForwardMatmulEpilogueAuxPrefix = "__vexa_saved_forward_matmul_epilogue_aux_";
inline constexpr const char *kSavedForwardConditionalPredicatePrefix = "__vexa_saved_forward_conditional_predicate_";

/// The names joined by ", ".
std::string joinNames(const std::vector<std::string> &names);

/// The wrt names checked against the expression's inputs, in the given order; an empty list means
/// every tensor input in slot order. Duplicates, unknown and runtime-scalar names are refused.
std::vector<std::string> normalizeWrtNames(const PhysicalExpression &expression, const std::vector<std::string> &wrtNames);

/// The upstream-input map checked against the forward outputs and inputs; always engaged.
std::optional<UpstreamInputNameMap> normalizeUpstreamInputNamesByOutput(const PhysicalOutputs &forwardOutputs,
                                                                        const UpstreamInputNameMap &names);
/// The single-name form: no name gives no map, else the one-entry map of the only output.
std::optional<UpstreamInputNameMap> normalizeUpstreamInputNamesByOutput(const PhysicalOutputs &forwardOutputs,
                                                                        const std::optional<std::string> &name);
/// The seed-node map checked against the forward outputs and nodes; an empty map gives none.
std::optional<UpstreamNodeMap> normalizeUpstreamNodeIndicesByOutput(const PhysicalOutputs &forwardOutputs,
                                                                    const UpstreamNodeMap &nodes);

/// The entries of `dims` that name tensor inputs of the outputs' expression.
std::optional<InputDimsMap> filterForwardInputDimsForOutputs(const PhysicalOutputs &outputs,
                                                             const std::optional<InputDimsMap> &dims);

/// The gradient type of the first tensor IN node reading `inputName`, searching conditional children
/// (predicate, then, else) when the root has none.
std::optional<DataType> findConditionalInputGradDType(const PhysicalOutputs &outputs, const std::string &inputName);

/// A node's backward_output_dtype, else its output_dtype.
std::optional<DataType> preferredGradValueDType(const ExprNode &node);

/// fp16 or bf16 when both operands of a MATMUL/GEMM node are stored in that one type; else none.
std::optional<DataType> matmulLowPrecisionOperandDType(const PhysicalExpression &expression, const ExprNode &node);

/// One flag per node: whether its value depends on one of the wrt inputs. Refuses operations that
/// have no place in a forward expression.
std::vector<bool> computeNodeReachesRequestedInputs(const PhysicalExpression &expression,
                                                    const std::vector<std::string> &wrtNames);

}  // namespace VexaImplementation
