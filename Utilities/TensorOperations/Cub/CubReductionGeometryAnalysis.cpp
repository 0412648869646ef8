// Reduction geometry analysis: (dimensions, strides, axes) to the counts, output shape and kernel
// family of a reduction; see CubReduction.h.
#include "Utilities/TensorOperations/Cub/CubReduction.h"

#include "DeepLearning/Implementation/Tensor/NotImplementedException.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

// 2^63 - 1, the largest element count accepted. analyzeGeometry tests the products against it
// after computing them in uint64_t, so a count between this limit and 2^64 gets a limit error
// rather than an overflow error.
constexpr uint64_t int64LimitOfGeometry = 9223372036854775807ull;
// 2^31 - 1, the largest segment length a FixedSegment reduction may have; a length equal to it
// still passes.
constexpr uint64_t fixedSegmentIntLimit = 2147483647ull;

uint64_t checkedProduct(uint64_t a, uint64_t b, const char *what) {
    uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r))
        throw std::invalid_argument(std::string("CUB tensor reduction ") + what + " overflows uint64_t.");
    return r;
}

// Row-major strides in elements, built from the innermost axis outward: dimensions [2, 3, 4] give
// [12, 4, 1]. Empty dimensions give empty strides, which validate() then rejects. Size-1 axes also
// get the running product as their stride, and analyzeGeometry compares these values exactly.
std::vector<uint64_t> denseStrides(const std::vector<uint64_t> &dimensions) {
    std::vector<uint64_t> strides(dimensions.size(), 1);
    uint64_t running = 1;
    for (size_t i = dimensions.size(); i-- > 0;) {
        strides[i] = running;
        if (i > 0)
            running = checkedProduct(running, dimensions[i], "input element count");
    }
    // The total element count appears in no stride, so the loop leaves axis 0 out; this product is
    // formed only for its overflow check.
    if (!dimensions.empty())
        checkedProduct(running, dimensions[0], "input element count");
    return strides;
}

/// Product of the dimensions at `axes`, as the payload-transpose size helper names its overflow.
uint64_t payloadTransposeSize(const std::vector<uint64_t> &dims, const std::vector<uint32_t> &axes,
                              const char *name) {
    uint64_t product = 1;
    for (uint32_t axis : axes)
        if (__builtin_mul_overflow(product, dims[axis], &product))
            throw std::invalid_argument(std::string("CUB VIEW-DIRECT-2B ") + name + " size overflows uint64_t.");
    return product;
}

// Sets the preconditions for the rest of the analysis and must run before anything indexes strides
// or dims by axis. Zero strides are not refused here; flattenAffineAxisRange and
// densePhysicalOrder turn them down for axes larger than 1.
void validate(const std::vector<uint64_t> &dims, const std::vector<uint64_t> &strides,
              const std::vector<uint32_t> &axes) {
    if (dims.empty())
        throw std::invalid_argument("CUB tensor reduction requires at least one input dimension.");
    if (strides.size() != dims.size())
        throw std::invalid_argument("CUB tensor reduction input stride rank must match the input rank.");
    if (dims.size() > 4294967295ull)
        throw std::invalid_argument("CUB tensor reduction rank exceeds the uint32 axis representation limit.");
    if (axes.empty())
        throw std::invalid_argument("CUB tensor reduction requires at least one reduction axis.");
    if (axes.size() > dims.size())
        throw std::invalid_argument("CUB tensor reduction has more reduction axes than input dimensions.");
    // Strictly increasing axes let later code take axes.front() and axes.back() as the bounds of
    // the reduced range and test contiguity by comparing neighbours.
    for (size_t i = 0; i < axes.size(); ++i) {
        if (axes[i] >= dims.size())
            throw std::invalid_argument("CUB tensor reduction axis is outside the input rank.");
        if (i > 0 && axes[i] <= axes[i - 1])
            throw std::invalid_argument("CUB tensor reduction axes must be unique and strictly increasing.");
    }
    // With every dimension at least 1, all extents are at least 1, so the count - 1 terms in
    // choosePitched cannot wrap below zero.
    for (uint64_t d : dims)
        if (d == 0)
            throw std::invalid_argument("CUB tensor reduction does not support zero-sized tensor dimensions.");
}

