// See CompoundLoss.h.
#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

#include "DeepLearning/Api/Layers/Loss/CustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Layers/Loss/MultiInputCustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/RaggedCustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/RaggedLossShaper.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Outputs.h"

#include <cstring>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::Expression;

// Turns a trait's checks and expressions into layers of a network, for the code that all compound
// losses share. The view pairs each role with its tensor by index, so lists of different length
// are refused, and it gives the trait FP32 expressions under the role names. Dense inputs go to
// addSupportLoss, which adds the raw loss alone. A ragged pair must pass checkRaggedPair before
// addRaggedSupportLoss, which checks nothing itself and adds the reporting too. Expressions and
// tensors meet by name, so the names used in both must agree.
CompoundLossView::CompoundLossView(std::string className, std::vector<const CompoundInputRole *> roles,
                                   std::vector<std::optional<Tensor>> tensors, std::vector<float> parameters)
    : _className(std::move(className)), _roles(std::move(roles)), _tensors(std::move(tensors)), _parameters(std::move(parameters)) {
    VEXA_CHECK(_roles.size() == _tensors.size());
}

// An absent optional input fails the check, and an index past the roles throws std::out_of_range
// from has(). Test has() first for a role with a presenceKey.
const Tensor &CompoundLossView::tensor(size_t input) const {
    VEXA_CHECK(has(input));
    return _tensors.at(input).value();
}

// Presence is not checked here, unlike in tensor(): an absent optional input still yields an
// expression, under a name to which no tensor will be bound.
Expression CompoundLossView::input(size_t input) const {
    return Expression::input(_roles.at(input)->name, DataType::FP32, DataType::FP32);
}

void CompoundLossView::failCheck(const char *condition, const char *function) const {
    CompoundLossDetail::failCheck(_className, condition, function);
}

