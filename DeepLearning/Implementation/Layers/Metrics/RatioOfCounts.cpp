// See RatioOfCounts.h.
#include "DeepLearning/Implementation/Layers/Metrics/RatioOfCounts.h"

#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

namespace VexaImplementation {

DynamicExpressionBuild compileRatioOfCounts(const std::string &numeratorName, const Tensor &numerator,
                                            const std::string &denominatorName, const Tensor &denominator,
                                            const std::unordered_map<std::string, Tensor> &outputs, const Stream &stream) {
    // Each name must also be the key that binds its tensor below, or the equation's input would
    // have no tensor.
    const Expression n = Expression::input(numeratorName, DataType::FP32, DataType::FP32);
    const Expression d = Expression::input(denominatorName, DataType::FP32, DataType::FP32);
    const Expression zero(0.0);
    // Where d is exactly 0 the result is 0, so 0 / 0 does not surface as NaN. Both parts are also
    // passed through unchanged so that batches can be pooled: 6 / 3 and 1 / 1 combine to 7 / 4 =
    // 1.75, whereas averaging the two ratios would give 1.5.
    return DynamicExpressionBuild::compiled(Expression::outputs({{"metric", Expression::where(d == zero, zero, n / d)},
                                                                 {Vexa::METRIC_AGGREGATION_NUMERATOR_NAME, n},
                                                                 {Vexa::METRIC_AGGREGATION_DENOMINATOR_NAME, d}})
                                                .physicalOutputs(),
                                            {{numeratorName, numerator}, {denominatorName, denominator}}, outputs, stream);
}

}  // namespace VexaImplementation
