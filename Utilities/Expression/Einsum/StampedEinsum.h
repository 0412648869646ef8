// An einsum bound to its tensors: the plan it was stamped from, its output tensor and the stamped
// execution plan that does the work, with how it runs (the execution path, the reason for a generic
// execution, whether a matrix product runs as several batch groups) and the kinds of its stages.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Einsum/EinsumPlanner.h"

#include <memory>
#include <string>
#include <vector>

namespace VexaImplementation {

class StampedExecutionPlan;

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

    /// One name per stage of the execution plan, in stage order ("FusedKernel", "Reduction", ...).
    std::vector<std::string> getExpressionStageKindNames() const;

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
