// The built-in element-wise losses written as custom losses: mean squared, mean absolute and mean
// power error, and binary cross entropy on logits. Each writes one loss per element (the loss shaper
// reduces them) and its gradient with respect to the predictions.
#pragma once

#include "DeepLearning/Implementation/Layers/Loss/CustomLoss.h"
#include "Utilities/Expression/Expression.h"

#include <string>

namespace VexaImplementation {

/// The shared frame: ports "predictions", "labels", "loss", "predictions_grad"; no weight, no batch
/// validity, partial batches allowed (the loss zeroes the rows past the valid examples itself).
class ElementwiseExpressionLoss : public CustomLoss {
   public:
    ElementwiseExpressionLoss(std::string typeName, DynamicExpression forwardExpression,
                              DynamicExpression gradientExpression, DataType lossDataType);
    std::string getType() override { return typeName; }

   protected:
    /// The subclass's tensor checks, then the custom loss's compile.
    void compileImpl() override;
    /// Same dimensions and regression-loss types for predictions and labels.
    void validateRegressionTensors() const;
    virtual void validateConnectedTensors() const { validateRegressionTensors(); }

    std::string typeName;
};

/// (p − l)², gradient 2(p − l).
class MeanSquaredError : public ElementwiseExpressionLoss {
   public:
    explicit MeanSquaredError(DataType lossDataType);
    static DynamicExpression makeForwardExpression(DataType lossDataType);
    static DynamicExpression makeGradientExpression();
};

/// |p − l|, gradient sign(p − l).
class MeanAbsoluteError : public ElementwiseExpressionLoss {
   public:
    explicit MeanAbsoluteError(DataType lossDataType);
    static DynamicExpression makeForwardExpression(DataType lossDataType);
    static DynamicExpression makeGradientExpression();
};

/// |p − l|^exponent for a finite exponent of at least 1.
class MeanPowerError : public ElementwiseExpressionLoss {
   public:
    /// std::runtime_error for an exponent below 1 or not finite.
    MeanPowerError(DataType lossDataType, float exponent);
    static void validateExponent(float exponent);
    static DynamicExpression makeForwardExpression(float exponent, DataType lossDataType);
    static DynamicExpression makeGradientExpression(float exponent);
};

/// Binary cross entropy of logits p against labels l, in the form that stays finite for any logit:
/// max(p, 0) − p·l + log1p(exp(−|p|)); gradient sigmoid(p) − l. The forward expression is a
/// serializable definition.
class BinaryCrossEntropy : public ElementwiseExpressionLoss {
   public:
    explicit BinaryCrossEntropy(DataType lossDataType);
    /// The element-wise loss of logits p against labels l (no clamp, finite for any logit).
    static Expression withLogits(const Expression &p, const Expression &l);
    static DynamicExpression makeForwardExpression(DataType lossDataType);
    static DynamicExpression makeGradientExpression();

   protected:
    void validateConnectedTensors() const override;
};

}  // namespace VexaImplementation
