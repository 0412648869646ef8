// The per-operation value-reduction entries. The L1 norm is run fully: every input type on every
// path family against a double reference, the query with and without addresses, the scale, the
// identity of an empty reduction and the refused input codes. The other entries are a table: each
// folds from its own identity and finishes as its operation says, and refuses the same codes.
// Then the typed store and the NaN rule of maximum and minimum are checked on every path family,
// so no path can store or combine differently from the others.
#include "ReductionTestSupport.h"

#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/TensorOperations/Cub/CubValueReductionLaunch.h"
#include "Utilities/TensorOperations/Cub/StampedCubReduction.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

using namespace ReductionTest;
using namespace VexaImplementation::CubReductionInternal;

namespace {

using Dims = std::vector<uint64_t>;
using Launch = void (*)(const Tensor &, uint64_t, const Tensor &, const Tensor &, const CubReductionGeometry &, float,
                        const Stream &);
using Query = uint64_t (*)(DataType, const void *, uint64_t, DataType, const void *, const CubReductionGeometry &,
                           float, const Stream &);

const float inf = std::numeric_limits<float>::infinity();

/// A reduction of dims over one axis and the path its geometry takes.
struct Shape {
    const char *name;
    Dims dims;
    uint32_t axis;
    CubReductionPath path;
};

// One row per path, with several tiled shapes because their widths differ: 5, 45 and 3 columns.
// The last one reduces axis 0, so it has a single outer row. run() checks the path of each row, so
// a shape that moves to another path fails instead of silently losing coverage.
const Shape pathShapes[] = {
    {"whole tensor", {96}, 0, CubReductionPath::Full},
    {"segments", {6, 16}, 1, CubReductionPath::FixedSegment},
    {"narrow rows", {3, 16, 5}, 1, CubReductionPath::TiledFixedSegment},
    {"wide rows", {2, 9, 45}, 1, CubReductionPath::TiledFixedSegment},
    {"columns", {40, 3}, 0, CubReductionPath::TiledFixedSegment},
};

// The floating types that the entries must accept as input. The NaN test also uses them as output
// types.
const DataType storageTypes[] = {DataType::FP16, DataType::FP32, DataType::FP8_E4M3, DataType::FP8_E5M2,
                                 DataType::BF16};

// The product starts at 1, so an empty shape counts as one element.
uint64_t countOf(const Dims &dims) {
    uint64_t n = 1;
    for (uint64_t d : dims)
        n *= d;
    return n;
}

/// Output o of reducing `dims` over `axis`: the input indices it folds.
std::vector<uint64_t> groupOf(const Dims &dims, uint32_t axis, uint64_t o) {
    uint64_t inner = 1;
    for (size_t k = axis + 1; k < dims.size(); ++k)
        inner *= dims[k];
    // Splits the output number into its outer row and its column, then walks the reduced axis in
    // steps of inner. For {3, 16, 5} over axis 1, output 7 is row 1, column 2, and its group is
    // 82, 87 and so on up to 157.
    const uint64_t outer = o / inner, c = o % inner;
    std::vector<uint64_t> group;
    for (uint64_t r = 0; r < dims[axis]; ++r)
        group.push_back((outer * dims[axis] + r) * inner + c);
    return group;
}

/// The bytes of a GPU tensor, whatever its element type.
std::vector<uint8_t> rawBytes(const Tensor &onGpu, Stream &stream) {
    // The host tensor takes the same descriptor, so the bytes arrive without any conversion of the
    // element type.
    Tensor h(host(), onGpu.getDescriptor());
    h.copyFromAsync(onGpu, stream);
    // The copy is asynchronous, so the host memory may be read only after the stream has finished.
    stream.synchronize();
    const uint8_t *p = static_cast<const uint8_t *>(h.getMemPtr<void>());
    return std::vector<uint8_t>(p, p + onGpu.getArraySizeInBytes());
}

/// Reductions over no element: no analysis produces one (zero-sized dimensions are refused), so
/// these are a segmented and a tiled geometry with their reduction size set to 0.
std::vector<CubReductionGeometry> emptyGeometries() {
    // Both shapes hold 24 elements and have 6 outputs, which is why the callers upload 24 values.
    // Only the reduction size is overwritten afterwards, so the path and output count remain those
    // of a real geometry.
    CubReductionGeometry segments = CubReduction::analyzeGeometry({6, 4}, 1u);
    CubReductionGeometry tiled = CubReduction::analyzeGeometry({2, 4, 3}, 1u);
    EXPECT_EQ(segments.path, CubReductionPath::FixedSegment);
    EXPECT_EQ(tiled.path, CubReductionPath::TiledFixedSegment);
    segments.reduction_size = tiled.reduction_size = 0;
    return {segments, tiled};
}

// Drives any entry through the same sequence: query the workspace size, allocate it, launch, read
// the output back. run() starts from a Shape and also checks the path and the query. runOn() takes
// a finished geometry, which the empty reductions need because analysis would refuse them.
class ReductionOperationEntries : public ReductionFixture {
   protected:
    /// Launches over a given geometry into fp32, with the queried workspace.
    std::vector<float> runOn(Launch launch, Query query, const Tensor &input, const CubReductionGeometry &geometry,
                             float scale) {
        // The output is filled with 42 beforehand. No empty reduction is expected to give that
        // value, so an output the launch leaves untouched is noticed.
        const Tensor output = uploadAs(std::vector<float>(geometry.output_elements, 42.0f), DataType::FP32,
                                       {geometry.output_elements}, stream);
        // The query gets the same types, geometry and scale as the launch, because its byte count
        // sizes the workspace for exactly that launch.
        const uint64_t bytes = query(input.getDataType(), nullptr, input.getTotalNumElements(), DataType::FP32,
                                     nullptr, geometry, scale, stream);
        const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {bytes}));
        launch(workspace, bytes, input, output, geometry, scale, stream);
        return download(output, stream);
    }

    /// Queries with null addresses, checks the real addresses give the same count, then launches.
    std::vector<float> run(Launch launch, Query query, const Tensor &input, DataType outputType, const Shape &shape,
                           float scale) {
        const CubReductionGeometry geometry = CubReduction::analyzeGeometry(shape.dims, shape.axis);
        // Guards the coverage of the tests: a shape that took another path would still give
        // correct numbers, but for the wrong kernel.
        EXPECT_EQ(geometry.path, shape.path);
        const Tensor output(gpu(), TensorDescriptor(outputType, {geometry.output_elements}));
        const uint64_t bytes = query(input.getDataType(), nullptr, input.getTotalNumElements(), outputType, nullptr,
                                     geometry, scale, stream);
        // At least one byte is required even when a path needs no scratch memory, so the workspace
        // tensor below never has a zero-sized dimension.
        EXPECT_GE(bytes, 1u);
        EXPECT_EQ(query(input.getDataType(), input.getMemPtr<void>(), input.getTotalNumElements(), outputType,
                        output.getMemPtr<void>(), geometry, scale, stream),
                  bytes);
        const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {bytes}));
        // The workspace has exactly the queried size. The result is downloaded before workspace
        // and output leave scope.
        launch(workspace, bytes, input, output, geometry, scale, stream);
        return download(output, stream);
    }
};

