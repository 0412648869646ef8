// Dense composition planning of reductions; see CubReductionDenseComposition.h.
#include "Utilities/TensorOperations/Cub/CubReductionDenseComposition.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubReductionInternalChecks.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

using Role = CubReductionDenseCompositionStageRole;
using Cost = long double;

// Exclusive bound, 2^31. The largest FixedSegment extent a stage may have is 2147483647, the top
// of a signed 32-bit int. makeDenseCompositionStagePlan compares with >= for that reason.
constexpr uint64_t fixedSegmentLimit = 2147483648ull;

// False for infinity and also for NaN, since a comparison with NaN fails. A finite negative cost
// passes.
bool usable(Cost cost) { return std::fabs(cost) <= std::numeric_limits<long double>::max(); }

// Rounds up through the remainder rather than with (a + b - 1) / b, which could wrap for a near
// the 64-bit maximum. b must not be zero.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Clamps to the 64-bit maximum on overflow. The callers use the products as parallelism estimates
// that are capped or compared with a threshold afterwards, so a clamped value acts like a very
// large one, where a wrapped value would look like an almost idle GPU.
uint64_t saturatingMul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

double elementBytes(DataType t) { return TensorDescriptor::getElementSizeInBytes(t); }

// Filled by position, so the order here must follow the field order of DenseDirectStageGeometry.
// Mixing up two of the counts would skew the estimates without any error.
DenseDirectStageGeometry directGeometry(const CubReductionDenseCompositionStage &stage) {
    return DenseDirectStageGeometry{stage.path,           stage.input_elements, stage.output_elements,
                                    stage.reduction_size, stage.outer_size,     stage.inner_size};
}

/// The dimensions of an interval of spans: every axis of a span outside [i, j] is already reduced.
std::vector<uint64_t> intervalDimensions(const std::vector<uint64_t> &inputDimensions,
                                         const std::vector<DenseReducedRunSpan> &spans, size_t i, size_t j) {
    // The result depends only on which spans remain, not on the order in which the others were
    // reduced, and this is what lets planDense use one table entry per interval. With dimensions
    // [2,3,4,5,6], spans on axes 1 and 3 and the interval holding just the second span, it gives
    // [2,1,4,5,6].
    std::vector<uint64_t> dims = inputDimensions;
    for (size_t k = 0; k < spans.size(); ++k) {
        if (k >= i && k <= j)
            continue;
        for (uint32_t axis = spans[k].first_axis; axis <= spans[k].last_axis; ++axis)
            dims[axis] = 1;
    }
    return dims;
}

using StageCost = std::function<Cost(const CubReductionDenseCompositionStage &)>;

