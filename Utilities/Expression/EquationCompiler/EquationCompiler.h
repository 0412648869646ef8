// The equation compiler's run-time compilation: generated CUDA C++ to LTO-IR (NVRTC), to a cubin
// (nvJitLink), to a loaded kernel (the driver), and the compilation of fused stages through the
// compiled-equation cache.
#pragma once

#include "Utilities/Expression/EquationCompiler/CompiledEquation.h"
#include "Utilities/Expression/EquationCompiler/CompiledStagePlanDeclarations.h"
#include "Utilities/Expression/EquationCompiler/EquationSignature.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VexaImplementation {

class CompiledExecutionStage;
struct CompiledOutputs;
struct PhysicalOutputs;
struct SpecializedBroadcastGroup;

/// How the padded-ragged pointwise emitter reads one stage input; only its numeric value matters here.
using PaddedRaggedPointwiseInputAccess = uint8_t;

// Note [Run-time compilation pipeline]
// One generated source becomes a launchable kernel in three blocking steps, each usable on its own:
// compileToLtoIr (NVRTC, program "fused.cu", LTO-IR for compute_XY), linkToCubin (nvJitLink, input
// "fused.ltoir", "-arch=sm_XY -lto -O3") and loadCubin (cuModuleLoadData and cuModuleGetFunction in
// the calling thread's current context). Programs and link handles never outlive one call, also on
// failure. Every failure throws std::runtime_error "<file>:<line>: <call> failed with <status>",
// with the compiler's log after a line break (NVRTC) or the linker's log printed to standard error
// (nvJitLink). The same code runs on both platforms: the emulated build answers with the project's
// own NVRTC, nvJitLink and driver. Callers compile or load only after ensureCudaContextCurrent.

class EquationCompiler {
   public:
    /// Plans `outputs` (planExecution), compiles every stage for `signature` in plan order and works
    /// out which values live in padded-ragged form. `flag` is stored in the result and changes
    /// nothing else. Makes the signature's device context current. Blocking. Throws
    /// std::runtime_error for a graph without expression or outputs, for a stage kind that cannot
    /// be compiled, and what planning and the stage compilers throw; nothing partial is returned.
    static std::shared_ptr<CompiledOutputs> compile(const PhysicalOutputs &outputs, const EquationSignature &signature,
                                                    bool flag);
    /// The planned stages of `outputs`, without compiling them.
    static std::vector<PhysicalExecutionStage> splitAtReductionBoundaries(const PhysicalOutputs &outputs);

    /// NVRTC's options for `signature`: "--gpu-architecture=compute_XY", "-dlto", "--std=c++20",
    /// "-fmad=true", one "--include-path=" per folder of getCudaIncludeDirs, then "--use_fast_math"
    /// when asked for.
    static std::vector<std::string> nvrtcCompileOptions(const EquationSignature &signature);
    /// Compiles `source` to LTO-IR. `kernelName` does not influence the compilation. Blocking.
    static std::vector<char> compileToLtoIr(const std::string &source, const std::string &kernelName,
                                            const EquationSignature &signature);
    /// Links LTO-IR to a cubin for sm_XY of `signature`. Blocking.
    static std::vector<char> linkToCubin(const std::vector<char> &ltoir, const EquationSignature &signature);
    /// Loads `cubin` in the current context and looks `kernelName` up. Counts one build before
    /// anything can fail. The result carries the key, module, kernel, name, the three type vectors
    /// and `deviceNum`; every launch field is at its default for the caller to set.
    static std::shared_ptr<CompiledEquation> loadCubin(const EquationCacheKey &key, const std::vector<char> &cubin,
                                                       const std::string &kernelName,
                                                       const std::vector<NamedInput::Kind> &inputKinds,
                                                       const std::vector<DataType> &inputDTypes,
                                                       const std::vector<DataType> &outputDTypes, int32_t deviceNum);

    /// The toolkit's include folder: VEXA_CUDA_INCLUDE_DIR when set and non-empty, else the folder
    /// the library was configured with. Read on every call.
    static std::string getCudaIncludeDir();
    /// getCudaIncludeDir, then VEXA_CUDA_CCCL_INCLUDE_DIR when set and non-empty, then the configured
    /// CCCL folder; empty and repeated entries left out. See Note [Run-time compilation headers].
    static std::vector<std::string> getCudaIncludeDirs();

    /// Compiles a planned fused stage (kind 0) for `signature` through the compiled-equation cache:
    /// a hit returns the cached object unchanged, a miss builds, stamps and caches it. A stage with
    /// index-aware operations or strided views gets a module-less entry (launchKind 2) whose kernels
    /// are built per broadcast group.
    static std::shared_ptr<CompiledEquation> compileFusedStage(const PhysicalExecutionStage &stage,
                                                               const EquationSignature &signature,
                                                               bool uint32Indexing);
    /// Compiles fused stage `stage` as one specialised-broadcast kernel over `groups` (the kernel
    /// "fused_kernel", Note [Specialised-broadcast kernel shapes]) through the process-wide cache
    /// keyed by the target and the generated source (Note [Specialized-broadcast cache]); the
    /// result carries the launch kind, group count and elements per thread the runner needs.
    static std::shared_ptr<CompiledEquation> compileSpecializedBroadcastStage(
        const CompiledExecutionStage &stage, const EquationSignature &signature,
        const std::vector<SpecializedBroadcastGroup> &groups);
    /// Compiles a fused stage as the padded-ragged pointwise kernel over B rows of C values, one
    /// access code per stage input.
    static std::shared_ptr<CompiledEquation> compilePaddedRaggedPointwiseStage(
        const PhysicalExecutionStage &stage, const EquationSignature &signature,
        const std::vector<PaddedRaggedPointwiseInputAccess> &inputAccesses, uint64_t B, uint64_t C);