// Groups the axes into alternating retained and reduced runs. For dimensions [2, 3, 4, 5] with
// axes 1 and 3 reduced, the runs are 2 retained, 3 reduced, 4 retained, 5 reduced. Size-1 axes are
// skipped and so never split a run.
CubReductionDenseRunGeometry denseRuns(const std::vector<uint64_t> &dims, const std::vector<uint64_t> &strides,
                                       const std::vector<bool> &reduced) {
    CubReductionDenseRunGeometry runs;
    for (size_t axis = 0; axis < dims.size(); ++axis) {
        if (dims[axis] == 1)
            continue;
        if (!runs.runs.empty() && runs.runs.back().retained == !reduced[axis]) {
            CubReductionDenseRun &run = runs.runs.back();
            if (__builtin_mul_overflow(run.extent, dims[axis], &run.extent))
                throw std::invalid_argument("CUB tensor reduction dense run extent overflows uint64_t.");
            // Axes arrive outermost first, so the last one merged is the innermost and its stride
            // becomes the run's stride.
            run.stride = strides[axis];
            continue;
        }
        CubReductionDenseRun run;
        run.retained = !reduced[axis];
        run.extent = dims[axis];
        run.stride = strides[axis];
        run.domain_stride = 1;
        runs.runs.push_back(run);
    }
    // Two separate running products, walked from the innermost run outward, give each run its
    // stride within its own index space. In the 2, 3, 4, 5 example the reduced runs 5 and 3 get
    // domain strides 1 and 5, and the retained runs 4 and 2 get 1 and 4.
    uint64_t retainedDomain = 1, reducedDomain = 1;
    for (size_t i = runs.runs.size(); i-- > 0;) {
        CubReductionDenseRun &run = runs.runs[i];
        uint64_t &domain = run.retained ? retainedDomain : reducedDomain;
        run.domain_stride = domain;
        if (__builtin_mul_overflow(domain, run.extent, &domain))
            throw std::invalid_argument(run.retained ? "CUB tensor reduction dense retained-run domain overflows uint64_t."
                                                     : "CUB tensor reduction dense reduced-run domain overflows uint64_t.");
        ++(run.retained ? runs.retained_run_count : runs.reduced_run_count);
    }
    return runs;
}

/// The physical axis order of a dense permutation, or empty when the layout is not one.
std::optional<std::vector<uint32_t>> densePhysicalOrder(const std::vector<uint64_t> &dims,
                                                        const std::vector<uint64_t> &strides, uint64_t inputElements) {
    // Only axes larger than 1 take part, since the stride of a size-1 axis never moves the
    // address. If every axis has size 1 the result is an empty order, which still counts as a
    // dense layout.
    std::vector<uint32_t> order;
    for (uint32_t axis = 0; axis < dims.size(); ++axis)
        if (dims[axis] > 1) {
            if (strides[axis] == 0)
                return std::nullopt;
            order.push_back(axis);
        }
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return strides[a] > strides[b]; });
    // Checks from the smallest stride up that each axis starts exactly where the previous ones
    // end, so there are no gaps and no overlaps. Dimensions [2, 3] with strides [1, 2] sort to [1,
    // 0]; axis 0 needs stride 1, axis 1 needs stride 2, and the product ends at 6. Two axes with
    // equal strides always fail here.
    uint64_t expected = 1;
    for (size_t i = order.size(); i-- > 0;) {
        if (strides[order[i]] != expected)
            return std::nullopt;
        if (__builtin_mul_overflow(expected, dims[order[i]], &expected))
            return std::nullopt;
    }
    if (expected != inputElements)
        return std::nullopt;
    return order;
}

// An empty axis list gives 1, which choosePermutationAware relies on when nothing lies before or
// after the reduced block. Unlike payloadTransposeSize, it takes the whole error message.
uint64_t productOver(const std::vector<uint64_t> &dims, const std::vector<uint32_t> &axes, const char *overflow) {
    uint64_t product = 1;
    for (uint32_t axis : axes)
        if (__builtin_mul_overflow(product, dims[axis], &product))
            throw std::invalid_argument(overflow);
    return product;
}