/// The interval search of Note [Dense composition order].
std::optional<CubReductionDenseCompositionPlan> planDense(const CubReductionGeometry &geometry,
                                                          const std::vector<uint64_t> &inputDimensions,
                                                          const StageCost &stageCost) {
    // Only the first or the last remaining span may be reduced next, so what remains is a
    // contiguous interval m..l. cost[m][l] holds the cheapest way to finish that interval once all
    // spans outside it are reduced. The table is filled from short intervals to long ones, then
    // the recorded choices are replayed from the full interval inwards to build the stages.
    VEXA_REDUCTION_CHECK(inputDimensions.size() == geometry.rank, "input_dimensions.size() == geometry.rank");
    const std::vector<DenseReducedRunSpan> spans = denseReducedRunSpans(geometry, inputDimensions);
    VEXA_REDUCTION_CHECK(!spans.empty(), "reduced_run_count != 0");
    const size_t n = spans.size();
    const Cost infinity = std::numeric_limits<Cost>::infinity();
    // A refused stage and a non-finite estimate both become infinity. A NaN let through would make
    // the right < left test in decide false and so silently pick the left side.
    auto costOf = [&](const std::optional<CubReductionDenseCompositionStage> &stage) -> Cost {
        if (!stage.has_value())
            return infinity;
        const Cost cost = stageCost(*stage);
        return usable(cost) ? cost : infinity;
    };

    CubReductionDenseCompositionPlan plan;
    // A single span needs no intermediate, so its stage has the Whole role: it reads the input
    // type and writes the output type directly.
    if (n == 1) {
        std::optional<CubReductionDenseCompositionStage> stage =
            makeDenseCompositionStagePlan(inputDimensions, spans[0], Role::Whole);
        if (!stage.has_value() || !usable(costOf(stage)))
            return std::nullopt;
        plan.stages.push_back(*stage);
        VEXA_REDUCTION_CHECK(plan.stages.back().output_dimensions == geometry.output_dimensions,
                             "plan.stages.back().output_dimensions == geometry.output_dimensions");
        return plan;
    }

    std::vector<std::vector<Cost>> cost(n, std::vector<Cost>(n, infinity));
    std::vector<std::vector<char>> choice(n, std::vector<char>(n, 0));
    // Infinity absorbs: if either part is unusable, or the sum overflows, the whole order counts
    // as impossible.
    auto sum = [&](Cost a, Cost b) { return (usable(a) && usable(b) && usable(a + b)) ? a + b : infinity; };
    // An interval of one span is the end of the chain, hence the Last role: it reads the fp32
    // intermediate and writes the final type. These entries are the base that the longer intervals
    // build on.
    for (size_t k = 0; k < n; ++k)
        cost[k][k] = costOf(makeDenseCompositionStagePlan(intervalDimensions(inputDimensions, spans, k, k), spans[k],
                                                          Role::Last));
    // Prices reducing span m first and span l first, each followed by the best way to finish the
    // interval that is left. Both alternatives see the same dimensions because both spans are
    // still unreduced. On a tie, the left side wins, which keeps the plan deterministic.
    auto decide = [&](size_t m, size_t l, Role role, const std::vector<uint64_t> &dims) {
        const Cost left = sum(costOf(makeDenseCompositionStagePlan(dims, spans[m], role)), cost[m + 1][l]);
        const Cost right = sum(costOf(makeDenseCompositionStagePlan(dims, spans[l], role)), cost[m][l - 1]);
        if (right < left) {
            cost[m][l] = right;
            choice[m][l] = 'R';
        } else {
            cost[m][l] = left;
            choice[m][l] = 'L';
        }
    };
    // Lengths must grow, because decide reads cost[m + 1][l] and cost[m][l - 1], which are one
    // span shorter. The full length is left out since its first stage reads the original input,
    // not an intermediate. With two spans the loop does nothing.
    for (size_t length = 2; length < n; ++length)
        for (size_t m = 0; m + length - 1 < n; ++m)
            decide(m, m + length - 1, Role::Middle, intervalDimensions(inputDimensions, spans, m, m + length - 1));
    // The full interval is priced with the First role and the untouched input dimensions. An
    // unusable total here means that no order works, and the caller gets an empty plan.
    decide(0, n - 1, Role::First, inputDimensions);
    if (!usable(cost[0][n - 1]))
        return std::nullopt;

    // Replays the choices from the outside in. With three spans, 'R' for [0][2] and 'L' for [0][1]
    // give the order 2, 0, 1.
    std::vector<size_t> order;
    size_t i = 0, j = n - 1;
    while (i < j) {
        if (choice[i][j] == 'L')
            order.push_back(i++);
        else if (choice[i][j] == 'R')
            order.push_back(j--);
        else
            return std::nullopt;
    }
    // One span is left when i meets j. It has no recorded choice, as diagonal entries are priced
    // without decide.
    order.push_back(i);

    // The search kept costs only, so the stages are built again here, each taking the previous
    // stage's output dimensions as its input.
    std::vector<uint64_t> current = inputDimensions;
    for (size_t t = 0; t < order.size(); ++t) {
        // At least two spans reach this point, so the first and the last stage are different and
        // Whole cannot occur.
        const Role role = t == 0 ? Role::First : (t + 1 == order.size() ? Role::Last : Role::Middle);
        std::optional<CubReductionDenseCompositionStage> stage =
            makeDenseCompositionStagePlan(current, spans[order[t]], role);
        if (!stage.has_value())
            return std::nullopt;
        // Must come before the push_back, which moves the stage and its dimension vectors away.
        current = stage->output_dimensions;
        plan.stages.push_back(std::move(*stage));
    }
    // Whatever the order, reducing all spans must end at the shape the geometry analysis computed.
    VEXA_REDUCTION_CHECK(current == geometry.output_dimensions, "current_dimensions == geometry.output_dimensions");
    VEXA_REDUCTION_CHECK(!plan.stages.empty(), "!plan.stages.empty()");
    VEXA_REDUCTION_CHECK(plan.stages.back().output_dimensions == geometry.output_dimensions,
                         "plan.stages.back().output_dimensions == geometry.output_dimensions");
    return plan;
}

