// The terms shared by the overlap losses (Dice, Tversky, focal Tversky): which axes they sum over
// and the Tversky numerator and denominator.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

#include <vector>

namespace Vexa {

/// Axes of the batched expressions (axis 0 is the batch).
struct SpatialReductionAxes {
    std::vector<uint64_t> reduce;
    /// Squeezed in the loss only; the gradient keeps them so that its sums broadcast back.
    std::vector<uint64_t> squeeze;
};

/// One feature dimension: the sum runs over it and the raw loss is [batch, 1]. Two or more: the
/// sums run over every axis after the channel axis, which are squeezed, so the raw loss is
/// [batch, C]. No feature dimension fails "!apiFeatureDims.empty()" under the loss's source file.
SpatialReductionAxes getSpatialReductionAxes(const CompoundLossView &view, const std::vector<uint64_t> &apiFeatureDims);

/// The sum of x over `axes`, squeezing `squeeze`, accumulated in FP32.
VexaImplementation::Expression overlapSum(const VexaImplementation::Expression &x, const std::vector<uint64_t> &axes,
                                          const std::vector<uint64_t> &squeeze);

struct TverskyTerms {
    /// TP + smooth.
    VexaImplementation::Expression numerator;
    /// max(TP + alpha FP + beta FN + smooth, 1e-7).
    VexaImplementation::Expression denominator;
    /// The element-wise derivative of the (unclamped) denominator with respect to p.
    VexaImplementation::Expression denominatorDerivative;
};

TverskyTerms makeTverskyTerms(const VexaImplementation::Expression &p, const VexaImplementation::Expression &y, float alpha,
                              float beta, float smooth, const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeeze);

/// The parameter checks of the Tversky losses (alpha, beta, gamma when `hasGamma`, smooth: the
/// parameters in that order) and then the axes rule.
void checkTverskyParameters(const CompoundLossView &view, bool hasGamma);
/// makeTverskyTerms over the view's predictions and labels, squeezed for the loss or not for the
/// gradient.
TverskyTerms tverskyTerms(const CompoundLossView &view, bool hasGamma, bool squeezed);

}  // namespace Vexa
