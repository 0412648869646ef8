// The reduction plans of stamped stages: the description of one dense reduction problem, the plan
// built for it and the process-wide cache that lets equal problems share one plan.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/ExprOp.h"
#include "Utilities/TensorOperations/Cub/CubArgReductionOp.h"
#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"
#include "Utilities/TensorOperations/Cub/CubReductionOp.h"
#include "Utilities/WorkQueue/LruCacheThreadSafe.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace VexaImplementation {

/// What a reduction stage produces: reduced values, or the indices of arg-minima / arg-maxima.
enum class ReductionResultKind : uint8_t { Value = 0, Arg = 1 };

/// One dense reduction problem. Axis lists are sorted ascending without repeats; the compute type is
/// always fp32.
struct ReductionCacheKey {
    ExprOp op = ExprOp::RSUM;
    std::vector<uint64_t> input_dims;
    /// In elements.
    std::vector<uint64_t> input_strides;
    std::vector<uint64_t> reduction_axes;
    std::vector<uint64_t> squeeze_axes;
    DataType input_dtype = DataType::FP32;
    DataType compute_dtype = DataType::FP32;
    DataType output_dtype = DataType::FP32;
    ReductionResultKind result_kind = ReductionResultKind::Value;
    int32_t gpu_num = 0;

    bool operator==(const ReductionCacheKey &) const = default;
};

struct ReductionCacheKeyHash {
    size_t operator()(const ReductionCacheKey &key) const noexcept;
};

/// The plan of one problem, immutable once built and shared by every stage stamped for it.
struct BuiltReduction {
    ReductionCacheKey key;
    /// Set for Value results.
    std::optional<CubReductionOp> value_op;
    /// Set for Arg results.
    std::optional<CubArgReductionOp> arg_op;
    std::optional<CubReductionGeometry> geometry;
};

using BuiltReductionCache =
    LruCacheThreadSafe<ReductionCacheKey, std::shared_ptr<BuiltReduction>, ReductionCacheKeyHash>;

/// The process-wide cache of built reductions: 10000 entries, built outside its lock, the later of
/// two concurrent builds of one key replacing the earlier.
BuiltReductionCache &builtReductionCache();

/// The value-reduction code of RSUM, RMIN, RMAX, RPROD, RAVG, RNORM1, RNORM2 and RSUMSQ.
std::optional<CubReductionOp> cubReductionOpForExprOp(ExprOp op);
/// ArgMin for RMIN, RARGMIN, RMIN_BW; ArgMax for RMAX, RARGMAX, RMAX_BW.
std::optional<CubArgReductionOp> cubArgReductionOpForExprOp(ExprOp op);

}  // namespace VexaImplementation
