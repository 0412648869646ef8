/*
 * Builds bundles of named expressions and moves them between a logical and a physical form.
 * Logical roots are kept as they are and lowered only when physicalOutputs is called. A
 * conditional lowers its predicate and both branches at once and is held in physical form from
 * then on, so it has no logical root to hand back. The accessors choose their path by
 * isConditional, and fromPhysicalOutputs turns a lowered non-conditional bundle back into roots.
 */
#include "Utilities/Expression/Outputs.h"

#include "Utilities/Expression/Logical/LogicalExpressionImporter.h"
#include "Utilities/Expression/Logical/LogicalExpressionLowerer.h"
#include "Utilities/Expression/Logical/LogicalInputNames.h"

#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace VexaImplementation {
namespace {

const char *const kConditionalOutputExpression = "Conditional Outputs do not have a single logical output Expression.";
const char *const kNullOutputRoot = "Outputs contains a null logical output root.";

}  // namespace

// The vector is taken by value so that names and roots can be moved out of it. Each entry is
// checked before it is moved, and its materialization contract is left at the default. A throw
// midway discards the partly built roots.
Outputs Expression::outputs(std::vector<std::pair<std::string, Expression>> namedExpressions) {
    if (namedExpressions.empty())
        throw std::runtime_error("Expression::outputs requires at least one named output.");
    std::vector<LogicalNamedOutput> roots;
    roots.reserve(namedExpressions.size());
    std::unordered_set<std::string> seen;
    for (auto &[name, expression] : namedExpressions) {
        if (name.empty())
            throw std::runtime_error("Output name cannot be empty.");
        // The set stores its own copy of the name, so moving the name into the roots below does
        // not weaken the test for later duplicates.
        if (!seen.insert(name).second)
            throw std::runtime_error("Duplicate output name: " + name);
        if (expression.root_ == nullptr)
            throw std::runtime_error("Output expression has no logical root.");
        roots.push_back(LogicalNamedOutput{std::move(name), std::move(expression.root_), {}});
    }
    Outputs bundle;
    bundle.roots_ = std::move(roots);
    return bundle;
}

Outputs Expression::outputs(std::initializer_list<std::pair<std::string, Expression>> namedExpressions) {
    return outputs(std::vector<std::pair<std::string, Expression>>(namedExpressions));
}

std::vector<std::string> Outputs::outputNames() const {
    std::vector<std::string> names;
    if (isConditional()) {
        for (const NamedOutput &output : physical_.outputs)
            names.push_back(output.name);
        return names;
    }
    for (const LogicalNamedOutput &root : roots_)
        names.push_back(root.name);
    return names;
}

Expression Outputs::outputExpression(size_t index) const {
    if (isConditional())
        throw std::runtime_error(kConditionalOutputExpression);
    if (index >= roots_.size())
        throw std::out_of_range("Outputs::outputExpression index is out of range.");
    if (roots_[index].root == nullptr)
        throw std::runtime_error(kNullOutputRoot);
    return Expression(roots_[index].root);
}

// The first root with a matching name is returned. A matching root that is null is an error at
// once, and the search does not go on past it.
Expression Outputs::outputExpression(const std::string &name) const {
    if (isConditional())
        throw std::runtime_error(kConditionalOutputExpression);
    for (const LogicalNamedOutput &root : roots_) {
        if (root.name != name)
            continue;
        if (root.root == nullptr)
            throw std::runtime_error(kNullOutputRoot);
        return Expression(root.root);
    }
    throw std::out_of_range("Outputs has no output named '" + name + "'.");
}

// A conditional reads the names from its merged input list, which covers the predicate and both
// branches. For logical roots, one visited set is passed along with every root, so nodes that
// several outputs share need not be walked again.
std::set<std::string> Outputs::getInputNames() const {
    std::set<std::string> names;
    if (isConditional()) {
        if (physical_.expression == nullptr)
            throw std::runtime_error("Conditional Outputs has no physical root expression.");
        for (const NamedInput &input : physical_.expression->inputs)
            names.insert(input.name);
        return names;
    }
    std::unordered_set<const LogicalExpressionNode *> visited;
    for (const LogicalNamedOutput &root : roots_)
        collectLogicalInputNames(root.root, visited, names);
    return names;
}

// The conditional test must come first, because a conditional bundle has no logical roots and
// would otherwise be refused as empty.
PhysicalOutputs Outputs::physicalOutputs() const {
    if (isConditional())
        return physical_;
    if (roots_.empty())
        throw std::runtime_error("Outputs has no logical roots or conditional outputs.");
    return LogicalExpressionLowerer::lower(roots_);
}

