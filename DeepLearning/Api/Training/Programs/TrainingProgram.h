// What one training run does: its steps in execution order.
#pragma once

#include "DeepLearning/Api/Training/Programs/StepExecutable.h"
#include "DeepLearning/Api/Training/Programs/TrainingStep.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vexa_file {
class TarReader;
}  // namespace vexa_file

namespace Vexa {

class Network;
class StepCompilationTarget;

/// Shares its steps. A default-constructed program is uninitialized until its first addStep.
class TrainingProgram {
   public:
    TrainingProgram() = default;
    /// Takes the steps in order; an empty list, a null, uninitialized or repeated-name step fails
    /// (std::runtime_error) and nothing is kept.
    explicit TrainingProgram(std::vector<std::shared_ptr<TrainingStep>> steps);

    /// Appends after the null and name checks.
    void addStep(std::shared_ptr<TrainingStep> step);
    /// An uninitialized step, or one whose name a step of the program has, fails.
    void validateStepNameIsUnique(const TrainingStep &step) const;
    /// Needs at least one step, each present and initialized; the steps' own validate() is not run.
    void validate() const;

    TrainingStep &getStep(std::size_t index);
    const TrainingStep &getStep(std::size_t index) const;
    std::shared_ptr<TrainingStep> getStepReference(std::size_t index) const;
    const std::vector<std::shared_ptr<TrainingStep>> &getSteps() const { return steps; }
    bool isInitialized() const { return initialized; }

    /// One executable per enabled step, in program order; an enabled step without active losses, or
    /// no executable at all, fails.
    std::vector<StepExecutable> compile(StepCompilationTarget &target, bool defaultToAllTrainableParameters) const;

    /// The record of version "1.0.0" with every step's record (validates first).
    nlohmann::json architectureJson() const;
    /// Compact text of architectureJson().
    std::string architectureJsonString() const;
    /// Reads a record of version "1.0.0"; `network` goes to the step optimizers' readers.
    static TrainingProgram deserialize(const nlohmann::json &j, std::shared_ptr<vexa_file::TarReader> archiveReader,
                                       Network *network);

   private:
    const std::shared_ptr<TrainingStep> &checkedStep(std::size_t index) const;

    std::vector<std::shared_ptr<TrainingStep>> steps;
    bool initialized = false;
};

}  // namespace Vexa