// Crosses the five shapes with the five input types. Each result is compared with a sum made in
// double over the index groups from groupOf().
TEST_F(ReductionOperationEntries, L1NormOfEveryInputTypeOnEveryPathFamily) {
    for (const Shape &shape : pathShapes) {
        for (DataType type : storageTypes) {
            SCOPED_TRACE(::testing::Message() << shape.name << ", input code " << static_cast<int>(type));
            const std::vector<float> values = gridValues(countOf(shape.dims), 17);
            // The reference sums these values rather than the original floats. Otherwise the
            // rounding done when storing in a narrow type would be counted as an error of the
            // reduction.
            const std::vector<double> stored = storedValues(values, type, stream);
            const Tensor input = uploadAs(values, type, shape.dims, stream);
            const std::vector<float> got =
                run(launchL1NormReduction, queryL1NormReductionBytes, input, DataType::FP32, shape, 2.0f);
            for (uint64_t o = 0; o < got.size(); ++o) {
                double norm = 0, magnitudes = 0;
                for (uint64_t i : groupOf(shape.dims, shape.axis, o)) {
                    norm += std::fabs(stored[i]);
                    magnitudes += std::fabs(stored[i]);
                }
                // fp32 accumulation: at most n roundings of a partial no larger than the sum.
                const double bound = magnitudes * shape.dims[shape.axis] * 0x1p-24 * 2.0;
                // The bound is scaled by 2 like the result. For a group of 16 elements whose
                // magnitudes add up to 10, it is 10 * 16 * 2^-24 * 2, about 0.000019.
                EXPECT_NEAR(got[o], 2.0 * norm, bound) << "output " << o;
            }
        }
    }
}

// A scale used as the starting value would show up as 5 or -5 here. Zero times -5 is negative
// zero, and taking the magnitude makes the sign irrelevant.
TEST_F(ReductionOperationEntries, L1NormOfAnEmptyReductionIsZeroAndTheScaleDoesNotSeedIt) {
    const Tensor input = uploadAs(gridValues(24, 3), DataType::FP32, {24}, stream);
    for (const CubReductionGeometry &geometry : emptyGeometries()) {
        for (float scale : {1.0f, 5.0f, -5.0f}) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(geometry.path) << ", scale " << scale);
            for (float v : runOn(launchL1NormReduction, queryL1NormReductionBytes, input, geometry, scale))
                EXPECT_EQ(std::fabs(v), 0.0f);
        }
    }
}

