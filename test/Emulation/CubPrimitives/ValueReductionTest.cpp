// Value reductions against a double-precision host reference, over every operation, storage type
// and layout family (full, split full, fixed segments, tiled, strided and permuted views, pitched
// rows, composed runs), plus the output checks, run-time scales and the no-allocation rule of run.
#include "ReductionTestSupport.h"

#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/TensorOperations/Cub/CubValueReductionLaunch.h"
#include "Utilities/TensorOperations/Cub/StampedCubReduction.h"

#include <VexaEmulation/TestHooks.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

using namespace ReductionTest;
using Op = CubReductionOp;
using Dims = std::vector<uint64_t>;
using Axes = std::vector<uint32_t>;

namespace {

// One row of the layout table. The name feeds the failure trace, and the path is compared with the
// one that stamping picks, so a row fails if its shape stops reaching the kernel family it was
// written for.
struct Layout {
    const char *name;
    // Logical extents, slowest-varying first.
    Dims dims;
    /// Empty: dense. Otherwise the view's strides over an allocation of `storage` elements.
    Dims strides;
    // Counted in elements, not bytes, and read only when strides are given; dense rows put 0 here.
    // It must exceed the largest offset the strides can reach: the pitched rows reach 2*64 + 3*8 +
    // 4 = 156 of 192.
    uint64_t storage;
    Axes axes;
    // The path stamping is expected to choose for this shape, these strides and these axes.
    CubReductionPath path;
};

/// The flat storage offset of logical element `index` of a view.
uint64_t offsetOf(const Dims &dims, const Dims &strides, uint64_t index) {
    uint64_t offset = 0;
    // Peels coordinates off the index from the last dimension, which varies fastest. For dims {6,
    // 4} with strides {1, 6}, index 5 is coordinate (1, 1), so the offset is 1*6 + 1*1 = 7.
    for (size_t k = dims.size(); k-- > 0;) {
        offset += (index % dims[k]) * strides[k];
        index /= dims[k];
    }
    return offset;
}

// Row-major strides in elements, so {4, 5, 6} gives {30, 6, 1}. The list must hold at least one
// dimension, because size() - 1 wraps around on an empty one.
Dims denseStrides(const Dims &dims) {
    Dims s(dims.size(), 1);
    for (size_t k = dims.size() - 1; k-- > 0;)
        s[k] = s[k + 1] * dims[k + 1];
    return s;
}

// The value each output starts from before a term is combined into it. Sum, Mean and both norms
// accumulate by addition and share the default of 0.
double identityOf(Op op) {
    switch (op) {
        case Op::Min:
            return std::numeric_limits<double>::infinity();
        case Op::Max:
            return -std::numeric_limits<double>::infinity();
        case Op::Product:
            return 1.0;
        default:
            return 0.0;
    }
}

/// The host reference of every output in double, and the sum of |terms| behind each.
void reference(Op op, const Dims &dims, const Axes &axes, const std::vector<double> &logical, double scale,
               std::vector<double> &result, std::vector<double> &magnitude) {
    // A flag per dimension, so the loops below can ask whether dimension k is reduced without
    // searching the axis list.
    std::vector<bool> reduced(dims.size(), false);
    for (uint32_t a : axes)
        reduced[a] = true;
    uint64_t outputs = 1, groupSize = 1;
    // The conditional yields a reference, so each extent multiplies exactly one of the two
    // counters. Dims {4, 5, 6} with axis 1 give 24 outputs and groups of 5.
    for (size_t k = 0; k < dims.size(); ++k)
        (reduced[k] ? groupSize : outputs) *= dims[k];
    result.assign(outputs, identityOf(op));
    magnitude.assign(outputs, 0.0);
    for (uint64_t i = 0; i < logical.size(); ++i) {
        // The output index is built from the kept coordinates alone, in row-major order. For dims
        // {4, 5, 6} with axis 1 reduced, element 37 is coordinate (1, 1, 1); the middle coordinate
        // is dropped and the output is 1 + 1*6 = 7.
        uint64_t rest = i, out = 0, outStride = 1;
        for (size_t k = dims.size(); k-- > 0;) {
            const uint64_t c = rest % dims[k];
            rest /= dims[k];
            if (!reduced[k]) {
                out += c * outStride;
                outStride *= dims[k];
            }
        }
        const double x = logical[i];
        // Only the norms and the sum of squares change the term. Min, Max and Product combine x
        // itself in the switch, where t equals x anyway.
        const double t = op == Op::L1Norm ? std::fabs(x) : (op == Op::L2Norm || op == Op::SumSquares) ? x * x : x;
        double &r = result[out];
        switch (op) {
            case Op::Min:
                r = std::min(r, x);
                break;
            case Op::Max:
                r = std::max(r, x);
                break;
            case Op::Product:
                r *= x;
                break;
            default:
                r += t;
        }
        // Summing absolute terms keeps the error bound meaningful when positive and negative terms
        // cancel and the result itself ends up near zero.
        magnitude[out] += std::fabs(t);
    }
    // Finalizing comes after the whole accumulation and in a fixed order: the division or the root
    // first, the scale last. Scaling before the root would give sqrt(scale) instead of scale.
    for (double &r : result) {
        if (op == Op::Mean)
            r /= static_cast<double>(groupSize);
        if (op == Op::L2Norm)
            r = std::sqrt(r);
        r *= scale;
    }
}

// The relative spacing of representable values just above 1, which is 2 to the minus the number of
// stored mantissa bits: 23 for fp32, 10 for fp16, 7 for bf16, 3 for fp8 e4m3, and 2 for fp8 e5m2
// through the default.
double outputEpsilon(DataType t) {
    switch (t) {
        case DataType::FP32:
            return 1.0 / (1 << 23);
        case DataType::FP16:
            return 1.0 / (1 << 10);
        case DataType::BF16:
            return 1.0 / (1 << 7);
        case DataType::FP8_E4M3:
            return 1.0 / (1 << 3);
        default:
            return 1.0 / (1 << 2);
    }
}

// The table shared by the tests below. View rows are classified by their memory order, not by
// their logical order: the permuted tiled view has strides {6, 24, 1}, so memory holds axis 1,
// then 0, then 2, and reducing axis 0 reduces the middle run. The transposed view reduces the axis
// whose stride is 1, which makes its groups contiguous and the path a fixed segment.
const std::vector<Layout> &layouts() {
    // Built once, on the first call, and handed out by reference, so callers can loop over it
    // freely without copying the vectors.
    static const std::vector<Layout> all = {
        {"full", {1000}, {}, 0, {0}, CubReductionPath::Full},
        {"full split over blocks", {70001}, {}, 0, {0}, CubReductionPath::Full},
        {"fixed segments", {7, 33}, {}, 0, {1}, CubReductionPath::FixedSegment},
        {"short fixed segments", {65, 5}, {}, 0, {1}, CubReductionPath::FixedSegment},
        {"tiled", {4, 5, 6}, {}, 0, {1}, CubReductionPath::TiledFixedSegment},
        {"tiled long rows", {3, 2500, 2}, {}, 0, {1}, CubReductionPath::TiledFixedSegment},
        {"rank-1 stride 3", {7}, {3}, 21, {0}, CubReductionPath::Full},
        {"transposed view", {6, 4}, {1, 6}, 24, {0}, CubReductionPath::FixedSegment},
        {"permuted tiled view", {4, 5, 6}, {6, 24, 1}, 120, {0}, CubReductionPath::TiledFixedSegment},
        {"inner-before-outer view", {6, 4, 5}, {1, 6, 24}, 120, {1}, CubReductionPath::TiledFixedSegment},
        {"payload transpose view", {3, 4, 5, 2}, {2, 6, 24, 1}, 120, {1}, CubReductionPath::TiledFixedSegment},
        {"pitched rows", {3, 4, 5}, {64, 8, 1}, 192, {1}, CubReductionPath::TiledFixedSegment},
        {"composed two runs", {4, 5, 6}, {}, 0, {0, 2}, CubReductionPath::ComposedDense},
        {"composed three runs", {2, 3, 4, 5, 6}, {}, 0, {0, 2, 4}, CubReductionPath::ComposedDense},
    };
    return all;
}

/// Values suited to the operation: products of +-1 and a few 1.5s stay finite and nearly exact.
std::vector<float> valuesFor(Op op, uint64_t n, uint64_t seed) {
    // Values other than products are used as gridValues makes them. For products only the sign is
    // kept, except that every thirteenth element, from index 5 on, becomes 1.5.
    std::vector<float> v = gridValues(n, seed);
    if (op == Op::Product)
        for (uint64_t i = 0; i < n; ++i)
            v[i] = i % 13 == 5 ? 1.5f : (v[i] < 0 ? -1.0f : 1.0f);
    return v;
}

}  // namespace

