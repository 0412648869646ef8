// See RegressionLoss.h.
#include "DeepLearning/Api/Layers/Loss/RegressionLoss.h"

namespace Vexa {

// Two nested selects: a NaN fails both comparisons, so it lands on the inner 0.0.
VexaImplementation::Expression signOf(const VexaImplementation::Expression &x) {
    using VexaImplementation::Expression;
    return Expression::where(x > 0.0, 1.0, Expression::where(x < 0.0, -1.0, 0.0));
}

}  // namespace Vexa
