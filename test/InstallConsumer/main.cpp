// Built against the installed package only: counts the GPUs through the platform, fills a tensor on
// the first one and reads it back, round-trips a dataset storage name, prints a statistics line, and
// builds and places the example network with an optimizer.
#include "DeepLearning/Api/Data/DeviceDatasetStorage.h"
#include "DeepLearning/Api/ExampleNetworks/SingleLayerFullyConnected.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Adam.h"
#include "DeepLearning/Api/Training/LineStatsReporter.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cuda_runtime_api.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

// Runs a series of steps on GPU 0 and stops at the first failure, so the exit code alone tells a
// calling script whether the installed package works. It returns 1 when no GPU is found, when a
// value read back is wrong or when an exception is caught, and 0 otherwise. One stream carries
// both the fill and the copy back, and the network is placed only after those simpler steps have
// passed.
int main() {
    using namespace VexaImplementation;
    try {
        int gpus = 0;
        // Comes before the Stream, since everything below assumes that device 0 exists. A failed
        // query and a count of zero are treated alike.
        if (cudaGetDeviceCount(&gpus) != cudaSuccess || gpus < 1) {
            std::fprintf(stderr, "no GPU\n");
            return 1;
        }
        Stream stream(0);
        const TensorDescriptor descriptor(DataType::FP32, {3, 5});
        Tensor onGpu = Tensor::values(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), descriptor, stream, 2.5);
        Tensor onHost(TensorPlacement(TensorPlacement::MemDevices::CPU), descriptor);
        // The copy goes onto the stream that was given to the fill, so it runs after it. The host
        // memory must not be read until the synchronize below, or the loop could see unfinished
        // data.
        onHost.copyFromAsync(onGpu, stream);
        stream.synchronize();
        // An exact comparison is right here because 2.5 has an exact fp32 representation and a
        // copy does not round.
        for (uint64_t i = 0; i < onHost.getTotalNumElements(); ++i)
            if (onHost.getMemPtr<float>()[i] != 2.5f) {
                std::fprintf(stderr, "wrong value at %llu\n", static_cast<unsigned long long>(i));
                return 1;
            }
        const Vexa::DeviceDatasetStorage storage = Vexa::deviceDatasetStorageFromName("best-effort");
        std::printf("%d GPU(s); a [3, 5] tensor filled on GPU 0 read back; storage %s\n", gpus,
                    Vexa::deviceDatasetStorageName(storage));
        Vexa::TrainingStatsSnapshot snapshot;
        snapshot.phase = Vexa::TrainingEventPhase::TRAIN;
        snapshot.epoch = 1;
        snapshot.epochs = 1;
        snapshot.elapsedSeconds = 1.0;
        std::printf("%s\n", Vexa::LineStatsReporter::formatStatsLine(snapshot).c_str());

        Vexa::Network network = Vexa::buildSingleLayerFullyConnected();
        // The result of build is not kept; the step matters for its effect on the network, so it
        // comes before the network is placed.
        Vexa::Adam::Builder().network(network).build();
        std::vector<Event> initialized;
        const std::shared_ptr<Vexa::PlacedNetwork> placed = network.place(32, initialized, false);
        // Placement hands back events for initialization work that may still be running; waiting
        // here lets it finish before success is reported.
        for (Event &event : initialized)
            event.synchronize();
        std::printf("%s placed at batch 32\n", placed->getNetworkName().c_str());
        return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
