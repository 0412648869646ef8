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

    /// A dynamic expression of a definition: its expected input and output names, and a builder that
    /// compiles the definition's outputs for the stream's GPU (once per GPU, shared by copies) and
    /// binds the given tensors. The builder refuses (std::invalid_argument) an input or output name
    /// the definition does not expect.
    static DynamicExpression fromExpressionDefinition(const ExpressionDefinition &definition);

    /// Runs the builder. Throws std::logic_error for an expression without one (moved from).
    DynamicExpressionBuild build(const std::unordered_map<std::string, Tensor> &inputs,
                                 const std::unordered_map<std::string, Tensor> &outputs, Stream &stream) const;

    const std::vector<std::string> &inputNames() const { return inputNames_; }
    const std::vector<std::string> &outputNames() const { return outputNames_; }
    bool hasBuilder() const { return static_cast<bool>(builder_); }

   private:
    std::vector<std::string> inputNames_;
    std::vector<std::string> outputNames_;
    Builder builder_;
    /// The serializable definition, kept from the first build that carries one.
    std::shared_ptr<ExpressionDefinition> cachedDefinition_;
};

}  // namespace VexaImplementation
