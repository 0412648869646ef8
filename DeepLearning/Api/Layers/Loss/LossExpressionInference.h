// What an expression-defined loss's expressions produce for its inputs, found without running them:
// each is built on host placeholders of one and of two examples.
#pragma once

#include "DeepLearning/Api/Tensor/Tensor.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace Vexa {

/// Note [Loss outputs follow the batch]
/// An expression-defined loss's output is per example: the network allocates and reads it as its
/// interface dimensions times the batch. Inferred from one example alone, an output that does not
/// grow with the batch ([1, 5] reduced over the batch, say) would be taken for a per-example
/// [5] and read B times over. The expression is therefore built for one and for two examples, and an
/// output whose leading extent is not the batch both times is refused.

/// Called with the output names a build produced; throws when they do not suit the caller.
using OutputNamesCheck = std::function<void(const std::set<std::string> &builtOutputNames)>;

/// The interface tensor (no batch dimension; [1] for a per-example scalar) that `expression` gives
/// under `outputName` for `inputs` (name to interface tensor). With `maskShapeInputName`, a
/// batch-validity mask placeholder of that input's rank (batch first, every other extent 1) joins
/// the inputs. `owner` starts the messages ("CustomLoss"). std::runtime_error for output names that
/// `checkOutputNames` refuses, no inferable shape or type, or an output that does not follow the
/// batch.
Tensor inferLossExpressionTensor(const VexaImplementation::DynamicExpression &expression,
                                 const std::map<std::string, Tensor> &inputs, const std::string &outputName,
                                 const std::string &owner, const std::string &role,
                                 const std::optional<std::string> &maskShapeInputName,
                                 const OutputNamesCheck &checkOutputNames);

/// The loss type and raw loss tensor of an expression-defined loss.
struct LossExpressionOutput {
    VexaImplementation::DataType dataType;
    Tensor tensor;
};

/// What a loss whose loss expression gives `inferred` reports: a requested FP16 or FP32
/// `lossDataType` must be the output's type, a given `lossTensor` must match the output. `owner`
/// starts the messages of the std::runtime_error otherwise ("CustomLoss").
LossExpressionOutput resolveLossExpressionOutput(const std::string &owner, const Tensor &inferred,
                                                 std::optional<VexaImplementation::DataType> lossDataType,
                                                 const std::optional<Tensor> &lossTensor);

/// Empty names and names of two or more characters starting with "__" (reserved) are refused with
/// std::runtime_error; `owner` and `what` ("CustomLoss", "loss output") start the messages.
void validateLossExpressionName(const std::string &owner, const std::string &name, const std::string &what);

/// Refuses `actual` names other than `expected` with std::runtime_error "<owner> <role> expression
/// <kind> name mismatch. Expected {...}, got {...}."; `kind` is "input" or "output".
void requireLossExpressionNames(const std::string &owner, const std::string &role, const std::string &kind,
                                const std::set<std::string> &actual, const std::set<std::string> &expected);

/// The input and output names `expression` declares, each list checked by requireLossExpressionNames
/// unless it is empty (an expression that declares no names is checked when it is built).
void validateDeclaredLossExpressionNames(const VexaImplementation::DynamicExpression &expression, const std::string &owner,
                                         const std::string &role, const std::set<std::string> &expectedInputs,
                                         const std::set<std::string> &expectedOutputs);

/// The JSON of the ExpressionDefinition behind `expression`; an expression without one (made from
/// an arbitrary builder) cannot be saved: std::runtime_error owner + " " + role + " expression is not
/// serializable. ...".
nlohmann::json lossExpressionDefinitionJson(const VexaImplementation::DynamicExpression &expression, const std::string &owner,
                                            const std::string &role);

/// A host placeholder of `batchSize` examples of an interface tensor: [batchSize] + its dimensions.
VexaImplementation::Tensor makeFakePlacedTensor(const Tensor &tensor, uint64_t batchSize = 1);

}  // namespace Vexa
