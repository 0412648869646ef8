// Convolutions (forward, backward data, backward filter) as cuDNN frontend graphs: the selection key
// and process-wide cache of measured plan choices, autotuning with an independent check of every
// candidate's full output, and the prepared executable that stamped convolutions run.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/ConvolutionKernelValidation.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelection.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelectionCache.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// One graph tensor of a convolution: its uid, a tensor whose type and dimensions describe it, and
/// whether the convolution writes it.
struct FrontendConvolutionAutotuneBinding {
    int64_t uid = 0;
    Tensor tensor;
    bool isOutput = false;
};

/// What the independent reference check needs: the geometry and direction, and which bindings are
/// the reference's operands (forward x, w, y; backward data w, dy, dx; backward filter x, dy, dw).
struct FrontendConvolutionCorrectnessValidation {
    ConvolutionKernelValidationSpec spec;
    int64_t lhsUid = 0, rhsUid = 0, outputUid = 0;
};

/// A candidate plan of an autotune, with its score once timed.
struct FrontendConvolutionAutotuneCandidate {
    int64_t plan = 0;
    int64_t engine = 0;
    CudnnFrontendKnobs knobs;
    uint64_t workspace = 0;
    double scoreMs = 0;
};

/// Values above int64 throw "<what> dimension exceeds cuDNN Frontend int64 descriptor limit.".
std::vector<int64_t> toFrontendInt64Vector(const std::vector<uint64_t> &values, const char *what);

/// "cudnn_frontend_convolution:v1;gpu=..;cudnn=..;kind=..;rank=..;groups=..;compute=..;deterministic=..;"
/// then stride, dilation, pre and post, then the bindings by ascending uid.
std::string frontendConvolutionSelectionCacheKey(Stream stream, ConvolutionKernelValidationKind kind, bool spatial3d,
                                                 uint64_t groups, DataType computeType, const std::vector<int64_t> &stride,
                                                 const std::vector<int64_t> &dilation, const std::vector<int64_t> &prePadding,
                                                 const std::vector<int64_t> &postPadding, bool deterministic,
                                                 const std::vector<FrontendConvolutionAutotuneBinding> &bindings);

/// The process-wide cache of measured convolution plan choices (1024 entries).
CudnnFrontendPlanSelectionCache<std::string> &frontendConvolutionSelectionCache();
void clearCudnnFrontendConvolutionSelectionCacheForTests();

/// VEXA_CONVOLUTION_DIAGNOSTICS set, non-empty and not "0" (read on every call).
bool vexaConvolutionDiagnosticsEnabled();
/// VEXA_CONVOLUTION_DIAGNOSTICS is "2", "verbose", "VERBOSE", "full" or "FULL".
bool vexaConvolutionDiagnosticsVerbose();

/// "plan=.. engine=.. knobs={type:value,..} workspace=..".
std::string frontendConvolutionCandidateIdentityString(const FrontendConvolutionAutotuneCandidate &candidate);

/// Builds the factory's graph and its candidate plans (heuristics A, B and fallback, numerical-note
/// filtering), times every runnable candidate on scratch tensors on the stream's GPU, validates them
/// fastest first against the independent reference, and returns the fastest that passed. Blocking.
CudnnFrontendPlanSelection autotuneFrontendConvolutionSelection(Stream stream,
                                                                const std::vector<FrontendConvolutionAutotuneBinding> &bindings,
                                                                TensorPlacement placement, const std::string &label,
                                                                const CudnnFrontendGraphFactory &graphFactory, bool deterministic,
                                                                DataType computeType, DataType typeA, DataType typeB,
                                                                const FrontendConvolutionCorrectnessValidation &validation);

/// A prepared convolution: the executable plan of its selection, the label and the workspace size.
struct BuiltConvolution {
    std::optional<CudnnFrontendExecutablePlan> executable;
    std::optional<CudnnFrontendPlanSelection> selection;
    std::string label;
    uint64_t workspaceSize = 0;
};

/// Finds the key's selection (autotuning on a miss, single flight per key) and replays it into
/// `built`. Blocking; nothing is cached when autotuning fails.
void prepareFrontendConvolutionExecutable(BuiltConvolution &built, Stream stream, const std::string &key,
                                          const std::vector<FrontendConvolutionAutotuneBinding> &bindings,
                                          TensorPlacement placement, const std::string &label,
                                          const CudnnFrontendGraphFactory &graphFactory, bool deterministic,
                                          DataType computeType, DataType typeA, DataType typeB,
                                          const FrontendConvolutionCorrectnessValidation &validation);

/// Runs the prepared plan on `stream` (asynchronous) after checking that the stream's cuDNN handle
/// is bound to it. `workspace` may be empty when the plan needs none.
void executeFrontendConvolutionGraph(const BuiltConvolution &built, Stream stream, const CudnnFrontendVariantPack &variantPack,
                                     std::optional<Tensor> &workspace, const std::string &label);

}  // namespace VexaImplementation
