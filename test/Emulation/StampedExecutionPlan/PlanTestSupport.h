// Test helpers for stamped plans: stages over recording stand-in operations, small real matmul
// stages, and the event trace of a run as readable lines.
#pragma once

#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/StampedEquation/BuiltMatmul.h"
#include "Utilities/Expression/StampedEquation/StampedConditional.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionStage.h"
#include "Utilities/Expression/StampedEquation/StampedMatmul.h"
#include "Support/RecordingPaddedPointwise.h"

#include <VexaEmulation/TestHooks.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VexaTest {

/// A PaddedRaggedPointwise stage over a stand-in (naming no scalars) that places marker `marker` in the event trace when it
/// runs.
inline VexaImplementation::StampedExecutionStage markedStage(uint64_t marker, std::vector<uint32_t> dependencies,
                                                             uint32_t gpu = 0) {
    using namespace VexaImplementation;
    StampedExecutionStage stage;
    stage.kind = StampedExecutionStageKind::PaddedRaggedPointwise;
    stage.dependency_stage_indices = std::move(dependencies);
    stage.gpu_num = gpu;
    stage.padded_ragged_pointwise = std::make_shared<VexaTest::RecordingPaddedPointwise>(gpu);
    VexaTest::recorder(stage.padded_ragged_pointwise)->onRun = [marker](Stream &) { VexaEmulation::addEventTraceMarker(marker); };
    return stage;
}

/// The Convolution stage of a small stamped conv2d on `stream` (a real prepared plan).
inline VexaImplementation::StampedExecutionStage convolutionStage(const VexaImplementation::Stream &stream) {
    using namespace VexaImplementation;
    const FusedEquation equation = FusedEquation::compile(
        Expression::outputs({{"y", Expression::conv2d(Expression::input("x"), Expression::input("w"),
                                                      ConvolutionSpatial2d{})}})
            .physicalOutputs(),
        0);
    const TensorPlacement placement(TensorPlacement::MemDevices::GPU, 0);
    const StampedExecutionPlan plan =
        equation.stamp({{"x", Tensor(placement, TensorDescriptor(DataType::FP32, {1, 1, 3, 3}))},
                        {"w", Tensor(placement, TensorDescriptor(DataType::FP32, {1, 1, 2, 2}))}},
                       stream);
    for (const StampedExecutionStage &stage : plan.getStages())
        if (stage.kind == StampedExecutionStageKind::Convolution)
            return stage;
    throw std::runtime_error("the conv2d plan holds no convolution stage");
}

/// A real Matmul stage, out = alpha * (a b) [+ beta * c], over 2 x 2 fp32 operands on `gpu`: a
/// MATMUL when `beta` is empty, else a GEMM. Each named coefficient has the compiled factor given
/// and a one-element device scratch unless `withScratch` is false.
inline VexaImplementation::StampedExecutionStage realMatmulStage(const std::optional<std::string> &alpha,
                                                                 const std::optional<std::string> &beta,
                                                                 uint32_t gpu = 0, double alphaFactor = 1.0,
                                                                 double betaFactor = 1.0, bool withScratch = true) {
    using namespace VexaImplementation;
    const TensorPlacement placement(TensorPlacement::MemDevices::GPU, static_cast<int32_t>(gpu));
    auto compiled = std::make_shared<CompiledMatmul>();
    compiled->op = beta.has_value() ? ExprOp::GEMM : ExprOp::MATMUL;
    compiled->alpha = alphaFactor;
    compiled->beta = beta.has_value() ? betaFactor : 0.0;
    const Tensor a(placement, TensorDescriptor(DataType::FP32, {2, 2}));
    const Tensor b(placement, TensorDescriptor(DataType::FP32, {2, 2}));
    const Tensor out(placement, TensorDescriptor(DataType::FP32, {2, 2}));
    std::optional<Tensor> c;
    if (beta.has_value())
        c = Tensor(placement, TensorDescriptor(DataType::FP32, {2, 2}));
    std::unique_ptr<BuiltMatmul> built =
        StampedEquation::buildMatmul(compiled, a, b, c, out, static_cast<int>(gpu), std::nullopt, std::nullopt);
    std::optional<Tensor> workspace;
    if (built->workspace_bytes != 0)
        workspace = Tensor(placement, TensorDescriptor(DataType::UINT8, {built->workspace_bytes}));
    std::optional<Tensor> alphaScratch, betaScratch;
    if (withScratch) {
        alphaScratch = Tensor(placement, TensorDescriptor(DataType::FP32, {1}));
        betaScratch = Tensor(placement, TensorDescriptor(DataType::FP32, {1}));
    }
    StampedExecutionStage stage;
    stage.kind = StampedExecutionStageKind::Matmul;
    stage.gpu_num = gpu;
    stage.matmul = std::make_shared<StampedMatmul>(
        compiled, std::move(built), a, b, c, out, Stream(static_cast<int32_t>(gpu)), workspace,
        alpha.has_value() ? std::optional<RuntimeInput>(1.0f) : std::nullopt,
        beta.has_value() ? std::optional<RuntimeInput>(1.0f) : std::nullopt, alpha, beta, std::nullopt, std::nullopt,
        std::nullopt, alphaScratch, betaScratch, std::nullopt, std::nullopt, false);
    return stage;
}

