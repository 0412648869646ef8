// Saving a placed network of 64M fp32 parameters with its Adam state (768 MiB in all) and loading
// and placing it again, beside torch.save / torch.load of the same three tensors and a raw
// sequential write and read of the same bytes, all in one temporary directory. Counters: raw_over_*
// (goal at least 0.8) and torch_over_* (goal above 1).
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Adam.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace {

using VexaImplementation::DataType;

// One 8192 x 8192 weight matrix: 64M parameters. VEXA_BENCH_ARCHIVE_FEATURES sets another width for
// a machine without the memory (the network, its reload and the peers hold the state several times).
const uint64_t kFeatures = [] {
    const char *width = std::getenv("VEXA_BENCH_ARCHIVE_FEATURES");
    return width != nullptr ? std::strtoull(width, nullptr, 10) : 8192ull;
}();
// Three fp32 values per parameter: the weight and the two Adam moments. At the default width that
// is 3 * 8192 * 8192 * 4 = 805,306,368 bytes, the 768 MiB that the raw write and read also move,
// so changing the width scales both sides alike.
const uint64_t kStateBytes = 3 * kFeatures * kFeatures * sizeof(float);
constexpr int kRounds = 3;

// The layer has no bias, so the weight matrix is the only parameter and the element count is
// exactly kFeatures * kFeatures, as kStateBytes and the torch script assume.
Vexa::Network buildNetwork() {
    Vexa::Network network("archive_bench");
    const Vexa::Tensor x =
        Vexa::NetworkInput::Builder().network(network).name("x").dimensions({kFeatures}).dataType(DataType::FP32).build().getFeatureOutput().value();
    const Vexa::Tensor y =
        Vexa::NetworkInput::Builder().network(network).name("y").dimensions({kFeatures}).dataType(DataType::FP32).build().getFeatureOutput().value();
    const Vexa::FullyConnected layer =
        Vexa::FullyConnected::Builder().network(network).featureInput(x).numOutputFeatures(kFeatures).hasBias(false).noActivation().build();
    const Vexa::Tensor loss =
        Vexa::MSE::Builder().network(network).predictions(layer.getFeatureOutputs().at(0)).labels(y).build().getLoss();
    Vexa::NetworkOutput::Builder().network(network).name("loss").inputTensor(loss).dataType(loss.getDataType()).build();
    Vexa::Adam::Builder().network(network).alpha(0.001f).build();
    return network;
}

// Waits for every event that place hands back, so a caller timing this function counts the work
// behind those events and not just its submission.
std::shared_ptr<Vexa::PlacedNetwork> placeForTraining(Vexa::Network &network) {
    std::vector<VexaImplementation::Event> events;
    std::shared_ptr<Vexa::PlacedNetwork> placed = network.place(1, events, false);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    return placed;
}

// The fsync sits inside the function, so the timed figure includes getting the bytes to the
// storage device and not only into the page cache.
void writeRaw(const std::string &path, const std::vector<char> &bytes) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    // One write may take fewer bytes than asked: Linux moves at most about 2 GiB per call. The
    // default 768 MiB can go in one call, but a width of 16384 gives 3 GiB and needs at least two.
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            throw std::runtime_error("write failed");
        done += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
}

