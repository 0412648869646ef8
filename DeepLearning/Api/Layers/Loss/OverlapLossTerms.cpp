// See OverlapLossTerms.h.
#include "DeepLearning/Api/Layers/Loss/OverlapLossTerms.h"

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::Expression;

SpatialReductionAxes getSpatialReductionAxes(const CompoundLossView &view, const std::vector<uint64_t> &apiFeatureDims) {
    if (apiFeatureDims.empty())
        view.failCheck("!apiFeatureDims.empty()", "getSpatialReductionAxes");
    if (apiFeatureDims.size() == 1)
        return {{1}, {}};
    SpatialReductionAxes axes;
    // The feature dimensions leave out the batch, so the last batched axis equals their count,
    // hence <=. Three dimensions (C, H, W) give axes 2 and 3.
    for (uint64_t axis = 2; axis <= apiFeatureDims.size(); ++axis)
        axes.reduce.push_back(axis);
    axes.squeeze = axes.reduce;
    return axes;
}

Expression overlapSum(const Expression &x, const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeeze) {
    return x.reduce_sum(axes, squeeze, DataType::FP32);
}

TverskyTerms makeTverskyTerms(const Expression &p, const Expression &y, float alpha, float beta, float smooth,
                              const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeeze) {
    // Soft counts: p and y enter as values rather than thresholded classes, so the sums stay
    // differentiable in p.
    const Expression truePositives = overlapSum(p * y, axes, squeeze);
    const Expression falsePositives = overlapSum(p * (Expression(1.0) - y), axes, squeeze);
    const Expression falseNegatives = overlapSum((Expression(1.0) - p) * y, axes, squeeze);
    const Expression a(static_cast<double>(alpha)), b(static_cast<double>(beta)), s(static_cast<double>(smooth));
    // The 1e-7 floor keeps a division finite when smooth is 0 and every sum is 0. The derivative
    // adds y from TP, alpha (1 - y) from FP and -beta y from FN: with alpha 0.3 and beta 0.6 it is
    // 0.4 where y = 1 and 0.3 where y = 0.
    return {truePositives + s, (((truePositives + a * falsePositives) + b * falseNegatives) + s).max(1e-7),
            a * (Expression(1.0) - y) + (Expression(1.0) - b) * y};
}

void checkTverskyParameters(const CompoundLossView &view, bool hasGamma) {
    view.require(view.parameter(0) >= 0.0f, "alpha >= 0.0f");
    view.require(view.parameter(1) >= 0.0f, "beta >= 0.0f");
    if (hasGamma)
        view.require(view.parameter(2) > 0.0f, "gamma > 0.0f");
    // Gamma takes index 2 when present and moves smooth to 3; tverskyTerms must pick the same
    // index.
    view.require(view.parameter(hasGamma ? 3 : 2) >= 0.0f, "smooth >= 0.0f");
    // The axes are discarded; the call is made for its failure on empty feature dimensions.
    getSpatialReductionAxes(view, view.dims(0));
}

// Passing no squeeze axes keeps the reduced ones at size 1, so the gradient's sums broadcast
// against the element-wise derivative.
TverskyTerms tverskyTerms(const CompoundLossView &view, bool hasGamma, bool squeezed) {
    const SpatialReductionAxes axes = getSpatialReductionAxes(view, view.dims(0));
    return makeTverskyTerms(view.input(0), view.input(1), view.parameter(0), view.parameter(1),
                            view.parameter(hasGamma ? 3 : 2), axes.reduce, squeezed ? axes.squeeze : std::vector<uint64_t>{});
}

}  // namespace Vexa
