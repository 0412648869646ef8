// The cross-stream order a custom layer's passes set up, read off the emulator's event trace: which
// stream waits on work recorded on which other stream, how often, and that nothing waits on the host.
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Sgd.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"

#include "Layers/Framework/LayerTestDoubles.h"

#include <VexaEmulation/TestHooks.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

constexpr uint64_t kBatch = 4, kIn = 3, kOut = 2;

/// y = (sum of the inputs) W.
DynamicExpression sumTimesWeights(std::vector<std::string> inputNames) {
    std::vector<std::string> expected = inputNames;
    expected.push_back("W");
    return DynamicExpression(
        expected, {"y"},
        [inputNames](const std::unordered_map<std::string, Tensor> &inputs,
                     const std::unordered_map<std::string, Tensor> &outputs, Stream &stream) {
            Expression sum = Expression::input(inputNames.front());
            for (size_t k = 1; k < inputNames.size(); ++k)
                sum = sum + Expression::input(inputNames[k]);
            return DynamicExpressionBuild::compiled(
                Expression::outputs({{"y", Expression::matmul(sum, Expression::input("W"))}}).physicalOutputs(), inputs,
                outputs, stream);
        });
}

/// Heads on the given producer streams, one per input connection type in order, feeding a custom
/// layer with an SGD-trained weight; one tail per application.
struct StreamedLayer {
    CallLog log;
    std::vector<std::unique_ptr<ProbeLayer>> heads, tails;
    std::unique_ptr<CustomLayer> layer;

    StreamedLayer(std::vector<std::string> inputNames, const std::vector<Stream> &producers) {
        auto weights = std::make_shared<PhysicalParameter>("W", true, std::vector<uint64_t>{kIn, kOut}, DataType::FP32);
        weights->setOptimizer(std::make_shared<Sgd>(1, 0.1f, 0.0f, 0.0f, false, 0));
        const size_t ports = inputNames.size();
        layer = std::make_unique<CustomLayer>(sumTimesWeights(inputNames), inputNames, std::vector<std::string>{"y"},
                                              gpu0(), std::vector<std::shared_ptr<PhysicalParameter>>{weights}, false, 5);
        for (size_t connection = 0; connection < producers.size(); ++connection) {
            heads.push_back(std::make_unique<ProbeLayer>("head", log));
            heads.back()->makeSource(gpuTensor(DataType::FP32, {kBatch, kIn}), producers[connection]);
            heads.back()->wantsGradient = true;
            heads.back()->connectToNextLayer(layer.get(), 0, static_cast<int>(connection));
        }
        for (size_t application = 0; application < producers.size() / ports; ++application) {
            tails.push_back(std::make_unique<ProbeLayer>("tail", log));
            layer->connectToNextLayer(tails.back().get(), static_cast<int>(application), 0);
        }
        for (auto *group : {&heads, &tails})
            for (auto &probe : *group) {
                probe->compile();
                probe->initialize();
            }
        layer->compile();
        layer->initialize();
        for (std::optional<Tensor> &gradient : layer->getErrorInputs())
            EXPECT_EQ(cudaMemset(gradient->getMemPtr<void>(), 0, gradient->getArraySizeInBytes()), cudaSuccess);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }

    cudaStream_t updateStream() const { return layer->getGradientUpdateStream().value().getStream(); }
    void forward() {
        for (auto &head : heads)
            head->forward(std::nullopt, false, 0);
    }
    void backward() {
        for (const std::optional<Tensor> &gradient : layer->getErrorInputs())
            layer->backward(gradient, 0);
    }
};

using StreamPair = std::pair<cudaStream_t, cudaStream_t>;

/// Reads the emulator's event trace phase by phase, for waits between the layer's own streams (a
/// plan may fork work onto streams of its own and join it back within its run).
class CrossStreamWaits {
   public:
    explicit CrossStreamWaits(std::set<cudaStream_t> layerStreams) : layerStreams(std::move(layerStreams)) {
        VexaEmulation::startEventTrace();
    }
    ~CrossStreamWaits() { VexaEmulation::stopEventTrace(); }

