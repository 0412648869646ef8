// The reduction builders of stamped stages: the cache key, the process-wide plan cache, the plan of
// one dense reduction and the reduction output-shape rule.
#include "Utilities/Expression/StampedEquation/ReductionBuilder.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/TensorOperations/Cub/CubReduction.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

// Note [Reduction plans]
// A reduction plan depends only on the problem: the op, the input's dims, strides and type, the
// axes, the output type, the result kind and the GPU. The key holds all of it, so entries are never
// invalidated, and a plan stays valid for the stages holding it after it is evicted. Plans are built
// outside the cache's lock; two threads missing on one key both build and the later insert replaces
// the earlier value, both callers getting a valid plan. A failed build inserts nothing.

namespace {

// Plans CUB reductions and works out their output shapes. buildReduction turns a request into a
// normalized key, returns the shared plan if the cache holds one, and otherwise maps the op,
// analyzes the geometry and stores the result. The result kind decides which op mapping and which
// analysis apply. computeReductionOutputDims stands apart from the cache and takes its axis lists
// as given, without the sorting that the key gets.
constexpr size_t kBuiltReductionCacheCapacity = 10000;
// Stands for "drop every extent of 1" when it is the only squeeze axis. Next to other entries it
// is treated as an ordinary axis number, which is out of range for any tensor.
constexpr uint64_t kSqueezeEverySingleton = std::numeric_limits<uint64_t>::max();

// The shifted seed takes part in each step, so the order of the folded values matters and {2, 3}
// is mixed differently from {3, 2}.
void foldHash(size_t &seed, uint64_t value) { seed ^= value + 0x9e3779b9 + (seed << 6) + (seed >> 2); }

// Folding the length first marks where each list ends. Without it, dims {2, 3} followed by strides
// {1} would feed the same sequence as {2} followed by {3, 1}.
void foldHash(size_t &seed, const std::vector<uint64_t> &values) {
    foldHash(seed, values.size());
    for (const uint64_t value : values)
        foldHash(seed, value);
}

// std::unique removes only neighbouring duplicates, so the sort must come first: {2, 0, 2} becomes
// {0, 2}. Requests naming the same axes in another order then share one key.
std::vector<uint64_t> sortedDistinct(std::vector<uint64_t> axes) {
    std::sort(axes.begin(), axes.end());
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    return axes;
}

bool isFloatingStorageType(DataType dtype) {
    return dtype == DataType::FP16 || dtype == DataType::FP32 || dtype == DataType::FP8_E4M3 ||
           dtype == DataType::FP8_E5M2 || dtype == DataType::BF16;
}

std::vector<uint32_t> narrowAxes(const std::vector<uint64_t> &axes) {
    std::vector<uint32_t> narrowed;
    narrowed.reserve(axes.size());
    for (const uint64_t axis : axes) {
        // A plain cast would wrap, turning axis 4294967296 into axis 0 and reducing the wrong
        // dimension.
        if (axis > std::numeric_limits<uint32_t>::max())
            throw std::runtime_error("Reduction axis exceeds UINT32_MAX.");
        narrowed.push_back(static_cast<uint32_t>(axis));
    }
    return narrowed;
}

}  // namespace

size_t ReductionCacheKeyHash::operator()(const ReductionCacheKey &key) const noexcept {
    size_t seed = static_cast<uint16_t>(key.op);
    foldHash(seed, key.input_dims);
    foldHash(seed, key.input_strides);
    foldHash(seed, key.reduction_axes);
    foldHash(seed, key.squeeze_axes);
    foldHash(seed, static_cast<uint64_t>(key.input_dtype));
    foldHash(seed, static_cast<uint64_t>(key.compute_dtype));
    foldHash(seed, static_cast<uint64_t>(key.output_dtype));
    foldHash(seed, static_cast<uint64_t>(key.result_kind));
    // The cast to 32 bits first keeps a negative GPU number from being sign-extended to 64 bits:
    // -1 is folded as 4294967295.
    foldHash(seed, static_cast<uint64_t>(static_cast<uint32_t>(key.gpu_num)));
    return seed;
}

