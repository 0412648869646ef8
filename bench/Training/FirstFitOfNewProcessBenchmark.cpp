// The first fit of a new process: the regression MLP (1 -> 64 tanh -> 64 tanh -> 1, batch 32, 4,096
// points) and the demo network (784 -> 128 Relu -> 10, batch 32), each fitted for one epoch in a
// process of its own started for that run, the run-time kernel cache warm (one run first fills it).
// Printed per network: the time from the start of fit to the end of its first training step, the
// fit's whole time, the process's wall time (the executable's start to its exit), and the madvise,
// process_madvise and mprotect calls of one such process (counted by strace, in a run of its own,
// when strace is installed); beside them PyTorch's whole process for the same network and epoch (import included)
// at its fastest thread count, and the ratios PyTorch / ours.
//
// The benchmark runs itself as the child: with VEXA_BENCH_FIRST_FIT_NETWORK set to "regression" or
// "demo", the program's BM_FirstFitChild fits that network once and writes its figures to standard
// error; without it that benchmark does nothing.
#include "DeepLearning/Api/ExampleNetworks/SingleLayerFullyConnected.h"
#include "DeepLearning/Api/Optimizers/Adam.h"

#include "Training/GoalNetworks.h"
#include "Training/TrainingEpochPeers.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

using namespace Vexa;

namespace {

constexpr const char *kChildVariable = "VEXA_BENCH_FIRST_FIT_NETWORK";
constexpr const char *kFigureTag = "first-fit-figure";
constexpr uint64_t kFirstFitBatch = 32, kFirstFitPoints = 4096, kFirstFitImages = 4096, kFirstFitValidationRows = 512;
/// Runs timed per network (after the one that warms the kernel cache); the best is kept.
constexpr int kFirstFitRuns = 3;
/// A PyTorch thread count whose process takes this many times the best count's is run only once.
constexpr double kSlowerThanBestProcess = 3;

/// Records when the first training batch completed.
class FirstStepObserver : public TrainingObserver {
   public:
    std::chrono::steady_clock::time_point firstStepEnd{};
    void onTrainingEvent(const TrainingEvent &event) override {
        if (event.kind == TrainingEventKind::BATCH_COMPLETED && event.stats.phase == TrainingEventPhase::TRAIN &&
            firstStepEnd == std::chrono::steady_clock::time_point{})
            firstStepEnd = std::chrono::steady_clock::now();
    }
    void flush() override {}
    void close() override {}
};

/// The child's work: one epoch of `name`'s network on its data, its figures written to stderr.
void fitOnceAndReport(const std::string &name) {
    const bool regression = name == "regression";
    if (!regression && name != "demo") throw std::invalid_argument("Unknown first-fit network '" + name + "'.");
    const VexaBench::EpochData data = regression ? VexaBench::sinePoints(kFirstFitPoints + kFirstFitValidationRows)
                                                 : VexaBench::randomImages(kFirstFitImages + kFirstFitValidationRows, {784}, 10, 5);
    const uint64_t train = regression ? kFirstFitPoints : kFirstFitImages;
    const VexaBench::BenchDirectory directory("vexa-bench-first-fit");
    const std::shared_ptr<FileDataset> dataset = VexaBench::writeDataset(directory.path, data);

    const auto fitStart = std::chrono::steady_clock::now();
    auto network = regression ? VexaBench::regressionMlp() : std::make_shared<Network>(buildSingleLayerFullyConnected());
    Adam::Builder().network(*network).alpha(0.001f).build();
    auto observer = std::make_shared<FirstStepObserver>();
    Trainer trainer = Trainer::Builder()
                          .network(network)
                          .trainingData(VexaBench::splitData(dataset, train, kFirstFitValidationRows, kFirstFitBatch))
                          .observer(observer)
                          .executor(std::make_shared<LocalTrainingExecutor>())
                          .build();
    const TrainingRunResult result = trainer.fit(1);
    const auto fitEnd = std::chrono::steady_clock::now();
    if (result.status != TrainingRunStatus::COMPLETED)
        throw std::runtime_error("The first-fit benchmark's fit of the " + name + " network failed: " +
                                 result.errorMessage);
    const auto seconds = [&](std::chrono::steady_clock::time_point end) {
        return std::chrono::duration<double>(end - fitStart).count();
    };
    std::fprintf(stderr, "%s first_step_s %.6f\n%s fit_s %.6f\n", kFigureTag, seconds(observer->firstStepEnd),
                 kFigureTag, seconds(fitEnd));
}

void BM_FirstFitChild(benchmark::State &state) {
    const char *network = std::getenv(kChildVariable);
    for (auto _ : state)
        if (network != nullptr) fitOnceAndReport(network);
    if (network == nullptr) state.SetLabel("only run as the child of BM_FirstFitOfNewProcess");
}
BENCHMARK(BM_FirstFitChild)->Iterations(1);

/// What one child process printed, and its wall time.
struct ChildRun {
    std::map<std::string, double> figures;
    double wallSeconds = 0;
};

/// Runs `argv` (argv[0] a path) with `environment` added, its stdout discarded and its stderr read:
/// the lines tagged kFigureTag become figures.
ChildRun runChild(const std::vector<std::string> &argv, const std::vector<std::string> &environment) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("The first-fit benchmark could not make a pipe.");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    std::vector<std::string> environmentStrings = environment;
    for (char **entry = environ; *entry != nullptr; ++entry) environmentStrings.emplace_back(*entry);
    std::vector<char *> argvPointers, environmentPointers;
    for (const std::string &argument : argv) argvPointers.push_back(const_cast<char *>(argument.c_str()));
    argvPointers.push_back(nullptr);
    for (const std::string &entry : environmentStrings) environmentPointers.push_back(const_cast<char *>(entry.c_str()));
    environmentPointers.push_back(nullptr);

    ChildRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0].c_str(), &actions, nullptr, argvPointers.data(),
                                    environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        throw std::runtime_error("The first-fit benchmark could not start " + argv[0] + ": " + std::strerror(spawned));
    }
    std::string output;
    char buffer[4096];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof(buffer))) > 0;) output.append(buffer, size_t(got));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("The first-fit benchmark's child " + argv[0] + " failed:\n" + output);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string tag, name;
        double value = 0;
        if (words >> tag >> name >> value && tag == kFigureTag) run.figures[name] = value;
    }
    return run;
}

std::string ownExecutable() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) throw std::runtime_error("The first-fit benchmark could not read /proc/self/exe.");
    return std::string(path, size_t(length));
}

std::vector<std::string> childArguments(const std::string &executable) {
    return {executable, "--benchmark_filter=^BM_FirstFitChild/"};
}

/// The calls of `syscalls` (strace's comma list) of one child run, by name; empty without strace.
std::map<std::string, double> syscallCounts(const std::string &network, const std::string &syscalls) {
    std::map<std::string, double> counts;
    if (access("/usr/bin/strace", X_OK) != 0) return counts;
    const std::string report = VexaBench::BenchDirectory("vexa-bench-first-fit-strace").path.string() + ".txt";
    std::vector<std::string> argv{"/usr/bin/strace", "-f", "-qq", "-c", "-e", "trace=" + syscalls, "-o", report};
    for (const std::string &argument : childArguments(ownExecutable())) argv.push_back(argument);
    runChild(argv, {std::string(kChildVariable) + "=" + network});
    // strace -c: "% time  seconds  usecs/call  calls  errors  syscall"; the errors column may be empty.
    std::ifstream table(report);
    for (std::string line; std::getline(table, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string field; words >> field;) fields.push_back(field);
        if (fields.size() >= 5 && syscalls.find(fields.back()) != std::string::npos && fields.front() != "%")
            counts[fields.back()] = std::strtod(fields[3].c_str(), nullptr);
    }
    std::remove(report.c_str());
    return counts;
}

/// PyTorch's whole process for the same epoch (import, model, every training step, one validation
/// pass) at its fastest thread count: the kept count and its wall time.
struct TorchProcess {
    double wallSeconds = -1;
    double firstStepSeconds = -1;
    int threads = 0;
};

