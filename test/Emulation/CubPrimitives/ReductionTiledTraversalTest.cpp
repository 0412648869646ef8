// A tiled geometry reaches the row strategies only when it describes a dense [outer, reduction,
// inner] walk with an inner width of at least 2 and, for an output marked [inner][outer], flags and
// strides that agree. A hand-made geometry that breaks either is refused before anything runs,
// rather than reduced over the wrong elements.
#include "ReductionTestSupport.h"

#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/TensorOperations/Cub/CubValueReductionLaunch.h"

#include <functional>
#include <stdexcept>
#include <string>

using namespace ReductionTest;
using namespace VexaImplementation::CubReductionInternal;

namespace {

const std::string traversalRefusal =
    "Tiled CUB reduction requires a dense physical [outer,reduction,inner] traversal with trailing width > 1.";
const std::string transposeRefusal =
    "Shared-transpose tiled reduction requires dense permuted [inner,outer] output geometry.";

/// Natural [4, 6, 3] reduced over its middle axis.
CubReductionGeometry naturalRows() { return CubReduction::analyzeGeometry({4, 6, 3}, 1u); }

/// Logical [6, 4, 5] stored as physical [5][4][6], reduced over the 4-axis: the output is written
/// [inner = 6][outer = 5], strides 1 and 5, both transpose flags set.
CubReductionGeometry innerFirstRows() {
    return CubReduction::analyzeGeometry({6, 4, 5}, {1, 6, 24}, std::vector<uint32_t>{1});
}

class ReductionTiledTraversal : public ReductionFixture {
   protected:
    /// The maximum over `geometry` of the 120 input values, into an output prefilled with 42.
    std::vector<float> maximum(const CubReductionGeometry &geometry) {
        const Tensor input = uploadAs(values, DataType::FP32, {values.size()}, stream);
        const Tensor output = uploadAs(std::vector<float>(geometry.output_elements, 42.0f), DataType::FP32,
                                       {geometry.output_elements}, stream);
        const uint64_t bytes = queryMaxReductionBytes(DataType::FP32, nullptr, values.size(), DataType::FP32, nullptr,
                                                      geometry, 1.0f, stream);
        const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {bytes}));
        launchMaxReduction(workspace, bytes, input, output, geometry, 1.0f, stream);
        return download(output, stream);
    }

    void expectRefused(const CubReductionGeometry &geometry, const std::string &message) {
        const Tensor input = uploadAs(values, DataType::FP32, {values.size()}, stream);
        const Tensor output = uploadAs(std::vector<float>(geometry.output_elements, 42.0f), DataType::FP32,
                                       {geometry.output_elements}, stream);
        const uint64_t bytes = queryMaxReductionBytes(DataType::FP32, nullptr, values.size(), DataType::FP32, nullptr,
                                                      geometry, 1.0f, stream);
        const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {bytes}));
        expectThrowWith<std::logic_error>(
            [&] { launchMaxReduction(workspace, bytes, input, output, geometry, 1.0f, stream); }, message);
        for (float v : download(output, stream))
            EXPECT_EQ(v, 42.0f) << message;
    }

    std::vector<float> values = gridValues(120, 7);
};

TEST_F(ReductionTiledTraversal, InnerFirstOutputIsWrittenInnerMajor) {
    // Physical element (o, r, i) sits at o * 24 + r * 6 + i and lands at i * 5 + o.
    std::vector<float> expected(30, -1e30f);
    for (int o = 0; o < 5; ++o)
        for (int r = 0; r < 4; ++r)
            for (int i = 0; i < 6; ++i)
                expected[i * 5 + o] = std::max(expected[i * 5 + o], values[o * 24 + r * 6 + i]);
    EXPECT_EQ(maximum(innerFirstRows()), expected);

    // The permutation-aware record alone vouches for the walk.
    CubReductionGeometry g = innerFirstRows();
    g.contiguous_axes = false;
    EXPECT_EQ(maximum(g), expected);
}

TEST_F(ReductionTiledTraversal, AnInnerMajorOutputOfANaturalInputIsWrittenInnerMajor) {
    // [4][6][3] reduced over its middle axis into a [3][4] output.
    CubReductionGeometry g = naturalRows();
    g.transposed_output[0] = g.transposed_output[1] = true;
    g.output_outer_stride = 1;
    g.output_inner_stride = 4;
    std::vector<float> expected(12, -1e30f);
    for (int o = 0; o < 4; ++o)
        for (int r = 0; r < 6; ++r)
            for (int i = 0; i < 3; ++i)
                expected[i * 4 + o] = std::max(expected[i * 4 + o], values[(o * 6 + r) * 3 + i]);
    EXPECT_EQ(maximum(g), expected);
}

TEST_F(ReductionTiledTraversal, RefusesWalksTheRowStrategiesCannotRead) {
    const std::vector<std::pair<const char *, std::function<void(CubReductionGeometry &)>>> broken = {
        {"inner width 1", [](CubReductionGeometry &g) { g.inner_size = 1; }},
        {"inner width 0", [](CubReductionGeometry &g) { g.inner_size = 0; }},
        {"axes not one run", [](CubReductionGeometry &g) { g.contiguous_axes = false; }},
    };
    for (const auto &[name, breakIt] : broken) {
        SCOPED_TRACE(name);
        CubReductionGeometry g = naturalRows();
        breakIt(g);
        expectRefused(g, traversalRefusal);
    }
    // Inner width 1 is refused even with a permutation-aware record.
    CubReductionGeometry g = innerFirstRows();
    g.inner_size = 1;
    expectRefused(g, traversalRefusal);
}

TEST_F(ReductionTiledTraversal, RefusesInnerMajorOutputWhoseFlagsAndStridesDisagree) {
    const std::vector<std::pair<const char *, std::function<void(CubReductionGeometry &)>>> broken = {
        {"permuted flag clear", [](CubReductionGeometry &g) { g.transposed_output[1] = false; }},
        {"inner stride not outer", [](CubReductionGeometry &g) { g.output_inner_stride = 6; }},
        {"outer stride not 1", [](CubReductionGeometry &g) { g.output_outer_stride = 6; }},
    };
    for (const auto &[name, breakIt] : broken) {
        SCOPED_TRACE(name);
        CubReductionGeometry g = innerFirstRows();
        breakIt(g);
        expectRefused(g, transposeRefusal);
    }
    // A natural output marked transposed.
    CubReductionGeometry natural = naturalRows();
    natural.transposed_output[0] = natural.transposed_output[1] = true;
    expectRefused(natural, transposeRefusal);
}

}  // namespace
