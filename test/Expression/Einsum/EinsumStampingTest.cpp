// Stamped einsums against a host einsum: every execution path the planner can choose, the generic
// reference, the caller's output, re-running on another stream, and the refusals of bad outputs and
// inconsistent stamped einsums.
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Einsum/Einsum.h"
#include "Utilities/Expression/Einsum/StampedEinsum.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <gtest/gtest.h>

#include <cuda_fp16.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace VexaImplementation;
using VexaTest::thrownText;

namespace {

/// The einsum of `inputs` (row-major) by plain loops over every label: lower-case labels, explicit
/// output, no ellipsis.
std::vector<double> hostEinsum(const std::string &equation, const std::vector<std::vector<uint64_t>> &shapes,
                               const std::vector<std::vector<float>> &inputs) {
    // Splits the equation into its operand labels and output labels: "ij,jk->ik" has its arrow at
    // 5, which gives output "ik" and operands "ij" and "jk". The operand list starts with one
    // empty string so that the characters before the first comma have somewhere to go.
    const size_t arrow = equation.find("->");
    const std::string output = equation.substr(arrow + 2);
    std::vector<std::string> operands(1);
    for (const char c : equation.substr(0, arrow)) {
        if (c == ',')
            operands.emplace_back();
        else
            operands.back() += c;
    }
    // Collects the extent of each distinct label. A label that occurs more than once keeps the
    // extent read last, so the shapes must agree on it.
    std::map<char, uint64_t> extents;
    for (size_t i = 0; i < operands.size(); ++i)
        for (size_t d = 0; d < operands[i].size(); ++d)
            extents[operands[i][d]] = shapes[i][d];
    std::vector<char> labels;
    for (const auto &[label, extent] : extents)
        labels.push_back(label);

    // An empty output, as in "ij->", leaves the count at 1, so a scalar result is a vector of one
    // element.
    uint64_t outputCount = 1;
    for (const char c : output)
        outputCount *= extents.at(c);
    std::vector<double> result(outputCount, 0.0);
    std::map<char, uint64_t> at;
    for (const char c : labels)
        at[c] = 0;
    // Row-major offset of the current label values, built from the outermost dimension inward:
    // dims {2, 3} with i=1, j=2 give (0*2+1)*3+2 = 5. A repeated label reads the diagonal, so "ii"
    // over {4, 4} at i=2 gives 10. Empty text gives 0, the scalar's only slot.
    const auto flatIndex = [&](const std::string &text, const std::vector<uint64_t> &dims) {
        uint64_t index = 0;
        for (size_t d = 0; d < text.size(); ++d)
            index = index * dims[d] + at[text[d]];
        return index;
    };
    std::vector<uint64_t> outputDims;
    for (const char c : output)
        outputDims.push_back(extents.at(c));
    // Visits each combination of label values once. Labels absent from the output are summed
    // because their combinations land on the same result index. The body runs before a bound is
    // tested, so extents must be at least 1.
    while (true) {
        double product = 1.0;
        for (size_t i = 0; i < operands.size(); ++i)
            product *= inputs[i][flatIndex(operands[i], shapes[i])];
        result[flatIndex(output, outputDims)] += product;
        // Advances the labels like an odometer, the last one fastest. A label that reaches its
        // extent returns to 0 and carries into the one before it: with i<2 and j<3, (0,2) becomes
        // (1,0). If the carry runs past the first label, l is 0 and all combinations are done.
        size_t l = labels.size();
        while (l > 0 && ++at[labels[l - 1]] == extents.at(labels[l - 1]))
            at[labels[--l]] = 0;
        if (l == 0)
            break;
    }
    return result;
}

// The generator is seeded explicitly, so a failing comparison can be repeated with the same data.
// Values have both signs, which lets sums cancel; the comparison therefore needs an absolute part
// in its tolerance.
std::vector<float> randomValues(uint64_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float &value : values)
        value = uniform(generator);
    return values;
}

uint64_t elementCount(const std::vector<uint64_t> &dims) {
    uint64_t count = 1;
    for (const uint64_t extent : dims)
        count *= extent;
    return count;
}

// One row of the parameter table: `shapes` holds one entry per operand, in equation order, and
// `path` is the path that plain stamping is expected to choose.
struct EinsumCase {
    const char *equation;
    std::vector<std::vector<uint64_t>> shapes;
    EinsumExecutionPath path;
};

// Selects GPU 0 before the body runs. A fatal failure in SetUp makes GoogleTest skip the body, so
// no tensor is created without a device.
class EinsumStamping : public ::testing::TestWithParam<EinsumCase> {
protected:
    void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
};