// Runs every entry through the same refusals: input types it cannot take, an output type it cannot
// store, and an input without memory. It ends with the accepted types, so an entry that refused
// everything would fail as well.
TEST_F(ReductionOperationEntries, EveryEntryRefusesTheInputCodesItCannotWiden) {
    struct Entry {
        const char *name;
        Launch launch;
        Query query;
    };
    // The sum-divide entry takes an extra divisor, so this lambda and the next fix it at 3 to fit
    // the common signature. They capture nothing, which is what lets them convert to plain
    // function pointers.
    const auto sumDivideByThree = [](const Tensor &w, uint64_t b, const Tensor &i, const Tensor &o,
                                     const CubReductionGeometry &g, float s, const Stream &st) {
        launchSumDivideReduction(w, b, i, o, g, 3, s, st);
    };
    const auto querySumDivideByThree = [](DataType it, const void *i, uint64_t n, DataType ot, const void *o,
                                          const CubReductionGeometry &g, float s, const Stream &st) {
        return querySumDivideReductionBytes(it, i, n, ot, o, g, 3, s, st);
    };
    const Entry entries[] = {
        {"L1 norm", launchL1NormReduction, queryL1NormReductionBytes},
        {"sum", launchSumReduction, querySumReductionBytes},
        {"sum square root", launchSumSqrtReduction, querySumSqrtReductionBytes},
        {"sum divide", sumDivideByThree, querySumDivideByThree},
        {"mean", launchMeanReduction, queryMeanReductionBytes},
        {"sum of squares", launchSumSquaresReduction, querySumSquaresReductionBytes},
        {"L2 norm", launchL2NormReduction, queryL2NormReductionBytes},
        {"minimum", launchMinReduction, queryMinReductionBytes},
        {"maximum", launchMaxReduction, queryMaxReductionBytes},
        {"product", launchProductReduction, queryProductReductionBytes},
    };
    const CubReductionGeometry geometry = CubReduction::analyzeGeometry({8}, 0u);
    // The 7 marks the output as untouched. It is read back after all the refused launches to show
    // that none of them wrote a result.
    const Tensor output = uploadAs({7.0f}, DataType::FP32, {1}, stream);
    // One byte is enough because each launch using this workspace is expected to throw before it
    // does any work.
    const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {1}));
    for (DataType refused : {DataType::FP64, DataType::INT32, DataType::UINT8, DataType::BOOLEAN}) {
        // The message carries the numeric code of the type, so it is built from the enum value for
        // each refused type.
        const std::string message =
            "Unsupported CUB tensor reduction input dtype value " + std::to_string(static_cast<int>(refused)) + ".";
        // The contents are never set. The entries must decide from the type alone, before reading
        // an element.
        const Tensor input(gpu(), TensorDescriptor(refused, {8}));
        for (const Entry &e : entries) {
            SCOPED_TRACE(::testing::Message() << e.name << ", code " << static_cast<int>(refused));
            // The query never reads its addresses: null ones are refused the same way.
            expectThrowWith<std::invalid_argument>(
                [&] { e.query(refused, nullptr, 8, DataType::FP32, nullptr, geometry, 1.0f, stream); }, message);
            expectThrowWith<std::invalid_argument>(
                [&] { e.launch(workspace, 1, input, output, geometry, 1.0f, stream); }, message);
        }
    }
    EXPECT_EQ(download(output, stream)[0], 7.0f);  // nothing was enqueued
    // The typed store writes nothing for a non-floating output, so such a reduction is refused
    // rather than reported as done.
    const Tensor input = uploadAs(gridValues(8, 1), DataType::FP32, {8}, stream);
    const Tensor wholeOutput(gpu(), TensorDescriptor(DataType::INT32, {1}));
    // The text names both types through getElementTypeName, so it follows any change of those
    // names. Here the input type is a valid one and only the INT32 output causes the refusal.
    const std::string outputMessage =
        "CUB value-reduction launcher received an unsupported storage dtype (input " +
        TensorDescriptor::getElementTypeName(DataType::FP32) + ", output " +
        TensorDescriptor::getElementTypeName(DataType::INT32) + ").";
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.name);
        expectThrowWith<std::invalid_argument>(
            [&] { e.query(DataType::FP32, nullptr, 8, DataType::INT32, nullptr, geometry, 1.0f, stream); },
            outputMessage);
        expectThrowWith<std::invalid_argument>(
            [&] { e.launch(workspace, 1, input, wholeOutput, geometry, 1.0f, stream); }, outputMessage);
    }
    // An input without memory fails the tensor's own check before any type is read.
    for (const Entry &e : entries) {
        // Checked by hand because only part of the message is fixed. std::invalid_argument also
        // derives from std::logic_error, so the dtype refusals would be caught here too, and only
        // the search for the text tells the two apart.
        try {
            e.launch(workspace, 1, Tensor(), output, geometry, 1.0f, stream);
            ADD_FAILURE() << e.name << " launched with an uninitialised input";
        } catch (const std::logic_error &error) {
            EXPECT_NE(std::string(error.what()).find("!uninitialized()"), std::string::npos) << error.what();
        }
    }
    for (const Entry &e : entries)
        for (DataType accepted : storageTypes)
            EXPECT_GE(e.query(accepted, nullptr, 8, DataType::FP32, nullptr, geometry, 1.0f, stream), 1u) << e.name;
}

