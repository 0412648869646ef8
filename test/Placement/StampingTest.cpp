// Stamping a frozen network onto emulated GPU 0: inputs, layers, fan-outs, outputs, the free-memory
// gate and the all-or-nothing publication of a stamp.
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Implementation/Layers/Utility/TensorFanout.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"
#include "Utilities/TarFile/TarReader.h"
#include "Utilities/TarFile/TarWriter.h"

#include "PlacementTestLayers.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

using namespace PlacementTest;
using VexaImplementation::StampedNetwork;

namespace {

// Connects the network, stamps it at batch size 8 with a stream pool made for device 0, and waits
// for the resulting events. The caller's list is handed straight to stampNetwork, so entries
// already in it stay visible to the test. An exception from stampNetwork passes through to the
// caller, which the failure tests catch with thrownText.
Vexa::Network::StatusCode stampOnGpu0(Vexa::Network &network, std::vector<StampedNetwork> &stamps,
                                      bool inferenceOnly = true) {
    std::vector<VexaImplementation::Event> events;
    // EXPECT rather than ASSERT, because the fatal form needs a function returning void and this
    // one returns the stamping status.
    EXPECT_EQ(network.connect(inferenceOnly), Vexa::Network::StatusCode::SUCCESS) << network.getLastGraphValidationError();
    auto pool = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(0);
    const auto status = network.stampNetwork(0, events, 8, stamps, pool, inferenceOnly, false);
    // Waiting here means a caller can inspect a stamp without racing the work behind these events.
    for (auto &event : events)
        event.synchronize();
    return status;
}

std::string ownExecutable() {
    char path[4096];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    // A failed call gives -1, which fails the expectation and yields an empty string.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    EXPECT_GT(length, 0);
    return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

size_t countFanouts(const StampedNetwork &stamp) {
    size_t fanouts = 0;
    // The cast is null for other kinds of layer, and the comparison adds 0 or 1 to the count.
    for (VexaImplementation::Layer *layer : stamp.otherLayers)
        fanouts += dynamic_cast<VexaImplementation::TensorFanout *>(layer) != nullptr;
    return fanouts;
}

}  // namespace

TEST(Stamping, InputToOutputRegistersTheInputAndOutputInEveryIndex) {
    Graph graph;
    const Tensor x = graph.input("x");
    graph.output("y", x);
    std::vector<StampedNetwork> stamps;
    ASSERT_EQ(stampOnGpu0(graph.network, stamps), Vexa::Network::StatusCode::SUCCESS);
    // Fatal, because the next line indexes the list.
    ASSERT_EQ(stamps.size(), 1u);
    StampedNetwork &stamp = stamps[0];
    ASSERT_EQ(stamp.inputs.size(), 1u);
    ASSERT_EQ(stamp.outputs.size(), 1u);
    EXPECT_TRUE(stamp.otherLayers.empty()) << "one reader: no fan-out";
    EXPECT_EQ(stamp.inputNamed.at("x"), stamp.inputs[0]);
    EXPECT_EQ(stamp.outputNamed.at("y"), stamp.outputs[0]);
    // This index is keyed by the interface tensor. With a single reader the driver of x is the
    // input layer itself; the next test shows a fan-out taking that place.
    EXPECT_EQ(stamp.apiTensorToPhysicalDrivingLayer.at(x), stamp.inputs[0]);
    EXPECT_EQ(stamp.outputs[0]->getFeatureInput().value(), stamp.inputs[0]->getFeatureOutput().value());
    // The capacity is the batch size of 8 that stampOnGpu0 passes.
    EXPECT_EQ(stamp.physicalBatchCapacity, 8u);
    EXPECT_EQ(stamp.getGpuNum(), 0u);
    EXPECT_TRUE(stamp.outputs[0]->isCompiled());
    EXPECT_EQ(stamp.processingDataStreams.size(), stamp.processingDataStreamEvents.size());
    EXPECT_FALSE(stamp.processingDataStreams.empty());
    stamp.clear();
}

// x feeds two relays and the pair's first input; z the pair's second.
TEST(Stamping, ATensorWithThreeReadersGetsOneFanoutAndATwoInputLayerIsStampedOnce) {
    Graph graph;
    const Tensor x = graph.input("x");
    const Tensor z = graph.input("z");
    graph.output("a", graph.relay(x));
    graph.output("b", graph.relay(x));
    const std::vector<Tensor> pairOutputs = graph.pair(x, z);
    graph.output("c", pairOutputs[0]);
    graph.output("d", pairOutputs[1]);
    // The counts are shared between tests, so they are emptied before stamping; otherwise relays
    // stamped by another test could upset the size check below.
    stampCounts().clear();
    std::vector<StampedNetwork> stamps;
    ASSERT_EQ(stampOnGpu0(graph.network, stamps), Vexa::Network::StatusCode::SUCCESS);
    StampedNetwork &stamp = stamps[0];

    // Only x has several readers. z is read by the pair alone and therefore gets no fan-out.
    EXPECT_EQ(countFanouts(stamp), 1u);
    auto *fanout = dynamic_cast<VexaImplementation::TensorFanout *>(stamp.apiTensorToPhysicalDrivingLayer.at(x));
    ASSERT_NE(fanout, nullptr) << "every reader of x connects to the one fan-out";
    EXPECT_EQ(fanout->getNextLayers().size(), 3u);
    EXPECT_EQ(stamp.otherLayers.size(), 4u) << "two relays, the pair and the fan-out";
    EXPECT_EQ(stamp.outputs.size(), 4u);
    // Two relays and one pair make three entries. The pair is reachable through both x and z, so a
    // count of 2 for it would mean it was stamped once per input.
    EXPECT_EQ(stampCounts().size(), 3u);
    for (const auto &[layerId, stamped] : stampCounts())
        EXPECT_EQ(stamped, 1) << layerId;
    stamp.clear();
}

TEST(Stamping, AFailedLayerStampLeavesTheCallersListUnchanged) {
    Graph good;
    good.output("y", good.relay(good.input("x")));
    std::vector<StampedNetwork> stamps;
    // This first stamp gives the list something to lose: after the failure below it must still
    // hold exactly this one entry.
    ASSERT_EQ(stampOnGpu0(good.network, stamps), Vexa::Network::StatusCode::SUCCESS);

    Graph bad;
    const Tensor x = bad.input("x");
    // The flag on the outer relay makes its stamp throw. The inner relay is an ordinary one, so
    // the failing layer sits behind an input and a working layer.
    bad.output("y", bad.relay(bad.relay(x), true));
    EXPECT_EQ(VexaTest::thrownText([&] { stampOnGpu0(bad.network, stamps); }), "relay stamp failed");
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(stamps[0].inputNamed.count("x"), 1u);
    stamps[0].clear();
}

// The parameter reads a loaded network queued run before the stamp is published, so a read that
// fails leaves no half-loaded stamp in the caller's list.
TEST(Stamping, AFailedArchiveReadLeavesTheCallersListUnchanged) {
    // The process id keeps simultaneous runs apart, and the removal below clears anything left
    // under the same name.
    const std::filesystem::path directory = std::filesystem::temp_directory_path() /
                                            ("vexa_stamping_reads_" + std::to_string(::getpid()));
    std::filesystem::remove_all(directory);
    VexaImplementation::TensorPlacement host(VexaImplementation::TensorPlacement::MemDevices::CPU);
    VexaImplementation::Tensor saved(host, VexaImplementation::TensorDescriptor(DataType::FP32, {1024}));
    saved.fillZero(VexaImplementation::Stream(0));
    // The fill was given a stream, so the device is drained before the archive writer uses the
    // host memory.
    cudaDeviceSynchronize();
    vexa_file::TarWriter writer("weights", 1ull << 30, 1ull << 20);
    writer.addArchiveFile("w", saved);
    writer.createArchive(directory, false);
    auto reader = std::make_shared<vexa_file::TarReader>("weights", directory);
    VexaImplementation::Tensor destination(host, VexaImplementation::TensorDescriptor(DataType::FP32, {1024}));
    // The request is registered while the archive is still intact; the read itself is left to the
    // stamping call.
    reader->registerReadRequest("w", destination);
    // The tensor holds 1024 floats, or 4096 bytes, so a shard cut to 512 bytes can't supply it.
    // Cutting after the reader is built and the request accepted moves the failure to the read.
    for (const std::string &shard : reader->getShardFileNames())
        std::filesystem::resize_file(directory / shard, 512);

    Graph graph;
    graph.output("y", graph.input("x"));
    graph.network.addArchiveReader(reader);
    std::vector<StampedNetwork> stamps;
    // thrownText returns "<no exception>" when nothing is thrown, so this asks for some exception
    // without fixing its wording.
    EXPECT_NE(VexaTest::thrownText([&] { stampOnGpu0(graph.network, stamps); }), "<no exception>");
    EXPECT_TRUE(stamps.empty());
    std::filesystem::remove_all(directory);
}

TEST(Stamping, AMissingOrForeignStreamPoolIsRefused) {
    Graph graph;
    graph.output("y", graph.input("x"));
    // Connects directly instead of using stampOnGpu0, because that helper always supplies a
    // matching pool.
    ASSERT_EQ(graph.network.connect(true), Vexa::Network::StatusCode::SUCCESS);
    std::vector<StampedNetwork> stamps;
    std::vector<VexaImplementation::Event> events;
    EXPECT_NE(VexaTest::thrownText([&] { graph.network.stampNetwork(0, events, 8, stamps, nullptr, true, false); })
                  .find("gradientUpdateStreamPool != nullptr"),
              std::string::npos);
    // A pool for device 1 is offered to a stamp on device 0. The expected text is the violated
    // condition, as in the null case above.
    auto foreign = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(1);
    EXPECT_NE(VexaTest::thrownText([&] { graph.network.stampNetwork(0, events, 8, stamps, foreign, true, false); })
                  .find("gradientUpdateStreamPool->getDeviceNum() == gpuNum"),
              std::string::npos);
    EXPECT_TRUE(stamps.empty());
}

TEST(Stamping, BatchDimensionsPutTheBatchFirst) {
    // The old content must be replaced, not extended: 99 disappears and {3, 4} with batch 8
    // becomes {8, 3, 4}.
    std::vector<uint64_t> dims = {99};
    Vexa::Network::createBatchDimensions(dims, {3, 4}, 8);
    EXPECT_EQ(dims, (std::vector<uint64_t>{8, 3, 4}));
    EXPECT_NE(VexaTest::thrownText([&] { Vexa::Network::createBatchDimensions(dims, {}, 8); }).find("!tensorDimensions.empty()"),
              std::string::npos);
}

// The free-memory gate reads the device's free bytes, which the emulation takes from its capacity
// setting once per process. Each case therefore runs this program again with its own capacity; the
// child test below sets the free bytes exactly with a ballast allocation.
TEST(Stamping, FreeMemoryGateAtTheStartupReserve) {
    struct Case {
        uint64_t capacity;
        uint64_t freeBytes;
        const char *diagnostics;
        std::string expectedStatus;
        bool expectsWouldRejectLine;
    };
    // Two GiB. Free memory equal to the reserve is refused and one byte more is accepted, so the
    // gate needs strictly more than the reserve.
    const uint64_t reserve = 2147483648ull;
    // Each capacity is 1 MiB above the wanted free bytes, which leaves the child room to close the
    // gap with its ballast. The third case repeats the second with diagnostics off: the status
    // must stay the same while the diagnostic lines vanish.
    for (const Case &c : {Case{reserve + (1u << 20), reserve, "1", "status=3", true},
                          Case{reserve + (1u << 20) + 1, reserve + 1, "1", "status=0", true},
                          Case{reserve + (1u << 20) + 1, reserve + 1, "0", "status=0", false}}) {
        // The variables are set for the child only, and 2>&1 merges its error output into the pipe
        // so that both the status line and the diagnostics can be searched.
        const std::string command = "VEXA_EMULATED_GPU_MEMORY_BYTES=" + std::to_string(c.capacity) +
                                    " VEXA_TEST_STAMP_FREE_BYTES=" + std::to_string(c.freeBytes) +
                                    " VEXA_MEMORY_DIAGNOSTICS=" + c.diagnostics +
                                    " " + ownExecutable() + " --gtest_filter=Stamping.StampAtGivenFreeBytes 2>&1";
        FILE *child = popen(command.c_str(), "r");
        ASSERT_NE(child, nullptr);
        std::string output;
        char buffer[4096];
        // Reads to the end before pclose, so the child can't block on a full pipe.
        while (fgets(buffer, sizeof(buffer), child) != nullptr)
            output += buffer;
        // A failed expectation in the child gives a nonzero exit code and so fails this test too.
        // A skipped child would exit with 0, but the status search below would then fail.
        EXPECT_EQ(pclose(child), 0) << output;
        EXPECT_NE(output.find(c.expectedStatus), std::string::npos) << output;
        // The line must appear exactly when expected. In the second case it appears although the
        // stamp succeeds, so the estimate is reported without deciding the status.
        EXPECT_EQ(output.find("legacy_estimate_gate_would_reject=yes") != std::string::npos, c.expectsWouldRejectLine)
            << output;
        EXPECT_EQ(output.find("INFO Vexa API memory estimate: gpu=0 batch_size=8") != std::string::npos,
                  std::string(c.diagnostics) == "1")
            << output;
    }
}

TEST(Stamping, StampAtGivenFreeBytes) {
    // In an ordinary run of the whole program the variable is unset and the test skips itself.
    const char *target = std::getenv("VEXA_TEST_STAMP_FREE_BYTES");
    if (target == nullptr)
        GTEST_SKIP() << "run by FreeMemoryGateAtTheStartupReserve";
    Graph graph;
    graph.output("y", graph.input("x", {1024}));
    ASSERT_EQ(graph.network.connect(true), Vexa::Network::StatusCode::SUCCESS);
    auto pool = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(0);
    const uint64_t wanted = std::stoull(target);
    const uint64_t freeNow = VexaImplementation::MachineEvaluator::instance().getFreeMemBytes(0);
    // Guards the unsigned subtraction below, which would wrap to a huge size if less memory were
    // free than wanted.
    ASSERT_GE(freeNow, wanted);
    void *ballast = nullptr;
    if (freeNow > wanted)
        ASSERT_EQ(cudaMalloc(&ballast, freeNow - wanted), cudaSuccess);
    // The cases differ by a single byte, so any rounding of the ballast must be caught before the
    // gate is tried.
    ASSERT_EQ(VexaImplementation::MachineEvaluator::instance().getFreeMemBytes(0), wanted);
    std::vector<StampedNetwork> stamps;
    std::vector<VexaImplementation::Event> events;
    const auto status = graph.network.stampNetwork(0, events, 8, stamps, pool, true, false);
    // The parent searches for this text, so its format must match the expectedStatus strings
    // there.
    std::printf("status=%u stamps=%zu\n", static_cast<unsigned>(status), stamps.size());
    // A refusal by the gate comes back as a status, not an exception, and must add no stamp.
    EXPECT_EQ(stamps.size(), status == Vexa::Network::StatusCode::SUCCESS ? 1u : 0u);
    for (StampedNetwork &stamp : stamps)
        stamp.clear();
    if (ballast != nullptr)
        cudaFree(ballast);
}
