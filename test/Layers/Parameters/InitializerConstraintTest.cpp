/*
 * Checks on GPU 0 how parameter tensors get their first values and how constraints clamp them
 * afterwards. An initializer is bound to a tensor and its fan counts with compile(), then
 * initialize() queues the fill on a stream, and the tests read the tensor back to compare exact
 * values or statistics. Constraints are applied to storage directly, or turned into expressions
 * whose canonical text is compared. The remaining tests pin down the refusals, clone behaviour,
 * the thread count of host fills and the lifetime of host values.
 */
#include "DeepLearning/Implementation/Initializers/Glorot.h"
#include "DeepLearning/Implementation/Initializers/HostRandomFill.h"
#include "DeepLearning/Implementation/Initializers/UniformRandom.h"
#include "DeepLearning/Implementation/Parameter/ParameterConstraint.h"
#include "Utilities/Expression/Canonical/CanonicalForm.h"

#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <latch>
#include <limits>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

// Only type and shape are given, no values, so a test that reads the tensor has to fill it first.
Tensor gpuTensor(DataType dataType, std::vector<uint64_t> dimensions) {
    return Tensor(gpu0(), TensorDescriptor(dataType, std::move(dimensions)));
}

/// The tensor's values widened to float.
std::vector<float> readAsFloat(const Tensor &tensor) {
    switch (tensor.getDataType()) {
        case DataType::FP32:
            return readTensor<float>(tensor);
        case DataType::FP16: {
            std::vector<float> values;
            for (const __half value : readTensor<__half>(tensor))
                values.push_back(__half2float(value));
            return values;
        }
        case DataType::BF16: {
            std::vector<float> values;
            for (const __nv_bfloat16 value : readTensor<__nv_bfloat16>(tensor))
                values.push_back(__bfloat162float(value));
            return values;
        }
        default:
            // Records a failure without stopping the test and hands back an empty vector, which
            // momentsOf must not be given.
            ADD_FAILURE() << "no reader for this type";
            return {};
    }
}

struct Moments {
    double mean = 0, standardDeviation = 0, minimum = 0, maximum = 0;
};

// Takes two passes, since the deviation needs the finished mean, and divides by the full count
// rather than count - 1. The input must hold at least one value because the extremes start from
// front().
Moments momentsOf(const std::vector<float> &values) {
    Moments moments{0, 0, values.front(), values.front()};
    for (const float value : values) {
        moments.mean += value;
        moments.minimum = std::min<double>(moments.minimum, value);
        moments.maximum = std::max<double>(moments.maximum, value);
    }
    moments.mean /= values.size();
    for (const float value : values)
        moments.standardDeviation += (value - moments.mean) * (value - moments.mean);
    moments.standardDeviation = std::sqrt(moments.standardDeviation / values.size());
    return moments;
}

}  // namespace

// Fills 20,000 values per case and checks range, mean and spread, then fills again to see that the
// values change.
TEST(Initializers, RandomFillsStayInTheirRangeAndDifferPerCall) {
    Stream stream(0);
    // UniformRandom takes the maximum first. A uniform range of width w has deviation w /
    // sqrt(12), so [-1, 1) gives 1 / sqrt(3). Glorot uniform reaches sqrt(6 / (fanIn + fanOut)),
    // which is 1 for 3 and 3; Glorot normal has deviation sqrt(2 / (fanIn + fanOut)), which is 0.2
    // for 40 and 10. The upper limits 3.001 and 1.001 allow for a 16-bit value rounding up to the
    // bound itself.
    const struct {
        DataType dataType;
        std::shared_ptr<Initializer> initializer;
        uint64_t fanIn, fanOut;
        double low, high;  // values lie in [low, high)
        double expectedStandardDeviation;
    } cases[] = {
        {DataType::FP32, std::make_shared<UniformRandom>(1.0f, -1.0f), 1, 1, -1, 1, 1 / std::sqrt(3.0)},
        {DataType::FP16, std::make_shared<UniformRandom>(3.0f, 2.0f), 1, 1, 2, 3.001, 1 / std::sqrt(12.0)},
        {DataType::BF16, std::make_shared<Glorot>(Glorot::Mode::UNIFORM), 3, 3, -1, 1.001, 1 / std::sqrt(3.0)},
        {DataType::FP32, std::make_shared<Glorot>(Glorot::Mode::NORMAL), 1, 1, -10, 10, 1.0},
        {DataType::FP32, std::make_shared<Glorot>(Glorot::Mode::NORMAL), 40, 10, -10, 10, 0.2},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(TensorDescriptor::getElementTypeName(testCase.dataType));
        const Tensor target = gpuTensor(testCase.dataType, {200, 100});
        testCase.initializer->compile(target, testCase.fanIn, testCase.fanOut);
        testCase.initializer->initialize(stream);
        const std::vector<float> first = readAsFloat(target);
        const Moments moments = momentsOf(first);
        EXPECT_GE(moments.minimum, testCase.low);
        EXPECT_LT(moments.maximum, testCase.high);
        // Ranges narrower than 5 expect their midpoint, for instance 2.5005 for the FP16 case. The
        // wide normal cases expect 0, because their limits are only loose bounds on the tails.
        EXPECT_NEAR(moments.mean, (testCase.low + testCase.high) / 2 * (testCase.high - testCase.low < 5 ? 1 : 0),
                    0.05);
        // The margin is relative: a deviation of 0.2 may be off by 0.006.
        EXPECT_NEAR(moments.standardDeviation, testCase.expectedStandardDeviation,
                    testCase.expectedStandardDeviation * 0.03);

        testCase.initializer->initialize(stream);
        EXPECT_NE(readAsFloat(target), first) << "every call draws new values";
    }
}