// Reads the stamped einsum's output back and compares it with the host result, so run() must have
// been called first. The size assertion guards the indexing below, but it returns only from this
// helper and the calling test continues.
void expectMatchesHost(const StampedEinsum &stamped, const std::vector<double> &expected, const std::string &what) {
    const std::vector<float> actual = VexaTest::readTensor<float>(stamped.getOutput());
    ASSERT_EQ(actual.size(), expected.size()) << what;
    // The tolerance is absolute near zero and relative for large values: 1e-4 at an expected 0,
    // about 1e-3 at 9. It absorbs the difference between the device's float arithmetic and the
    // host's double sums.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-4 * (1.0 + std::abs(expected[i]))) << what << " at " << i;
}

// Runs one equation twice on the same inputs, first on the path chosen by stamp() and then on the
// forced generic path. Both results are held against one host result, so a failure on one side
// alone points at that path.
TEST_P(EinsumStamping, EveryPathAndTheGenericReferenceMatchTheHost) {
    const EinsumCase &c = GetParam();
    Stream stream(0);
    std::vector<Tensor> inputs;
    std::vector<std::vector<float>> values;
    for (size_t i = 0; i < c.shapes.size(); ++i) {
        // Each operand gets its own seed, so operands of equal shape, as in "ij,ij->i", hold
        // different values and using one of them twice would change the result.
        values.push_back(randomValues(elementCount(c.shapes[i]), 17 + static_cast<uint32_t>(i)));
        inputs.push_back(VexaTest::deviceTensor<float>(DataType::FP32, c.shapes[i], values.back()));
    }
    const std::vector<double> expected = hostEinsum(c.equation, c.shapes, values);
    const Einsum einsum(c.equation);

    const std::shared_ptr<StampedEinsum> stamped = einsum.stamp(inputs, stream);
    EXPECT_EQ(stamped->getExecutionPath(), c.path);
    // Compares two truth values: the reason must be None exactly when the expected path is not
    // Generic.
    EXPECT_EQ(stamped->getGenericExecutionReason() == EinsumGenericExecutionReason::None,
              c.path != EinsumExecutionPath::Generic);
    stamped->run();
    expectMatchesHost(*stamped, expected, std::string(c.equation) + " stamped");

    // The reference takes the generic path even for equations that stamp() sends to a matmul or a
    // contraction tree, and it reports Requested to tell this apart from a planner's own choice.
    const std::shared_ptr<StampedEinsum> reference = einsum.stampGenericReference(inputs, stream);
    EXPECT_EQ(reference->getExecutionPath(), EinsumExecutionPath::Generic);
    EXPECT_EQ(reference->getGenericExecutionReason(), EinsumGenericExecutionReason::Requested);
    reference->run();
    expectMatchesHost(*reference, expected, std::string(c.equation) + " generic reference");
}

// In these rows one operand goes generic, two operands with no summed label form a pair product,
// and a summed label shared by two operands gives a matmul. That matmul is batched when a label is
// kept in both operands and the output, as i is in "ij,ij->i". Three operands use the exact tree
// and the chain of seven uses the beam.
INSTANTIATE_TEST_SUITE_P(
    Paths, EinsumStamping,
    ::testing::Values(EinsumCase{"ij->ji", {{2, 3}}, EinsumExecutionPath::Generic},
                      EinsumCase{"ii->i", {{4, 4}}, EinsumExecutionPath::Generic},
                      EinsumCase{"ij->", {{3, 5}}, EinsumExecutionPath::Generic},
                      EinsumCase{"ijk->ki", {{2, 3, 4}}, EinsumExecutionPath::Generic},
                      EinsumCase{"ij,ij->ij", {{2, 3}, {2, 3}}, EinsumExecutionPath::PairProduct},
                      EinsumCase{"i,j->ij", {{3}, {4}}, EinsumExecutionPath::PairProduct},
                      EinsumCase{"ij,ji->ij", {{2, 3}, {3, 2}}, EinsumExecutionPath::PairProduct},
                      EinsumCase{"ij,j->ij", {{3, 5}, {5}}, EinsumExecutionPath::PairProduct},
                      EinsumCase{"ij,jk->ik", {{3, 4}, {4, 5}}, EinsumExecutionPath::Matmul},
                      EinsumCase{"ij,jk->ki", {{3, 4}, {4, 5}}, EinsumExecutionPath::Matmul},
                      EinsumCase{"ij,ij->i", {{3, 4}, {3, 4}}, EinsumExecutionPath::BatchedMatmul},
                      EinsumCase{"bij,bjk->bik", {{2, 3, 4}, {2, 4, 5}}, EinsumExecutionPath::BatchedMatmul},
                      EinsumCase{"ij,jk,kl->il", {{2, 3}, {3, 4}, {4, 5}}, EinsumExecutionPath::ExactContractionTree},
                      EinsumCase{"ab,bc,cd,de,ef,fg,gh->ah",
                                 {{2, 3}, {3, 2}, {2, 3}, {3, 2}, {2, 3}, {3, 2}, {2, 3}},
                                 EinsumExecutionPath::BeamContractionTree}),
    [](const ::testing::TestParamInfo<EinsumCase> &info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names, and they
        // must be unique. The two arrow characters become "to", so "ij,jk->ik" is named
        // "ij_jktoik" and "ij->" is named "ijto".
        std::string name;
        for (const char c : std::string(info.param.equation))
            name += c == ',' ? '_' : c == '-' ? 't' : c == '>' ? 'o' : c;
        return name;
    });

