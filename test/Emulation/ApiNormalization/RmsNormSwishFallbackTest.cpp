// The RMS norm's bf16 swish when the graph library finds no replayable fused plan: a dense layer
// computes the same math in plain expressions, a ragged one reports the library's failure.
#include "DeepLearning/Api/Layers/Utility/RMSNorm.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/TypeConverter.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnRmsNorm.h"

#include "Placement/PlacementTestLayers.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <VexaEmulation/TestHooks.h>

#include <gtest/gtest.h>

#include <cmath>

using Vexa::RMSNorm;
using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaImplementation::Expression;

namespace {

constexpr uint64_t kFeatures = 32;
constexpr uint32_t kBatch = 4;

/// Every engine the primary heuristics propose fails to build its plans while this lives.
class NoFusedPlans {
   public:
    // Selections cached earlier in the process are dropped first, so that the next placement has
    // to select again and meets the faults.
    NoFusedPlans() {
        VexaImplementation::CudnnRmsNorm::clearSelectionCache();
        for (const int64_t engine : {0, 4, 9})
            VexaEmulation::setFrontendEngineFault(engine, VexaEmulation::FrontendEngineFault::FailsToBuild);
    }
    // Clearing the cache after the faults keeps a selection made under them from reaching later
    // tests in the same process.
    ~NoFusedPlans() {
        VexaEmulation::clearFrontendEngineFaults();
        VexaImplementation::CudnnRmsNorm::clearSelectionCache();
    }
};

// Shared by both tests, which add just the network and the input, so the dense and the ragged
// layer differ in their input kind and not in data type or epilogue. The swish of n is n / (1 +
// exp(-n)), as the reference below computes it.
RMSNorm::Builder swishOverBf16() {
    RMSNorm::Builder builder;
    builder.parameterDataType(DataType::BF16).epilogue(Expression::input("__rms_norm_epilogue_input").swish());
    return builder;
}

}  // namespace

TEST(RmsNormSwishFallback, DenseLayersComputeTheSwishInPlainExpressions) {
    // Declared first and therefore destroyed last: the faults stay in force while the network is
    // placed, run and released.
    const NoFusedPlans faults;
    PlacementTest::Graph graph;
    // The host supplies fp32 values; the converter in front of the norm makes its input bf16, the
    // type this case is about.
    const Tensor x = Vexa::TypeConverter::Builder().network(graph.network).featureInput(graph.input("x", {kFeatures}))
                         .newDataType(DataType::BF16).build().getFeatureOutput().value();
    graph.output("y", swishOverBf16().network(graph.network).featureInput(x).build().getFeatureOutputs().front());
    std::vector<VexaImplementation::Event> events;
    const std::shared_ptr<Vexa::PlacedNetwork> placed = graph.network.place(kBatch, events, true);
    // Placement hands back events for work that may still be running; they are waited for before
    // the first inference.
    for (VexaImplementation::Event &event : events)
        event.synchronize();

    VexaImplementation::Tensor input(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                     VexaImplementation::TensorDescriptor(DataType::FP32, {kBatch, kFeatures}));
    // The sine gives both signs and the factor 1 + i % 3 gives amplitudes of 1 to 3, so the swish
    // is checked on its negative and its positive side.
    for (uint64_t i = 0; i < input.getTotalNumElements(); ++i)
        input.getMemPtr<float>()[i] = static_cast<float>(std::sin(0.53 * static_cast<double>(i)) * (1 + i % 3));
    const std::vector<float> y = VexaTest::readTensor<float>(placed->infer({{"x", input}}).at("y"));
    // Fatal on a mismatch, because the loops below index y by row and feature.
    ASSERT_EQ(y.size(), kBatch * kFeatures);
    for (uint64_t row = 0; row < kBatch; ++row) {
        const float *values = input.getMemPtr<float>() + row * kFeatures;
        // The reference works in double on one row at a time, since the norm is taken over the
        // features of a single batch item. For a row of 2s the mean square is 4, rstd is about
        // 0.5, n about 1 and the expected swish about 0.731.
        double squares = 0.0;
        for (uint64_t f = 0; f < kFeatures; ++f)
            squares += static_cast<double>(values[f]) * values[f];
        const double rstd = 1.0 / std::sqrt(squares / kFeatures + 1e-5);
        for (uint64_t f = 0; f < kFeatures; ++f) {
            const double n = values[f] * rstd, expected = n / (1.0 + std::exp(-n));
            // The tolerance is absolute up to a magnitude of 1 and relative above it. One rounding
            // to bf16, with its 8 significant bits, can already cost about 0.4 percent, so 2
            // percent leaves room for several.
            EXPECT_NEAR(y[row * kFeatures + f], expected, 2e-2 * std::max(1.0, std::fabs(expected))) << row << "," << f;
        }
    }
    placed->releaseGpuResources();
}

TEST(RmsNormSwishFallback, RaggedLayersReportTheLibrarysFailure) {
    const NoFusedPlans faults;
    Vexa::Network network("ragged");
    // The batch of 4 items shares at most 8 values, and a value is a vector of kFeatures bf16
    // numbers.
    const Vexa::RaggedTensor x = Vexa::RaggedNetworkInput::Builder()
                                     .network(network)
                                     .name("x")
                                     .valuesDataType(DataType::BF16)
                                     .trailingDimensions({kFeatures})
                                     .maxTotalValues(8)
                                     .batchSize(kBatch)
                                     .build();
    const RMSNorm layer = swishOverBf16().network(network).featureInput(x).build();
    Vexa::RaggedNetworkOutput::Builder().network(network).name("y").input(layer.getRaggedFeatureOutputs().front()).build();
    std::vector<VexaImplementation::Event> events;
    // Building the layer and its output has to succeed; the failure is expected from placing the
    // network, where the plan is needed.
    const std::string failure = VexaTest::thrownText([&] { network.place(kBatch, events, true); });
    // Searches for the sentence inside the text, so context added around the library's message
    // does not break the test.
    EXPECT_NE(failure.find("cuDNN Frontend RMSNorm forward produced no exactly replayable primary-heuristic execution plan"),
              std::string::npos)
        << failure;
}
