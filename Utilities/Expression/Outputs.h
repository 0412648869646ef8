// Several named expressions compiled together, and run-time conditionals between such bundles.
#pragma once

#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Logical/LogicalNamedOutput.h"

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace VexaImplementation {

/// Immutable after construction; copies share nodes, expressions and conditional records. A bundle
/// holds exactly one of two forms: logical roots (from Expression::outputs, or an imported
/// non-conditional physical bundle), or a physical conditional (from conditional and ifElifElse).
class Outputs {
   public:
    /// An empty bundle; lowering it is refused.
    Outputs() = default;

    /// The output names in order (not sorted).
    std::vector<std::string> outputNames() const;
    /// The output's expression; refused for a conditional bundle.
    Expression outputExpression(size_t index) const;
    Expression outputExpression(const std::string &name) const;
    /// Every input name the bundle uses, sorted and unique.
    std::set<std::string> getInputNames() const;
    /// The lowered bundle; a conditional bundle is returned as it is held (sharing its records).
    PhysicalOutputs physicalOutputs() const;
    /// Whether the bundle is a conditional (physical) one.
    bool isConditional() const { return physical_.conditional != nullptr; }

    /// A bundle from a lowered one: a conditional stays physical; any other comes back as logical
    /// roots, so it can be combined with new expressions again.
    static Outputs fromPhysicalOutputs(PhysicalOutputs physical);

    /// Outputs taken from `thenBranch` or `elseBranch` as `predicate` decides at run time. Both branches
    /// must expose the same names in the same order with the same materialization contracts. Input
    /// slots are merged by name in first-appearance order: predicate, then branch, else branch.
    static Outputs conditional(const Expression &predicate, const Outputs &thenBranch, const Outputs &elseBranch);
    /// conditional(p, A, conditional(q1, B1, ... conditional(qn, Bn, E))): predicates tested in order.
    static Outputs ifElifElse(const Expression &predicate, const Outputs &thenBranch,
                              const std::vector<std::pair<Expression, Outputs>> &elifBranches,
                              const Outputs &elseBranch);

   private:
    friend class Expression;

    std::vector<LogicalNamedOutput> roots_;
    PhysicalOutputs physical_;
};

}  // namespace VexaImplementation