// Adds one end-to-end comparison to the shared fixture. The tests that derive from it choose
// operation, layout, types and scale, and leave upload, stamping, run and tolerance to check.
class ValueReductionResults : public ReductionFixture {
   protected:
    /// Stamps and runs `op` over `layout` with the given types; compares with the reference.
    void check(Op op, const Layout &layout, DataType inputType, DataType outputType, float scale) {
        // The trace names layout, operation and both types, because the callers run check in
        // nested loops and a bare output index would not tell which combination failed.
        SCOPED_TRACE(std::string(layout.name) + " op " + std::to_string(static_cast<int>(op)) + " " +
                     TensorDescriptor::getElementTypeName(inputType) + "->" +
                     TensorDescriptor::getElementTypeName(outputType));
        uint64_t logicalCount = 1;
        for (uint64_t d : layout.dims)
            logicalCount *= d;
        const bool view = !layout.strides.empty();
        // A view needs values for its whole allocation, gaps between its elements included, while
        // a dense tensor needs exactly its logical count.
        const uint64_t storage = view ? layout.storage : logicalCount;
        // The operation goes into the seed, so each operation has its own seed and a repeated run
        // uses the same one.
        const std::vector<float> values = valuesFor(op, storage, 7 + static_cast<uint64_t>(op));
        // The reference works on the values as they are after storage in the input type. Rounding
        // of the input is thus not mistaken for an error of the reduction.
        const std::vector<double> stored = storedValues(values, inputType, stream);
        const Dims strides = view ? layout.strides : denseStrides(layout.dims);
        std::vector<double> logical(logicalCount);
        // Gathers the view's elements in logical order on the host, so that the reference needs to
        // know nothing about strides.
        for (uint64_t i = 0; i < logicalCount; ++i)
            logical[i] = stored[offsetOf(layout.dims, strides, i)];

        // Views are uploaded as one flat run of storage and then aliased with the layout's dims
        // and strides at offset 0. Dense layouts are uploaded in their own shape and used
        // directly.
        const Tensor base = uploadAs(values, inputType, view ? Dims{storage} : layout.dims, stream);
        const Tensor input = view ? base.aliasView(layout.dims, layout.strides, 0) : base;
        const CubReduction reduction(op, layout.axes, outputType, scale);
        const std::shared_ptr<StampedCubReduction> stamped = reduction.stamp(input, stream);
        // Checked apart from the numbers, since a result can be right although another path
        // computed it, and the row would then no longer cover its kernel.
        EXPECT_EQ(stamped->getGeometry().path, layout.path);
        stamped->run();
        const std::vector<float> got = download(stamped->getOutputTensor(), stream);

        std::vector<double> exact, magnitude;
        reference(op, layout.dims, layout.axes, logical, scale, exact, magnitude);
        // Has to stop the check on a mismatch, because the loop below indexes exact, expected and
        // magnitude by the positions of got.
        ASSERT_EQ(got.size(), exact.size());
        // The reference narrowed to the output type as the kernel narrows (fp8 e4m3 saturates).
        const std::vector<double> expected =
            storedValues(std::vector<float>(exact.begin(), exact.end()), outputType, stream);
        // Elements per output. The division leaves no remainder, since the outputs are the product
        // of the kept extents: 7 x 33 reduced over axis 1 gives 231 / 7 = 33.
        const double groupSize = static_cast<double>(logicalCount / got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // fp32 accumulation error (products grow relatively, sums with the summed magnitudes),
            // then one rounding step of the output type.
            const double accumulation = op == Op::Product ? groupSize * 1.2e-7 * std::fabs(exact[i])
                                                          : 1e-5 * magnitude[i] * std::fabs(scale);
            // Two steps of the output type plus the accumulation share. For an fp16 output the
            // first part is 2/1024, about 0.2 percent of the expected value; for an fp32 product
            // of 1000 factors the second part is about 1.2e-4 of it.
            const double tolerance = 2 * outputEpsilon(outputType) * std::fabs(expected[i]) + accumulation;
            // The difference of two infinities is NaN and would fail any tolerance, so these
            // outputs are compared by class. The product over 70001 elements gets here: it has
            // 5385 factors of 1.5, which overflow even a double.
            if (std::isinf(expected[i]) || std::isnan(expected[i]))
                EXPECT_EQ(std::isinf(got[i]), std::isinf(expected[i])) << i;
            else
                ASSERT_NEAR(got[i], expected[i], tolerance) << "output " << i << " exact " << exact[i];
        }
    }
};

