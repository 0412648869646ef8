// Dense composition planning: a dense reduction over several separate runs of axes executed as a
// chain of direct stages, each reducing one run into an fp32 intermediate, in the order of least
// estimated cost. See Note [Dense composition order].
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace VexaImplementation {

class Stream;

// Note [Dense composition order]
// The reduced runs S0..Sn-1 are reduced one per stage, and each stage takes the run at one end of
// the runs still unreduced, so those always form an interval [i, j]. An interval search (n x n
// costs) picks the cheapest order; on equal costs the left (outer) run goes first. The planner's
// only output is that order and the stages it implies.

enum class CubReductionDenseCompositionStageRole : uint8_t { Whole = 0, First = 1, Middle = 2, Last = 3 };
using CubReductionStageRole = CubReductionDenseCompositionStageRole;

/// One reduced run of a dense geometry, in axis order.
struct DenseReducedRunSpan {
    /// First and last non-singleton reduced axis of the run; the axes between belong to the span.
    uint32_t first_axis = 0;
    uint32_t last_axis = 0;
    uint32_t reduced_run_ordinal = 0;
    uint32_t dense_run_index = 0;
    bool has_dense_run = false;
    uint64_t extent = 1;
    /// The run's stride in the original flattened reduction index.
    uint64_t domain_stride = 1;
};

struct CubReductionDenseCompositionStage {
    uint32_t reduced_run_ordinal = 0;
    uint32_t dense_run_index = 0;
    bool has_dense_run = false;
    uint64_t reduction_extent = 1;
    uint64_t domain_stride = 1;
    CubReductionDenseCompositionStageRole role = CubReductionDenseCompositionStageRole::Whole;
    /// Every axis from the span's first to its last axis.
    std::vector<uint32_t> reduction_axes;
    std::vector<uint64_t> input_dimensions;
    /// The input dimensions with the stage's axes set to 1.
    std::vector<uint64_t> output_dimensions;
    CubReductionPath path = CubReductionPath::Full;
    uint64_t input_elements = 0;
    uint64_t output_elements = 0;
    uint64_t reduction_size = 0;
    uint64_t outer_size = 0;
    uint64_t inner_size = 0;
};

/// Stages in execution order; the first reads the geometry's input dimensions and the last writes
/// its output dimensions.
struct CubReductionDenseCompositionPlan {
    std::vector<CubReductionDenseCompositionStage> stages;
};

/// An arg-reduction plan: the stages and the index type the intermediates carry (uint64 when the
/// whole reduction needs more than 32 bits).
struct CubArgReductionDenseCompositionPlan {
    std::vector<CubReductionDenseCompositionStage> stages;
    DataType carried_index_dtype = DataType::UINT32;
};

/// What the cost models read of a stage.
struct DenseDirectStageGeometry {
    CubReductionPath path = CubReductionPath::Full;
    uint64_t input_elements = 0;
    uint64_t output_elements = 0;
    uint64_t reduction_size = 0;
    uint64_t outer_size = 0;
    uint64_t inner_size = 0;
};

struct DenseValueCompositionCostContext {
    DataType input_dtype = DataType::FP32;
    DataType output_dtype = DataType::FP32;
    uint64_t l2_bytes = 0;
};

struct DenseArgCompositionCostContext {
    DataType input_dtype = DataType::FP32;
    DataType carried_index_dtype = DataType::UINT32;
    bool produce_value = true;
    DataType value_output_dtype = DataType::FP32;
    bool produce_index = true;
    DataType index_output_dtype = DataType::UINT32;
    uint64_t l2_bytes = 0;
};

/// The reduced runs of `geometry` (which must have dense run geometry) over `inputDimensions`.
std::vector<DenseReducedRunSpan> denseReducedRunSpans(const CubReductionGeometry &geometry,
                                                      const std::vector<uint64_t> &inputDimensions);
/// The stage reducing `span` of `inputDimensions`; empty for a FixedSegment stage of 2^31 or more
/// elements per segment, which no kernel can run.
std::optional<CubReductionDenseCompositionStage> makeDenseCompositionStagePlan(
    const std::vector<uint64_t> &inputDimensions, const DenseReducedRunSpan &span,
    CubReductionDenseCompositionStageRole role);

/// Every possible stage costs 1: shows that a dense disjoint reduction can be composed at all.
std::optional<CubReductionDenseCompositionPlan> makeStructuralDenseCompositionPlan(
    const CubReductionGeometry &geometry, const std::vector<uint64_t> &inputDimensions);
/// Stage costs from estimateDenseValueStageCost; without a context, the structural plan.
std::optional<CubReductionDenseCompositionPlan> makeDenseValueCompositionPlan(
    const CubReductionGeometry &geometry, const std::vector<uint64_t> &inputDimensions,
    const std::optional<DenseValueCompositionCostContext> &context);
/// The same name the value stamping uses.
std::optional<CubReductionDenseCompositionPlan> makeDenseCompositionPlan(
    const CubReductionGeometry &geometry, const std::vector<uint64_t> &inputDimensions,
    const std::optional<DenseValueCompositionCostContext> &context);
/// Stage costs from estimateDenseArgStageCost; without a context, the structural plan.
std::optional<CubArgReductionDenseCompositionPlan> makeDenseArgCompositionPlan(
    const CubReductionGeometry &geometry, const std::vector<uint64_t> &inputDimensions,
    const std::optional<DenseArgCompositionCostContext> &context);

/// Bytes moved times an occupancy penalty, for one value stage. `readsIntermediate` stages profit
/// from an fp32 intermediate that fits in L2.
double estimateDenseValueStageCost(const DenseDirectStageGeometry &stage, DataType inputType, DataType outputType,
                                   bool readsIntermediate, uint64_t l2Bytes);
/// The value cost of a stage in its role (Whole, First, Middle, Last).
double denseValueStageCostForRole(const CubReductionDenseCompositionStage &stage,
                                  const DenseValueCompositionCostContext &context);
/// The cost of one arg stage in its role.
double estimateDenseArgStageCost(const CubReductionDenseCompositionStage &stage,
                                 const DenseArgCompositionCostContext &context);
/// Active-warp estimate of a tiled stage whose rows are split over up to 8 parts.
uint64_t densePlannerDirectComponentActiveWarps(const DenseDirectStageGeometry &stage);

/// The cost context of a value plan: the types and the L2 size of the stream's GPU (blocking host
/// query; std::runtime_error when the runtime fails).
DenseValueCompositionCostContext denseValueCompositionCostContext(DataType inputType, DataType outputType,
                                                                  const Stream &stream);

/// The L2 cache size of `gpuNum` in bytes (0 when none is reported); failures throw
/// std::runtime_error beginning with `failurePrefix`.
uint64_t queryGpuL2Bytes(int gpuNum, const char *failurePrefix);

}  // namespace VexaImplementation
