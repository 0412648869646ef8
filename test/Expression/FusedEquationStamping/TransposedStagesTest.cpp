// Fused stages that transpose: outputs reading an operand through a logical transpose and outputs
// stored transposed, stamped onto dense tensors and views, in every float type, against host
// references; stages whose outputs have several shapes; in-place outputs and convenience runs.
#include "Expression/FusedEquation/FusedEquationTestSupport.h"
#include "Expression/FusedKernels/ElementCodecs.h"
#include "Support/DeviceTensors.h"

#include "Utilities/Expression/EquationRunner.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

constexpr uint64_t R = 37, C = 29;

Tensor deviceValuesTransposedStages(DataType dtype, std::vector<uint64_t> dims, const std::vector<double> &values) {
    const std::vector<uint8_t> bytes = VexaTest::encodeElements(dtype, values);
    Tensor tensor(VexaTest::gpu0(), TensorDescriptor(dtype, std::move(dims)));
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
    return tensor;
}

std::vector<double> hostValuesTransposedStages(const Tensor &tensor) {
    return VexaTest::decodeElements(tensor.getDataType(), VexaTest::readTensor<uint8_t>(tensor));
}

/// Values on a 1/32 grid in [-2, 2]: exact in every float type the tests store.
std::vector<double> gridValues(size_t n, double seed) {
    std::vector<double> values;
    for (size_t i = 0; i < n; ++i)
        values.push_back(std::round(std::sin(seed + 0.37 * static_cast<double>(i)) * 64.0) / 32.0);
    return values;
}

double toleranceTransposedStages(DataType dtype) {
    return dtype == DataType::FP32 ? 1e-5 : dtype == DataType::FP16 ? 2e-3 : 1.6e-2;
}

void expectNear(const std::vector<double> &result, const std::vector<double> &reference, DataType dtype) {
    ASSERT_EQ(result.size(), reference.size());
    int reported = 0;
    for (size_t i = 0; i < result.size(); ++i)
        if (std::fabs(result[i] - reference[i]) > toleranceTransposedStages(dtype) * (1.0 + std::fabs(reference[i])) &&
            reported++ < 5)
            ADD_FAILURE() << "element " << i << ": " << result[i] << ", expected " << reference[i];
}

/// The [batch, R, C] operand `a`, bound densely or as a view whose elements are `values`.
struct OperandLayout {
    const char *name;
    std::function<Tensor(DataType, uint64_t, const std::vector<double> &)> bind;
};

const std::vector<OperandLayout> &operandLayouts() {
    static const std::vector<OperandLayout> layouts{
        {"dense",
         [](DataType dtype, uint64_t batch, const std::vector<double> &values) {
             return deviceValuesTransposedStages(dtype, {batch, R, C}, values);
         }},
        // Columns 3..3+C of rows 40 wide.
        {"column slice",
         [](DataType dtype, uint64_t batch, const std::vector<double> &values) {
             std::vector<double> wide(batch * R * 40, 9.0);
             for (uint64_t i = 0; i < batch * R; ++i)
                 for (uint64_t j = 0; j < C; ++j)
                     wide[i * 40 + 3 + j] = values[i * C + j];
             return deviceValuesTransposedStages(dtype, {batch, R, 40}, wide)
                 .aliasView({batch, R, C}, {R * 40, 40, 1}, 3);
         }},
        // A [batch, C, R] tensor seen through its transpose.
        {"transposed view",
         [](DataType dtype, uint64_t batch, const std::vector<double> &values) {
             std::vector<double> stored(batch * R * C);
             for (uint64_t b = 0; b < batch; ++b)
                 for (uint64_t i = 0; i < R; ++i)
                     for (uint64_t j = 0; j < C; ++j)
                         stored[(b * C + j) * R + i] = values[(b * R + i) * C + j];
             return deviceValuesTransposedStages(dtype, {batch, C, R}, stored)
                 .aliasView({batch, R, C}, {R * C, 1, R}, 0);
         }},
    };
    return layouts;
}

