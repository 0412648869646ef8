// Named outputs over one shared physical expression, optionally chosen by a run-time predicate.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

/// How an output must be stored: an optional storage element type and whether it needs storage of
/// its own (not aliased with another output or input).
struct OutputMaterializationContract {
    std::optional<DataType> storage_dtype;
    bool require_distinct_storage = false;

    bool operator==(const OutputMaterializationContract &) const = default;
};

struct NamedOutput {
    std::string name;
    /// Index into the expression's nodes; in a conditional bundle, the position in the branches.
    uint32_t node = kNoExprNode;
    OutputMaterializationContract materialization;
};

struct PhysicalConditionalOutputs;

/// Copying shares the expression and the conditional record and copies the output list.
struct PhysicalOutputs {
    std::shared_ptr<PhysicalExpression> expression;
    std::vector<NamedOutput> outputs;
    /// Set only for the outputs of a conditional; then `expression` holds no nodes, only the
    /// merged input slots of the predicate and both branches.
    std::shared_ptr<const PhysicalConditionalOutputs> conditional;
};

/// The three lowered bundles of a conditional: the one-output predicate and the two branches, each
/// of which may itself be conditional.
struct PhysicalConditionalOutputs {
    PhysicalOutputs predicate;
    PhysicalOutputs then_branch;
    PhysicalOutputs else_branch;
};

/// Appends the inputs of `source`'s expression to `target.inputs`, merged by name through
/// `slotByName` (shared across calls): the first appearance of a name fixes its slot, which equals
/// its position in `target.inputs`. A name met again with another kind throws std::runtime_error
/// "Conditional branch input kind mismatch for input: <name>"; a mapped slot outside the target
/// throws "Conditional output input slot map is invalid.". A source without expression adds nothing.
void mergePhysicalOutputInputsInto(PhysicalExpression &target, const PhysicalOutputs &source,
                                   std::unordered_map<std::string, uint32_t> &slotByName);

}  // namespace VexaImplementation