// Penalty for leaving the GPU underused: 1.0 from 1024 active warps upwards, growing as the count
// falls. With exponent 1.15, 512 warps give 2^1.15, about 2.2, and 256 give about 4.9. Raising a
// zero count to 1 avoids a division by zero.
double occupancyFactor(uint64_t activeWarps, double exponent) {
    const double c = static_cast<double>(std::min<uint64_t>(std::max<uint64_t>(activeWarps, 1), 1024));
    return std::max(1.0, std::pow(1024.0 / c, exponent));
}

bool isPowerOfTwoTile(uint64_t w) { return w == 32 || w == 64 || w == 128 || w == 256 || w == 512; }

// Based on the size of the whole reduction, not of one stage, so the entire chain carries a single
// index type. At exactly 4294967295 elements the largest index is 4294967294, which still fits
// UINT32.
DataType carriedIndexFor(const CubReductionGeometry &geometry) {
    return geometry.reduction_size > 4294967295ull ? DataType::UINT64 : DataType::UINT32;
}

}  // namespace

// Walks the axes and merges neighbours of the same kind, kept or reduced, into runs, passing over
// axes of extent 1. For dimensions [2,3,1,4,5] with axes 1 and 3 reduced, axis 0 is run 0, axes 1
// to 3 form run 1 and axis 4 is run 2, so the result is one span from 1 to 3 with dense_run_index
// 1.
std::vector<DenseReducedRunSpan> denseReducedRunSpans(const CubReductionGeometry &geometry,
                                                      const std::vector<uint64_t> &inputDimensions) {
    VEXA_REDUCTION_CHECK(geometry.dense_run_geometry.has_value(), "geometry.dense_run_geometry.has_value()");
    const CubReductionDenseRunGeometry &runs = *geometry.dense_run_geometry;
    std::vector<bool> reduced(inputDimensions.size(), false);
    for (uint32_t axis : geometry.axes)
        reduced.at(axis) = true;

    std::vector<DenseReducedRunSpan> spans;
    uint64_t runIndex = 0;
    bool haveRun = false, runReduced = false;
    for (uint32_t axis = 0; axis < inputDimensions.size(); ++axis) {
        // A singleton neither ends a run nor starts one. It may therefore lie inside a span
        // without being a listed axis, which is harmless because reducing an extent of 1 changes
        // nothing.
        if (inputDimensions[axis] == 1)
            continue;
        if (haveRun && runReduced == reduced[axis]) {
            if (runReduced)
                spans.back().last_axis = axis;
            continue;
        }
        // Counts kept runs as well as reduced ones, since runIndex addresses the geometry's list
        // of all runs. reduced_run_ordinal counts the reduced ones alone.
        if (haveRun)
            ++runIndex;
        haveRun = true;
        runReduced = reduced[axis];
        if (!runReduced)
            continue;
        VEXA_REDUCTION_CHECK(runIndex <= std::numeric_limits<uint32_t>::max() &&
                                 spans.size() < std::numeric_limits<uint32_t>::max(),
                             "dense_run_index <= std::numeric_limits<uint32_t>::max()");
        VEXA_REDUCTION_CHECK(runIndex < runs.runs.size(), "dense_run_index < dense_run_geometry.runs.size()");
        DenseReducedRunSpan span;
        span.first_axis = span.last_axis = axis;
        span.reduced_run_ordinal = static_cast<uint32_t>(spans.size());
        span.dense_run_index = static_cast<uint32_t>(runIndex);
        span.has_dense_run = true;
        // Extent and stride come from the analysed run and are not recomputed here.
        // makeDenseCompositionStagePlan later checks that the extent equals the product of the
        // span's dimensions.
        span.extent = runs.runs[runIndex].extent;
        span.domain_stride = runs.runs[runIndex].domain_stride;
        spans.push_back(span);
    }
    if (spans.empty() && runs.reduced_run_count == 0 && !geometry.axes.empty()) {
        // Every reduced axis has extent 1: one trivial stage over the first of them.
        DenseReducedRunSpan span;
        span.first_axis = span.last_axis = geometry.axes.front();
        spans.push_back(span);
        return spans;
    }
    // This walk and the geometry analysis must split the axes in the same way, otherwise the run
    // indices above would point at the wrong runs.
    VEXA_REDUCTION_CHECK(spans.size() == runs.reduced_run_count, "spans.size() == reduced_run_count");
    return spans;
}