// Tries three layouts on a dense permuted input and records at most one: reduced axes physically
// last, a reduced block between outer and inner axes, then the payload transpose. It needs
// physical_axis_order, reduction_size and output_elements already set. When none fits it leaves g
// unchanged and the caller decides what follows.
void choosePermutationAware(CubReductionGeometry &g, const std::vector<uint64_t> &dims,
                            const std::vector<bool> &reduced) {
    const std::vector<uint32_t> &p = g.physical_axis_order;
    std::vector<uint32_t> retainedLogical;
    for (uint32_t axis = 0; axis < dims.size(); ++axis)
        if (!reduced[axis] && dims[axis] > 1)
            retainedLogical.push_back(axis);

    // Stays at p.size() when every reduced axis has size 1, because the physical order omits such
    // axes. The tail is then empty, and the input can still match the first layout with segments
    // of one element.
    size_t firstReduced = p.size();
    for (size_t i = 0; i < p.size(); ++i)
        if (reduced[p[i]]) {
            firstReduced = i;
            break;
        }
    bool tailAllReduced = true;
    for (size_t i = firstReduced; i < p.size(); ++i)
        tailAllReduced = tailAllReduced && reduced[p[i]];
    const std::vector<uint32_t> prefix(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(firstReduced));
    const std::vector<uint32_t> tail(p.begin() + static_cast<std::ptrdiff_t>(firstReduced), p.end());
    // The retained axes must also lie in memory in their logical order, or the consecutive
    // segments would come out in the wrong output order. With dimensions [4, 3, 2], strides [1, 8,
    // 4] and axis 0 reduced, the physical order is [1, 2, 0], the prefix [1, 2] matches, and each
    // output is a segment of 4 elements.
    if (tailAllReduced && prefix == retainedLogical) {
        const uint64_t r = productOver(dims, tail, "CUB permutation-aware contiguous reduction size overflows uint64_t.");
        const uint64_t o = productOver(dims, prefix, "CUB permutation-aware contiguous output size overflows uint64_t.");
        if (r != g.reduction_size || o != g.output_elements)
            throw std::logic_error("CUB permutation-aware contiguous geometry is internally inconsistent.");
        // No return is needed: the reduced block now reaches the end of the physical order, so
        // nothing lies after it and neither layout below can be recorded as well.
        g.permutation_aware_contiguous = true;
    }

    // The reduced entries of the physical order as one unbroken block [blockBegin, blockEnd).
    size_t blockBegin = p.size(), blockEnd = p.size();
    bool oneBlock = false;
    if (firstReduced < p.size()) {
        blockBegin = firstReduced;
        blockEnd = blockBegin;
        while (blockEnd < p.size() && reduced[p[blockEnd]])
            ++blockEnd;
        oneBlock = true;
        // A reduced axis beyond the end of the block means the reduced axes are split in memory,
        // which neither remaining layout can describe.
        for (size_t i = blockEnd; i < p.size(); ++i)
            oneBlock = oneBlock && !reduced[p[i]];
    }
    if (!oneBlock)
        return;
    const std::vector<uint32_t> before(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(blockBegin));
    const std::vector<uint32_t> block(p.begin() + static_cast<std::ptrdiff_t>(blockBegin),
                                      p.begin() + static_cast<std::ptrdiff_t>(blockEnd));
    const std::vector<uint32_t> after(p.begin() + static_cast<std::ptrdiff_t>(blockEnd), p.end());

    const char *tiledOverflow = "CUB permutation-aware tiled geometry size overflows uint64_t.";
    const uint64_t outer = productOver(dims, before, tiledOverflow);
    const uint64_t inner = productOver(dims, after, tiledOverflow);
    if (inner > 1) {
        // The tiled walk can write its outputs in two orders, so the logical order of the retained
        // axes has to equal one of these concatenations. If there are no outer axes the two are
        // the same and the first test wins, giving inner_before_outer = false.
        std::vector<uint32_t> outerThenInner = before, innerThenOuter = after;
        outerThenInner.insert(outerThenInner.end(), after.begin(), after.end());
        innerThenOuter.insert(innerThenOuter.end(), before.begin(), before.end());
        std::optional<bool> innerBeforeOuter;
        if (outerThenInner == retainedLogical)
            innerBeforeOuter = false;
        else if (innerThenOuter == retainedLogical)
            innerBeforeOuter = true;
        if (innerBeforeOuter.has_value()) {
            CubReductionPermutationAwareTiledGeometry t;
            t.outer_axes = before;
            t.reduction_axes = block;
            t.inner_axes = after;
            t.retained_axes = retainedLogical;
            t.outer_size = outer;
            t.reduction_size = productOver(dims, block, tiledOverflow);
            t.inner_size = inner;
            t.inner_before_outer = *innerBeforeOuter;
            g.permutation_aware_tiled = t;
            return;
        }
    }

    // Both A and B need at least one axis. This also stops a layout whose reduced block is
    // physically last but whose retained axes are out of order.
    if (before.empty() || after.empty())
        return;
    // Tries each way of cutting the axes after the block into B followed by payload. For physical
    // order [1, 3, 0, 2] with axis 3 reduced, A is [1]; at k = 1, B is [0] and the payload is [2],
    // and B, A, payload gives the logical order [0, 1, 2]. A cut with an empty payload is the
    // inner-then-outer order, which the tiled test above has already taken.
    for (size_t k = 1; k <= after.size(); ++k) {
        const std::vector<uint32_t> b(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(k));
        const std::vector<uint32_t> payload(after.begin() + static_cast<std::ptrdiff_t>(k), after.end());
        std::vector<uint32_t> logical = b;
        logical.insert(logical.end(), before.begin(), before.end());
        logical.insert(logical.end(), payload.begin(), payload.end());
        if (logical != retainedLogical)
            continue;
        CubReductionPayloadTransposeTiledGeometry t;
        t.a_axes = before;
        t.reduction_axes = block;
        t.b_axes = b;
        t.payload_axes = payload;
        t.a_size = payloadTransposeSize(dims, before, "A");
        t.reduction_size = payloadTransposeSize(dims, block, "reduction");
        t.b_size = payloadTransposeSize(dims, b, "B");
        t.payload_size = payloadTransposeSize(dims, payload, "payload");
        if (t.a_size < 2 || t.b_size < 2 || t.reduction_size != g.reduction_size)
            return;
        uint64_t ab = 0, abp = 0;
        if (__builtin_mul_overflow(t.a_size, t.b_size, &ab) || __builtin_mul_overflow(ab, t.payload_size, &abp) ||
            abp != g.output_elements)
            throw std::logic_error("CUB VIEW-DIRECT-2B retained-output geometry is internally inconsistent.");
        g.payload_transpose_tiled = t;
        return;
    }
}