// Each entry is described by its empty result and by a reference fold in double. The loops then
// run it on all path shapes with scale 0.5 and on the empty geometries with scale 1.
TEST_F(ReductionOperationEntries, EachEntryFoldsFromItsIdentityAndFinishesItsOwnWay) {
    // One row per operation. The sum-divide entry is not in this table because its divisor does
    // not fit the shared signature, and the next test covers it.
    struct Entry {
        const char *name;
        Launch launch;
        Query query;
        /// What a reduction over no element stores with scale 1.
        float empty;
        /// The expected result of folding `group` (an exact double here: the values are small integers).
        double (*fold)(const std::vector<double> &group);
    };
    // Has no captures, so it converts to the function pointer type of the fold field, like the
    // lambdas written inside the table.
    const auto sum = [](const std::vector<double> &g) {
        double s = 0;
        for (double v : g)
            s += v;
        return s;
    };
    const Entry entries[] = {
        {"sum", launchSumReduction, querySumReductionBytes, 0.0f, sum},
        {"mean", launchMeanReduction, queryMeanReductionBytes, 0.0f,
         [](const std::vector<double> &g) {
             double s = 0;
             for (double v : g)
                 s += v;
             return s / static_cast<double>(g.size());
         }},
        {"sum square root", launchSumSqrtReduction, querySumSqrtReductionBytes, 0.0f,
         [](const std::vector<double> &g) {
             double s = 0;
             for (double v : g)
                 s += v;
             return std::sqrt(s);
         }},
        {"L1 norm", launchL1NormReduction, queryL1NormReductionBytes, 0.0f,
         [](const std::vector<double> &g) {
             double s = 0;
             for (double v : g)
                 s += std::fabs(v);
             return s;
         }},
        {"sum of squares", launchSumSquaresReduction, querySumSquaresReductionBytes, 0.0f,
         [](const std::vector<double> &g) {
             double s = 0;
             for (double v : g)
                 s += v * v;
             return s;
         }},
        {"L2 norm", launchL2NormReduction, queryL2NormReductionBytes, 0.0f,
         [](const std::vector<double> &g) {
             double s = 0;
             for (double v : g)
                 s += v * v;
             return std::sqrt(s);
         }},
        {"minimum", launchMinReduction, queryMinReductionBytes, inf,
         [](const std::vector<double> &g) {
             // Starts from the identity of the minimum, so a group's first value always replaces
             // it or equals it. The maximum below mirrors this with negative infinity.
             double m = INFINITY;
             for (double v : g)
                 m = std::min(m, v);
             return m;
         }},
        {"maximum", launchMaxReduction, queryMaxReductionBytes, -inf,
         [](const std::vector<double> &g) {
             double m = -INFINITY;
             for (double v : g)
                 m = std::max(m, v);
             return m;
         }},
        {"product", launchProductReduction, queryProductReductionBytes, 1.0f,
         [](const std::vector<double> &g) {
             double p = 1;
             for (double v : g)
                 p *= v;
             return p;
         }},
    };
    // Powers of two and their negatives: every fold order gives the same fp32 value for every entry
    // (sums, squares and products stay exact), so equality is exact; the divisions and square roots
    // are correctly rounded either way.
    const float pattern[] = {2.0f, 0.5f, 1.0f, -1.0f};
    const Tensor emptyInput = uploadAs(gridValues(24, 3), DataType::FP32, {24}, stream);
    for (const Entry &e : entries) {
        for (const Shape &shape : pathShapes) {
            SCOPED_TRACE(::testing::Message() << e.name << ", " << shape.name);
            std::vector<float> values(countOf(shape.dims));
            // i * 5 mod 4 is the same as i mod 4, and i / 7 shifts the cycle by one every 7
            // elements. Without the shift, each row of 16 would hold every value four times and
            // all rows would give the same result. With it, the first row of 16 holds 2 and 0.5
            // five times each, 1 four times and -1 twice, a sum of 14.5.
            for (size_t i = 0; i < values.size(); ++i)
                values[i] = pattern[(i * 5 + i / 7) % 4];
            const Tensor input = uploadAs(values, DataType::FP32, shape.dims, stream);
            // The scale of 0.5 is a power of two, so it adds no rounding of its own and exact
            // comparison stays possible.
            const std::vector<float> got = run(e.launch, e.query, input, DataType::FP32, shape, 0.5f);
            for (uint64_t o = 0; o < got.size(); ++o) {
                std::vector<double> group;
                for (uint64_t i : groupOf(shape.dims, shape.axis, o))
                    group.push_back(values[i]);
                // The fold is rounded to fp32 first and scaled afterwards, the order expected of
                // the kernels.
                const float want = static_cast<float>(e.fold(group)) * 0.5f;
                // A group with a negative sum has no real root, so the reference is NaN. NaN never
                // compares equal to itself and needs its own check.
                if (std::isnan(want))
                    EXPECT_TRUE(std::isnan(got[o])) << "output " << o;
                else
                    EXPECT_EQ(got[o], want) << "output " << o;
            }
        }
        // The identity must come out unchanged: 0 for the sums and norms, 1 for the product and an
        // infinity for minimum and maximum. The input holds real values, so an entry that read it
        // despite the zero size could give something else.
        for (const CubReductionGeometry &geometry : emptyGeometries()) {
            SCOPED_TRACE(::testing::Message() << e.name << ", empty, path " << static_cast<int>(geometry.path));
            for (float v : runOn(e.launch, e.query, emptyInput, geometry, 1.0f))
                EXPECT_EQ(v, e.empty);
        }
    }
}

