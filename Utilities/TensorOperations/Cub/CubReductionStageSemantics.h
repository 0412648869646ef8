// What one value-reduction stage computes: the transform of each element, the combine, and the
// finish of the combined value. A direct reduction is one Whole stage; a composed reduction applies
// the transform in its first stage and the finish in its last.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionDenseComposition.h"
#include "Utilities/TensorOperations/Cub/CubReductionOp.h"

#include <cstdint>

namespace VexaImplementation {

enum class CubReductionTransform : uint8_t { Identity = 0, AbsoluteValue = 1, Square = 2 };
enum class CubReductionCombine : uint8_t { Add = 0, Multiply = 1, Minimum = 2, Maximum = 3 };
enum class CubReductionFinalize : uint8_t { None = 0, Divide = 1, SquareRoot = 2 };

struct CubReductionStageSemantics {
    CubReductionTransform transform = CubReductionTransform::Identity;
    CubReductionCombine combine = CubReductionCombine::Add;
    CubReductionFinalize finalize = CubReductionFinalize::None;
    /// The divisor of Divide; 1 otherwise.
    uint64_t divisor = 1;

    bool operator==(const CubReductionStageSemantics &other) const = default;
};

namespace CubReductionInternal {

/// The semantics of `op` in a stage of `role`; `reductionSize` is the whole reduction's element
/// count (the mean's divisor), never the stage's. std::invalid_argument for a code above 7.
CubReductionStageSemantics makeValueReductionStageSemantics(CubReductionOp op, CubReductionStageRole role,
                                                            uint64_t reductionSize);

}  // namespace CubReductionInternal

}  // namespace VexaImplementation
