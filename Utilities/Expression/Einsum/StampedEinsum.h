// An einsum bound to its tensors: the plan it was stamped from, its output tensor and the stamped
// execution plan that does the work, with how it runs (the execution path, the reason for a generic
// execution, whether a matrix product runs as several batch groups) and the kinds of its stages.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Einsum/EinsumPlanner.h"
#include "Utilities/Expression/StampedEquation/StampedMatmul.h"
#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

class StampedExecutionPlan;

/// What one reduction stage of a stamped einsum's plan runs: its CUB path and the problem its built
/// reduction records.
struct StampedReductionStageDiagnostic {
    uint32_t stageIndex = 0;
    CubReductionPath path = CubReductionPath::Full;
    std::vector<uint64_t> inputDimensions;
    /// In elements.
    std::vector<uint64_t> inputStrides;
    std::vector<uint64_t> reducedAxes;
};

/// What one matrix-multiply stage of a stamped einsum's plan runs: where it sits in the plan's
/// schedule and its stamped matmul's kernel diagnostic.
struct ExpressionMatmulStageDiagnostic {
    uint32_t stageIndex = 0;
    /// The stage's stream slot in the plan's schedule (0 is the plan's own stream).
    int32_t streamIndex = 0;
    uint64_t dependencyCount = 0;
    StampedMatmulKernelDiagnostic kernel;
};

/// Immutable after construction; run it any number of times, on its own stream or another stream of
/// the output's GPU.
class StampedEinsum {
   public:
    /// Takes over the plan, the output and the execution plan. std::invalid_argument for a missing
    /// execution plan, a generic path without its reason, or an optimised path with one.
    StampedEinsum(EinsumPlan plan, Tensor output, const Stream &stream, EinsumExecutionPath executionPath,
                  EinsumGenericExecutionReason genericExecutionReason, bool grouped,
                  std::shared_ptr<StampedExecutionPlan> executionPlan);

    void runOn(Stream &stream) const;
    /// Runs on the stream it was stamped with.
    void run();

    /// Whether the plan has a reduction stage, and the CUB path of each (in stage order): every
    /// reduction stage must hold its stamped reduction with a CUB backend, else std::runtime_error.
    bool usesStandaloneReduction() const;
    std::vector<CubReductionPath> getStandaloneReductionPaths() const;
    /// No value without reduction stages; std::runtime_error with more than one.
    std::optional<CubReductionPath> getStandaloneReductionPath() const;
    std::vector<StampedReductionStageDiagnostic> getStandaloneReductionDiagnostics() const;

    /// One name per stage of the execution plan, in stage order ("FusedKernel", "Reduction", ...).
    std::vector<std::string> getExpressionStageKindNames() const;

    /// One record per Matmul stage, in stage order; std::runtime_error for a stage without its
    /// stamped matmul.
    std::vector<ExpressionMatmulStageDiagnostic> getExpressionMatmulStageDiagnostics() const;

    const EinsumPlan &getPlan() const { return plan; }
    const Tensor &getOutput() const { return output; }
    const Stream &getStream() const { return stream; }
    EinsumExecutionPath getExecutionPath() const { return executionPath; }
    EinsumGenericExecutionReason getGenericExecutionReason() const { return genericExecutionReason; }
    bool isGrouped() const { return grouped; }
    const StampedExecutionPlan &getExecutionPlan() const { return *executionPlan; }

   private:
    EinsumPlan plan;
    Tensor output;
    Stream stream;
    EinsumExecutionPath executionPath;
    EinsumGenericExecutionReason genericExecutionReason;
    bool grouped;
    std::shared_ptr<StampedExecutionPlan> executionPlan;
};

}  // namespace VexaImplementation