// Fits a view with gaps between its rows into outer, reduction and inner levels. It needs
// contiguous axes, and outer_size, reduction_size and inner_size already computed. A layout that
// does not fit is left unrecorded rather than reported, so that analyzeGeometry can refuse it.
void choosePitched(CubReductionGeometry &g, const std::vector<uint64_t> &dims, const std::vector<uint64_t> &strides) {
    const uint32_t first = g.axes.front(), last = g.axes.back();
    // A range with no axes, such as the outer one when axis 0 is reduced, flattens to count 1 and
    // stride 1, so an absent level needs no special case.
    const auto outer = flattenAffineAxisRange(dims, strides, 0, first);
    const auto middle = flattenAffineAxisRange(dims, strides, first, last + 1);
    const auto inner = flattenAffineAxisRange(dims, strides, last + 1, g.rank);
    if (!outer || !middle || !inner)
        return;
    if (outer->count != g.outer_size || middle->count != g.reduction_size || inner->count != g.inner_size)
        throw std::logic_error("CUB pitched tiled flattened extents are internally inconsistent.");
    if (inner->count > 1 && inner->stride != 1)
        return;
    // A row of inner elements must end before the next reduction step begins, otherwise
    // neighbouring rows would overlap.
    if (middle->count > 1 && middle->stride < inner->count)
        return;
    uint64_t span = 0;
    // One outer block covers (reduction - 1) * reduction stride + inner elements, and the next
    // must not start inside it. Dimensions [2, 3, 4] with strides [20, 5, 1] and axis 1 reduced
    // need an outer stride of at least 2 * 5 + 4 = 14, so 20 fits.
    if (outer->count > 1) {
        uint64_t minimum = 0;
        if (__builtin_mul_overflow(middle->count - 1, middle->stride, &minimum) ||
            __builtin_add_overflow(minimum, inner->count, &minimum) || outer->stride < minimum)
            return;
    }
    // Computes the largest element offset of the walk only to prove that it fits in uint64_t; the
    // value is not kept. For the [2, 3, 4] example it is 20 + 10 + 3 = 33.
    uint64_t a = 0, b = 0;
    if (__builtin_mul_overflow(outer->count - 1, outer->count > 1 ? outer->stride : 0, &a) ||
        __builtin_mul_overflow(middle->count - 1, middle->count > 1 ? middle->stride : 0, &b) ||
        __builtin_add_overflow(a, b, &span) || __builtin_add_overflow(span, inner->count - 1, &span))
        return;
    CubReductionPitchedTiledGeometry t;
    t.outer_size = outer->count;
    t.reduction_size = middle->count;
    t.inner_size = inner->count;
    // Levels of extent 1 get fixed strides, so the stored geometry does not depend on a stride
    // that is never stepped: 0 for the outer level, the inner extent for the reduction level.
    t.outer_stride = outer->count > 1 ? outer->stride : 0;
    t.reduction_stride = middle->count > 1 ? middle->stride : inner->count;
    g.pitched_tiled = t;
}