TEST_F(ValueReductionResults, EveryOperationOverEveryLayout) {
    // Codes 0 to 7 are the operations the constructor accepts; code 8 is refused in
    // ConfigurationAndOutputRefusals. A new operation needs this bound raised.
    for (int op = 0; op <= 7; ++op)
        for (const Layout &layout : layouts())
            check(static_cast<Op>(op), layout, DataType::FP32, DataType::FP32, 1.0f);
}

TEST_F(ValueReductionResults, StorageTypesAndScales) {
    const std::vector<DataType> types = {DataType::FP16, DataType::BF16, DataType::FP8_E4M3, DataType::FP8_E5M2};
    for (DataType type : types)
        for (const Layout &layout : layouts())
            for (Op op : {Op::Sum, Op::Max, Op::Mean, Op::L2Norm}) {
                // Each narrow type is tried on one side at a time, first as the input with an fp32
                // output, then as the output of an fp32 input. The scale of 0.5 is a power of two
                // and so brings no rounding of its own in the normal range.
                check(op, layout, type, DataType::FP32, 0.5f);
                check(op, layout, DataType::FP32, type, 1.0f);
            }
    // fp16 in, fp32 out, one value, scaled by 1/batch: the loss-average shape.
    check(Op::Sum, Layout{"batch average", {64}, {}, 0, {0}, CubReductionPath::Full}, DataType::FP16, DataType::FP32,
          1.0f / 64);
    // Both axes are reduced to a single value of 640 terms, but the scale stays 1/64, so the
    // result is an average over the first extent and a sum over the second.
    check(Op::Sum, Layout{"batch average 2d", {64, 10}, {}, 0, {0, 1}, CubReductionPath::Full}, DataType::FP16,
          DataType::FP32, 1.0f / 64);
}

