// The geometry of one tensor reduction: element counts, output shape and the kernel family (path)
// that walks the input. Produced by CubReduction::analyzeGeometry; pure host values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace VexaImplementation {

/// The execution family of a reduction. 3 and 4 are never produced by the analysis.
enum class CubReductionPath : uint8_t {
    /// Every input element folds into one value (also a strided rank-1 input).
    Full = 0,
    /// Each output is a segment of reduction_size consecutive input elements.
    FixedSegment = 1,
    /// A three-level [outer, reduction, inner] walk with an inner extent above 1.
    TiledFixedSegment = 2,
    /// A dense reduction over separate axis runs, run as a chain of direct stages.
    ComposedDense = 5,
};

/// Full, FixedSegment and TiledFixedSegment: the paths one kernel launch executes.
bool isDirectDenseReductionPath(CubReductionPath path);

/// A maximal sequence of neighbouring non-singleton axes that are all reduced or all retained.
struct CubReductionDenseRun {
    bool retained = false;
    /// Product of the run's dimensions.
    uint64_t extent = 1;
    /// Element stride of the run's innermost axis.
    uint64_t stride = 1;
    /// Stride of the run in the compact output index (retained) or in the reduction index (reduced).
    uint64_t domain_stride = 1;
};

/// The runs of a natural dense input, outermost first.
struct CubReductionDenseRunGeometry {
    std::vector<CubReductionDenseRun> runs;
    uint32_t reduced_run_count = 0;
    uint32_t retained_run_count = 0;
};

/// A dense permuted input whose reduced axes form one physical block between outer and inner axes.
struct CubReductionPermutationAwareTiledGeometry {
    std::vector<uint32_t> outer_axes;
    std::vector<uint32_t> reduction_axes;
    std::vector<uint32_t> inner_axes;
    /// The retained axes in logical order.
    std::vector<uint32_t> retained_axes;
    uint64_t outer_size = 1;
    uint64_t reduction_size = 1;
    uint64_t inner_size = 1;
    /// The logical order of the retained axes is the inner axes, then the outer axes.
    bool inner_before_outer = false;
};

/// A dense permuted input laid out physically as [A, reduction, B, payload] whose retained axes
/// are logically [B, A, payload].
struct CubReductionPayloadTransposeTiledGeometry {
    std::vector<uint32_t> a_axes;
    std::vector<uint32_t> reduction_axes;
    std::vector<uint32_t> b_axes;
    std::vector<uint32_t> payload_axes;
    uint64_t a_size = 1;
    uint64_t reduction_size = 1;
    uint64_t b_size = 1;
    uint64_t payload_size = 1;
};

/// A pitched three-level layout: [outer, reduction, inner] extents with element pitches; the inner
/// level has stride 1.
struct CubReductionPitchedTiledGeometry {
    uint64_t outer_size = 1;
    uint64_t reduction_size = 1;
    uint64_t inner_size = 1;
    uint64_t outer_stride = 0;
    uint64_t reduction_stride = 0;
};

struct CubReductionGeometry {
    /// Strictly increasing.
    std::vector<uint32_t> axes;
    uint32_t rank = 0;
    /// The axes are one consecutive run.
    bool contiguous_axes = false;
    uint64_t outer_size = 0;
    uint64_t inner_size = 0;
    uint64_t input_elements = 0;
    /// Elements folded into each output.
    uint64_t reduction_size = 0;
    uint64_t output_elements = 0;
    /// The input dimensions with every reduced axis set to 1.
    std::vector<uint64_t> output_dimensions;
    /// The retained dimensions in order; [1] when every axis is reduced.
    std::vector<uint64_t> retained_dimensions;
    std::optional<CubReductionDenseRunGeometry> dense_run_geometry;
    bool strided_full_reduction = false;
    uint64_t input_stride = 1;
    bool dense_physical_permutation = false;
    /// Non-singleton axes from the largest stride to the smallest.
    std::vector<uint32_t> physical_axis_order;
    bool permutation_aware_contiguous = false;
    std::optional<CubReductionPermutationAwareTiledGeometry> permutation_aware_tiled;
    std::optional<CubReductionPayloadTransposeTiledGeometry> payload_transpose_tiled;
    std::optional<CubReductionPitchedTiledGeometry> pitched_tiled;
    uint64_t output_outer_stride = 0;
    uint64_t output_inner_stride = 0;
    bool transposed_output[2] = {false, false};
    CubReductionPath path = CubReductionPath::Full;
};

/// The result of flattenAffineAxisRange: a range of axes walked as one evenly strided axis.
struct CubReductionAffineAxisRange {
    uint64_t count = 1;
    uint64_t stride = 1;
    /// Some axis of the range is larger than 1.
    bool has_non_unit_axis = false;
};

/// Whether axes [firstAxis, endAxis) of a view form one evenly strided run (size-1 axes ignored);
/// empty when a stride is 0 or does not continue the run, or a product overflows.
std::optional<CubReductionAffineAxisRange> flattenAffineAxisRange(const std::vector<uint64_t> &dimensions,
                                                                  const std::vector<uint64_t> &strides,
                                                                  uint32_t firstAxis, uint32_t endAxis);

}  // namespace VexaImplementation
