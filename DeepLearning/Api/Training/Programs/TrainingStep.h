// One step of a training program: its phases, optimizer, parameters to update, gradient policy,
// repeat count and input renames.
#pragma once

#include "DeepLearning/Api/Data/TrainingInputBinding.h"
#include "DeepLearning/Api/Parameter/ParameterReference.h"
#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Api/Training/Programs/PhaseGraphNetworkSpec.h"
#include "DeepLearning/Api/Training/Programs/TrainingPhase.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexa_file {
class TarReader;
}  // namespace vexa_file

namespace Vexa {

class Network;
class Optimizer;

/// A plain value sharing its phases. A default-constructed step is uninitialized and passes
/// validate() silently. An empty update list means every trainable parameter when compiled for
/// training.
class TrainingStep {
   public:
    enum class GradientClearPolicy : uint32_t { CLEAR_BEFORE_STEP = 0, ACCUMULATE = 1 };

    TrainingStep() = default;
    /// Validates (std::runtime_error).
    TrainingStep(std::string name, std::vector<std::shared_ptr<TrainingPhase>> phases, std::shared_ptr<Optimizer> optimizer,
                 std::vector<ParameterReference> updateParameters, unsigned int repeatCount,
                 GradientClearPolicy gradientClearPolicy, std::vector<TrainingInputBinding> inputBindings, bool enabled);

    /// Nothing when uninitialized; otherwise the checks in order, first failure thrown. Phases and
    /// bindings are not validated themselves, only their initialized flags read.
    void validate() const;
    void enable() { setEnabled(true); }
    void disable() { setEnabled(false); }
    /// Validates first.
    void setEnabled(bool enabled);

    /// True when the update list holds this exact reference; an empty list gives false.
    bool updatesParameter(const ParameterReference &reference) const;
    /// The loss roots of the phases' networks in phase order (repeats kept), skipping null phases and
    /// networks and, when `activeOnly`, disabled phases.
    static std::vector<Tensor> collectObjectiveRoots(const std::vector<std::shared_ptr<TrainingPhase>> &phases,
                                                     bool activeOnly);
    /// The roots of every phase, whether the step is enabled or not.
    std::vector<Tensor> getObjectiveRoots() const;
    /// The roots of the enabled phases; empty for a disabled step.
    std::vector<Tensor> getActiveObjectiveRoots() const;
    /// The enabled phases' names in phase order; empty for a disabled step.
    std::vector<std::string> getActivePhaseNames() const;
    /// One active phase-graph entry per enabled phase, in phase order; empty for a disabled step.
    std::vector<PhaseGraphNetworkSpec> getActivePhaseNetworkSpecs() const;

    const std::string &getName() const { return name; }
    const std::vector<std::shared_ptr<TrainingPhase>> &getPhases() const { return phases; }
    const std::shared_ptr<Optimizer> &getOptimizer() const { return optimizer; }
    const std::vector<ParameterReference> &getUpdateParameters() const { return updateParameters; }
    const std::vector<TrainingInputBinding> &getInputBindings() const { return inputBindings; }
    unsigned int getRepeatCount() const { return repeatCount; }
    GradientClearPolicy getGradientClearPolicy() const { return gradientClearPolicy; }
    bool isEnabled() const { return enabled; }
    bool isInitialized() const { return initialized; }

    /// The record of version "1.2.0" (validates first); "optimizer" only when the step has one.
    nlohmann::json architectureJson() const;
    /// Compact text of architectureJson().
    std::string architectureJsonString() const;
    /// Reads a record of version "1.1.0" or "1.2.0"; `network` goes to the step optimizer's reader only.
    static TrainingStep deserialize(const nlohmann::json &j, std::shared_ptr<vexa_file::TarReader> archiveReader,
                                    Network *network);

   private:
    std::string name;
    std::vector<std::shared_ptr<TrainingPhase>> phases;
    std::shared_ptr<Optimizer> optimizer;
    std::vector<ParameterReference> updateParameters;
    std::vector<TrainingInputBinding> inputBindings;
    unsigned int repeatCount = 0;
    GradientClearPolicy gradientClearPolicy = GradientClearPolicy::CLEAR_BEFORE_STEP;
    bool enabled = false;
    bool initialized = false;
};

}  // namespace Vexa
