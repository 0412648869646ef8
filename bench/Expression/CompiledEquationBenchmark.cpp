// Fused-stage compilation time: a cold compile (a stage no cache has seen: NVRTC, nvJitLink and
// module load) beside the host compiler building the same computation as a plain C++ loop, and a
// compiled-equation cache hit beside a plain hash-map lookup of the same canonical text. Prints the
// ratios after the runs, peer time over project time (above 1: the project is faster).
#include "Utilities/Expression/Canonical/CanonicalForm.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime_api.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

extern char **environ;

namespace {

using namespace VexaImplementation;

// The benchmark's own run-time compile cache, removed at exit, so that "cold" is cold on the
// emulated platform too (it keeps finished images on disk) unless one is configured.
class BenchmarkCache {
   public:
    BenchmarkCache() {
        if (std::getenv("VEXA_EMULATION_RTC_CACHE_DIR") != nullptr)
            return;
        std::string pattern = (std::filesystem::temp_directory_path() / "vexa-equation-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        directory = pattern;
        ::setenv("VEXA_EMULATION_RTC_CACHE_DIR", directory.c_str(), 1);
    }
    ~BenchmarkCache() {
        std::error_code ignored;
        if (!directory.empty())
            std::filesystem::remove_all(directory, ignored);
    }
    std::string directory;
};

BenchmarkCache benchmarkCache;

// z = x * c + tanh(y) over two fp32 inputs; each constant makes a distinct stage and source.
PhysicalExecutionStage smallStage(double constant) {
    PhysicalExecutionStage stage;
    PhysicalExpression &expr = stage.expr;
    for (const char *name : {"x", "y"}) {
        ExprNode input;
        input.op = ExprOp::IN;
        input.input_slot = expr.getOrCreateInputSlot(name, NamedInput::Kind::TENSOR);
        input.input_tensor_dtype = DataType::FP32;
        input.output_dtype = DataType::FP32;
        expr.nodes.push_back(input);
        stage.inputValueIds.push_back(input.input_slot);
    }
    const auto add = [&expr](ExprOp op, uint32_t lhs, uint32_t rhs) {
        ExprNode node;
        node.op = op;
        node.lhs = lhs;
        node.rhs = rhs;
        node.output_dtype = DataType::FP32;
        node.compute_dtype = DataType::FP32;
        expr.nodes.push_back(node);
        return static_cast<uint32_t>(expr.nodes.size() - 1);
    };
    ExprNode c;
    c.op = ExprOp::F32;
    c.scalar_fp = constant;
    c.output_dtype = DataType::FP32;
    expr.nodes.push_back(c);
    const uint32_t product = add(ExprOp::MUL, 0, 2);
    const uint32_t t = add(ExprOp::TANH, 1, kNoExprNode);
    const uint32_t z = add(ExprOp::ADD, product, t);
    expr.output_node = z;
    stage.outputs.push_back({"z", z, 2, 0});
    return stage;
}

EquationSignature deviceSignature() {
    cudaDeviceProp properties{};
    if (cudaGetDeviceProperties(&properties, 0) != cudaSuccess)
        std::fprintf(stderr, "no device 0\n");
    EquationSignature signature;
    signature.inputCount = 2;
    signature.computeCapabilityMajor = properties.major;
    signature.computeCapabilityMinor = properties.minor;
    return signature;
}

void BM_ColdFusedStageCompile(benchmark::State &state) {
    const EquationSignature signature = deviceSignature();
    static double constant = 1.0;
    // The emulated compiler precompiles its prelude once per cache folder: not part of a compile.
    EquationCompiler::compileFusedStage(smallStage(constant), signature, true);
    for (auto _ : state) {
        constant += 1.0;
        benchmark::DoNotOptimize(EquationCompiler::compileFusedStage(smallStage(constant), signature, true));
    }
}
BENCHMARK(BM_ColdFusedStageCompile)->Unit(benchmark::kMillisecond)->Iterations(8);

// The host compiler building the same element-wise loop as a plain C++ shared object.
void BM_HostCompilerPlainLoop(benchmark::State &state) {
    const std::filesystem::path folder =
        benchmarkCache.directory.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(benchmarkCache.directory);
    const std::string source = (folder / "plain_loop.cpp").string();
    const std::string object = (folder / "plain_loop.so").string();
    static int variant = 0;
    for (auto _ : state) {
        {
            std::ofstream out(source);
            out << "#include <cmath>\nextern \"C\" void fused_kernel(const float *in0, const float *in1, float *out0, "
                   "unsigned numel) {\n  for (unsigned idx = 0; idx < numel; ++idx) out0[idx] = in0[idx] * "
                << ++variant << ".0f + std::tanh(in1[idx]);\n}\n";
        }
        std::vector<std::string> arguments = {"c++", "-O2", "-fPIC", "-shared", source, "-o", object};
        std::vector<char *> argv;
        for (std::string &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t child = 0;
        int status = 0;
        if (::posix_spawnp(&child, "c++", nullptr, nullptr, argv.data(), environ) != 0 ||
            ::waitpid(child, &status, 0) != child || status != 0) {
            state.SkipWithError("the host compiler failed");
            return;
        }
    }
}
BENCHMARK(BM_HostCompilerPlainLoop)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_CacheHitFusedStageCompile(benchmark::State &state) {
    const EquationSignature signature = deviceSignature();
    const PhysicalExecutionStage stage = smallStage(0.5);
    EquationCompiler::compileFusedStage(stage, signature, true);
    const uint64_t builds = EquationCompiler::compiledEquationBuildCountForTests();
    for (auto _ : state)
        benchmark::DoNotOptimize(EquationCompiler::compileFusedStage(stage, signature, true));
    if (EquationCompiler::compiledEquationBuildCountForTests() != builds)
        state.SkipWithError("a cache hit compiled");
}
BENCHMARK(BM_CacheHitFusedStageCompile)->Unit(benchmark::kMicrosecond);

// The plain peer of a hit: the stage's canonical text built and looked up in a hash map.
void BM_PlainHashMapLookup(benchmark::State &state) {
    const PhysicalExecutionStage stage = smallStage(0.5);
    std::unordered_map<std::string, std::shared_ptr<int>> map;
    map.emplace(canonicalize(stage), std::make_shared<int>(1));
    for (auto _ : state)
        benchmark::DoNotOptimize(map.find(canonicalize(stage)));
}
BENCHMARK(BM_PlainHashMapLookup)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's real time per iteration, in nanoseconds, to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.iterations > 0)
                nanoseconds[run.run_name.function_name] = run.real_accumulated_time * 1e9 / run.iterations;
        }
    }
    std::map<std::string, double> nanoseconds;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ratio = [&reporter](const char *project, const char *peer) {
        const auto a = reporter.nanoseconds.find(project), b = reporter.nanoseconds.find(peer);
        if (a != reporter.nanoseconds.end() && b != reporter.nanoseconds.end() && a->second > 0)
            std::printf("%s / %s = %.2f (%.1f us vs %.1f us)\n", peer, project, b->second / a->second, b->second / 1e3,
                        a->second / 1e3);
    };
    ratio("BM_ColdFusedStageCompile", "BM_HostCompilerPlainLoop");
    ratio("BM_CacheHitFusedStageCompile", "BM_PlainHashMapLookup");
    benchmark::Shutdown();
    return 0;
}