// Outputs [batch, C, R] at (n, i, j) from a[n, j, i], b[n, i, j] and c[n, i, j], a row bias of [R] and
// the scalar s; stamped once, run with two values of s.
TEST(TransposedStages, StampedOnceAndRunWithNewScalarsOverDenseAndViewOperands) {
    const Expression a = Expression::input("a"), b = Expression::input("b"), c = Expression::input("c");
    const Expression bias = Expression::input("bias"), s = Expression::runtimeScalar("s");
    struct Case {
        const char *name;
        Expression y;
        std::vector<std::string> reads;
        std::function<double(double a, double b, double c, double bias, double s)> reference;
    };
    const std::vector<Case> cases{
        {"transposed operand", a.transpose() * b + c * s, {"b", "c"},
         [](double av, double bv, double cv, double, double sv) { return av * bv + cv * sv; }},
        {"transposed operand and a row bias", a.transpose() * s + bias, {"bias"},
         [](double av, double, double, double biasv, double sv) { return av * sv + biasv; }},
        {"transposed output", (a * s + c.transpose()).transpose(), {"c"},
         [](double av, double, double cv, double, double sv) { return av * sv + cv; }},
    };
    Stream stream(0);
    for (const DataType dtype : {DataType::FP32, DataType::FP16, DataType::BF16})
        // A dense batch of one as well, so that the batch index is seen to matter.
        for (const uint64_t batch : {1, 3})
            for (const OperandLayout &layout : operandLayouts())
                if (batch == 3 || std::string(layout.name) == "dense")
                for (const Case &k : cases) {
                    SCOPED_TRACE(std::string(k.name) + ", " + TensorDescriptor::getElementTypeName(dtype) + ", batch " +
                                 std::to_string(batch) + ", a " + layout.name);
                    const std::vector<double> as = gridValues(batch * R * C, 0.1), bs = gridValues(batch * R * C, 1.3),
                                              cs = gridValues(batch * R * C, 2.1), biases = gridValues(R, 0.6);
                    FusedEquation::TensorMap inputs{{"a", layout.bind(dtype, batch, as)}};
                    for (const std::string &name : k.reads)
                        inputs.emplace(name, name == "bias" ? deviceValuesTransposedStages(dtype, {R}, biases)
                                                            : deviceValuesTransposedStages(dtype, {batch, C, R},
                                                                                           name == "b" ? bs : cs));
                    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", k.y}}), 0);
                    StampedExecutionPlan plan = equation.stamp(inputs, stream);
                    const Tensor y = plan.getOutputs().at("y");
                    ASSERT_EQ(y.getDimensions(), (std::vector<uint64_t>{batch, C, R}));
                    for (const float sv : {0.5f, -1.5f}) {
                        plan.run({{"s", sv}});
                        std::vector<double> reference(batch * C * R);
                        for (uint64_t n = 0; n < batch; ++n)
                            for (uint64_t i = 0; i < C; ++i)
                                for (uint64_t j = 0; j < R; ++j) {
                                    const uint64_t at = (n * R + j) * C + i, out = (n * C + i) * R + j;
                                    reference[out] = k.reference(as[at], bs[out], cs[out], biases[j], sv);
                                }
                        expectNear(hostValuesTransposedStages(y), reference, dtype);
                    }
                }
}

// A transposing stage whose outputs have two shapes is one kernel per shape: each output correct,
// both after the same (no) dependencies.
TEST(TransposedStages, OutputsOfSeveralShapesRunAsOneKernelPerShape) {
    const Expression a = Expression::input("a"), b = Expression::input("b");
    const std::vector<double> as = gridValues(R * C, 0.1), bs = gridValues(R * C, 1.3);
    Stream stream(0);
    for (const DataType dtype : {DataType::FP32, DataType::FP16}) {
        SCOPED_TRACE(TensorDescriptor::getElementTypeName(dtype));
        const Tensor at = deviceValuesTransposedStages(dtype, {R, C}, as),
                     bt = deviceValuesTransposedStages(dtype, {C, R}, bs);
        const FusedEquation equation =
            FusedEquation::compile(VexaTest::outputsOf({{"y", a.transpose() * b}, {"z", a + 1.0}}), 0);
        std::vector<double> y(C * R), z(R * C);
        for (uint64_t i = 0; i < C; ++i)
            for (uint64_t j = 0; j < R; ++j)
                y[i * R + j] = as[j * C + i] * bs[i * R + j];
        for (size_t i = 0; i < z.size(); ++i)
            z[i] = as[i] + 1.0;

        StampedExecutionPlan plan = equation.stamp({{"a", at}, {"b", bt}}, stream);
        ASSERT_EQ(plan.getStages().size(), 2u);
        for (const StampedExecutionStage &stage : plan.getStages()) {
            EXPECT_EQ(stage.kind, StampedExecutionStageKind::FusedKernel);
            EXPECT_TRUE(stage.dependency_stage_indices.empty());
        }
        // Each kernel counts its own output: one flop per element.
        EXPECT_EQ(plan.logicalFlopCount(0), 2 * R * C);
        plan.run();
        expectNear(hostValuesTransposedStages(plan.getOutputs().at("y")), y, dtype);
        expectNear(hostValuesTransposedStages(plan.getOutputs().at("z")), z, dtype);

        // The convenience run splits the stage the same way.
        const Tensor yOut = VexaTest::gpuTensor(dtype, {C, R}), zOut = VexaTest::gpuTensor(dtype, {R, C});
        equation.run({{"a", at}, {"b", bt}}, {{"y", yOut}, {"z", zOut}}, stream);
        expectNear(hostValuesTransposedStages(yOut), y, dtype);
        expectNear(hostValuesTransposedStages(zOut), z, dtype);
    }
}

