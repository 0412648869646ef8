// See DistributionLoss.h.
#include "DeepLearning/Api/Layers/Loss/DistributionLoss.h"

namespace Vexa {

using VexaImplementation::Expression;

Expression safeScale(const Expression &x, float eps) { return x.max(Expression(static_cast<double>(eps))); }

// The clamp keeps the logarithm finite at zero or below: with eps = 1e-6, x = 0 gives about -13.8.
Expression logPositiveValue(const Expression &x, bool isLog, float eps) { return isLog ? x : safeScale(x, eps).ln(); }

}  // namespace Vexa