TEST(EinsumStampingOutputs, CallersOutputIsFilledAndRunsRepeatOnAnyStreamOfTheGpu) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    Stream stream(0);
    const Tensor a = VexaTest::deviceTensor<float>(DataType::FP32, {2, 3}, {1, 2, 3, 4, 5, 6});
    const Tensor b = VexaTest::deviceTensor<float>(DataType::FP32, {2, 3}, {2, 2, 2, 3, 3, 3});
    Tensor output(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {2, 3}));
    // The output is bound when stamping, not when running. Comparing the pointers shows that the
    // caller's storage is used directly instead of a separate result tensor.
    const std::shared_ptr<StampedEinsum> stamped = Einsum("ij,ij->ij").stamp({a, b}, output, stream);
    EXPECT_EQ(stamped->getOutput().getMemPtr<void>(), output.getMemPtr<void>());
    stamped->run();
    EXPECT_EQ(VexaTest::readTensor<float>(output), (std::vector<float>{2, 4, 6, 12, 15, 18}));

    // A scalar result fills a one-element output.
    const Tensor scalar(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {1}));
    // The temporary stamped einsum is gone after this statement, and the sum 1+2+...+6 = 21 is
    // read from the caller's tensor.
    Einsum("ij->").stamp({a}, scalar, stream)->run();
    EXPECT_FLOAT_EQ(VexaTest::readScalar(scalar), 21.0f);

    Stream other(0);
    // Zeroing the output first means the values checked below can only come from the second run,
    // not be left over from the first.
    ASSERT_EQ(cudaMemset(output.getMemPtr<void>(), 0, output.getArraySizeInBytes()), cudaSuccess);
    // The clearing is not ordered before work on `other`.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    stamped->runOn(other);
    other.synchronize();
    EXPECT_EQ(VexaTest::readTensor<float>(output), (std::vector<float>{2, 4, 6, 12, 15, 18}));
    // A default-constructed Stream counts as uninitialized, and runOn() refuses it with an
    // exception.
    Stream uninitialized;
    EXPECT_EQ(thrownText([&] { stamped->runOn(uninitialized); }), "StampedEinsum::runOn requires an initialized stream.");
}

TEST(EinsumStampingOutputs, HalfInputsGiveAHalfOutput) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    Stream stream(0);
    const std::vector<half> values = {__float2half(1.0f), __float2half(2.0f), __float2half(3.0f), __float2half(4.0f)};
    const Tensor a = VexaTest::deviceTensor<half>(DataType::FP16, {2, 2}, values);
    // Squares {1, 2, 3, 4} to {1, 4, 9, 16} and transposes the 2x2 result, giving {1, 9, 4, 16}.
    // These small integers are exact in half precision, so rounding plays no part in the
    // comparison.
    const std::shared_ptr<StampedEinsum> stamped = Einsum("ij,ij->ji").stamp({a, a}, stream);
    EXPECT_EQ(stamped->getOutput().getDataType(), DataType::FP16);
    stamped->run();
    const std::vector<half> result = VexaTest::readTensor<half>(stamped->getOutput());
    ASSERT_EQ(result.size(), 4u);
    const float expected[] = {1, 9, 4, 16};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ(__half2float(result[i]), expected[i]) << i;
}