TEST_F(ValueReductionResults, NaNReachesMinMaxAndSums) {
    // As a 2 x 3 tensor reduced over axis 1, the first row {3, 1, NaN} must give NaN and the
    // second row {-2, 5, 4} must not, which shows that a NaN stays within its own group.
    std::vector<float> values = {3, 1, std::nanf(""), -2, 5, 4};
    const Tensor input = uploadAs(values, DataType::FP32, {2, 3}, stream);
    for (Op op : {Op::Min, Op::Max, Op::Sum}) {
        // The host reference is not used here: std::min(r, NaN) and std::max(r, NaN) return r, so
        // it would drop the NaN that the device has to keep.
        const auto stamped = CubReduction(op, 1u, std::nullopt, 1.0f).stamp(input, stream);
        stamped->run();
        const std::vector<float> got = download(stamped->getOutputTensor(), stream);
        EXPECT_TRUE(std::isnan(got[0])) << static_cast<int>(op);
        EXPECT_FALSE(std::isnan(got[1])) << static_cast<int>(op);
    }
}

TEST_F(ValueReductionResults, RunTimeScaleAndRepeatedRunsAllocateNothing) {
    const std::vector<float> values = gridValues(4096, 3);
    const Tensor input = uploadAs(values, DataType::FP16, {4096}, stream);
    // The caller owns this output and every run of the stamped sum overwrites it, which lets the
    // test read the last scale used straight from it.
    const Tensor output(gpu(), TensorDescriptor(DataType::FP32, {1}));
    const auto stamped = CubReduction(Op::Sum, 0u, DataType::FP32, 1.0f / 4096).stamp(input, output, stream);
    // The input is a temporary that no local variable holds, so the later runs rely on the stamped
    // object for it. Axes 0 and 2 are not adjacent, which forces two stages.
    const auto composed = CubReduction(Op::Mean, Axes{0, 2}, std::nullopt, 1.0f)
                              .stamp(uploadAs(gridValues(120, 4), DataType::FP32, {4, 5, 6}, stream), stream);
    ASSERT_EQ(composed->getComposedStages().size(), 2u);
    // Lets the uploads and any work queued while stamping finish before the counters are cleared.
    stream.synchronize();

    // The reset comes after stamping on purpose. Stamping may allocate; only the runs that follow
    // must not.
    VexaEmulation::resetCallCounts();
    // Several rounds, so that an allocation made on the first run alone and one made on every run
    // are both caught. The sum's last call in a round uses scale 2, which decides the value read
    // below.
    for (int i = 0; i < 3; ++i) {
        stamped->run();
        stamped->runOn(stream, 2.0f);
        composed->run();
    }
    stream.synchronize();
    // The counters are kept by entry point name, so device, pooled, managed and pinned host
    // allocations each have to be asked for.
    for (const char *allocation : {"cudaMalloc", "cudaMallocAsync", "cudaMallocHost", "cudaHostAlloc",
                                   "cudaMallocManaged", "cudaMallocFromPoolAsync"})
        EXPECT_EQ(VexaEmulation::callCount(allocation), 0u) << allocation;

    double sum = 0;
    for (double v : storedValues(values, DataType::FP16, stream))
        sum += v;
    // The run-time scale replaces the configured 1/4096 instead of multiplying it: the output is 2
    // times the sum, not 2/4096 times.
    EXPECT_NEAR(download(output, stream)[0], sum * 2.0, 1e-4);
    // The overload without a stream replaces the scale in the same way, and the earlier runOn
    // leaves nothing behind that changes this result.
    stamped->run(0.25f);
    EXPECT_NEAR(download(output, stream)[0], sum * 0.25, 1e-4);
    // Each stage lists the axes it reduces, in order. A reduction done in one step has an empty
    // list instead of a list with one entry.
    EXPECT_EQ(composed->getComposedStageAxes(), (std::vector<Axes>{{0}, {2}}));
    EXPECT_TRUE(stamped->getComposedStageAxes().empty());
    EXPECT_EQ(stamped->gpuNum(), 0);
}