// The size of the vector decides how much is read, so the caller must size it beforehand.
void readRaw(const std::string &path, std::vector<char> &bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        // A result of 0 means the file ended before the vector was full. Throwing here keeps a
        // short file from looping forever.
        if (n <= 0)
            throw std::runtime_error("read failed");
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

/// torch.save (with the file synced) and torch.load of three 64M-element fp32 tensors at the swept
/// thread count that was fastest: the best of each, or -1 each without torch.
std::pair<double, double> torchSaveAndLoadSeconds(const std::string &path) {
    // The script keeps the best of kRounds rounds, as the C++ side does, and prints save time then
    // load time. It uses torch, time and os without importing them, so it relies on bestTorchRun
    // to provide those names.
    const VexaBench::PeerBest best = VexaBench::bestTorchRun(
        "torch.save and torch.load",
        "n=" + std::to_string(kFeatures) + "\n"
        "state={\"w\":torch.randn(n,n),\"m\":torch.zeros(n,n),\"v\":torch.zeros(n,n)}\n"
        "ps=1e30;pl=1e30\n"
        "for _ in range(" + std::to_string(kRounds) + "):\n"
        " t=time.perf_counter()\n"
        " with open(\"" + path + "\",\"wb\") as f:\n  torch.save(state,f); f.flush(); os.fsync(f.fileno())\n"
        " ps=min(ps,time.perf_counter()-t)\n"
        " t=time.perf_counter(); s=torch.load(\"" + path + "\"); pl=min(pl,time.perf_counter()-t)\n"
        "print(ps,pl)\n");
    // Anything other than exactly two printed numbers counts as no torch result.
    if (best.seconds.size() != 2)
        return {-1, -1};
    return {best.seconds[0], best.seconds[1]};
}

void BM_SaveAndLoadBesideRawIoAndTorch(benchmark::State &state) {
    // The process id in the name keeps two runs at the same time from sharing files.
    const std::filesystem::path directory = std::filesystem::temp_directory_path() / ("vexa_archive_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    Vexa::Network network = buildNetwork();
    const std::shared_ptr<Vexa::PlacedNetwork> placed = placeForTraining(network);
    // This buffer is both the source of the raw write and the target of the raw read. The read
    // puts back the bytes just written, so later rounds write the same content.
    std::vector<char> bytes(kStateBytes, 1);
    for (auto _ : state) {
        double save = 1e30, load = 1e30, rawWrite = 1e30, rawRead = 1e30;
        // Each round runs all four measurements one after another, so a slow spell of the machine
        // is spread over them, and the minimum then drops the disturbed rounds.
        for (int round = 0; round < kRounds; ++round) {
            // The save has to come before the load, which reads back what this call put in the
            // same directory.
            save = std::min(save, VexaBench::secondsOf([&] { placed->save(directory.string(), true, true); }));
            // Building the network object, reading, placing and the destruction of `loaded` all
            // fall inside the timed span.
            load = std::min(load, VexaBench::secondsOf([&] {
                Vexa::Network loaded("archive_bench");
                loaded.load(directory.string());
                placeForTraining(loaded);
            }));
            rawWrite = std::min(rawWrite, VexaBench::secondsOf([&] { writeRaw((directory / "raw.bin").string(), bytes); }));
            rawRead = std::min(rawRead, VexaBench::secondsOf([&] { readRaw((directory / "raw.bin").string(), bytes); }));
        }
        // Called outside the rounds because the script repeats kRounds times by itself.
        const auto [torchSave, torchLoad] = torchSaveAndLoadSeconds((directory / "torch.pt").string());
        state.counters["save_s"] = save;
        state.counters["load_and_place_s"] = load;
        state.counters["raw_write_s"] = rawWrite;
        state.counters["raw_read_s"] = rawRead;
        // Peer time over library time: a raw write of 1.0 s beside a save of 1.25 s gives 0.8,
        // just at the goal.
        state.counters["raw_over_save"] = rawWrite / save;
        state.counters["raw_over_load"] = rawRead / load;
        state.counters["torch_save_s"] = torchSave;
        state.counters["torch_load_s"] = torchLoad;
        // Without torch both times are -1, so these two ratios turn negative: a save of 2 s gives
        // -0.5.
        state.counters["torch_over_save"] = torchSave / save;
        state.counters["torch_over_load"] = torchLoad / load;
    }
    std::filesystem::remove_all(directory);
}
// A single iteration is enough because the repetition happens in the rounds inside it.
BENCHMARK(BM_SaveAndLoadBesideRawIoAndTorch)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