// Fixes the order of the finishing steps with small exact numbers. For example, a sum of 4 with
// root and scale 3 must give 2 * 3 = 6, whereas scaling before the root would give about 3.46.
TEST_F(ReductionOperationEntries, AdditiveFinishesDivideThenRootThenScale) {
    const Shape row{"row", {4}, 0, CubReductionPath::Full};
    const Tensor four = uploadAs({1, 1, 1, 1}, DataType::FP32, row.dims, stream);
    const Tensor negative = uploadAs({-1, -2, 0, 1}, DataType::FP32, row.dims, stream);
    // Repeats query, allocate, launch and download, because run() has no way to pass a divisor.
    // The same divisor goes to both the query and the launch.
    const auto divideBy = [&](uint64_t divisor, const Tensor &input) {
        const CubReductionGeometry g = CubReduction::analyzeGeometry(row.dims, row.axis);
        const Tensor output(gpu(), TensorDescriptor(DataType::FP32, {1}));
        const uint64_t bytes =
            querySumDivideReductionBytes(DataType::FP32, nullptr, 4, DataType::FP32, nullptr, g, divisor, 1.0f, stream);
        const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {bytes}));
        launchSumDivideReduction(workspace, bytes, input, output, g, divisor, 1.0f, stream);
        return download(output, stream)[0];
    };
    // The four ones sum to 4, so divisors 1 and 8 give 4 and 0.5. Both quotients are exact in
    // fp32.
    EXPECT_EQ(divideBy(1, four), 4.0f);
    EXPECT_EQ(divideBy(8, four), 0.5f);
    EXPECT_EQ(divideBy(0, four), 0.0f);  // a divisor of 0 stores 0, not an infinity
    // The sum is -2 here, so a plain division by zero would give negative infinity. The expected 0
    // does not depend on the sign of the sum.
    EXPECT_EQ(divideBy(0, negative), 0.0f);
    // The root of 4 times the scale 3, and the root of a negative sum.
    EXPECT_EQ(run(launchSumSqrtReduction, querySumSqrtReductionBytes, four, DataType::FP32, row, 3.0f)[0], 6.0f);
    // The sum of -2 must reach the root unchanged. Clamping it to 0 or taking its magnitude would
    // hide the NaN.
    EXPECT_TRUE(std::isnan(run(launchSumSqrtReduction, querySumSqrtReductionBytes, negative, DataType::FP32, row,
                               1.0f)[0]));
}