TEST_F(ValueReductionResults, QueryMatchesStampedWorkspace) {
    for (const Layout &layout : layouts()) {
        // The input below is made from the extents alone, so it is always dense and cannot stand
        // for the rows with strides.
        if (!layout.strides.empty())
            continue;
        SCOPED_TRACE(layout.name);
        const CubReduction reduction(Op::L2Norm, layout.axes, DataType::FP16, 1.0f);
        // Nothing is uploaded, because only byte counts are compared and no reduction is run. The
        // query sees just the descriptor, while stamping gets the tensor.
        const Tensor input(gpu(), TensorDescriptor(DataType::BF16, layout.dims));
        EXPECT_EQ(reduction.queryWorkspaceSizeInBytes(input.getDescriptor(), stream),
                  reduction.stamp(input, stream)->getWorkspaceBytes());
    }
}

// Random dense shapes and axis sets: the workspace the query sizes is the one stamping takes, and
// the run that the launch decides on (whatever path and kernel) matches the reference.
TEST_F(ValueReductionResults, RandomGeometriesQueryStampAndRunAlike) {
    // The seed is fixed and the raw generator output is reduced with %, without a library
    // distribution, so the sequence of trials is the same with every standard library.
    std::mt19937 random(4545);
    const uint64_t extents[] = {1, 2, 3, 5, 16, 31, 32, 33, 64, 100, 513, 1024, 1500, 4096};
    for (int trial = 0; trial < 60; ++trial) {
        const uint32_t rank = 1 + random() % 4;
        Dims dims;
        uint64_t total = 1;
        for (uint32_t k = 0; k < rank; ++k) {
            uint64_t e = extents[random() % std::size(extents)];
            // Holds a shape to 32768 elements by drawing again from the five smallest extents.
            // After 4096 only 1, 2, 3 or 5 still fit. The loop can end in every case because an
            // extent of 1 never raises the total.
            while (total * e > (1u << 15))
                e = extents[random() % 5];
            dims.push_back(e);
            total *= e;
        }
        Axes axes;
        // Walking the dimensions upwards yields unique, increasing axes, which is the order the
        // CubReduction constructor insists on.
        for (uint32_t k = 0; k < rank; ++k)
            if (random() % 2)
                axes.push_back(k);
        // The constructor refuses an empty axis list, so a trial in which no axis was drawn
        // reduces one random axis.
        if (axes.empty())
            axes.push_back(random() % rank);
        const Op op = static_cast<Op>(random() % 8);
        const DataType type = random() % 3 == 0 ? DataType::BF16 : DataType::FP32;
        // There is no expected path written down for a random shape, so it comes from the analysis
        // itself. The path check inside check then only confirms that stamping agrees with
        // analyzeGeometry.
        const CubReductionPath path = CubReduction::analyzeGeometry(dims, axes).path;
        std::string name = "random";
        for (uint64_t d : dims)
            name += " " + std::to_string(d);
        name += " axes";
        for (uint32_t a : axes)
            name += " " + std::to_string(a);
        // The layout keeps the raw pointer from c_str(), so name must stay alive and unchanged
        // until check returns.
        const Layout layout{name.c_str(), dims, {}, 0, axes, path};
        const CubReduction reduction(op, axes, DataType::FP32, 1.0f);
        const Tensor probe(gpu(), TensorDescriptor(type, dims));
        // The probe's contents are never set, which is fine because it is stamped but not run. The
        // check call afterwards makes its own input with real values.
        EXPECT_EQ(reduction.queryWorkspaceSizeInBytes(probe.getDescriptor(), stream),
                  reduction.stamp(probe, stream)->getWorkspaceBytes())
            << name;
        check(op, layout, type, DataType::FP32, 1.0f);
    }
}