TEST(Initializers, ConstantFillsRunOnTheDeviceForAnyType) {
    Stream stream(0);
    const Tensor integers = gpuTensor(DataType::INT32, {5});
    ConstantInitializer constant(2.5f);
    constant.compile(integers, 1, 1);
    constant.initialize(stream);
    // An int32 tensor cannot hold 2.5, so each element becomes 2.
    EXPECT_EQ(readTensor<int32_t>(integers), std::vector<int32_t>(5, 2));

    ZerosInitializer zeros;
    const std::shared_ptr<Initializer> copy = zeros.clone();
    copy->compile(integers, 1, 1);
    // Another class could write the same zeros, so comparing values alone would not show that the
    // type survived cloning.
    EXPECT_NE(dynamic_cast<ZerosInitializer *>(copy.get()), nullptr) << "clone keeps the class";
    EXPECT_NE(dynamic_cast<ZerosInitializer *>(copy->clone().get()), nullptr);
    copy->initialize(stream);
    EXPECT_EQ(readTensor<int32_t>(integers), std::vector<int32_t>(5, 0));

    UniformRandom random(2.0f, 1.0f);
    // Compiling for an integer tensor is accepted; the random fill is refused only when
    // initialize() runs.
    random.compile(integers, 4, 5);
    EXPECT_TRUE(startsWith(thrownText([&] { random.initialize(stream); }), "Vexa reached code that should be unreachable"));
    // The clone is taken after compile(), so it must carry the target and the fan counts along
    // with the bounds.
    const std::shared_ptr<Initializer> randomCopy = random.clone();
    EXPECT_TRUE(randomCopy->getTargetTensor() == integers);
    EXPECT_EQ(randomCopy->getLayerFanOut(), 5u);
    EXPECT_EQ(static_cast<UniformRandom &>(*randomCopy).getMinValue(), 1.0f);
}

TEST(Initializers, ConstructorAndCompileChecks) {
    // Each call breaks one rule and the failed check must quote its condition. The infinite
    // maximum still satisfies maxValue >= minValue, and so does the infinite minimum, so only the
    // finiteness checks can reject them. The cast produces a mode that matches neither enumerator.
    const struct {
        std::function<void()> call;
        const char *condition;
    } cases[] = {
        {[] { UniformRandom(-1.0f, 1.0f); }, "maxValue >= minValue"},
        {[] { UniformRandom(std::numeric_limits<float>::infinity(), 1.0f); }, "isfinite(maxValue)"},
        {[] { ConstantInitializer(std::nanf("")); }, "isfinite(maxValue)"},
        {[] { UniformRandom(1.0f, -std::numeric_limits<float>::infinity()); }, "isfinite(minValue)"},
        {[] { Glorot(static_cast<Glorot::Mode>(0)); }, "mode == Mode::UNIFORM || mode == Mode::NORMAL"},
    };
    for (const auto &testCase : cases) {
        const std::string text = thrownText(testCase.call);
        EXPECT_TRUE(isFailedCheck(text, testCase.condition)) << text;
    }
    Glorot glorot(Glorot::Mode::UNIFORM);
    const Tensor target = gpuTensor(DataType::FP32, {2});
    // A fan count of zero is refused on either side, each with its own message.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { glorot.compile(target, 0, 1); }), "this->layerFanIn > 0"));
    EXPECT_TRUE(glorot.getTargetTensor() == target) << "the binding is stored before the check";
    EXPECT_TRUE(isFailedCheck(thrownText([&] { glorot.compile(target, 1, 0); }), "this->layerFanOut > 0"));
    // Overrides only the pure fill method, so the call below reaches the base class's clone(),
    // which throws instead of returning a copy without the derived part.
    struct BareInitializer : Initializer {
        void initialize(Stream) override {}
    };
    EXPECT_TRUE(startsWith(thrownText([] { (void)BareInitializer().clone(); }),
                           "Vexa reached code that should be unreachable"));
}