// Runs one table of values through the store of each path and compares raw bytes, because a
// comparison of decoded floats could miss a difference in sign of zero or in encoding.
TEST_F(ReductionOperationEntries, EveryPathStoresByTheSameTable) {
    // The maximum of one-element groups is the element: each path's store alone decides the bytes.
    struct Row {
        float value;
        uint16_t fp16;
        uint8_t e4m3, e5m2;
    };
    // The rows sit on the edges of the narrow formats. 61440 is halfway between 57344 and 65536,
    // so e5m2 already rounds it to infinity, while 60000 still becomes 57344. 1.125 and 1.375 are
    // ties in e5m2 and go to the even neighbours, 1 and 1.5. 70000 gives the same bytes as
    // infinity in all three types, which in e4m3 is the largest finite value.
    const Row rows[] = {
        {60000.0f, 0x7B53, 0x7E, 0x7B},    {61440.0f, 0x7B80, 0x7E, 0x7C},   {57344.0f, 0x7B00, 0x7E, 0x7B},
        {-70000.0f, 0xFC00, 0xFE, 0xFC},   {70000.0f, 0x7C00, 0x7E, 0x7C},   {1000.0f, 0x63D0, 0x7E, 0x64},
        {inf, 0x7C00, 0x7E, 0x7C},         {-inf, 0xFC00, 0xFE, 0xFC},       {-1.0e-6f, 0x8011, 0x80, 0x80},
        {0x1p-17f, 0x0080, 0x00, 0x00},    {0x1.8p-17f, 0x00C0, 0x00, 0x01}, {0x1.8p-16f, 0x0180, 0x00, 0x02},
        {0x1.4p-15f, 0x0280, 0x00, 0x02},  {0.1f, 0x2E66, 0x1D, 0x2E},       {1.125f, 0x3C80, 0x39, 0x3C},
        {1.375f, 0x3D80, 0x3B, 0x3E},      {-0.0f, 0x8000, 0x80, 0x80},
    };
    std::vector<float> values;
    for (const Row &r : rows)
        values.push_back(r.value);
    const uint64_t n = values.size();
    // In each shape the reduced axis has extent 1, so input and output hold the same number of
    // elements. The last row is 40 times wider than the table, to reach the wide form of the tiled
    // path.
    const Shape shapes[] = {
        {"segments", {n, 1}, 1, CubReductionPath::FixedSegment},
        {"rows", {1, 1, n}, 1, CubReductionPath::TiledFixedSegment},
        {"rows of two", {2, 1, n}, 1, CubReductionPath::TiledFixedSegment},
        {"wide rows", {3, 1, 40 * n}, 1, CubReductionPath::TiledFixedSegment},
    };
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        // Every output is one element; the table repeats over the outer indices.
        const uint64_t count = countOf(shape.dims);
        std::vector<float> repeated(count);
        // The inner width is a multiple of n, or n itself, so every tiled row begins again at the
        // first table entry. In the segment shape there is exactly one segment per entry.
        for (uint64_t i = 0; i < count; ++i)
            repeated[i] = values[i % n];
        const Tensor input = uploadAs(repeated, DataType::FP32, shape.dims, stream);
        const CubReductionGeometry g = CubReduction::analyzeGeometry(shape.dims, shape.axis);
        // A different path would mean testing some other store, so the test stops instead of going
        // on.
        ASSERT_EQ(g.path, shape.path);
        // These are the types with expected bytes in the table. The input stays fp32, so the only
        // narrowing is done by the store under test.
        for (DataType type : {DataType::FP16, DataType::FP8_E4M3, DataType::FP8_E5M2}) {
            SCOPED_TRACE(static_cast<int>(type));
            const Tensor output(gpu(), TensorDescriptor(type, {count}));
            const uint64_t bytes =
                queryMaxReductionBytes(DataType::FP32, nullptr, count, type, nullptr, g, 1.0f, stream);
            const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {bytes}));
            launchMaxReduction(workspace, bytes, input, output, g, 1.0f, stream);
            // Raw bytes are needed here, as download() returns floats and would hide the encoding.
            const std::vector<uint8_t> got = rawBytes(output, stream);
            for (uint64_t i = 0; i < count; ++i) {
                const Row &r = rows[i % n];
                // An fp16 output takes two bytes, the low one first, so they are joined before the
                // comparison. The other two types use one byte per output.
                if (type == DataType::FP16)
                    EXPECT_EQ(got[2 * i] | (got[2 * i + 1] << 8), r.fp16) << r.value;
                else
                    EXPECT_EQ(got[i], type == DataType::FP8_E4M3 ? r.e4m3 : r.e5m2) << r.value;
            }
        }
    }
    // The whole-tensor path: one value at a time.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.value);
        // A whole-tensor reduction has a single output, so each table entry needs its own tensor,
        // query and launch.
        const Tensor input = uploadAs({r.value}, DataType::FP32, {1}, stream);
        const CubReductionGeometry g = CubReduction::analyzeGeometry({1}, 0u);
        ASSERT_EQ(g.path, CubReductionPath::Full);
        const Tensor output(gpu(), TensorDescriptor(DataType::FP8_E5M2, {1}));
        const uint64_t bytes =
            queryMaxReductionBytes(DataType::FP32, nullptr, 1, DataType::FP8_E5M2, nullptr, g, 1.0f, stream);
        const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {bytes}));
        launchMaxReduction(workspace, bytes, input, output, g, 1.0f, stream);
        EXPECT_EQ(rawBytes(output, stream)[0], r.e5m2);
    }
}