// Selects the tiled path for a recorded pitched layout; pitched_tiled must be set. The gaps exist
// only in the input: the output is dense, with consecutive outer blocks inner_size apart. The path
// is tiled even when inner_size is 1.
void usePitched(CubReductionGeometry &g) {
    const CubReductionPitchedTiledGeometry &t = *g.pitched_tiled;
    if (t.outer_size != g.outer_size || t.reduction_size != g.reduction_size || t.inner_size != g.inner_size)
        throw std::logic_error("CUB pitched tiled geometry is internally inconsistent.");
    uint64_t product = 0;
    if (__builtin_mul_overflow(t.outer_size, t.inner_size, &product))
        throw std::invalid_argument("CUB pitched tiled output size overflows uint64_t.");
    if (product != g.output_elements)
        throw std::logic_error("CUB pitched tiled retained-output size is internally inconsistent.");
    g.output_outer_stride = g.inner_size;
    g.output_inner_stride = 1;
    g.transposed_output[0] = g.transposed_output[1] = false;
    g.path = CubReductionPath::TiledFixedSegment;
}

// Ends the analysis for a valid request whose layout matches no path, with a different exception
// type from the std::invalid_argument used for malformed arguments.
[[noreturn]] void refuseLayout() {
    throw NotImplementedException(
        "Unsupported CUB tensor-reduction geometry: no ordained production reducer owns this layout. "
        "Materialize/reorder the view or add an explicit high-efficiency reduction strategy for this geometry.");
}

}  // namespace

bool isDirectDenseReductionPath(CubReductionPath path) {
    return path == CubReductionPath::Full || path == CubReductionPath::FixedSegment ||
           path == CubReductionPath::TiledFixedSegment;
}

// Walks from the innermost axis outward; each axis larger than 1 must have the stride at which the
// axes inside it end. Dimensions [2, 3] with strides [6, 2] flatten to count 6 and stride 2,
// because 3 * 2 = 6. The next expected stride is computed for the outermost axis too, so an
// overflow there also gives an empty result.
std::optional<CubReductionAffineAxisRange> flattenAffineAxisRange(const std::vector<uint64_t> &dimensions,
                                                                  const std::vector<uint64_t> &strides,
                                                                  uint32_t firstAxis, uint32_t endAxis) {
    CubReductionAffineAxisRange range;
    uint64_t expected = 0;
    for (uint32_t axis = endAxis; axis-- > firstAxis;) {
        const uint64_t d = dimensions[axis];
        if (__builtin_mul_overflow(range.count, d, &range.count))
            return std::nullopt;
        if (d == 1)
            continue;
        if (!range.has_non_unit_axis) {
            if (strides[axis] == 0)
                return std::nullopt;
            range.stride = strides[axis];
            range.has_non_unit_axis = true;
        } else if (strides[axis] != expected) {
            return std::nullopt;
        }
        if (__builtin_mul_overflow(d, strides[axis], &expected))
            return std::nullopt;
    }
    return range;
}