TEST(Initializers, HostThreadsStartPerHundredThousandElements) {
    // One thread per started 100,000 elements, limited to one less than the processor count but
    // never below one when there is work. So 150,000 elements get 2 threads, a million on 4
    // processors get 3 instead of 10, and no elements need no thread.
    const struct {
        uint64_t elements;
        uint32_t processors, threads;
    } cases[] = {{150000, 16, 2}, {1, 16, 1}, {0, 16, 0}, {1000000, 1, 1}, {1000000, 2, 1}, {1000000, 4, 3}};
    for (const auto &testCase : cases)
        EXPECT_EQ(hostRandomFillThreadCount(testCase.elements, testCase.processors), testCase.threads)
            << testCase.elements << " elements on " << testCase.processors << " processors";
}

TEST(Initializers, HostValuesOutliveTheInitializerUntilTheCopyRuns) {
    Stream stream(0);
    Tensor target = gpuTensor(DataType::FP32, {50000});
    // A marker outside the random range: any element the copy failed to overwrite would pull the
    // minimum down to -7.
    target.fill(-7.0, stream);
    // The copy is held behind a gate while the initializer and every host handle of the call go.
    std::latch gate(1);
    // The host function blocks the stream until the latch opens, so work queued after it cannot
    // start. The lambda captures nothing, as CUDA takes a plain function pointer, and gets the
    // latch through the user data argument.
    ASSERT_EQ(cudaLaunchHostFunc(stream.getStream(), [](void *latch) { static_cast<std::latch *>(latch)->wait(); }, &gate),
              cudaSuccess);
    {
        UniformRandom random(1.0f, 0.5f);
        random.compile(target, 1, 1);
        // Must return without waiting for the stream; otherwise this thread would never reach
        // count_down() and the test would hang.
        random.initialize(stream);
    }
    // Opened only after the initializer is destroyed, so the copy has to rely on host memory kept
    // alive by something else.
    gate.count_down();
    const Moments moments = momentsOf(readTensor<float>(target));
    EXPECT_GE(moments.minimum, 0.5);
    // u * 0.5 + 0.5 rounds to 1 itself for the largest draws, about once in eleven million values.
    EXPECT_LE(moments.maximum, 1.0);
}

TEST(ParameterConstraints, ClampsInPlaceKeepingNaNAndNegativeZero) {
    Stream stream(0);
    const float nan = std::nanf("");
    const std::vector<float> input = {-2.0f, -0.0f, 0.5f, 3.0f, nan};
    // Negative zero is not below a bound of 0, so it keeps its sign, even with both bounds at 0; a
    // lower bound of 1 replaces it. NaN passes through every clamp.
    const struct {
        std::shared_ptr<ParameterConstraint> constraint;
        const char *type;
        std::vector<float> expected;
    } cases[] = {
        {std::make_shared<NonNegativeParameterConstraint>(), "non_negative", {0.0f, -0.0f, 0.5f, 3.0f, nan}},
        {std::make_shared<NonPositiveParameterConstraint>(), "non_positive", {-2.0f, -0.0f, 0.0f, 0.0f, nan}},
        {std::make_shared<MinParameterConstraint>(1.0), "min", {1.0f, 1.0f, 1.0f, 3.0f, nan}},
        {std::make_shared<MaxParameterConstraint>(1.0), "max", {-2.0f, -0.0f, 0.5f, 1.0f, nan}},
        {std::make_shared<MinMaxParameterConstraint>(-1.0, 1.0), "min_max", {-1.0f, -0.0f, 0.5f, 1.0f, nan}},
        {std::make_shared<MinMaxParameterConstraint>(0.0, 0.0), "min_max", {0.0f, -0.0f, 0.0f, 0.0f, nan}},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.type);
        EXPECT_EQ(testCase.constraint->getConstraintType(), testCase.type);
        EXPECT_TRUE(testCase.constraint->supportsDenseExpressionFusion());
        // Storage is created anew for each case because apply() overwrites it.
        Tensor storage = deviceTensor<float>(DataType::FP32, {5}, input);
        // Applied through a clone, so a bound lost in cloning would show up as a wrong result.
        testCase.constraint->clone()->apply(storage, stream);
        const std::vector<float> result = readTensor<float>(storage);
        for (size_t i = 0; i < result.size(); ++i) {
            // NaN compares unequal to itself and needs its own test.
            if (std::isnan(testCase.expected[i])) {
                EXPECT_TRUE(std::isnan(result[i])) << i;
            } else {
                EXPECT_EQ(result[i], testCase.expected[i]) << i;
                // 0.0f == -0.0f is true, so only the sign bit tells the two zeros apart.
                EXPECT_EQ(std::signbit(result[i]), std::signbit(testCase.expected[i])) << i;
            }
        }
    }
    // The original is a temporary that is gone after this statement, so the bound must live in the
    // copy.
    const std::shared_ptr<ParameterConstraint> copy = MinParameterConstraint(0.25).clone();
    EXPECT_EQ(dynamic_cast<MinParameterConstraint &>(*copy).getMinValue(), 0.25);
}