// A plain comparison with NaN is false, so a maximum or minimum built on comparisons alone can
// lose the NaN, depending on the order of its operands. The position of the NaN therefore varies
// between outputs.
TEST_F(ReductionOperationEntries, MaximumAndMinimumLetAnyNaNThroughOnEveryPath) {
    // Each output of [outputs][8] (or its [8][outputs] transpose) holds one NaN at position p =
    // output mod 8, so the first, a middle and the last element read are all covered; the last
    // output holds no NaN and mixes the infinities.
    const uint64_t outputs = 9, length = 8;
    std::vector<float> rowsFirst(outputs * length);
    for (uint64_t o = 0; o < outputs; ++o)
        for (uint64_t r = 0; r < length; ++r) {
            // Ordinary elements run from -3 to 4, so an output that lost its NaN would hold a
            // finite number and fail the check.
            float v = static_cast<float>(static_cast<int>(r) - 3);
            // The last output is the control. It has negative infinity at position 2 and positive
            // infinity at position 5, which must win the minimum and the maximum.
            if (o + 1 == outputs)
                v = r == 2 ? -inf : r == 5 ? inf : v;
            else if (r == o % length)
                v = std::numeric_limits<float>::quiet_NaN();
            rowsFirst[o * length + r] = v;
        }
    // The same groups stored as columns: element r of output o moves from o * 8 + r to r * 9 + o.
    // Both layouts must therefore give the same nine results.
    std::vector<float> columnsFirst(outputs * length);
    for (uint64_t o = 0; o < outputs; ++o)
        for (uint64_t r = 0; r < length; ++r)
            columnsFirst[r * outputs + o] = rowsFirst[o * length + r];
    struct Case {
        Shape shape;
        // A reference, so the vectors above must outlive the table. They are locals of the same
        // test declared before it.
        const std::vector<float> &values;
    };
    const Case cases[] = {
        {{"segments", {outputs, length}, 1, CubReductionPath::FixedSegment}, rowsFirst},
        {{"rows", {1, length, outputs}, 1, CubReductionPath::TiledFixedSegment}, columnsFirst},
    };
    for (const Case &c : cases) {
        for (DataType type : storageTypes) {
            SCOPED_TRACE(::testing::Message() << c.shape.name << ", output code " << static_cast<int>(type));
            const Tensor input = uploadAs(c.values, DataType::FP32, c.shape.dims, stream);
            const std::vector<float> maximum =
                run(launchMaxReduction, queryMaxReductionBytes, input, type, c.shape, 1.0f);
            const std::vector<float> minimum =
                run(launchMinReduction, queryMinReductionBytes, input, type, c.shape, 1.0f);
            // Stops one short of the end, because the last output is the one without a NaN.
            for (uint64_t o = 0; o + 1 < outputs; ++o) {
                EXPECT_TRUE(std::isnan(maximum[o])) << o;
                EXPECT_TRUE(std::isnan(minimum[o])) << o;
            }
            // Infinities are ordinary values; e4m3 saturates them.
            const float big = type == DataType::FP8_E4M3 ? 448.0f : inf;
            // The type varies on the output side here, so the expected infinity depends on what
            // that type can store. For e4m3 it is 448, and -448 for the minimum.
            EXPECT_EQ(maximum[outputs - 1], big);
            EXPECT_EQ(minimum[outputs - 1], -big);
        }
    }
    // The whole tensor, NaN last.
    std::vector<float> whole = gridValues(300, 5);
    // With the NaN at the very end, a fold that had already settled on a finite extreme must still
    // give way to it.
    whole.back() = std::numeric_limits<float>::quiet_NaN();
    const Tensor input = uploadAs(whole, DataType::FP32, {300}, stream);
    const Shape all{"whole", {300}, 0, CubReductionPath::Full};
    EXPECT_TRUE(std::isnan(run(launchMaxReduction, queryMaxReductionBytes, input, DataType::FP32, all, 1.0f)[0]));
    EXPECT_TRUE(std::isnan(run(launchMinReduction, queryMinReductionBytes, input, DataType::FP32, all, 1.0f)[0]));
}

// Goes through the public CubReduction class rather than the entries, so a wrong mapping from
// operation code to entry shows up even if each entry is correct.
TEST_F(ReductionOperationEntries, OperationCodesSelectTheOperationTheTableNames) {
    // The operation table's codes (the minimum is 1, the maximum 2) reach their own entries.
    const std::vector<float> values = {3.0f, -4.0f, 0.5f, 2.0f};
    const Tensor input = uploadAs(values, DataType::FP32, {4}, stream);
    // All eight results differ, so two swapped codes cannot pass. From 3, -4, 0.5 and 2 come the
    // sum 1.5, the product -12, the mean 0.375, the sum of magnitudes 9.5 and the sum of squares
    // 29.25.
    const struct {
        uint8_t code;
        float expected;
    } table[] = {{0, 1.5f}, {1, -4.0f}, {2, 3.0f}, {3, -12.0f}, {4, 0.375f}, {5, 9.5f}, {6, std::sqrt(29.25f)}, {7, 29.25f}};
    for (const auto &row : table) {
        SCOPED_TRACE(static_cast<int>(row.code));
        // The operation is first stamped for this input and stream, then run. The output tensor is
        // read only after run(), as it belongs to the stamped object.
        const auto stamped =
            CubReduction(static_cast<CubReductionOp>(row.code), 0u, std::nullopt, 1.0f).stamp(input, stream);
        stamped->run();
        EXPECT_EQ(download(stamped->getOutputTensor(), stream)[0], row.expected);
    }
}