TEST_F(ReductionFixture, ConfigurationAndOutputRefusals) {
    using IA = std::invalid_argument;
    // Code 8 is the first one past the operations that EveryOperationOverEveryLayout runs.
    expectThrowWith<IA>([] { CubReduction(static_cast<Op>(8), 0u, std::nullopt, 1.0f); },
                        "Unsupported CUB tensor reduction operation.");
    expectThrowWith<IA>([] { CubReduction(Op::Sum, Axes{}, std::nullopt, 1.0f); },
                        "CUB tensor reduction requires at least one reduction axis.");
    // One list repeats an axis and the other descends. Both break the same rule, so they share one
    // message.
    for (const Axes &axes : {Axes{1, 1}, Axes{2, 0}})
        expectThrowWith<IA>([&] { CubReduction(Op::Sum, axes, std::nullopt, 1.0f); },
                            "CUB tensor reduction axes must be unique and strictly increasing.");
    for (float scale : {std::nanf(""), std::numeric_limits<float>::infinity()})
        expectThrowWith<IA>([&] { CubReduction(Op::Sum, 0u, std::nullopt, scale); },
                            "CUB tensor reduction output scale must be finite.");
    // An unsupported output type is refused on construction, before any tensor is known, while an
    // unsupported input type can only be found when stamping, as further down.
    expectThrowWith<IA>([] { CubReduction(Op::Sum, 0u, DataType::INT32, 1.0f); },
                        "CUB tensor reduction does not support output dtype int32. Supported storage dtypes follow "
                        "Vexa's VEXA_CUB_ENABLE_FP8_TYPES and VEXA_CUB_ENABLE_64BIT_TYPES build policy; TF32 is not "
                        "a storage dtype.");
    // These match the values the host reference starts from: infinity for Min and 1 for Product.
    EXPECT_EQ(CubReduction::getFp32EmptyReductionValue(Op::Min), std::numeric_limits<float>::infinity());
    EXPECT_EQ(CubReduction::getFp32EmptyReductionValue(Op::Product), 1.0f);

    const CubReduction sum(Op::Sum, 1u, std::nullopt, 1.0f);
    const Tensor input(gpu(), TensorDescriptor(DataType::FP32, {4, 5, 6}));
    // The reduced axis stays in the output with extent 1. A caller's own output may drop it, as
    // {4, 6}, or add more ones, as {4, 1, 6, 1}, since only the extents other than 1 are compared.
    EXPECT_EQ(sum.stamp(input, stream)->getOutputTensor().getDimensions(), (Dims{4, 1, 6}));
    EXPECT_NO_THROW(sum.stamp(input, Tensor(gpu(), TensorDescriptor(DataType::FP32, {4, 6})), stream));
    EXPECT_NO_THROW(sum.stamp(input, Tensor(gpu(), TensorDescriptor(DataType::FP32, {4, 1, 6, 1})), stream));
    // An equal element count is not enough: {24} holds as many values as {4, 6} but loses the
    // split between the two kept axes.
    expectThrowWith<IA>([&] { sum.stamp(input, Tensor(gpu(), TensorDescriptor(DataType::FP32, {24})), stream); },
                        "CUB tensor reduction preallocated output dimensions must preserve the reduction output's "
                        "non-singleton layout.");
    expectThrowWith<IA>([&] { sum.stamp(input, Tensor(gpu(), TensorDescriptor(DataType::FP16, {4, 6})), stream); },
                        "CUB tensor reduction preallocated output dtype does not match the configured output dtype.");
    expectThrowWith<IA>([&] { sum.stamp(input, Tensor(gpu(1), TensorDescriptor(DataType::FP32, {4, 6})), stream); },
                        "input and output must live on the same GPU placement.");
    // This output has the right shape and type and lies inside the input's 120 elements: it starts
    // at 90 and ends at 90 + 3*6 + 5 = 113. Overlap is therefore the only ground left for refusing
    // it.
    expectThrowWith<IA>([&] { sum.stamp(input, input.aliasView({4, 6}, {6, 1}, 90), stream); },
                        "CUB tensor reduction input and output storage must not overlap.");
    expectThrowWith<IA>([&] { sum.stamp(Tensor(gpu(), TensorDescriptor(DataType::FP64, {4, 5})), stream); },
                        "CUB tensor reduction does not support input dtype fp64. Supported storage dtypes follow "
                        "Vexa's VEXA_CUB_ENABLE_FP8_TYPES and VEXA_CUB_ENABLE_64BIT_TYPES build policy; TF32 is not "
                        "a storage dtype.");
    expectThrowWith<IA>([&] { sum.stamp(Tensor(), stream); }, "input must be initialized.");
    // The shape and type would be accepted on a GPU, so the placement alone causes the refusal.
    expectThrowWith<IA>([&] { sum.stamp(Tensor(host(), TensorDescriptor(DataType::FP32, {4, 5})), stream); },
                        "input must be a GPU tensor.");
    expectThrowWith<IA>([&] { sum.stamp(input, Stream(1)); },
                        "CUB tensor reduction stream must belong to the input tensor's GPU.");
    expectThrowWith<IA>([&] { sum.stamp(input, Stream()); }, "CUB tensor reduction requires an initialized stream.");

    const auto stamped = sum.stamp(input, stream);
    // A scale given at run time goes through its own check, since the constructor saw only the
    // configured one. The expectation also accepts std::invalid_argument, which derives from
    // std::logic_error.
    EXPECT_THROW(stamped->runOn(stream, std::nanf("")), std::logic_error);
    Stream other(1);
    // The GPU is compared again at run time because runOn receives a stream that stamping has not
    // seen.
    expectThrowWith<IA>([&] { stamped->runOn(other); },
                        "CUB tensor reduction stream must belong to the input tensor's GPU.");
}