namespace CompoundLossDetail {

namespace {
bool accepts(CompoundDTypes dtypes, DataType type) {
    // BY_TRAIT lets every type through, so such a trait has to refuse bad types itself.
    if (type == DataType::FP16 || type == DataType::FP32 || dtypes == CompoundDTypes::BY_TRAIT)
        return true;
    if (dtypes == CompoundDTypes::UNSIGNED_LABELS)
        return type == DataType::UINT8 || type == DataType::UINT16 || type == DataType::UINT32 || type == DataType::BOOLEAN;
    if (dtypes == CompoundDTypes::PADDING_MASK)
        return type == DataType::UINT8 || type == DataType::BOOLEAN;
    if (dtypes == CompoundDTypes::SIGNED_TARGETS)
        return type == DataType::INT8 || type == DataType::INT16 || type == DataType::INT32 || type == DataType::INT64;
    // FLOATING ends here, its two types having been accepted above. A new enumerator without a
    // branch would also accept only FP16 and FP32.
    return false;
}

// The builtin returns true when the sum wraps. Throwing then keeps a huge requirement from
// appearing as a small one.
uint64_t checkedSum(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        throw std::overflow_error("Loss first-instance memory estimate overflows uint64_t.");
    return sum;
}

uint64_t checkedProduct(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        throw std::overflow_error("Loss first-instance memory estimate overflows uint64_t.");
    return product;
}
}  // namespace

void validateDType(const std::string &className, const char *role, CompoundDTypes dtypes, DataType type) {
    if (accepts(dtypes, type))
        return;
    throw std::runtime_error("Unsupported " + className + " " + role +
                             " dtype: " + VexaImplementation::TensorDescriptor::getElementTypeName(type));
}

Tensor addSupportLoss(Network &network, const std::vector<std::pair<const CompoundInputRole *, Tensor>> &inputs,
                      const VexaImplementation::DynamicExpression &lossExpression,
                      const VexaImplementation::DynamicExpression &gradientExpression, DataType lossDataType,
                      std::optional<float> lossWeight) {
    const float weight = lossWeight.value_or(1.0f);
    // The names are compared by content, since equal literals may have different addresses. Order
    // counts too: labels followed by predictions take the general path below.
    const bool isPair = inputs.size() == 2 && std::strcmp(inputs[0].first->name, "predictions") == 0 &&
                        inputs[0].first->differentiable && std::strcmp(inputs[1].first->name, "labels") == 0 &&
                        !inputs[1].first->differentiable;
    if (isPair)
        return CustomLoss::Builder()
            .network(network)
            .lossExpression(lossExpression)
            .gradientExpression(gradientExpression)
            .predictions(inputs[0].second)
            .labels(inputs[1].second)
            .predictionsName("predictions")
            .labelsName("labels")
            .lossName("loss")
            .gradientName("predictions_grad")
            .lossDataType(lossDataType)
            .lossWeight(weight)
            .reportsRawLoss()
            .build()
            .getLoss();
    MultiInputCustomLoss::Builder builder;
    builder.network(network).lossExpression(lossExpression).gradientExpression(gradientExpression);
    // The "_grad" suffix must match the output names of the gradient expression. An auxiliary
    // input gets no gradient name.
    for (const auto &[role, tensor] : inputs) {
        if (role->differentiable)
            builder.input(role->name, tensor, std::string(role->name) + "_grad");
        else
            builder.auxiliaryInput(role->name, tensor);
    }
    return builder.lossName("loss").lossDataType(lossDataType).lossWeight(weight).reportsRawLoss().build().getLoss();
}

// Failed conditions go through failCheck, while partition, geometry and shape mismatches throw
// std::invalid_argument. Initialization is tested first because the later checks read the tensors.
void checkRaggedPair(const std::string &className, const RaggedTensor &predictions, const RaggedTensor &labels,
                     Loss::LossShape lossShape, bool classAxis) {
    auto require = [&](bool holds, const char *condition) {
        if (!holds)
            failCheck(className, condition, "build");
    };
    require(predictions.isInitialized() && labels.isInitialized(), "predictions.isInitialized() && labels.isInitialized()");
    require(predictions.getValues() != labels.getValues(), "predictions.getValues() != labels.getValues()");
    // Trailing dimensions [5] pass, while [1] and [4, 5] are refused. The size check comes first,
    // so back() is not called on an empty list. With one class a softmax is always 1, whatever the
    // logit.
    if (classAxis) {
        require(predictions.getTrailingDimensions().size() == 1, "predictions.getTrailingDimensions().size() == 1");
        require(predictions.getTrailingDimensions().back() > 1, "predictions.getTrailingDimensions().back() > 1");
    }
    // Equal geometry is not enough: two tensors can agree in every maximum and still split their
    // values into rows differently.
    if (!predictions.sharesPartitionWith(labels))
        throw std::invalid_argument(className + " ragged predictions and labels must use the exact same row partition.");
    if (predictions.getBatchSize() != labels.getBatchSize() || predictions.getMaxTotalValues() != labels.getMaxTotalValues() ||
        predictions.getTrailingDimensions() != labels.getTrailingDimensions())
        throw std::invalid_argument(className + " ragged predictions and labels must have identical value geometry.");
    if (lossShape == Loss::LossShape::PER_OUTPUT)
        throw std::invalid_argument(className + " LossShape::PER_OUTPUT is undefined for ragged sequences.");
}

// The weight enters the support loss, so both returned tensors come after it; lossShape affects
// only the reporting.
std::pair<RaggedTensor, Tensor> addRaggedSupportLoss(Network &network, const RaggedTensor &predictions, const RaggedTensor &labels,
                                                     const VexaImplementation::DynamicExpression &lossExpression,
                                                     const VexaImplementation::DynamicExpression &gradientExpression,
                                                     DataType lossDataType, std::optional<float> lossWeight, Loss::LossShape lossShape) {
    const RaggedTensor raw = RaggedCustomLoss::Builder()
                                 .network(network)
                                 .lossExpression(lossExpression)
                                 .gradientExpression(gradientExpression)
                                 .predictions(predictions)
                                 .labels(labels)
                                 .predictionsName("predictions")
                                 .labelsName("labels")
                                 .lossName("loss")
                                 .gradientName("predictions_grad")
                                 .lossDataType(lossDataType)
                                 .lossWeight(lossWeight.value_or(1.0f))
                                 .build()
                                 .getRaggedRawLoss();
    return {raw, addRaggedLossReporting(network, raw, lossShape)};
}

// With a raw loss of 40 bytes, differentiable predictions of 40 and labels of 40, one example
// takes 40 + 80 + 40 = 160 bytes. A batch of 32 then gives 5120 + 4, plus the shaper's share.
uint64_t memoryInBytes(uint32_t batchSize, VexaImplementation::TensorPlacement placement, const Tensor &rawLoss,
                       const std::vector<std::pair<Tensor, bool>> &inputs) {
    uint64_t shaperBytes = 0;
    // The shaper builder is only asked for its estimate and never built, so no layer is added. An
    // empty batch skips it and the result is 4.
    if (batchSize > 0)
        shaperBytes =
            LossShaper::Builder().lossInput(rawLoss).reportsBatchLoss().getFirstInstanceMemRequirementInBytes(batchSize, placement);
    uint64_t perExample = rawLoss.getTotalSizeInBytes();
    for (const auto &[tensor, differentiable] : inputs)
        perExample = checkedSum(perExample, checkedProduct(differentiable ? 2 : 1, tensor.getTotalSizeInBytes()));
    return checkedSum(shaperBytes, checkedSum(checkedProduct(batchSize, perExample), 4));
}

// The names given here are those the support losses look up: "loss" for the raw loss and the
// input's name plus "_grad" for a gradient.
VexaImplementation::DynamicExpression namedOutputs(const std::vector<std::pair<std::string, Expression>> &outputs) {
    return VexaImplementation::DynamicExpression::fromExpressionDefinition(
        VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs(outputs)));
}

// The condition is only text, already found false by the caller. The path is made from the class
// name and the line is 0, so the error points to the loss and not to this shared code.
void failCheck(const std::string &className, const std::string &condition, const char *function) {
    VexaImplementation::VexaError::throwFailedCheck(condition.c_str(), ("DeepLearning/Api/Layers/Loss/" + className).c_str(), 0,
                                                    function);
}

}  // namespace CompoundLossDetail

}  // namespace Vexa