TorchProcess torchProcess(bool regression) {
    const std::string model = regression ? "torch.nn.Sequential(torch.nn.Linear(1,64),torch.nn.Tanh(),"
                                           "torch.nn.Linear(64,64),torch.nn.Tanh(),torch.nn.Linear(64,1))"
                                         : "torch.nn.Sequential(torch.nn.Linear(784,128),torch.nn.ReLU(),"
                                           "torch.nn.Linear(128,10))";
    const std::string data = regression ? "xs=torch.rand(128,32,1)*6-3;ys=torch.sin(xs)\n"
                                          "vx=torch.rand(16,32,1)*6-3;vy=torch.sin(vx)\n"
                                        : "xs=torch.rand(128,32,784);ys=torch.randint(0,10,(128,32))\n"
                                          "vx=torch.rand(16,32,784);vy=torch.randint(0,10,(16,32))\n";
    const std::string loss = regression ? "torch.nn.MSELoss()" : "torch.nn.CrossEntropyLoss()";
    const std::string script = "import sys,time\n"
                               "try:\n import torch\nexcept ImportError:\n sys.exit(3)\n"
                               "torch.set_num_threads(int(sys.argv[1]))\n" +
                               data + "t=time.perf_counter()\nm=" + model + "\nf=" + loss +
                               "\no=torch.optim.Adam(m.parameters(),lr=0.001)\n"
                               "for i in range(len(xs)):\n"
                               " o.zero_grad(); l=f(m(xs[i]),ys[i]); l.backward(); o.step()\n"
                               " if i==0: l.item(); print('" + std::string(kFigureTag) +
                               " first_step_s',time.perf_counter()-t,file=sys.stderr)\n"
                               "with torch.no_grad():\n"
                               " for i in range(len(vx)): f(m(vx[i]),vy[i]).item()\n";
    TorchProcess best;
    std::string sweep;
    for (int threads : VexaBench::peerThreadCounts()) {
        const std::string count = std::to_string(threads);
        ChildRun kept;
        kept.wallSeconds = 1e30;
        for (int run = 0; run < kFirstFitRuns; ++run) {
            ChildRun child;
            try {
                child = runChild({"/usr/bin/python3", "-c", script, count},
                                 {"OMP_NUM_THREADS=" + count, "OPENBLAS_NUM_THREADS=" + count, "MKL_NUM_THREADS=" + count});
            } catch (const std::runtime_error &) {
                return TorchProcess{};  // no torch
            }
            if (child.wallSeconds < kept.wallSeconds) kept = child;
            // A count already far slower than the best one (an oversubscribed pool on a busy machine)
            // cannot be the one kept: it is not run again.
            if (best.threads != 0 && kept.wallSeconds > kSlowerThanBestProcess * best.wallSeconds) break;
        }
        char entry[64];
        std::snprintf(entry, sizeof(entry), " %d:%.0f ms", threads, kept.wallSeconds * 1e3);
        sweep += entry;
        if (best.threads == 0 || kept.wallSeconds < best.wallSeconds)
            best = TorchProcess{kept.wallSeconds, kept.figures["first_step_s"], threads};
    }
    std::fprintf(stderr, "PyTorch kept %d thread%s for the %s network's whole process (swept%s)\n", best.threads,
                 best.threads == 1 ? "" : "s", regression ? "regression" : "demo", sweep.c_str());
    return best;
}

void firstFitOfNewProcess(benchmark::State &state, const std::string &network) {
    if (std::getenv(kChildVariable) != nullptr) {
        state.SkipWithError("the child runs BM_FirstFitChild only");
        return;
    }
    const std::vector<std::string> argv = childArguments(ownExecutable());
    const std::vector<std::string> environment{std::string(kChildVariable) + "=" + network};
    ChildRun best;
    std::map<std::string, double> calls;
    TorchProcess torch;
    for (auto _ : state) {
        runChild(argv, environment);  // fills the run-time kernel cache
        best.wallSeconds = 1e30;
        for (int run = 0; run < kFirstFitRuns; ++run) {
            ChildRun child = runChild(argv, environment);
            if (child.figures["first_step_s"] < best.figures["first_step_s"] || run == 0) best = child;
        }
        calls = syscallCounts(network, "madvise,process_madvise,mprotect");
        torch = torchProcess(network == "regression");
    }
    state.counters["first_step_ms"] = best.figures["first_step_s"] * 1e3;
    state.counters["fit_ms"] = best.figures["fit_s"] * 1e3;
    state.counters["process_ms"] = best.wallSeconds * 1e3;
    state.counters["madvise_calls"] = calls.count("madvise") ? calls["madvise"] : -1;
    state.counters["process_madvise_calls"] = calls.count("process_madvise") ? calls["process_madvise"] : -1;
    state.counters["mprotect_calls"] = calls.count("mprotect") ? calls["mprotect"] : -1;
    if (torch.threads == 0) {
        state.SetLabel("python3-torch not installed");
        return;
    }
    state.counters["torch_process_ms"] = torch.wallSeconds * 1e3;
    state.counters["torch_first_step_ms"] = torch.firstStepSeconds * 1e3;
    state.counters["torch_threads"] = torch.threads;
    state.counters["torch_over_vexa_process"] = torch.wallSeconds / best.wallSeconds;
    state.counters["torch_over_vexa_first_step"] = torch.firstStepSeconds / best.figures["first_step_s"];
}

void BM_RegressionMlpFirstFitOfNewProcess(benchmark::State &state) { firstFitOfNewProcess(state, "regression"); }
BENCHMARK(BM_RegressionMlpFirstFitOfNewProcess)->Iterations(1)->Unit(benchmark::kSecond);

void BM_DemoNetworkFirstFitOfNewProcess(benchmark::State &state) { firstFitOfNewProcess(state, "demo"); }
BENCHMARK(BM_DemoNetworkFirstFitOfNewProcess)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
