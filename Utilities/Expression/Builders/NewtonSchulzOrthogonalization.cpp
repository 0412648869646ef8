/*
 * Builds the expression graph of a Newton-Schulz iteration; no matrix values are computed here.
 * The options and sizes are checked first, then a tall matrix may be transposed, the input is
 * scaled by its norm, and each pass of the loop wraps the previous expression in a further step.
 * The sizes passed in steer the transposition and the choice of Gram side, so they must describe
 * the input as it stands before any transposition.
 */
#include "Utilities/Expression/Builders/NewtonSchulzOrthogonalization.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cmath>
#include <limits>

namespace VexaImplementation {
namespace {

void validateOptions(uint64_t numRows, uint64_t numCols, const NewtonSchulzOrthogonalizationOptions &options) {
    VEXA_CHECK(numRows > 0);
    VEXA_CHECK(numCols > 0);
    VEXA_CHECK(std::isfinite(options.coefficientA));
    VEXA_CHECK(std::isfinite(options.coefficientB));
    VEXA_CHECK(std::isfinite(options.coefficientC));
    VEXA_CHECK(std::isfinite(options.epsilon));
    VEXA_CHECK(options.epsilon > 0.0);
}

}  // namespace

Expression newtonSchulzOrthogonalize(const Expression &input, uint64_t numRows, uint64_t numCols,
                                     const NewtonSchulzOrthogonalizationOptions &options) {
    validateOptions(numRows, numCols, options);
    // With the option on, an 8 x 3 input is handled as 3 x 8 and the loop takes its second branch.
    // The first branch serves tall matrices when the option is off.
    const bool transposed = options.transposeTallMatrices && numRows > numCols;
    Expression x = transposed ? input.transpose() : input;
    const uint64_t rows = transposed ? numCols : numRows;
    const uint64_t cols = transposed ? numRows : numCols;
    const std::optional<DataType> compute = options.computeDType;

    const Expression norm = x.reduce_norm2({}, {std::numeric_limits<uint64_t>::max()}, compute);
    // The positive epsilon keeps the divisor above zero, so an all-zero matrix stays zero instead
    // of becoming NaN.
    x = x / (norm + Expression(options.epsilon));

    const Expression a(options.coefficientA);
    const Expression b(options.coefficientB);
    const Expression c(options.coefficientC);
    const auto product = [&](const Expression &l, const Expression &r, bool transposeL, bool transposeR) {
        return Expression::matmul(l, r, transposeL, transposeR, compute, compute);
    };
    // The loop runs while the graph is built, so the graph grows with the iteration count. Zero
    // iterations return the scaled input.
    for (uint32_t i = 0; i < options.iterations; ++i) {
        // The Gram matrix is formed over the smaller side, so it is at most min(R, C) squared.
        if (cols < rows) {
            // Here the Gram matrix is cols x cols and has to multiply x from the right; in the
            // other branch it is rows x rows and multiplies from the left. Swapping the sides
            // would break the shapes.
            const Expression gram = product(x, x, true, false);
            x = a * x + product(x, b * gram + c * product(gram, gram, false, false), false, false);
        } else {
            const Expression gram = product(x, x, false, true);
            x = a * x + product(b * gram + c * product(gram, gram, false, false), x, false, false);
        }
    }
    if (transposed)
        x = x.transpose();
    if (options.outputDType.has_value())
        x = x.withOutputDType(*options.outputDType);
    return x;
}

Expression newtonSchulzOrthogonalization(const Expression &input, uint64_t numRows, uint64_t numCols,
                                         const NewtonSchulzOrthogonalizationOptions &options) {
    return newtonSchulzOrthogonalize(input, numRows, numCols, options);
}

}  // namespace VexaImplementation