// Views the tensor as outer x reduction x inner around the span. For dimensions [2,3,4] and a span
// on axis 1, the reduction size is 3, the inner size 4, the output has 8 elements, the input 24,
// and the outer size is 24 / 12 = 2, which makes the stage tiled. An empty result means the stage
// cannot run; planDense then treats its cost as infinite.
std::optional<CubReductionDenseCompositionStage> makeDenseCompositionStagePlan(
    const std::vector<uint64_t> &inputDimensions, const DenseReducedRunSpan &span,
    CubReductionDenseCompositionStageRole role) {
    VEXA_REDUCTION_CHECK(span.first_axis <= span.last_axis && span.last_axis < inputDimensions.size(),
                         "span.last_axis < input_dimensions.size()");
    CubReductionDenseCompositionStage stage;
    stage.reduced_run_ordinal = span.reduced_run_ordinal;
    stage.dense_run_index = span.dense_run_index;
    stage.has_dense_run = span.has_dense_run;
    stage.reduction_extent = span.extent;
    stage.domain_stride = span.domain_stride;
    stage.role = role;
    stage.input_dimensions = inputDimensions;
    stage.output_dimensions = inputDimensions;
    uint64_t outputElements = 1, reductionSize = 1, innerSize = 1;
    for (uint32_t axis = 0; axis < inputDimensions.size(); ++axis) {
        const uint64_t d = inputDimensions[axis];
        const bool inSpan = axis >= span.first_axis && axis <= span.last_axis;
        if (inSpan) {
            stage.reduction_axes.push_back(axis);
            stage.output_dimensions[axis] = 1;
            // Dividing the maximum first detects an overflow before the multiplication could wrap.
            // The products below are guarded in the same way.
            VEXA_REDUCTION_CHECK(reductionSize <= std::numeric_limits<uint64_t>::max() / d,
                                 "stage.stage_reduction_size <= std::numeric_limits<uint64_t>::max() / "
                                 "input_dimensions[axis]");
            reductionSize *= d;
        } else {
            VEXA_REDUCTION_CHECK(outputElements <= std::numeric_limits<uint64_t>::max() / d,
                                 "stage.output_elements <= std::numeric_limits<uint64_t>::max() / "
                                 "input_dimensions[axis]");
            outputElements *= d;
        }
        if (axis > span.last_axis) {
            VEXA_REDUCTION_CHECK(innerSize <= std::numeric_limits<uint64_t>::max() / d,
                                 "stage.inner_size <= std::numeric_limits<uint64_t>::max() / input_dimensions[axis]");
            innerSize *= d;
        }
    }
    VEXA_REDUCTION_CHECK(reductionSize == span.extent, "stage.stage_reduction_size == stage.reduction_extent");
    VEXA_REDUCTION_CHECK(outputElements <= std::numeric_limits<uint64_t>::max() / reductionSize,
                         "stage.output_elements <= std::numeric_limits<uint64_t>::max() / stage.reduction_size");
    stage.output_elements = outputElements;
    stage.reduction_size = reductionSize;
    stage.inner_size = innerSize;
    stage.input_elements = outputElements * reductionSize;
    const uint64_t reductionInner = reductionSize * innerSize;
    VEXA_REDUCTION_CHECK(stage.input_elements % reductionInner == 0,
                         "stage.input_elements % reduction_inner == 0");
    stage.outer_size = stage.input_elements / reductionInner;
    // Looks at element counts, not at rank, so trailing dimensions of 1 still leave an inner size
    // of 1. One output element means a full reduction. An inner size of 1 means that each group is
    // contiguous in memory, and anything else interleaves the groups.
    if (outputElements == 1)
        stage.path = CubReductionPath::Full;
    else if (innerSize == 1)
        stage.path = CubReductionPath::FixedSegment;
    else
        stage.path = CubReductionPath::TiledFixedSegment;
    // Only contiguous segments have this limit; full and tiled stages of the same extent are
    // accepted.
    if (stage.path == CubReductionPath::FixedSegment && span.extent >= fixedSegmentLimit)
        return std::nullopt;
    return stage;
}