// Validates, counts elements, records every layout fact that holds, then picks exactly one path or
// throws. The order matters: the layout helpers and the composition planner read fields set
// earlier in this function. Natural dense inputs are settled first, and only other strides reach
// the permuted and pitched layouts.
CubReductionGeometry CubReduction::analyzeGeometry(const std::vector<uint64_t> &dims,
                                                   const std::vector<uint64_t> &strides,
                                                   const std::vector<uint32_t> &axes) {
    validate(dims, strides, axes);
    CubReductionGeometry g;
    g.axes = axes;
    g.rank = static_cast<uint32_t>(dims.size());
    std::vector<bool> reduced(dims.size(), false);
    for (uint32_t axis : axes)
        reduced[axis] = true;

    g.input_elements = g.reduction_size = g.output_elements = 1;
    g.output_dimensions = dims;
    for (size_t axis = 0; axis < dims.size(); ++axis) {
        g.input_elements = checkedProduct(g.input_elements, dims[axis], "input element count");
        if (reduced[axis]) {
            g.reduction_size = checkedProduct(g.reduction_size, dims[axis], "reduction element count");
            g.output_dimensions[axis] = 1;
        } else {
            g.output_elements = checkedProduct(g.output_elements, dims[axis], "output element count");
            g.retained_dimensions.push_back(dims[axis]);
        }
    }
    if (g.retained_dimensions.empty())
        g.retained_dimensions = {1};
    if (g.input_elements > int64LimitOfGeometry)
        throw std::invalid_argument("CUB tensor reduction input element count exceeds CUB's int64 item-count limit.");
    if (g.output_elements > int64LimitOfGeometry)
        throw std::invalid_argument(
            "CUB tensor reduction output element count exceeds CUB's int64 segment-count limit.");

    // Compares all strides, including those of size-1 axes. A view that differs only there, such
    // as dimensions [2, 1, 3] with strides [3, 1, 1], is not natural and is recognised as a dense
    // permutation below instead.
    const bool naturalDense = strides == denseStrides(dims);
    if (naturalDense)
        g.dense_run_geometry = denseRuns(dims, strides, reduced);

    // Contiguity is judged by axis number. For separate axes outer_size and inner_size stay 0
    // here, and only the permutation-aware tiled branch fills them in later.
    g.contiguous_axes = true;
    for (size_t i = 1; i < axes.size(); ++i)
        g.contiguous_axes = g.contiguous_axes && axes[i] == axes[i - 1] + 1;
    if (g.contiguous_axes) {
        g.outer_size = g.inner_size = 1;
        for (uint32_t axis = 0; axis < axes.front(); ++axis)
            g.outer_size = checkedProduct(g.outer_size, dims[axis], "outer size");
        for (uint32_t axis = axes.back() + 1; axis < dims.size(); ++axis)
            g.inner_size = checkedProduct(g.inner_size, dims[axis], "inner size");
        g.output_outer_stride = g.inner_size;
        g.output_inner_stride = 1;
    }

    // This also holds for natural dense inputs, so dense_physical_permutation alone does not mean
    // that the axes are out of order.
    if (std::optional<std::vector<uint32_t>> order = densePhysicalOrder(dims, strides, g.input_elements)) {
        g.dense_physical_permutation = true;
        g.physical_axis_order = std::move(*order);
    }

    // A single output is a full reduction however the axes are spread. For dimensions [2, 3, 4],
    // reducing axis 1 leaves an inner size of 4 and is tiled, reducing axis 2 gives fixed segments
    // of 4, and reducing axes 0 and 2 needs a composition.
    if (naturalDense) {
        if (g.output_elements == 1) {
            g.path = CubReductionPath::Full;
        } else if (g.contiguous_axes) {
            g.path = g.inner_size > 1 ? CubReductionPath::TiledFixedSegment : CubReductionPath::FixedSegment;
            requireExecutableFixedSegmentSize(g);
        } else {
            // Only the existence of a plan is checked and the plan is dropped; the geometry keeps
            // just the path. Axes separated by a size-1 axis also get here: dimensions [2, 3, 1,
            // 4] with axes 1 and 3 form a single reduced run of 12.
            if (!makeStructuralDenseCompositionPlan(g, dims).has_value())
                throw std::logic_error(
                    "DENSE-GATE-FINAL invariant violated: dense disjoint reduction has no all-direct composition plan.");
            g.path = CubReductionPath::ComposedDense;
        }
        return g;
    }

    if (g.dense_physical_permutation && g.output_elements > 1)
        choosePermutationAware(g, dims, reduced);
    // The pitched layout is the fallback, tried only when no permuted layout matched. Rank-1 views
    // are left out because the strided full reduction below handles them.
    if (!g.permutation_aware_contiguous && !g.permutation_aware_tiled && !g.payload_transpose_tiled && g.rank > 1 &&
        g.contiguous_axes)
        choosePitched(g, dims, strides);

    if (g.permutation_aware_contiguous) {
        // outer_size and inner_size keep the values taken from the logical axis order. In the [4,
        // 3, 2] example they are 1 and 6 although the path is FixedSegment, so the segment layout
        // must be read from reduction_size and output_elements.
        g.path = CubReductionPath::FixedSegment;
        requireExecutableFixedSegmentSize(g);
    } else if (g.output_elements == 1) {
        if (g.dense_physical_permutation) {
            // The elements fill one block without gaps, so a single output can be folded from it
            // as if it were in natural order.
            g.path = CubReductionPath::Full;
        } else if (g.rank == 1) {
            g.path = CubReductionPath::Full;
            g.strided_full_reduction = true;
            g.input_stride = strides[0];
        } else if (g.pitched_tiled) {
            // Reached by evenly strided views of higher rank: dimensions [2, 3] with strides [6,
            // 2] and both axes reduced become one reduction level of 6 elements at stride 2, with
            // outer and inner sizes of 1.
            usePitched(g);
        } else {
            refuseLayout();
        }
    } else if (g.permutation_aware_tiled) {
        const CubReductionPermutationAwareTiledGeometry &t = *g.permutation_aware_tiled;
        if (t.inner_size < 2 || t.reduction_size != g.reduction_size)
            throw std::logic_error("CUB permutation-aware tiled geometry is internally inconsistent.");
        uint64_t product = 0;
        if (__builtin_mul_overflow(t.outer_size, t.inner_size, &product))
            throw std::invalid_argument("CUB permutation-aware tiled output size overflows uint64_t.");
        if (product != g.output_elements)
            throw std::logic_error("CUB permutation-aware tiled retained-output size is internally inconsistent.");
        // Replaces the sizes derived from logical axis positions with the physical ones that the
        // kernel walks.
        g.outer_size = t.outer_size;
        g.inner_size = t.inner_size;
        // The logical output is [inner, outer], so stepping the outer index moves by 1 and
        // stepping the inner index by outer_size. With outer 4 and inner 3, the result for outer o
        // and inner i lands at i * 4 + o.
        if (t.inner_before_outer) {
            g.output_outer_stride = 1;
            g.output_inner_stride = g.outer_size;
            g.transposed_output[0] = g.transposed_output[1] = true;
        } else {
            g.output_outer_stride = g.inner_size;
            g.output_inner_stride = 1;
        }
        g.path = CubReductionPath::TiledFixedSegment;
    } else if (g.payload_transpose_tiled) {
        const CubReductionPayloadTransposeTiledGeometry &t = *g.payload_transpose_tiled;
        if (t.reduction_size != g.reduction_size || t.a_size < 2 || t.b_size < 2)
            throw std::logic_error("CUB VIEW-DIRECT-2B geometry is internally inconsistent.");
        // The extents of this walk are only in payload_transpose_tiled; outer_size, inner_size and
        // the output strides of the geometry are not adapted to it.
        g.path = CubReductionPath::TiledFixedSegment;
    } else if (g.pitched_tiled) {
        usePitched(g);
    } else {
        refuseLayout();
    }
    return g;
}