BuiltReductionCache &builtReductionCache() {
    // A function-local static is initialized once even if several threads arrive together, and all
    // callers share its entries.
    static BuiltReductionCache cache(kBuiltReductionCacheCapacity);
    return cache;
}

// Ops with no value form give nullopt, which buildReduction turns into an exception.
std::optional<CubReductionOp> cubReductionOpForExprOp(ExprOp op) {
    switch (op) {
        case ExprOp::RSUM:
            return CubReductionOp::Sum;
        case ExprOp::RMIN:
            return CubReductionOp::Min;
        case ExprOp::RMAX:
            return CubReductionOp::Max;
        case ExprOp::RPROD:
            return CubReductionOp::Product;
        case ExprOp::RAVG:
            return CubReductionOp::Mean;
        case ExprOp::RNORM1:
            return CubReductionOp::L1Norm;
        case ExprOp::RNORM2:
            return CubReductionOp::L2Norm;
        case ExprOp::RSUMSQ:
            return CubReductionOp::SumSquares;
        default:
            return std::nullopt;
    }
}

// RMIN and RMAX appear in this mapping and in the value mapping, so the op alone does not
// determine the plan. The caller's result kind selects the mapping, and it is part of the key so
// the two plans stay apart.
std::optional<CubArgReductionOp> cubArgReductionOpForExprOp(ExprOp op) {
    switch (op) {
        case ExprOp::RMIN:
        case ExprOp::RARGMIN:
        case ExprOp::RMIN_BW:
            return CubArgReductionOp::ArgMin;
        case ExprOp::RMAX:
        case ExprOp::RARGMAX:
        case ExprOp::RMAX_BW:
            return CubArgReductionOp::ArgMax;
        default:
            return std::nullopt;
    }
}

std::shared_ptr<BuiltReduction> StampedEquation::buildReduction(ExprOp op, const std::vector<uint64_t> &reduction_axes,
                                                                const std::vector<uint64_t> &squeeze_axes,
                                                                DataType input_dtype, DataType output_dtype,
                                                                DataType compute_dtype, ReductionResultKind result_kind,
                                                                const Tensor &input, int gpu_num) {
    // Only value results are held to a floating-point output; other result kinds skip this test.
    if (result_kind == ReductionResultKind::Value && !isFloatingStorageType(output_dtype))
        throw std::runtime_error("Vexa reduction stage requested unsupported floating-point output dtype.");
    if (compute_dtype != DataType::FP32)
        throw std::runtime_error("Vexa reduction stages require FP32 compute.");

    ReductionCacheKey key;
    key.op = op;
    key.input_dims = input.getDimensions();
    key.input_strides = input.getStridesElements();
    // An empty list means a reduction over all axes. Rank 3 is written out as {0, 1, 2}, so it
    // shares a plan with a request that names all three.
    if (reduction_axes.empty()) {
        for (uint64_t axis = 0; axis < key.input_dims.size(); ++axis)
            key.reduction_axes.push_back(axis);
    } else {
        key.reduction_axes = sortedDistinct(reduction_axes);
    }
    // Squeeze axes do not enter the geometry analysis below, but they are part of the key, so
    // requests differing only in them get separate entries.
    key.squeeze_axes = sortedDistinct(squeeze_axes);
    key.input_dtype = input_dtype;
    key.compute_dtype = DataType::FP32;
    key.output_dtype = output_dtype;
    key.result_kind = result_kind;
    key.gpu_num = gpu_num;

    BuiltReductionCache &cache = builtReductionCache();
    // A stored null pointer counts as a miss, so a caller never receives a null plan from here.
    if (const std::optional<std::shared_ptr<BuiltReduction>> cached = cache.get(key); cached.has_value() && *cached)
        return *cached;

    auto built = std::make_shared<BuiltReduction>();
    if (input.getDataType() != key.input_dtype)
        throw std::runtime_error("Reduction input tensor dtype does not match the compiled input dtype.");
    const std::vector<uint32_t> axes = narrowAxes(key.reduction_axes);
    if (result_kind == ReductionResultKind::Value) {
        const std::optional<CubReductionOp> valueOp = cubReductionOpForExprOp(op);
        if (!valueOp.has_value())
            throw std::runtime_error("Value-reduction planning received a non-value reduction op.");
        built->value_op = *valueOp;
        // The value analysis also receives the op, while the arg analysis works from dims, strides
        // and axes alone.
        built->geometry = CubReduction::analyzeValueGeometry(*valueOp, key.input_dims, key.input_strides, axes);
    } else {
        const std::optional<CubArgReductionOp> argOp = cubArgReductionOpForExprOp(op);
        if (!argOp.has_value())
            throw std::runtime_error("ExprOp is not a supported CUB arg reduction op.");
        built->arg_op = *argOp;
        built->geometry = CubReduction::analyzeGeometry(key.input_dims, key.input_strides, axes);
    }
    // The plan must be complete before put, because other threads can obtain the same object from
    // then on.
    built->key = key;
    cache.put(key, built);
    return built;
}

