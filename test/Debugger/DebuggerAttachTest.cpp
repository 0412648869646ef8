// A debugger attaches to a program inside Trainer::fit and prints every thread's stack: gdb -p in
// batch mode on a child process that trains the regression MLP 1 -> 64 tanh -> 64 tanh -> 1, within
// 30 seconds, or everything it started is killed and the test fails with what gdb printed.
#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Adam.h"
#include "DeepLearning/Api/Training/LocalTrainingExecutor.h"
#include "DeepLearning/Api/Training/Trainer.h"
#include "DeepLearning/Api/Training/TrainingObserver.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace Vexa;
using VexaImplementation::DataType;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *readyDescriptorVariable = "VEXA_DEBUGGER_FIT_READY_FD";
constexpr const char *dataDirectoryVariable = "VEXA_DEBUGGER_FIT_DIRECTORY";
constexpr uint64_t points = 1024, batch = 32;

/// Time for the child to reach its first training event: it may compile every kernel of the network
/// into an empty cache while the rest of the suite runs beside it.
constexpr std::chrono::seconds startBudget{180};
/// Time for gdb to attach, print every thread's stack and detach.
constexpr std::chrono::seconds attachBudget{30};

/// A process this test started, killed and reaped when the object goes unless it was reaped before.
class StartedProcess {
  public:
    /// Starts `arguments` with `environment` added to this process's, stdout and stderr to `output`,
    /// descriptor 3 to `inheritedDescriptor` when it is given, in a process group of its own.
    StartedProcess(std::vector<std::string> arguments, const std::vector<std::string> &environment,
                   const std::filesystem::path &output, std::optional<int> inheritedDescriptor = std::nullopt) {
        std::vector<std::string> variables;
        for (char **variable = environ; *variable != nullptr; ++variable) variables.emplace_back(*variable);
        variables.insert(variables.end(), environment.begin(), environment.end());
        std::vector<char *> argv, envp;
        for (std::string &argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        for (std::string &variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (inheritedDescriptor) posix_spawn_file_actions_adddup2(&actions, *inheritedDescriptor, 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int status = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (status != 0) pid_ = -1;
    }
    ~StartedProcess() {
        if (pid_ <= 0) return;
        // The whole group: whatever the process started goes with it.
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    StartedProcess(const StartedProcess &) = delete;
    StartedProcess &operator=(const StartedProcess &) = delete;

    pid_t pid() const { return pid_; }

    /// The wait status once the process has ended before `deadline`; nothing if it still runs then.
    std::optional<int> waitUntil(Clock::time_point deadline) {
        while (true) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

  private:
    pid_t pid_ = -1;
};

std::string fileText(const std::filesystem::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<pid_t> threadsOf(pid_t pid) {
    std::set<pid_t> threads;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        threads.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    return threads;
}

/// Each thread gdb printed, by its LWP: the lines of its stack.
std::map<pid_t, std::vector<std::string>> stacksOf(const std::string &gdbOutput) {
    static const std::regex header(R"(^Thread \d+ \(.*\(LWP (\d+)\).*\):)");
    std::map<pid_t, std::vector<std::string>> stacks;
    std::vector<std::string> *current = nullptr;
    std::istringstream lines(gdbOutput);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, header)) current = &stacks[static_cast<pid_t>(std::stol(match[1].str()))];
        else if (current != nullptr && line.rfind("#", 0) == 0) current->push_back(line);
    }
    return stacks;
}

/// Tells the parent, once, through descriptor 3, that training events arrive: the fit is running.
class ReadyObserver : public TrainingObserver {
  public:
    void onTrainingEvent(const TrainingEvent &) override {
        if (told_.exchange(true)) return;
        const char byte = 'f';
        (void)!::write(3, &byte, 1);
        ::close(3);
    }
    void flush() override {}
    void close() override {}

  private:
    std::atomic<bool> told_{false};
};

Tensor denseLayer(Network &network, const Tensor &input, uint32_t outputs, bool tanh) {
    FullyConnected::Builder builder;
    builder.network(network).featureInput(input).numOutputFeatures(outputs).hasBias(true);
    if (tanh) builder.activation(std::make_shared<Tanh>());
    else builder.noActivation();
    return builder.build().getFeatureOutputs().at(0);
}

Tensor networkInput(Network &network, const char *name) {
    return NetworkInput::Builder()
        .network(network)
        .name(name)
        .dimensions({1})
        .dataType(DataType::FP32)
        .build()
        .getFeatureOutput()
        .value();
}

std::shared_ptr<Network> regressionMlp() {
    auto network = std::make_shared<Network>("regression");
    const Tensor x = networkInput(*network, "examples");
    const Tensor prediction = denseLayer(*network, denseLayer(*network, denseLayer(*network, x, 64, true), 64, true), 1,
                                         false);
    const MSE loss = MSE::Builder()
                         .network(*network)
                         .predictions(prediction)
                         .labels(networkInput(*network, "labels"))
                         .reportsBatchLoss()
                         .build();
    NetworkOutput::Builder().network(*network).name("loss").inputTensor(loss.getLoss()).dataType(DataType::FP32).build();
    Adam::Builder().network(*network).alpha(0.001f).build();
    return network;
}

/// Points of a sine on [-3, 3], written as a dataset under `directory`.
std::shared_ptr<TrainingData> sineData(const std::filesystem::path &directory) {
    std::vector<float> xs, ys;
    for (uint64_t i = 0; i < points; ++i) {
        xs.push_back(-3.0f + 6.0f * static_cast<float>(i) / points);
        ys.push_back(std::sin(xs.back()));
    }
    const DatasetLayout layout =
        DatasetLayout::fromTensorShapes({{"examples", {1}, DataType::FP32}, {"labels", {1}, DataType::FP32}});
    DatasetWriter writer(directory, layout, 65536, points, false);
    writer.writeIndexedExamples({{"examples", {DataType::FP32, {points, 1}, xs.data(), xs.size() * sizeof(float)}},
                                 {"labels", {DataType::FP32, {points, 1}, ys.data(), ys.size() * sizeof(float)}}});
    writer.close();
    const std::shared_ptr<FileDataset> dataset = FileDataset::open(directory);
    return std::make_shared<TrainingData>(
        dataset,
        DatasetSplitManifest(*dataset, ExampleIndexSet::contiguous(0, points - 128),
                             ExampleIndexSet::contiguous(points - 128, 128), std::nullopt),
        BatchPolicy(batch, false, std::nullopt), DatasetAccessPolicy{}, "sine");
}

}  // namespace

// The program gdb attaches to, run as a separate process by the test below; skipped otherwise. It
// trains until it is killed, and dies with the test that started it.
TEST(DebuggerAttach, FitChild) {
    const char *directory = std::getenv(dataDirectoryVariable);
    if (std::getenv(readyDescriptorVariable) == nullptr || directory == nullptr)
        GTEST_SKIP() << "runs only as the process the debugger test attaches to";
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Where Yama restricts ptrace to ancestors, gdb (a child of the test) is let in; elsewhere this
    // fails with EINVAL, and nothing needs letting in.
    ::prctl(PR_SET_PTRACER, ::getppid(), 0, 0, 0);
    Trainer trainer = Trainer::Builder()
                          .network(regressionMlp())
                          .trainingData(sineData(directory))
                          .observer(std::make_shared<ReadyObserver>())
                          .executor(std::make_shared<LocalTrainingExecutor>())
                          .build();
    while (true) trainer.fit(2000);
}

TEST(DebuggerAttach, GdbPrintsEveryThreadsStackOfARunningFit) {
    char pattern[] = "/tmp/vexa-debugger-attach.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path scratch = pattern;
    struct Removal {
        std::filesystem::path path;
        ~Removal() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removal{scratch};

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    StartedProcess child({self, "--gtest_filter=DebuggerAttach.FitChild"},
                         {std::string(readyDescriptorVariable) + "=3",
                          std::string(dataDirectoryVariable) + "=" + (scratch / "data").string()},
                         scratch / "child.log", ready[1]);
    ::close(ready[1]);
    ASSERT_GT(child.pid(), 0);
    pollfd waiting{ready[0], POLLIN, 0};
    const int polled = ::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(startBudget).count()));
    char byte = 0;
    const bool fitting = polled == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ASSERT_TRUE(fitting) << "the child did not start fitting within " << startBudget.count()
                         << " s; it printed:\n"
                         << fileText(scratch / "child.log");

    const std::set<pid_t> threadsBefore = threadsOf(child.pid());
    StartedProcess gdb({VEXA_GDB_PROGRAM, "-nx", "-batch", "-iex", "set debuginfod enabled off", "-p",
                        std::to_string(child.pid()), "-ex", "thread apply all bt"},
                       {}, scratch / "gdb.log");
    ASSERT_GT(gdb.pid(), 0);
    const std::optional<int> status = gdb.waitUntil(Clock::now() + attachBudget);
    const std::set<pid_t> threadsAfter = threadsOf(child.pid());
    const std::string printed = fileText(scratch / "gdb.log");
    ASSERT_TRUE(status.has_value()) << "gdb did not finish within " << attachBudget.count() << " s; it printed:\n"
                                    << printed;
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "gdb failed; it printed:\n" << printed;

    const std::map<pid_t, std::vector<std::string>> stacks = stacksOf(printed);
    for (const pid_t thread : threadsBefore) {
        // A thread that ended while gdb was starting is not there to print.
        if (!threadsAfter.count(thread)) continue;
        const auto stack = stacks.find(thread);
        ASSERT_NE(stack, stacks.end()) << "gdb printed no stack of thread " << thread << ":\n" << printed;
        EXPECT_FALSE(stack->second.empty()) << "gdb printed an empty stack of thread " << thread << ":\n" << printed;
    }
    const auto main = stacks.find(child.pid());
    ASSERT_NE(main, stacks.end()) << printed;
    bool inFit = false;
    for (const std::string &frame : main->second) inFit = inFit || frame.find("Vexa::Trainer::fit") != std::string::npos;
    EXPECT_TRUE(inFit) << "the main thread's stack does not pass through Trainer::fit:\n" << printed;
    EXPECT_EQ(printed.find("Could not load shared library symbols"), std::string::npos)
        << "every loaded object, the run-time compiled modules included, is readable by its name:\n"
        << printed;
}