// The strides are built before validation, so an element count beyond uint64_t is reported ahead
// of any axis error.
CubReductionGeometry CubReduction::analyzeGeometry(const std::vector<uint64_t> &dimensions,
                                                   const std::vector<uint32_t> &axes) {
    return analyzeGeometry(dimensions, denseStrides(dimensions), axes);
}

CubReductionGeometry CubReduction::analyzeGeometry(const std::vector<uint64_t> &dimensions, uint32_t axis) {
    return analyzeGeometry(dimensions, std::vector<uint32_t>{axis});
}

// The operation is checked first, so an unsupported one is reported before any problem with the
// shape or axes.
CubReductionGeometry CubReduction::analyzeValueGeometry(CubReductionOp op, const std::vector<uint64_t> &dimensions,
                                                        const std::vector<uint32_t> &axes) {
    requireSupportedCubReductionOp(op);
    CubReductionGeometry g = analyzeGeometry(dimensions, axes);
    requireExecutableFixedSegmentSize(g);
    return g;
}

CubReductionGeometry CubReduction::analyzeValueGeometry(CubReductionOp op, const std::vector<uint64_t> &dimensions,
                                                        const std::vector<uint64_t> &strides,
                                                        const std::vector<uint32_t> &axes) {
    requireSupportedCubReductionOp(op);
    CubReductionGeometry g = analyzeGeometry(dimensions, strides, axes);
    requireExecutableFixedSegmentSize(g);
    return g;
}