    /// (waiting stream, stream the awaited event was last recorded on) -> count, since the last
    /// call; waits of a stream on its own work are left out.
    std::map<StreamPair, int> sinceLastPhase() {
        std::map<StreamPair, int> waits;
        for (const VexaEmulation::EventTraceEntry &entry : VexaEmulation::eventTrace()) {
            if (entry.kind == VexaEmulation::EventTraceEntry::Kind::Record) {
                recordedOn[entry.event] = entry.stream;
            } else if (entry.kind == VexaEmulation::EventTraceEntry::Kind::Wait) {
                const auto producer = recordedOn.find(entry.event);
                EXPECT_NE(producer, recordedOn.end()) << "a wait on an event never recorded";
                if (producer != recordedOn.end() && producer->second != entry.stream &&
                    layerStreams.count(entry.stream) != 0 && layerStreams.count(producer->second) != 0)
                    ++waits[{entry.stream, producer->second}];
            }
        }
        VexaEmulation::startEventTrace();
        return waits;
    }

   private:
    std::set<cudaStream_t> layerStreams;
    std::map<cudaEvent_t, cudaStream_t> recordedOn;
};

uint64_t hostWaits() {
    return VexaEmulation::callCount("cudaStreamSynchronize") + VexaEmulation::callCount("cudaEventSynchronize") +
           VexaEmulation::callCount("cudaDeviceSynchronize");
}

}  // namespace

TEST(CustomLayerStreamOrder, EachDistinctStreamIsJoinedOnceAndNothingWaitsOnTheHost) {
    // Ports a and d are produced on the layer's compute stream (a's), b and c on a second stream.
    const Stream first(0), second(0);
    StreamedLayer graph({"a", "b", "c", "d"}, {first, second, second, first});
    const cudaStream_t compute = first.getStream(), other = second.getStream(), update = graph.updateStream();
    ASSERT_EQ(std::set<cudaStream_t>({compute, other, update}).size(), 3u);

    VexaEmulation::resetCallCounts();
    CrossStreamWaits trace({compute, other, update});
    graph.forward();
    EXPECT_EQ(trace.sinceLastPhase(), (std::map<StreamPair, int>{{{compute, other}, 1}}))
        << "the second producer stream is joined once, the compute stream's own inputs not at all";

    graph.backward();
    EXPECT_EQ(trace.sinceLastPhase(), (std::map<StreamPair, int>{{{other, compute}, 1}, {{update, compute}, 1}}))
        << "each upstream stream waits once for the gradients; the update waits for the contribution";

    graph.forward();
    EXPECT_EQ(trace.sinceLastPhase(),
              (std::map<StreamPair, int>{{{compute, update}, 1}, {{other, update}, 1}, {{compute, other}, 1}}))
        << "before the next pass reads the weights each processing stream waits once for the update";
    EXPECT_EQ(hostWaits(), 0u);
}

TEST(CustomLayerStreamOrder, ALaterApplicationAccumulatesAfterTheFirstAndTheUpdateWaitsForBoth) {
    // Two applications sharing the weight, each computing on its own producer's stream.
    const Stream first(0), second(0);
    StreamedLayer graph({"x"}, {first, second});
    const cudaStream_t one = first.getStream(), two = second.getStream(), update = graph.updateStream();
    graph.forward();

    VexaEmulation::resetCallCounts();
    CrossStreamWaits trace({one, two, update});
    graph.backward();
    EXPECT_EQ(trace.sinceLastPhase(), (std::map<StreamPair, int>{{{two, one}, 1}, {{update, one}, 1}, {{update, two}, 1}}))
        << "the accumulate plan adds into what the clear plan wrote; the update waits once per stream";
    EXPECT_EQ(hostWaits(), 0u);
}