std::optional<CubReductionDenseCompositionPlan> makeStructuralDenseCompositionPlan(
    const CubReductionGeometry &geometry, const std::vector<uint64_t> &inputDimensions) {
    // With a cost of 1 per stage, all complete orders tie, and the tie rule in planDense then
    // reduces the spans from first to last. The costs matter only through refused stages.
    return planDense(geometry, inputDimensions, [](const CubReductionDenseCompositionStage &) { return Cost(1); });
}

std::optional<CubReductionDenseCompositionPlan> makeDenseValueCompositionPlan(
    const CubReductionGeometry &geometry, const std::vector<uint64_t> &inputDimensions,
    const std::optional<DenseValueCompositionCostContext> &context) {
    if (!context.has_value())
        return makeStructuralDenseCompositionPlan(geometry, inputDimensions);
    return planDense(geometry, inputDimensions, [&](const CubReductionDenseCompositionStage &stage) {
        return Cost(denseValueStageCostForRole(stage, *context));
    });
}

std::optional<CubReductionDenseCompositionPlan> makeDenseCompositionPlan(
    const CubReductionGeometry &geometry, const std::vector<uint64_t> &inputDimensions,
    const std::optional<DenseValueCompositionCostContext> &context) {
    return makeDenseValueCompositionPlan(geometry, inputDimensions, context);
}

std::optional<CubArgReductionDenseCompositionPlan> makeDenseArgCompositionPlan(
    const CubReductionGeometry &geometry, const std::vector<uint64_t> &inputDimensions,
    const std::optional<DenseArgCompositionCostContext> &context) {
    // Checked up front because denseReducedRunSpans treats missing runs as a failed internal
    // check, while here they just mean that there is no composition.
    if (!geometry.dense_run_geometry.has_value())
        return std::nullopt;
    std::optional<CubReductionDenseCompositionPlan> plan;
    if (context.has_value())
        plan = planDense(geometry, inputDimensions, [&](const CubReductionDenseCompositionStage &stage) {
            return Cost(estimateDenseArgStageCost(stage, *context));
        });
    else
        plan = makeStructuralDenseCompositionPlan(geometry, inputDimensions);
    if (!plan.has_value())
        return std::nullopt;
    // The index type is derived from the geometry, independently of the one the cost context used
    // for pricing.
    return CubArgReductionDenseCompositionPlan{std::move(plan->stages), carriedIndexFor(geometry)};
}

// Maps a stage's place in the chain to the types it reads and writes: intermediates are fp32, so
// only the first stage sees the input type and only the last writes the output type. The boolean
// marks stages that read an intermediate and so may qualify for the L2 discount.
double denseValueStageCostForRole(const CubReductionDenseCompositionStage &stage,
                                  const DenseValueCompositionCostContext &context) {
    const DenseDirectStageGeometry g = directGeometry(stage);
    switch (stage.role) {
        case Role::Whole:
            return estimateDenseValueStageCost(g, context.input_dtype, context.output_dtype, false, context.l2_bytes);
        case Role::First:
            return estimateDenseValueStageCost(g, context.input_dtype, DataType::FP32, false, context.l2_bytes);
        case Role::Middle:
            return estimateDenseValueStageCost(g, DataType::FP32, DataType::FP32, true, context.l2_bytes);
        case Role::Last:
            return estimateDenseValueStageCost(g, DataType::FP32, context.output_dtype, true, context.l2_bytes);
    }
    throw std::logic_error("Unknown dense composition stage role.");
}

// Counts tiles of up to 32 inner elements, then splits the reduction into up to 8 parts while
// there are fewer than 1024 tiles. Inner size 64 and outer size 100 give 200 tiles and a wanted
// split of 6, which doubling turns into 8, so the result is capped at 1024. With a reduction size
// of 5 the split drops back to 4, giving 800.
uint64_t densePlannerDirectComponentActiveWarps(const DenseDirectStageGeometry &stage) {
    const uint64_t componentTiles = ceilDiv(stage.inner_size, 32);
    VEXA_REDUCTION_CHECK(componentTiles != 0 && stage.outer_size <= std::numeric_limits<uint64_t>::max() / componentTiles,
                         "stage.outer_size <= std::numeric_limits<uint64_t>::max() / component_tiles");
    const uint64_t tiles = componentTiles * stage.outer_size;
    uint64_t split = 1;
    if (tiles < 1024 && stage.reduction_size > 1) {
        const uint64_t wanted = ceilDiv(1024, std::max<uint64_t>(tiles, 1));
        while (split < 8 && split < stage.reduction_size && split < wanted)
            split *= 2;
        while (split > stage.reduction_size)
            split /= 2;
    }
    return std::min<uint64_t>(saturatingMul(tiles, split), 1024);
}