/// A Matmul stage whose alpha is the runtime scalar `alpha`.
inline VexaImplementation::StampedExecutionStage scalarMatmulStage(const std::string &alpha, uint32_t gpu = 0) {
    return realMatmulStage(alpha, std::nullopt, gpu);
}

/// A deferred conditional on `gpu` whose predicate plan consumes `predicateScalar` and whose then
/// plan consumes `thenScalar`; its predicate is a one-element boolean on `gpu`, its output "y".
inline std::shared_ptr<VexaImplementation::StampedConditional> deferredConditional(uint32_t gpu,
                                                                                   const std::string &predicateScalar,
                                                                                   const std::string &thenScalar) {
    using namespace VexaImplementation;
    const TensorPlacement placement(TensorPlacement::MemDevices::GPU, static_cast<int32_t>(gpu));
    Stream stream(static_cast<int32_t>(gpu));
    const Tensor predicate(placement, TensorDescriptor(DataType::BOOLEAN, {1}));
    const Tensor y(placement, TensorDescriptor(DataType::FP32, {4}));
    auto predicatePlan = std::make_shared<StampedExecutionPlan>(
        std::vector<StampedExecutionStage>{scalarMatmulStage(predicateScalar, gpu)},
        std::unordered_map<std::string, Tensor>{{"predicate", predicate}}, stream);
    auto thenPlan = std::make_shared<StampedExecutionPlan>(
        std::vector<StampedExecutionStage>{scalarMatmulStage(thenScalar, gpu)},
        std::unordered_map<std::string, Tensor>{{"y", y}}, stream);
    auto elsePlan = std::make_shared<StampedExecutionPlan>(std::vector<StampedExecutionStage>{},
                                                           std::unordered_map<std::string, Tensor>{{"y", y}}, stream);
    return std::make_shared<StampedConditional>(predicatePlan, thenPlan, elsePlan, std::vector<std::string>{"y"},
                                                stream, true);
}

/// The trace as lines "record <stream> <event>", "wait <stream> <event>" and "run <marker>": the
/// caller's stream is "caller", other streams "h1", "h2", ... and events "e1", "e2", ... in order of
/// first appearance.
inline std::vector<std::string> traceLines(const std::vector<VexaEmulation::EventTraceEntry> &trace,
                                           cudaStream_t caller) {
    std::map<const void *, std::string> streams{{caller, "caller"}};
    std::map<const void *, std::string> events;
    std::vector<std::string> lines;
    for (const VexaEmulation::EventTraceEntry &entry : trace) {
        if (entry.kind == VexaEmulation::EventTraceEntry::Kind::Marker) {
            lines.push_back("run " + std::to_string(entry.marker));
            continue;
        }
        if (streams.count(entry.stream) == 0)
            streams[entry.stream] = "h" + std::to_string(streams.size());
        if (events.count(entry.event) == 0)
            events[entry.event] = "e" + std::to_string(events.size() + 1);
        const char *verb = entry.kind == VexaEmulation::EventTraceEntry::Kind::Record ? "record " : "wait ";
        lines.push_back(verb + streams[entry.stream] + " " + events[entry.event]);
    }
    return lines;
}

}  // namespace VexaTest
