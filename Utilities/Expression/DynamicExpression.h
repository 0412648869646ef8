// The layer-facing form of an expression: expected input and output names and a builder that
// produces the concrete equation once the actual tensors are known.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

class Tensor;
class Stream;
struct DynamicExpressionBuild;
struct PreparedDynamicExpression;
class ExpressionDefinition;

class DynamicExpression {
   public:
    /// Builds the equation for concrete input tensors and (possibly empty) requested output tensors,
    /// enqueuing any preparation on the stream.
    using Builder = std::function<DynamicExpressionBuild(const std::unordered_map<std::string, Tensor> &inputs,
                                                         const std::unordered_map<std::string, Tensor> &outputs,
                                                         Stream &stream)>;

    /// Refuses an empty builder first (std::invalid_argument), then empty or repeated names in either
    /// list.
    DynamicExpression(std::vector<std::string> inputNames, std::vector<std::string> outputNames, Builder builder);
    DynamicExpression(const DynamicExpression &) = default;
    DynamicExpression &operator=(const DynamicExpression &) = default;
    /// Member-wise move; the source is left without a builder.
    DynamicExpression(DynamicExpression &&other) noexcept;
    DynamicExpression &operator=(DynamicExpression &&other) noexcept;

    /// Walks `names` in order: an empty name or a repeat throws std::invalid_argument naming `role`.
    static void validateExpectedNames(const std::vector<std::string> &names, const std::string &role);
    /// "<none>" for an empty set, else the names in set order joined with ", ".
    static std::string joinNames(const std::set<std::string> &names);

    /// A dynamic expression of a validated definition whose physical expression reads tensor inputs
    /// only. Its expected names are the definition's, or when those are empty the physical inputs'
    /// and the outputs' names in order; its builder compiles the definition's outputs for the
    /// stream's GPU (once per GPU, shared by copies) and binds the given tensors.
    static DynamicExpression fromExpressionDefinition(const ExpressionDefinition &definition);

    /// Checks the tensor names against the expected names (inputs always, outputs when given), runs
    /// the builder and validates what it returned (validateBuild). An expression without a
    /// definition adopts the build's. Throws std::logic_error for an expression without a builder
    /// (moved from).
    DynamicExpressionBuild build(const std::unordered_map<std::string, Tensor> &inputs,
                                 const std::unordered_map<std::string, Tensor> &outputs, Stream &stream) const;

    /// The build for these tensors, checked and packed with a copy of `stream`: the names as in
    /// build, at least one input, every input and requested output on the stream's GPU, then the
    /// prepared object's own invariants (a primary equation, at least one stamp input, every
    /// bound tensor on that GPU, well-formed variants). std::invalid_argument at the first fault
    /// (std::runtime_error for a stream on another GPU than the inputs).
    PreparedDynamicExpression prepare(const std::unordered_map<std::string, Tensor> &inputs,
                                      const std::unordered_map<std::string, Tensor> &outputs, Stream &stream) const;

    /// Nothing when `expectedNames` is empty; otherwise the map's keys must be exactly those names
    /// (std::invalid_argument naming both sets; `role` is "input" or "output").
    static void validateExpectedTensorNames(const std::unordered_map<std::string, Tensor> &tensors,
                                            const std::vector<std::string> &expectedNames, const std::string &role);
    /// What a builder returned must be usable by the caller: a primary equation, well-formed
    /// execution variants with the primary's outputs, a defined evaluation variant, full-batch
    /// variants pairing two distinct defined variants (the second trains when the first does),
    /// preallocated outputs and requested shapes that name equation outputs, and, when the caller
    /// requested outputs, exactly those outputs bound to the very tensors requested.
    /// std::invalid_argument at the first fault.
    static void validateBuild(const DynamicExpressionBuild &build,
                              const std::unordered_map<std::string, Tensor> &requestedOutputs);

    /// The definition this expression was made from or adopted; may be null.
    std::shared_ptr<ExpressionDefinition> getExpressionDefinition() const { return cachedDefinition_; }

    const std::vector<std::string> &inputNames() const { return inputNames_; }
    const std::vector<std::string> &outputNames() const { return outputNames_; }
    bool hasBuilder() const { return static_cast<bool>(builder_); }

   private:
    std::vector<std::string> inputNames_;
    std::vector<std::string> outputNames_;
    Builder builder_;
    /// The serializable definition, kept from the first build that carries one (hence mutable:
    /// building is logically const). Building one expression from several threads at once is not
    /// supported.
    mutable std::shared_ptr<ExpressionDefinition> cachedDefinition_;
};

}  // namespace VexaImplementation