// A negative scale shows whether it is applied after the fold. The minimum of 1 and 2 is 1 and
// becomes -1, while scaling the elements first would give -2. For the maximum the two answers are
// the other way round.
TEST_F(ReductionOperationEntries, TheScaleMultipliesTheFinishedResult) {
    // The minimum is taken before the scale; an empty minimum is +inf times the scale.
    const Shape pair{"pair", {2}, 0, CubReductionPath::Full};
    const Tensor input = uploadAs({1.0f, 2.0f}, DataType::FP32, pair.dims, stream);
    EXPECT_EQ(run(launchMinReduction, queryMinReductionBytes, input, DataType::FP32, pair, -1.0f)[0], -1.0f);
    EXPECT_EQ(run(launchMaxReduction, queryMaxReductionBytes, input, DataType::FP32, pair, -1.0f)[0], -2.0f);
    const Tensor any = uploadAs(gridValues(24, 3), DataType::FP32, {24}, stream);
    for (const CubReductionGeometry &geometry : emptyGeometries()) {
        SCOPED_TRACE(static_cast<int>(geometry.path));
        EXPECT_EQ(runOn(launchMinReduction, queryMinReductionBytes, any, geometry, -1.0f)[0], -inf);
        // Infinity times 0 is NaN under IEEE rules, so a scale of 0 must not be turned into a
        // shortcut that stores 0.
        EXPECT_TRUE(std::isnan(runOn(launchMinReduction, queryMinReductionBytes, any, geometry, 0.0f)[0]));
    }
}

// Products can lose tiny results to flushing and can skip NaN through shortcuts on zero. Each case
// is run on the three path families.
TEST_F(ReductionOperationEntries, ProductsKeepSubnormalsAndIeeeSpecialValues) {
    // Per path family: a product in the fp32 subnormal range, e5m2 infinity times zero, a bf16 NaN.
    const float tiny = std::ldexp(1.0f, -70);
    const struct {
        const char *name;
        DataType type;
        std::vector<float> group;
        float expected;  // NaN: any NaN
    } cases[] = {
        {"subnormal", DataType::FP32, {tiny, tiny, 2.0f, 1.0f}, std::ldexp(1.0f, -139)},
        {"infinity times zero", DataType::FP8_E5M2, {inf, 1.0f, 0.0f, 2.0f}, std::nanf("")},
        {"NaN factor", DataType::BF16, {1.0f, std::nanf(""), 0.0f, 2.0f}, std::nanf("")},
    };
    for (const auto &c : cases) {
        // The group as a whole tensor, as each of 3 segments and as each of 3 rows of width 5.
        std::vector<float> segments, rows(3 * 4 * 5);
        // Three copies of the group one after the other, so each segment of 4 has the same
        // expected product.
        for (int k = 0; k < 3; ++k)
            segments.insert(segments.end(), c.group.begin(), c.group.end());
        // Element r of the group is repeated across all 5 columns of its row and in all 3 outer
        // blocks. Each of the 15 outputs thus folds the same four factors, 5 elements apart in
        // memory.
        for (uint64_t o = 0; o < 3; ++o)
            for (uint64_t r = 0; r < 4; ++r)
                for (uint64_t w = 0; w < 5; ++w)
                    rows[(o * 4 + r) * 5 + w] = c.group[r];
        // The layouts only refer to the value vectors, which stay alive for the whole loop body.
        const struct {
            Shape shape;
            const std::vector<float> &values;
        } layouts[] = {
            {{"whole", {4}, 0, CubReductionPath::Full}, c.group},
            {{"segments", {3, 4}, 1, CubReductionPath::FixedSegment}, segments},
            {{"rows", {3, 4, 5}, 1, CubReductionPath::TiledFixedSegment}, rows},
        };
        for (const auto &layout : layouts) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << layout.shape.name);
            const Tensor input = uploadAs(layout.values, c.type, layout.shape.dims, stream);
            // Every output is checked, which makes 1, 3 and 15 values for the three layouts. An
            // error confined to one column or segment cannot hide.
            for (float v :
                 run(launchProductReduction, queryProductReductionBytes, input, DataType::FP32, layout.shape, 1.0f)) {
                // Any NaN is accepted, since neither its sign nor its payload is part of the
                // expected result.
                if (std::isnan(c.expected))
                    EXPECT_TRUE(std::isnan(v));
                else
                    EXPECT_EQ(v, c.expected);
            }
        }
    }
}

}  // namespace