TEST(EinsumStampingOutputs, UnusableOutputsAreRefused) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    Stream stream(0);
    const Tensor a = VexaTest::deviceTensor<float>(DataType::FP32, {2, 3}, {1, 2, 3, 4, 5, 6});
    Tensor wide(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {3, 4}));
    // Has the {3, 2} shape the equation needs, but its rows are 4 elements apart where a dense
    // tensor would have them 2 apart. Density is thus the only rule it breaks.
    const Tensor strided = wide.aliasView({3, 2}, {4, 1}, 0);
    struct Case {
        const char *what;
        Tensor output;
        const char *message;
    };
    // Each initialized output departs from a usable one in a single respect, so the message
    // identifies the check that fired. The wrong shape {2, 3} also has six elements, which shows
    // that dimensions are compared and not just sizes. The view of `a` is dense and correctly
    // shaped, leaving only the shared storage to object to.
    const std::vector<Case> cases = {
        {"uninitialized", Tensor(), "Einsum preallocated output tensor is uninitialized."},
        {"on the host",
         Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, {3, 2})),
         "Einsum preallocated output must use the input GPU placement."},
        {"wrong dtype", Tensor(VexaTest::gpu0(), TensorDescriptor(DataType::FP16, {3, 2})),
         "Einsum preallocated output dtype must match the input dtype."},
        {"strided", strided, "Einsum preallocated output must be dense contiguous."},
        {"wrong shape", Tensor(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {2, 3})),
         "Einsum preallocated output dimensions do not match the resolved equation."},
        {"the input itself", a.aliasView({3, 2}, {2, 1}, 0), "Einsum input and output storage must not overlap."},
    };
    // run() is never called, so the refusal has to come while stamping.
    for (const Case &c : cases)
        EXPECT_EQ(thrownText([&] { Einsum("ij->ji").stamp({a}, c.output, stream); }), c.message) << c.what;

    // The empty equation is refused by the constructor itself, before there are inputs to look at.
    EXPECT_EQ(thrownText([] { Einsum(""); }), "Einsum equation must not be empty.");
}

TEST(EinsumStampingOutputs, StampedEinsumRefusesAnInconsistentDescription) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    Stream stream(0);
    const Tensor a = VexaTest::deviceTensor<float>(DataType::FP32, {2, 2}, {1, 2, 3, 4});
    // Supplies a valid plan, output and execution plan for the constructions below. It must
    // outlive them, because the handle taken from it does not keep the execution plan alive.
    const std::shared_ptr<StampedEinsum> stamped = Einsum("ij->ji").stamp({a}, stream);
    // A non-owning handle on the stamped einsum's own plan.
    const std::shared_ptr<StampedExecutionPlan> plan(
        std::shared_ptr<void>(), const_cast<StampedExecutionPlan *>(&stamped->getExecutionPlan()));
    // Builds a temporary StampedEinsum and returns the text of what its constructor throws. Only
    // the path, the reason and the execution plan vary; the rest comes from the valid einsum
    // above.
    const auto make = [&](EinsumExecutionPath path, EinsumGenericExecutionReason reason,
                          std::shared_ptr<StampedExecutionPlan> executionPlan) {
        return thrownText([&] {
            StampedEinsum(stamped->getPlan(), stamped->getOutput(), stream, path, reason, false, executionPlan);
        });
    };
    // Generic with Requested is a consistent pair, so the null execution plan is the only thing to
    // refuse.
    EXPECT_EQ(make(EinsumExecutionPath::Generic, EinsumGenericExecutionReason::Requested, nullptr),
              "StampedEinsum requires a stamped Expression execution plan.");
    EXPECT_EQ(make(EinsumExecutionPath::Generic, EinsumGenericExecutionReason::None, plan),
              "Generic einsum execution requires an observable generic-execution reason.");
    EXPECT_EQ(make(EinsumExecutionPath::PairProduct, EinsumGenericExecutionReason::Requested, plan),
              "Optimized einsum execution must not report a generic-execution reason.");
    // The accepted counterpart: a generic path with a reason and a plan constructs normally, so
    // the refusals above are not caused by the shared arguments.
    EXPECT_EQ(make(EinsumExecutionPath::Generic, EinsumGenericExecutionReason::SingleOperand, plan), "<no exception>");
}