// Limits FixedSegment only; a tiled or full reduction of the same size passes. It reads path, so
// it has to be called after the path is chosen.
void CubReduction::requireExecutableFixedSegmentSize(const CubReductionGeometry &geometry) {
    if (geometry.path == CubReductionPath::FixedSegment && geometry.reduction_size > fixedSegmentIntLimit)
        throw std::invalid_argument("CUB fixed-size segmented reduction segment size exceeds its int limit.");
}

// Keeps at least one dimension: an input of all ones gives [1], because an empty shape would be
// rejected by validate().
std::vector<uint64_t> CubReduction::stripSingletonDimensions(const std::vector<uint64_t> &dimensions) {
    std::vector<uint64_t> stripped;
    for (uint64_t d : dimensions)
        if (d != 1)
            stripped.push_back(d);
    if (stripped.empty())
        stripped.push_back(1);
    return stripped;
}

// Initialization is checked before the stream is asked for its GPU number, which must equal the
// device number of the tensor's placement.
void CubReduction::requireCompatibleStream(const Tensor &tensor, const Stream &stream) {
    if (!stream.isInitialized())
        throw std::invalid_argument("CUB tensor reduction requires an initialized stream.");
    if (stream.getGpuNum() != tensor.getPlacement().getDeviceNum())
        throw std::invalid_argument("CUB tensor reduction stream must belong to the input tensor's GPU.");
}

// Builds the plan anew, since analyzeGeometry keeps none. The chosen path is not consulted, so
// shapes that a single direct stage could reduce are passed to the planner too.
std::optional<CubReductionDenseCompositionPlan> CubReduction::analyzeDenseCompositionPlan(
    const std::vector<uint64_t> &dimensions, const std::vector<uint32_t> &axes) {
    const CubReductionGeometry g = analyzeGeometry(dimensions, axes);
    if (!g.dense_run_geometry.has_value())
        return std::nullopt;
    return makeStructuralDenseCompositionPlan(g, dimensions);
}

// Accepts the operation codes 0 to 7 and rejects values cast from outside that range; adding an
// operation with a higher code means raising this bound.
void requireSupportedCubReductionOp(CubReductionOp op) {
    if (static_cast<uint8_t>(op) > 7)
        throw std::invalid_argument("Unsupported CUB tensor reduction operation.");
}

}  // namespace VexaImplementation