// The estimate is the bytes read and written, scaled up for low occupancy and for shapes that are
// given an extra multiplier. The values serve to compare stages and are not times.
double estimateDenseValueStageCost(const DenseDirectStageGeometry &stage, DataType inputType, DataType outputType,
                                   bool readsIntermediate, uint64_t l2Bytes) {
    const double in = elementBytes(inputType), out = elementBytes(outputType);
    double bytesIn = static_cast<double>(stage.input_elements) * in;
    // An intermediate that fits in the L2 cache counts for an eighth of its bytes: 4,000,000 bytes
    // are charged as 500,000. An l2Bytes of zero, the value for an unknown size, turns the
    // discount off.
    if (readsIntermediate && l2Bytes != 0 && static_cast<double>(l2Bytes) >= bytesIn)
        bytesIn *= 0.125;
    const double base = out * static_cast<double>(stage.output_elements) + bytesIn;
    const uint64_t r = stage.reduction_size;
    switch (stage.path) {
        case CubReductionPath::Full: {
            const uint64_t c = stage.input_elements == 0 ? 1 : ceilDiv(stage.input_elements, 32);
            return base * occupancyFactor(c, 1.15);
        }
        case CubReductionPath::FixedSegment: {
            // Each segment contributes one warp per 32 elements, up to 8. A segment of 100
            // elements counts for 4.
            const uint64_t c = saturatingMul(stage.output_elements, std::min<uint64_t>(8, ceilDiv(r, 32)));
            double cost = base * occupancyFactor(c, 1.15);
            if (r >= 17 && r <= 31)
                cost *= in <= 2 ? 3.25 : 1.5;
            else if (r >= 32 && r <= 127 && in <= 2)
                cost *= 1.75;
            return cost;
        }
        default:
            break;
    }
    VEXA_REDUCTION_CHECK(stage.path == CubReductionPath::TiledFixedSegment,
                         "stage.path == CubReductionPath::TiledFixedSegment");
    const uint64_t w = stage.inner_size, o = stage.outer_size;
    const bool halfOrSingle = inputType == DataType::FP16 || inputType == DataType::FP32 || inputType == DataType::BF16;
    // This shape returns the plain byte count, skipping the occupancy penalty, the multipliers and
    // the floor below.
    if (w >= 15 && w <= 4096 && r >= 1024 && o >= 1 && o <= 128 && halfOrSingle)
        return base;
    const uint64_t inBytes = static_cast<uint64_t>(in);
    uint64_t c = 0;
    bool floorApplies = false;
    // The order of these tests matters. Powers of two from 32 to 512 and the widths 1024, 2048 and
    // 4096 are taken out before the ranges that would otherwise include them, and they get no cost
    // floor.
    if (w >= 2 && w <= 31) {
        c = o;
        floorApplies = true;
    } else if (isPowerOfTwoTile(w)) {
        c = o;
    } else if (w == 1024 || w == 2048 || w == 4096) {
        c = saturatingMul(o, w / 512);
    } else if (w >= 33 && w <= 511) {
        // With 4-byte elements the widest row here has 511 * 4 = 2044 bytes, so this branch is
        // reached only by wider elements.
        if (w >= 257 && w * inBytes > 2048) {
            c = densePlannerDirectComponentActiveWarps(stage);
        } else {
            c = o;
            floorApplies = w * inBytes <= 2048;
        }
    } else if (w >= 513 && w <= 4095) {
        VEXA_REDUCTION_CHECK(w <= std::numeric_limits<uint64_t>::max() / inBytes,
                             "inner_size <= std::numeric_limits<uint64_t>::max() / input_element_bytes");
        // Parts needed per row, limited by both bytes and elements, then rounded up to a power of
        // two. A row of 1500 fp32 values needs max(3, 3) = 3 parts, so d becomes 4 and c is 4 * o.
        const uint64_t m = std::max(ceilDiv(inBytes * w, 2048), ceilDiv(w, 512));
        if (m > 8) {
            c = densePlannerDirectComponentActiveWarps(stage);
        } else {
            uint64_t d = 1;
            while (d < m)
                d *= 2;
            c = saturatingMul(o, d);
            floorApplies = true;
        }
    } else {
        c = saturatingMul(saturatingMul(8, ceilDiv(w, 4096)), o);
    }
    c = std::min<uint64_t>(c, 1024);
    double multiplier = 1.0;
    if (w >= 2 && w <= 31 && r < 32)
        multiplier = in > 2 ? 1.5 : 1.75;
    else if (w > 4096 && w % 4096 != 0)
        multiplier = r < 256 ? 1.4 : 2.45;
    double cost = base * occupancyFactor(c, 1.15) * multiplier;
    // Sets a minimum cost for small tensors on an underused GPU, where the byte count alone would
    // make the stage look almost free. With c = 256 the floor is 0.75 * 8000000 = 6000000.
    if (floorApplies && c < 1024)
        cost = std::max(cost, (1.0 - static_cast<double>(c) / 1024.0) * 8000000.0);
    return cost;
}