    // Note [Dedicated stage compilers]
    // Each compiler checks one planned stage of its kind (input count, output node, operands that are
    // local inputs with resolved types, the kind's element types and metadata) and copies what the
    // stamped stage needs into an immutable plan. They are pure functions of the stage expression,
    // do no device work and throw std::runtime_error with a fixed sentence for a stage they refuse.
    static std::shared_ptr<CompiledReduction> compileReduction(const PhysicalExpression &expr);
    static std::shared_ptr<CompiledArgMinMax> compileArgMinMax(const PhysicalExpression &expr);
    static std::shared_ptr<CompiledReduceMinMaxBackward> compileReduceMinMaxBackward(const PhysicalExpression &expr);
    static std::shared_ptr<CompiledScan> compileScan(const PhysicalExpression &expr);
    static std::shared_ptr<CompiledScanMinMaxBackward> compileScanMinMaxBackward(const PhysicalExpression &expr);
    static std::shared_ptr<CompiledSegmentedReduction> compileSegmentedReduction(const PhysicalExpression &expr);
    static std::shared_ptr<CompiledSegmentedBroadcast> compileSegmentedBroadcast(const PhysicalExpression &expr);
    /// Refuses fp8 input with std::invalid_argument.
    static std::shared_ptr<CompiledSoftmax> compileSoftmax(const PhysicalExpression &expr);
    /// The normalisations also validate their cuDNN descriptor; its refusal passes through.
    static std::shared_ptr<CompiledRmsNorm> compileRmsNorm(const PhysicalExpression &expr);
    static std::shared_ptr<CompiledLayerNorm> compileLayerNorm(const PhysicalExpression &expr);
    static std::shared_ptr<CompiledRmsNormBackward> compileRmsNormBackward(const PhysicalExpression &expr);
    static std::shared_ptr<CompiledEmbeddingLookup> compileEmbeddingLookup(const PhysicalExpression &expr);
    /// Also reads the stage's bias-gradient outputs.
    static std::shared_ptr<CompiledMatmul> compileMatmul(const PhysicalExpression &expr,
                                                         const std::vector<CompiledStageOutput> &outputs);
    /// One rotation target per stage output.
    static std::shared_ptr<CompiledInPlaceRope> compileInPlaceRope(const PhysicalExpression &expr,
                                                                   const std::vector<CompiledStageOutput> &outputs);
    static std::shared_ptr<CompiledAttention> compileAttention(const PhysicalExpression &expr);
    static std::shared_ptr<CompiledAttentionBackward> compileAttentionBackward(const PhysicalExpression &expr);
    static std::shared_ptr<CompiledConvolution> compileConvolution(const PhysicalExpression &expr);
    static std::shared_ptr<CompiledConvolutionBackward> compileConvolutionBackward(const PhysicalExpression &expr);
    /// The causal padding check throws std::overflow_error when the padding leaves 32 bits.
    static std::shared_ptr<CompiledRaggedConv1dCausal> compileRaggedConv1dCausal(const PhysicalExpression &expr);
    static std::shared_ptr<CompiledRaggedConv1dCausalBackwardData> compileRaggedConv1dCausalBackwardData(
        const PhysicalExpression &expr);
    static std::shared_ptr<CompiledRaggedConv1dCausalBackwardFilter> compileRaggedConv1dCausalBackwardFilter(
        const PhysicalExpression &expr);

    /// Entries of the compiled-equation cache plus those of the specialized-broadcast cache.
    static uint64_t compiledEquationCacheEntryCountForTests();
    /// The number of loadCubin calls so far in this process.
    static uint64_t compiledEquationBuildCountForTests();
};

namespace detail {
/// The planned stages of `outputs`, for tests.
std::vector<PhysicalExecutionStage> planEquationCompilerForTests(const PhysicalOutputs &outputs);
}  // namespace detail

/// Makes the primary context of `deviceNum` current on the calling thread, unless a context of that
/// device already is. The retained primary context is never released.
void ensureCudaContextCurrent(int32_t deviceNum);

/// Fills occupancyGridBlocks of a freshly loaded equation that reads a device-side ragged extent
/// (not a tiled transpose): active blocks of 256 threads per multiprocessor times multiprocessors.
void stampDeviceRuntimeExtentOccupancyGrid(CompiledEquation &compiled);

/// The threads per block of every flat fused launch.
inline constexpr int FLAT_BLOCK_THREADS = 256;

}  // namespace VexaImplementation