std::shared_ptr<BuiltReduction> StampedEquation::buildReduction(const std::shared_ptr<CompiledReduction> &compiled,
                                                                const Tensor &input, int gpu_num) {
    if (compiled == nullptr)
        throw std::runtime_error("buildReduction requires a compiled reduction.");
    // Compiled reductions reach the cache as value results only; an arg plan has to be requested
    // through the longer overload.
    return buildReduction(compiled->op, compiled->reductionAxes, compiled->squeezeAxes, compiled->inputDType,
                          compiled->outputDType, compiled->computeDType, ReductionResultKind::Value, input, gpu_num);
}

// Reduced axes first become 1 and squeezing then removes them: {4, 5, 6} over axis 1 gives {4, 1,
// 6}, and squeezing axis 1 gives {4, 6}. An empty reduction list leaves the dims unchanged here,
// whereas buildReduction reads it as all axes.
std::vector<uint64_t> StampedEquation::computeReductionOutputDims(const std::vector<uint64_t> &input_dims,
                                                                  const std::vector<uint64_t> &reduction_axes,
                                                                  const std::vector<uint64_t> &squeeze_axes) {
    const size_t rank = input_dims.size();
    std::vector<uint64_t> reduced = input_dims;
    for (const uint64_t axis : reduction_axes) {
        if (axis >= rank)
            throw std::runtime_error("Reduction axis out of range.");
        reduced[axis] = 1;
    }
    if (squeeze_axes.empty())
        return reduced;

    std::vector<uint64_t> output;
    // This also drops extents that were 1 before the reduction: {4, 1, 6} over axis 2 ends as {4}.
    if (squeeze_axes.size() == 1 && squeeze_axes.front() == kSqueezeEverySingleton) {
        for (const uint64_t extent : reduced)
            if (extent != 1)
                output.push_back(extent);
    } else {
        // A single forward walk matches both sequences, so squeeze_axes must be ascending and
        // without duplicates. With rank 3 and {2, 0}, axis 2 matches, 0 is never reached again,
        // and the check after the loop throws.
        size_t next = 0;
        for (size_t k = 0; k < rank; ++k) {
            if (next < squeeze_axes.size() && squeeze_axes[next] == k) {
                if (reduced[k] != 1)
                    throw std::runtime_error("Trying to squeeze axis " + std::to_string(k) + " but it has size " +
                                             std::to_string(reduced[k]) +
                                             ", can only squeeze dimensions of size 1.");
                ++next;
                continue;
            }
            output.push_back(reduced[k]);
        }
        if (next < squeeze_axes.size())
            throw std::runtime_error("Axis " + std::to_string(squeeze_axes[next]) +
                                     " was passed as a dimension to squeeze, but tensor has only " +
                                     std::to_string(rank) + " dimensions.");
    }
    // Squeezing away every dimension yields {1}, so {4, 5} reduced and squeezed over both axes is
    // a one-element tensor and not one of rank 0.
    if (output.empty())
        output.push_back(1);
    return output;
}

}  // namespace VexaImplementation