// Same scheme as the value estimate, but intermediates hold a 4-byte value plus an index of 4 or 8
// bytes, and the final stage writes only the outputs that were requested.
double estimateDenseArgStageCost(const CubReductionDenseCompositionStage &stage,
                                 const DenseArgCompositionCostContext &context) {
    const double carriedBytes = context.carried_index_dtype == DataType::UINT64 ? 8.0 : 4.0;
    const bool wide = context.carried_index_dtype == DataType::UINT64;
    // Picks the first number when the carried index is 64-bit and the second when it is 32-bit.
    auto pair = [&](double large, double small) { return wide ? large : small; };
    bool readsCarried = false, readsIntermediate = false, writesPublic = false;
    switch (stage.role) {
        case Role::Whole:
            writesPublic = true;
            break;
        case Role::First:
            break;
        case Role::Middle:
            readsCarried = readsIntermediate = true;
            break;
        case Role::Last:
            readsCarried = readsIntermediate = writesPublic = true;
            break;
        default:
            throw std::logic_error("Unknown dense ARG composition stage role.");
    }
    const double v = readsCarried ? 4.0 : elementBytes(context.input_dtype);
    const double writtenPerOutput =
        writesPublic ? (context.produce_value ? elementBytes(context.value_output_dtype) : 0.0) +
                           (context.produce_index ? elementBytes(context.index_output_dtype) : 0.0)
                     : 4.0 + carriedBytes;
    double bytesIn = static_cast<double>(stage.input_elements) * (v + (readsCarried ? carriedBytes : 0.0));
    if (readsIntermediate && context.l2_bytes != 0 && static_cast<double>(context.l2_bytes) >= bytesIn)
        bytesIn *= 0.125;
    const double bytes = static_cast<double>(stage.output_elements) * writtenPerOutput + bytesIn;
    const uint64_t r = stage.reduction_size, w = stage.inner_size, o = stage.outer_size;

    double factor = 1.0, multiplier = 1.0;
    if (stage.path == CubReductionPath::Full) {
        const uint64_t c = stage.input_elements == 0 ? 1 : ceilDiv(stage.input_elements, 32);
        factor = occupancyFactor(c, 1.1);
        multiplier = pair(1.5, 1.0);
    } else if (stage.path == CubReductionPath::FixedSegment) {
        // Elements per 16-byte vector, at least one. Lanes are then the power of two that covers
        // the row, at most 32: with r = 100 and 4-byte values there are 25 vectors and so 32
        // lanes.
        const uint64_t perVector = std::max<uint64_t>(1, static_cast<uint64_t>(16.0 / v));
        const uint64_t vectorsPerRow = ceilDiv(r, perVector);
        uint64_t lanes = 1;
        while (lanes < 32 && lanes < vectorsPerRow)
            lanes *= 2;
        const uint64_t laneTotal = saturatingMul(lanes, stage.output_elements);
        // 32768 lanes are 1024 warps of 32, the point from which occupancyFactor is 1.
        const uint64_t warps = laneTotal >= 32768 ? 1024 : ceilDiv(laneTotal, 32);
        factor = laneTotal >= 32768 ? 1.0 : occupancyFactor(warps, 1.1);
        // Below 256 warps the row length is ignored, because the occupancy factor already
        // dominates. Above that, short rows are charged heavily, up to 45 times for r <= 16 with
        // small values and a 64-bit index.
        if (warps < 256)
            multiplier = pair(1.5, 1.0);
        else if (r <= 16)
            multiplier = v > 2 ? pair(30, 20) : pair(45, 30);
        else if (r <= 24)
            multiplier = v > 2 ? pair(6, 4) : pair(12, 8);
        else if (r <= 31)
            multiplier = v < 3 ? pair(6, 4) : pair(3, 2);
        else
            multiplier = (r >= 64 || v > 2) ? pair(1.5, 1.0) : pair(3, 2);
    } else if (w <= 32) {
        const uint64_t warps = saturatingMul(8, o);
        factor = occupancyFactor(warps, 1.1);
        if (warps < 256)
            multiplier = pair(1.5, 1.0);
        else if (r <= 24)
            multiplier = v > 2 ? pair(4.5, 3) : pair(6, 4);
        else if (r <= 31)
            multiplier = v > 2 ? pair(1.875, 1.25) : pair(2.25, 1.5);
        else
            multiplier = v < 3 ? pair(1.875, 1.25) : pair(1.65, 1.1);
    } else {
        // Wide rows: the widest vector the row's byte length allows, 8 to 32 lanes per row and a
        // reduction split of up to 8 parts.
        const uint64_t valueBytes = static_cast<uint64_t>(v);
        // Example: w = 100 with 2-byte values gives 200 bytes, which 16 does not divide but 8
        // does, so a vector holds 4 values, the row has 25 vectors, and 32 lanes cover it in one
        // tile. With o = 10 and a large r the split reaches 8, and warps is 10 * 8 * 32 / 32 + 1 =
        // 81.
        const uint64_t rowBytes = saturatingMul(w, valueBytes);
        uint64_t vectorBytes = 2;
        for (uint64_t candidate : {16ull, 8ull, 4ull})
            if (rowBytes % candidate == 0) {
                vectorBytes = candidate;
                break;
            }
        vectorBytes = std::max(vectorBytes, valueBytes);
        const uint64_t perVector = std::max<uint64_t>(1, vectorBytes / valueBytes);
        const uint64_t vectors = ceilDiv(w, perVector);
        const uint64_t lanes = vectors <= 8 ? 8 : (vectors <= 16 ? 16 : 32);
        const uint64_t rowTiles = saturatingMul(ceilDiv(vectors, lanes), o);
        uint64_t split = 1;
        while (split < 8 && split < r && saturatingMul(rowTiles, split) * lanes < 32768)
            split *= 2;
        const uint64_t warps = std::min<uint64_t>(saturatingMul(saturatingMul(rowTiles, split), lanes) / 32 + 1, 1024);
        factor = occupancyFactor(warps, 1.1);
        // The cheapest case needs a 32-bit index, values wider than one byte, a row of whole
        // 16-byte vectors and no partly filled tile. With 4-byte values w = 128 qualifies, while w
        // = 100 does not, since 100 is not a multiple of 32 * 4.
        const bool fast = !wide && valueBytes > 1 && rowBytes % 16 == 0 && w % (lanes * perVector) == 0;
        multiplier = fast ? 1.0 : (v > 2 ? pair(2.775, 1.85) : pair(4.125, 2.75));
    }
    return factor * bytes * multiplier;
}

uint64_t queryGpuL2Bytes(int gpuNum, const char *failurePrefix) {
    int value = 0;
    const cudaError_t status = cudaDeviceGetAttribute(&value, cudaDevAttrL2CacheSize, gpuNum);
    // Reading the last error clears it, so a later CUDA check does not report this failure again.
    // The message uses the saved status and is not affected by that.
    if (status != cudaSuccess) {
        (void)cudaGetLastError();
        throw std::runtime_error(std::string(failurePrefix) + cudaGetErrorString(status));
    }
    // A negative answer becomes 0, which the cost functions take as no L2 discount.
    return value < 0 ? 0 : static_cast<uint64_t>(value);
}

DenseValueCompositionCostContext denseValueCompositionCostContext(DataType inputType, DataType outputType,
                                                                  const Stream &stream) {
    // Queries the device on each call and throws std::runtime_error if that fails, so planning
    // with costs needs a GPU number the runtime accepts.
    return DenseValueCompositionCostContext{
        inputType, outputType,
        queryGpuL2Bytes(stream.getGpuNum(), "Failed to query GPU L2 size for dense reduction planning: ")};
}

}  // namespace VexaImplementation