Outputs Outputs::fromPhysicalOutputs(PhysicalOutputs physical) {
    Outputs bundle;
    if (physical.conditional != nullptr) {
        bundle.physical_ = std::move(physical);
        return bundle;
    }
    if (physical.expression == nullptr)
        throw std::runtime_error(
            "Outputs::fromPhysicalOutputs requires a non-null PhysicalExpression or conditional outputs.");
    LogicalExpressionImporter importer(*physical.expression);
    bundle.roots_ = importer.importOutputs(physical.outputs);
    return bundle;
}

Outputs Outputs::conditional(const Expression &predicate, const Outputs &thenBranch, const Outputs &elseBranch) {
    // The predicate is wrapped in a one-output bundle so that it goes through the same lowering as
    // the branches. Its name does not appear among the outputs of the result.
    const PhysicalOutputs loweredPredicate = Expression::outputs({{"predicate", predicate}}).physicalOutputs();
    const PhysicalOutputs loweredThen = thenBranch.physicalOutputs();
    const PhysicalOutputs loweredElse = elseBranch.physicalOutputs();

    if (loweredPredicate.outputs.size() != 1)
        throw std::runtime_error("Outputs::conditional requires a single predicate output.");
    if (loweredThen.outputs.empty() || loweredElse.outputs.empty())
        throw std::runtime_error("Outputs::conditional requires non-empty then and else branches.");
    if (loweredThen.outputs.size() != loweredElse.outputs.size())
        throw std::runtime_error(
            "Outputs::conditional requires then/else branches to expose the same output names in the same order.");
    // The counts are equal by now, so one index is valid for both lists. Names are compared by
    // position: a then branch with outputs a, b and an else branch with b, a is refused.
    for (size_t i = 0; i < loweredThen.outputs.size(); ++i)
        if (loweredThen.outputs[i].name != loweredElse.outputs[i].name)
            throw std::runtime_error(
                "Outputs::conditional requires then/else branches to expose the same output names in the same order.");
    for (size_t i = 0; i < loweredThen.outputs.size(); ++i)
        if (loweredThen.outputs[i].materialization != loweredElse.outputs[i].materialization)
            throw std::runtime_error(
                "Outputs::conditional requires then/else branches to expose matching output materialization "
                "contracts.");

    auto record = std::make_shared<PhysicalConditionalOutputs>(
        PhysicalConditionalOutputs{loweredPredicate, loweredThen, loweredElse});

    auto merged = std::make_shared<PhysicalExpression>();
    // The three merges share this map, so an input used in several parts gets one slot. If the
    // predicate reads x, the then branch x and y, and the else branch z, the slots are x 0, y 1, z
    // 2.
    std::unordered_map<std::string, uint32_t> slotByName;
    mergePhysicalOutputInputsInto(*merged, loweredPredicate, slotByName);
    mergePhysicalOutputInputsInto(*merged, loweredThen, slotByName);
    mergePhysicalOutputInputsInto(*merged, loweredElse, slotByName);

    Outputs bundle;
    bundle.physical_.expression = std::move(merged);
    bundle.physical_.outputs.reserve(loweredThen.outputs.size());
    // Names and contracts are taken from the then branch, which the checks above proved equal to
    // the else branch. The slot of an output is its position in the list.
    for (size_t i = 0; i < loweredThen.outputs.size(); ++i)
        bundle.physical_.outputs.push_back(
            NamedOutput{loweredThen.outputs[i].name, static_cast<uint32_t>(i), loweredThen.outputs[i].materialization});
    // Setting this record is what makes isConditional true for the bundle.
    bundle.physical_.conditional = std::move(record);
    return bundle;
}

// The chain is folded from the last elif to the first, so each step's result becomes the else
// branch of the one before it. With elifs (q1, B1) and (q2, B2) the accumulator goes from E to
// conditional(q2, B2, E), then to conditional(q1, B1, ...), and the outer predicate wraps that.
// Each step repeats the name and contract checks, so all branches must agree.
Outputs Outputs::ifElifElse(const Expression &predicate, const Outputs &thenBranch,
                            const std::vector<std::pair<Expression, Outputs>> &elifBranches,
                            const Outputs &elseBranch) {
    if (elifBranches.empty())
        throw std::runtime_error("Outputs::ifElifElse requires at least one elif branch.");
    Outputs accumulator = elseBranch;
    for (auto branch = elifBranches.rbegin(); branch != elifBranches.rend(); ++branch)
        accumulator = conditional(branch->first, branch->second, accumulator);
    return conditional(predicate, thenBranch, accumulator);
}

}  // namespace VexaImplementation
