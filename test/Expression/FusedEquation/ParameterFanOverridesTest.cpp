// Fan-in and fan-out of named parameters, read from the compiled stages that consume them.
#include "FusedEquationTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using VexaTest::gpuTensor;
using VexaTest::outputsOf;
using VexaTest::thrownText;

using Fans = std::unordered_map<std::string, ParameterFanOverride>;

// Compiles y as the sole output and asks the compiled equation for the fans of the named
// parameters. The map comes back by value, so it outlives the temporary equation. The fans depend
// on the shapes in inputs as well as on y.
Fans fansOf(const Expression &y, const FusedEquation::TensorMap &inputs, const std::unordered_set<std::string> &parameters) {
    return FusedEquation::compile(outputsOf({{"y", y}}), 0).getParameterFanOverrides(inputs, parameters, {}, {});
}

void expectFans(const Fans &fans, const std::string &name, uint64_t fanIn, uint64_t fanOut) {
    // at() would throw on a missing name, so presence is checked first. A failed ASSERT_EQ leaves
    // this helper but not the calling test, whose later checks still run.
    ASSERT_EQ(fans.count(name), 1u) << name;
    EXPECT_EQ(fans.at(name).fanIn, fanIn) << name;
    EXPECT_EQ(fans.at(name).fanOut, fanOut) << name;
}

TEST(ParameterFanOverrides, DenseLayerWeightsWhicheverWayTheyAreStored) {
    const Expression x = Expression::input("x"), w = Expression::input("w");
    const Fans plain = fansOf(Expression::matmul(x, w), {{"x", gpuTensor(DataType::FP32, {4, 6})}, {"w", gpuTensor(DataType::FP32, {6, 5})}},
                              {"w"});
    expectFans(plain, "w", 6, 5);
    EXPECT_EQ(plain.count("x"), 0u);  // not a parameter
    // The transpose flag turns the stored [5, 6] back into the [6, 5] that multiplies x, so the
    // fans stay 6 and 5. Reading the stored axes in order would swap them.
    const Fans stored = fansOf(Expression::matmul(x, w, false, true),
                               {{"x", gpuTensor(DataType::FP32, {4, 6})}, {"w", gpuTensor(DataType::FP32, {5, 6})}}, {"w"});
    expectFans(stored, "w", 6, 5);
    EXPECT_TRUE(fansOf(Expression::matmul(x, w), {{"x", gpuTensor(DataType::FP32, {4, 6})}, {"w", gpuTensor(DataType::FP32, {6, 5})}}, {})
                    .empty());
}

TEST(ParameterFanOverrides, ElementWiseParametersAndLaterStagesSeeTheirShapes) {
    // exp(x·W) * s + b: s and b are read element-wise over rows of width 5 after the product.
    const Expression x = Expression::input("x"), w = Expression::input("w"), s = Expression::input("s"),
                     b = Expression::input("b");
    const Expression y = Expression::matmul(x, w).exp() * s + b;
    const Fans fans = fansOf(y,
                             {{"x", gpuTensor(DataType::FP32, {4, 6})},
                              {"w", gpuTensor(DataType::FP32, {6, 5})},
                              {"s", gpuTensor(DataType::FP32, {1})},
                              {"b", gpuTensor(DataType::FP32, {5})}},
                             {"w", "s", "b", "u"});
    expectFans(fans, "w", 6, 5);
    // One s value feeds all 5 columns of a row, hence fan-out 5; each b value meets a single
    // column, hence 1 and 1.
    expectFans(fans, "s", 1, 5);
    expectFans(fans, "b", 1, 1);
    // No stage reads u, and such a name is left out of the result rather than refused.
    EXPECT_EQ(fans.count("u"), 0u);
}

TEST(ParameterFanOverrides, GroupedConvolutionFilter) {
    const Expression x = Expression::input("x"), w = Expression::input("w");
    const auto fans = [&](uint64_t groups) {
        return fansOf(Expression::conv2d(x, w, ConvolutionSpatial2d{}, std::nullopt, std::nullopt, groups),
                      {{"x", gpuTensor(DataType::FP32, {1, 8, 6, 6})}, {"w", gpuTensor(DataType::FP32, {16, 8 / groups, 3, 3})}},
                      {"w"});
    };
    // Fan-in is the filter's channels per group times its window, 4 * 9 = 36, and fan-out is 16 *
    // 9 / 2 groups = 72. With one group these become 8 * 9 = 72 and 16 * 9 = 144.
    expectFans(fans(2), "w", 36, 72);
    expectFans(fans(1), "w", 72, 144);
}

TEST(ParameterFanOverrides, EmbeddingLookupStagesAreNotCovered) {
    const Expression table = Expression::input("table"), ids = Expression::input("ids");
    // Unlike the unread name u above, a stage kind without a fan rule makes the whole query throw.
    EXPECT_EQ(thrownText([&] {
                  fansOf(Expression::embeddingLookup(ids, table),
                         {{"table", gpuTensor(DataType::FP32, {10, 4})}, {"ids", gpuTensor(DataType::UINT32, {3})}}, {"table"});
              }),
              "Unknown execution stage kind in getParameterFanOverrides.");
}

}  // namespace