// A transposing stage reads other elements than it writes: an input that is also its output is
// computed aside and copied, by the stamped plan and by the convenience run alike.
TEST(TransposedStages, InPlaceOutputsAreComputedAsideAndCopied) {
    const Expression a = Expression::input("a"), b = Expression::input("b");
    const std::vector<double> as = gridValues(C * C, 0.1), bs = gridValues(C * C, 1.3);
    std::vector<double> product(C * C), doubledTranspose(C * C);
    for (uint64_t i = 0; i < C; ++i)
        for (uint64_t j = 0; j < C; ++j) {
            product[i * C + j] = as[j * C + i] * bs[i * C + j];
            doubledTranspose[i * C + j] = 2.0 * as[j * C + i];
        }
    Stream stream(0);
    const FusedEquation consumer = FusedEquation::compile(VexaTest::outputsOf({{"y", a.transpose() * b}}), 0);
    const FusedEquation transposing = FusedEquation::compile(VexaTest::outputsOf({{"y", (a * 2.0).transpose()}}), 0);
    for (const FusedEquation *equation : {&consumer, &transposing}) {
        const Tensor at = deviceValuesTransposedStages(DataType::FP32, {C, C}, as),
                     bt = deviceValuesTransposedStages(DataType::FP32, {C, C}, bs);
        const std::vector<double> &expected = equation == &consumer ? product : doubledTranspose;
        FusedEquation::TensorMap inputs{{"a", at}};
        if (equation == &consumer)
            inputs.emplace("b", bt);
        StampedExecutionPlan plan = equation->stamp(inputs, stream, {}, {{"y", at}});
        EXPECT_EQ(plan.getOutputMaterializations().size(), 1u);
        plan.run();
        EXPECT_EQ(hostValuesTransposedStages(at), expected);

        const Tensor fresh = deviceValuesTransposedStages(DataType::FP32, {C, C}, as);
        inputs["a"] = fresh;
        EXPECT_EQ(thrownText([&] { equation->run(inputs, fresh, stream); }),
                  "FusedEquation::run output 'y' is also an input that another stage reads; use stamp(...).run(), which "
                  "orders in-place writes after every reader.");
    }
}

// A kernel generated for a view reads that view's strides: the runner refuses a tensor of another
// layout for the slot, even a dense one.
TEST(TransposedStages, KernelsGeneratedForAViewRefuseOtherLayouts) {
    const Expression a = Expression::input("a"), b = Expression::input("b");
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", a.transpose() * b}}), 0);
    const Tensor storage = deviceValuesTransposedStages(DataType::FP32, {C, R}, gridValues(R * C, 0.1));
    const Tensor view = storage.aliasView({R, C}, {1, R}, 0);
    const Tensor bt = deviceValuesTransposedStages(DataType::FP32, {C, R}, gridValues(R * C, 1.3));
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp({{"a", view}, {"b", bt}}, stream);
    ASSERT_EQ(plan.getStages().size(), 1u);
    const StampedEquation &stamped = *plan.getStages().front().kernel;
    std::vector<RuntimeInput> arguments = stamped.getArguments();
    const size_t slot = stamped.getInputNames().front() == "a" ? 0 : 1;
    arguments[slot] = deviceValuesTransposedStages(DataType::FP32, {R, C}, gridValues(R * C, 0.1));
    const std::string dims = "[" + std::to_string(R) + ", " + std::to_string(C) + "]";
    EXPECT_EQ(thrownText([&] { EquationRunner::run(stamped.getCompiledEquation(), arguments, stamped.getOutputs(), stream); }),
              "Input tensor at slot " + std::to_string(slot) + " has dims " + dims + " and element strides [" +
                  std::to_string(C) + ", 1], but the fused kernel was generated to read dims " + dims +
                  " with strides [1, " + std::to_string(R) + "].");
    // A view of other dims with the same strides would be read past its end.
    arguments[slot] = storage.aliasView({R - 1, C}, {1, R}, 0);
    EXPECT_NE(thrownText([&] { EquationRunner::run(stamped.getCompiledEquation(), arguments, stamped.getOutputs(), stream); }),
              "");
}

}  // namespace