// Every apply() call gets arguments with a single thing wrong, which ties each message to one
// condition and to the concrete class in its prefix.
TEST(ParameterConstraints, RefusalsNameTheClassBeforeAnythingRuns) {
    Stream stream(0);
    Tensor integers = gpuTensor(DataType::INT32, {3});
    Tensor host(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, {3}));
    Tensor uninitialized;
    Tensor floats = gpuTensor(DataType::FP32, {3});
    Stream unset;
    EXPECT_EQ(thrownText([&] { MinParameterConstraint(0).apply(integers, stream); }),
              "MinParameterConstraint supports fp16, bf16, fp32, fp64, fp8_e4m3, and fp8_e5m2 parameter tensors. Got int32.");
    EXPECT_EQ(thrownText([&] { MaxParameterConstraint(0).apply(host, stream); }),
              "MaxParameterConstraint currently requires GPU parameter storage.");
    EXPECT_EQ(thrownText([&] { NonNegativeParameterConstraint().apply(uninitialized, stream); }),
              "NonNegativeParameterConstraint cannot apply to uninitialized parameter storage.");
    EXPECT_EQ(thrownText([&] { NonPositiveParameterConstraint().apply(floats, unset); }),
              "NonPositiveParameterConstraint requires an initialized stream.");
    int gpuCount = 0;
    ASSERT_EQ(cudaGetDeviceCount(&gpuCount), cudaSuccess);
    // A stream on the wrong GPU can only be built where a second GPU exists; elsewhere this check
    // is skipped.
    if (gpuCount > 1) {
        Stream otherGpu(1);
        EXPECT_EQ(thrownText([&] { MinMaxParameterConstraint(0, 1).apply(floats, otherGpu); }),
                  "MinMaxParameterConstraint stream GPU does not match parameter storage GPU.");
    }
    // Reversed bounds are already refused by the constructor, before any storage is involved.
    EXPECT_EQ(thrownText([] { MinMaxParameterConstraint(1, 0); }),
              "MinMaxParameterConstraint requires min_value <= max_value.");
}

TEST(ParameterConstraints, DenseFormsWrapTheUpdateExpression) {
    const Expression weights = Expression::input("weights");
    // Comparing canonical text checks the structure of the expressions without evaluating them on
    // any tensor.
    const auto text = [](const Expression &expression) { return canonicalize(expression.expression()); };
    // The lower bound is applied first and the upper bound second: with -1 and 2, a weight of 5
    // stays 5 under max and becomes 2 under min.
    EXPECT_EQ(text(MinMaxParameterConstraint(-1, 2).applyDenseExpressionConstraint(weights, "w")),
              text(weights.max(Expression::constantScalar(-1)).min(Expression::constantScalar(2))));
    EXPECT_EQ(text(NonNegativeParameterConstraint().applyDenseExpressionConstraint(weights, "w")),
              text(weights.max(Expression::constantScalar(0))));
    EXPECT_EQ(text(MaxParameterConstraint(3).applyDenseExpressionConstraint(weights, "w")),
              text(weights.min(Expression::constantScalar(3))));
}
