// The quintic Newton-Schulz iteration, built as an expression, that maps a matrix to a nearly orthogonal one.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Expression.h"

#include <cstdint>
#include <optional>

namespace VexaImplementation {

/// The defaults are those the Muon optimizer applies to its momentum.
struct NewtonSchulzOrthogonalizationOptions {
    uint32_t iterations = 5;
    double coefficientA = 3.4445;
    double coefficientB = -4.775;
    double coefficientC = 2.0315;
    double epsilon = 1e-8;
    /// Iterate on the transpose of a matrix with more rows than columns (and transpose back).
    bool transposeTallMatrices = true;
    std::optional<DataType> computeDType = DataType::FP32;
    std::optional<DataType> outputDType;
};

/// X / (||X|| + epsilon), then `iterations` times X = a X + (b G + c G G) X with the Gram matrix G
/// formed over the smaller side. `input` is a numRows x numCols matrix. Non-finite coefficients, a
/// non-finite or non-positive epsilon or an empty matrix fail an internal check.
Expression newtonSchulzOrthogonalize(const Expression &input, uint64_t numRows, uint64_t numCols,
                                     const NewtonSchulzOrthogonalizationOptions &options = {});
/// The same function under its noun name.
Expression newtonSchulzOrthogonalization(const Expression &input, uint64_t numRows, uint64_t numCols,
                                         const NewtonSchulzOrthogonalizationOptions &options = {});

}  // namespace VexaImplementation
