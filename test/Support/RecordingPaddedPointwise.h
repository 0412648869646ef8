// A padded pointwise stage that launches nothing: it records the stream and scalars of every run and
// then calls `onRun`, where a test enqueues work of its own or raises a failure. Plan tests use it as
// a stage that takes runtime scalars without needing padded data.
#pragma once

#include "Utilities/Expression/StampedEquation/StampedPaddedRaggedPointwise.h"

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace VexaTest {

class RecordingPaddedPointwise : public VexaImplementation::StampedPaddedRaggedPointwise {
   public:
    struct Call {
        VexaImplementation::Stream stream;
        /// Empty when the plan called runOn without scalars.
        VexaImplementation::RuntimeScalars scalars;
    };

    explicit RecordingPaddedPointwise(uint32_t gpu) : gpu_(gpu) {}

    void runOn(VexaImplementation::Stream &stream, const VexaImplementation::RuntimeScalars &scalars) const override {
        {
            std::lock_guard lock(callsMutex_);
            calls_.push_back(Call{stream, scalars});
        }
        if (onRun)
            onRun(stream);
    }
    void runOn(VexaImplementation::Stream &stream) const override { runOn(stream, {}); }
    uint32_t gpuNum() const override { return gpu_; }
    bool requiresRuntimeScalars() const override { return !consumedScalarNames.empty(); }
    std::unordered_set<std::string> runtimeScalarNames() const override { return consumedScalarNames; }

    std::vector<Call> calls() const {
        std::lock_guard lock(callsMutex_);
        return calls_;
    }

    std::function<void(VexaImplementation::Stream &)> onRun;
    std::unordered_set<std::string> consumedScalarNames;

   private:
    uint32_t gpu_;
    mutable std::mutex callsMutex_;
    mutable std::vector<Call> calls_;
};

/// The recording double behind a stage's pointwise handle.
inline RecordingPaddedPointwise *recorder(const std::shared_ptr<VexaImplementation::StampedPaddedRaggedPointwise> &stage) {
    auto *recording = dynamic_cast<RecordingPaddedPointwise *>(stage.get());
    if (recording == nullptr)
        throw std::logic_error("The stage does not hold a recording pointwise double.");
    return recording;
}

}  // namespace VexaTest