TEST_F(ReductionFixture, StageSemanticsAndTheirLaunchers) {
    using namespace CubReductionInternal;
    using Role = CubReductionStageRole;
    // A composed L2 norm squares in its first stage only and takes the root in its last only; a
    // composed mean divides once, by the whole reduction's size.
    const CubReductionStageSemantics first = makeValueReductionStageSemantics(Op::L2Norm, Role::First, 24);
    // The two stages split one L2 norm: the first squares and adds, the last adds those partial
    // sums and takes the root. Squaring again in the last stage would give fourth powers, and a
    // root in the first would make the partial sums wrong to add.
    const CubReductionStageSemantics last = makeValueReductionStageSemantics(Op::L2Norm, Role::Last, 24);
    EXPECT_EQ(first.transform, CubReductionTransform::Square);
    EXPECT_EQ(first.finalize, CubReductionFinalize::None);
    EXPECT_EQ(last.transform, CubReductionTransform::Identity);
    EXPECT_EQ(last.finalize, CubReductionFinalize::SquareRoot);
    EXPECT_EQ(makeValueReductionStageSemantics(Op::Mean, Role::Middle, 24).finalize, CubReductionFinalize::None);
    // The divisor is the element count of the whole reduction as passed in, 24 here, and not the
    // size of the group the last stage itself reduces.
    EXPECT_EQ(makeValueReductionStageSemantics(Op::Mean, Role::Last, 24).divisor, 24u);
    EXPECT_THROW(makeValueReductionStageSemantics(static_cast<Op>(9), Role::Whole, 1), std::invalid_argument);

    // Four groups of five elements, which agrees with the count of 20 passed to the queries below.
    const CubReductionGeometry g = CubReduction::analyzeGeometry({4, 5}, Axes{1});
    const CubReductionStageSemantics squaredProduct{CubReductionTransform::Square, CubReductionCombine::Multiply,
                                                    CubReductionFinalize::None, 1};
    // Both values are valid on their own; it is the pairing of Square with Multiply that no
    // operation uses. The refusal is a std::logic_error, unlike the std::invalid_argument for a
    // bad input type.
    expectThrowWith<std::logic_error>(
        [&] { queryReductionBytes(squaredProduct, DataType::FP32, nullptr, 20, DataType::FP32, nullptr, g, 1.0f, stream); },
        "Unsupported CUB value-reduction stage semantic combination.");
    EXPECT_GE(queryReductionBytes(first, DataType::FP16, nullptr, 20, DataType::FP32, nullptr, g, 1.0f, stream), 1u);
}