TEST(EinsumStampingDiagnostics, ReductionStagesReportTheirPathAndProblem) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    Stream stream(0);
    const Tensor a = VexaTest::deviceTensor<float>(DataType::FP32, {3, 5}, randomValues(15, 3));

    const std::shared_ptr<StampedEinsum> total = Einsum("ij->").stamp({a}, stream);
    EXPECT_TRUE(total->usesStandaloneReduction());
    const std::vector<StampedReductionStageDiagnostic> diagnostics = total->getStandaloneReductionDiagnostics();
    ASSERT_EQ(diagnostics.size(), 1u);
    const std::vector<std::string> kinds = total->getExpressionStageKindNames();
    // Guards the lookup below: stageIndex is a position in the list of stage kinds, which ties the
    // diagnostic to the stage it describes.
    ASSERT_LT(diagnostics[0].stageIndex, kinds.size());
    EXPECT_EQ(kinds[diagnostics[0].stageIndex], "Reduction");
    EXPECT_EQ(diagnostics[0].path, CubReductionPath::Full);
    EXPECT_EQ(diagnostics[0].inputDimensions, (std::vector<uint64_t>{3, 5}));
    // Row-major strides of a {3, 5} input: one step along i skips 5 elements, one along j skips 1.
    EXPECT_EQ(diagnostics[0].inputStrides, (std::vector<uint64_t>{5, 1}));
    EXPECT_EQ(diagnostics[0].reducedAxes, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(total->getStandaloneReductionPath(), std::optional<CubReductionPath>(CubReductionPath::Full));
    EXPECT_EQ(total->getStandaloneReductionPaths(), std::vector<CubReductionPath>{CubReductionPath::Full});

    // Only j is summed, so axis 1 alone is reduced and axis 0 survives as the output.
    const std::shared_ptr<StampedEinsum> rows = Einsum("ij->i").stamp({a}, stream);
    ASSERT_EQ(rows->getStandaloneReductionPaths().size(), 1u);
    EXPECT_EQ(rows->getStandaloneReductionDiagnostics().at(0).reducedAxes, std::vector<uint64_t>{1});

    // Nothing is summed here, so there is no reduction stage: the single-path getter gives an
    // empty optional and the diagnostics list is empty.
    const std::shared_ptr<StampedEinsum> product = Einsum("ij,ij->ij").stamp({a, a}, stream);
    EXPECT_FALSE(product->usesStandaloneReduction());
    EXPECT_EQ(product->getStandaloneReductionPath(), std::nullopt);
    EXPECT_TRUE(product->getStandaloneReductionDiagnostics().empty());
}

TEST(EinsumStampingDiagnostics, MatrixProductsRunAsOneMatmulStage) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    Stream stream(0);
    const Tensor a = VexaTest::deviceTensor<float>(DataType::FP32, {3, 4}, randomValues(12, 5));
    const Tensor b = VexaTest::deviceTensor<float>(DataType::FP32, {4, 5}, randomValues(20, 6));

    // The transposed result swaps the operands rather than copying the product.
    const std::shared_ptr<StampedEinsum> swapped = Einsum("ij,jk->ki").stamp({a, b}, stream);
    EXPECT_EQ(swapped->getExpressionStageKindNames(), std::vector<std::string>{"Matmul"});
    const std::vector<ExpressionMatmulStageDiagnostic> diagnostics = swapped->getExpressionMatmulStageDiagnostics();
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0].stageIndex, 0u);
    EXPECT_EQ(diagnostics[0].streamIndex, 0);
    EXPECT_EQ(diagnostics[0].dependencyCount, 0u);
    // The transpose of A*B equals B^T * A^T, so the kernel sees k=5 as its rows, i=3 as its
    // columns and the summed j=4 as its inner extent. Unswapped operands would give m=3 and n=5.
    EXPECT_EQ(diagnostics[0].kernel.m, 5);
    EXPECT_EQ(diagnostics[0].kernel.n, 3);
    EXPECT_EQ(diagnostics[0].kernel.k, 4);
    EXPECT_FALSE(swapped->usesStandaloneReduction());

    const Tensor c = VexaTest::deviceTensor<float>(DataType::FP32, {2, 3, 4}, randomValues(24, 7));
    const Tensor d = VexaTest::deviceTensor<float>(DataType::FP32, {2, 4, 5}, randomValues(40, 8));
    const std::shared_ptr<StampedEinsum> batched = Einsum("bij,bjk->bik").stamp({c, d}, stream);
    // Both batches go through a single stage whose kernel has batchCount 2, rather than one stage
    // per batch.
    ASSERT_EQ(batched->getExpressionMatmulStageDiagnostics().size(), 1u);
    EXPECT_EQ(batched->getExpressionMatmulStageDiagnostics()[0].kernel.batchCount, 2);
    EXPECT_FALSE(batched->isGrouped());

    // An elementwise product has no summed label, so it reports no matmul stage.
    EXPECT_TRUE(Einsum("ij,ij->ij").stamp({a, a}, stream)->getExpressionMatmulStageDiagnostics().empty());
}

}  // namespace
