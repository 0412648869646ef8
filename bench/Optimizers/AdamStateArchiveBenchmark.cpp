// Adam state of 64 trainable layers (64 x [1024, 1024] fp32 weights, so 512 MiB of m and v) saved
// into a network archive and restored through deserialize, stamp, initialize and the deferred reads,
// beside its peers in one run: a raw sequential write (synced, as the archive is) and read of the same
// bytes, and torch.save / torch.load of an equal Adam state (Debian's python3-torch under
// /usr/bin/python3; -1 when it is not installed; torch.save does not sync). Each ratio is the peer's
// time over the library's: above 1 the library is faster.
#include "DeepLearning/Api/Optimizers/Adam.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;

constexpr int layers = 64;
constexpr uint64_t rows = 1024, columns = 1024;
// 1024 * 1024 * 4 bytes = 4 MiB for each layer's weights, and the same again for each of its two
// moments.
constexpr uint64_t layerBytes = rows * columns * sizeof(float);

// Keeps the weights next to the physical optimizer compiled against them, so both live equally
// long.
struct StampedLayer {
    Tensor weights;
    std::shared_ptr<Optimizer> physical;
};

// Used for the trained and the restored side alike, so both get weights of the same shape and
// placement. The result is compiled but not initialized; callers do that next.
StampedLayer stampLayer(Vexa::Optimizer &optimizer, Stream &stream) {
    StampedLayer layer{Tensor(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), TensorDescriptor(DataType::FP32, {rows, columns})),
                       optimizer.stamp(nullptr)};
    layer.physical->compile(layer.weights, stream, false);
    return layer;
}

void rawWriteThenRead(const std::string &path, const std::vector<char> &bytes, std::vector<char> &readBack) {
    const int out = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    for (uint64_t done = 0; done < bytes.size();)
        done += static_cast<uint64_t>(::write(out, bytes.data() + done, bytes.size() - done));
    ::fsync(out);
    ::close(out);
    const int in = ::open(path.c_str(), O_RDONLY);
    for (uint64_t done = 0; done < readBack.size();) {
        const ssize_t got = ::read(in, readBack.data() + done, readBack.size() - done);
        // Stops at the end of the file or on an error, where the count would no longer advance.
        if (got <= 0)
            break;
        done += static_cast<uint64_t>(got);
    }
    ::close(in);
}

void adamStateRoundTripVersusPeers(benchmark::State &state) {
    // The archive, the raw file and torch's file all go into this folder, so the three are
    // measured on the same file system.
    const std::filesystem::path folder = std::filesystem::current_path() / "AdamStateArchiveBenchmark.scratch";
    std::filesystem::create_directories(folder);
    Stream stream(0);
    std::vector<std::shared_ptr<Vexa::Optimizer>> optimizers;
    std::vector<StampedLayer> trained;
    for (int i = 0; i < layers; ++i) {
        optimizers.push_back(Vexa::Adam::Builder().build());
        trained.push_back(stampLayer(*optimizers.back(), stream));
        optimizers.back()->initialize(trained.back().physical, true, nullptr, std::nullopt);
    }
    // Lets the initial state settle before the first timed save.
    stream.synchronize();

    // The timed round trip. Archive writing sits in its own block, so the writer is destroyed
    // before the reader opens the files.
    const auto vexa = [&] {
        std::vector<nlohmann::json> saved;
        {
            vexa_file::TarWriter writer("optimizers", uint64_t{1} << 30, uint64_t{256} << 20);
            // Each layer needs its own name in the archive. The JSON returned is kept at the same
            // index, since deserialize needs it to find that layer's state.
            for (int i = 0; i < layers; ++i)
                saved.push_back(optimizers[i]->serialize(writer, stream, trained[i].physical,
                                                         "layer" + std::to_string(i) + "_weights", true));
            // Comes after all the serialize calls, so the archive holds all 64 layers.
            writer.createArchive(folder, true);
        }
        auto reader = std::make_shared<vexa_file::TarReader>("optimizers", folder);
        // Holds the restored optimizers and weights until the deferred reads are done; `loaded`
        // itself goes away after each turn of the loop.
        std::vector<StampedLayer> restored;
        for (int i = 0; i < layers; ++i) {
            const std::shared_ptr<Vexa::Optimizer> loaded = Vexa::Optimizer::deserialize(reader, saved[i], nullptr);
            restored.push_back(stampLayer(*loaded, stream));
            loaded->initialize(restored.back().physical, true, nullptr, std::nullopt);
        }
        // The reads are requested during the loop and carried out here together, so this must
        // follow the last initialize. The wait after it brings the remaining work on the stream
        // into the timing.
        reader->executeReadRequests();
        stream.synchronize();
    };
    // Two moments for each layer: 2 * 64 * 4 MiB = 512 MiB, the same amount as the Adam state in
    // the archive.
    std::vector<char> bytes(2 * layers * layerBytes, 1), readBack(bytes.size());
    const auto raw = [&] { rawWriteThenRead((folder / "raw.bin").string(), bytes, readBack); };

    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({vexa, raw});
        // Reports the best library round trip as the iteration's time; without it the raw peer's
        // runs would count too. It takes effect through UseManualTime in the registration.
        state.SetIterationTime(best[0]);
    }
    const std::string torchFile = (folder / "adam_state.pt").string();
    const double torch = VexaBench::torchSeconds(
        "sd={\"state\":{i:{\"step\":torch.tensor(1.0),\"exp_avg\":torch.zeros(1024,1024),"
        "\"exp_avg_sq\":torch.zeros(1024,1024)} for i in range(64)}}",
        "torch.save(sd,\"" + torchFile + "\");torch.load(\"" + torchFile + "\")");
    // Has to wait until torch has run, because its file lives in this folder too.
    std::filesystem::remove_all(folder);

    // The state is counted once although it is both written and read: 0.5 GiB in a round trip of
    // 0.25 s shows as 2 GiB/s.
    const double gib = static_cast<double>(bytes.size()) / (1u << 30);
    state.counters["vexa_ms"] = best[0] * 1e3;
    state.counters["raw_ms"] = best[1] * 1e3;
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["vexa_gib_per_s"] = gib / best[0];
    state.counters["vexa_share_of_raw"] = best[1] / best[0];
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / best[0] : -1;
    state.SetLabel("Adam m and v of 64 x [1024, 1024] fp32, archive save and restore; peers: raw synced I/O, torch.save/load");
}

}  // namespace

BENCHMARK(adamStateRoundTripVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
