// The run-time dropout switch of executable layers.
#pragma once

namespace VexaImplementation {

/// Layers whose training dropout the network switches on and off at run time.
class TrainingDropoutControllable {
   public:
    virtual ~TrainingDropoutControllable() = default;
    /// Whether later training forwards draw dropout masks.
    virtual void setTrainingDropoutEnabled(bool enabled) = 0;
    virtual bool isTrainingDropoutEnabled() const = 0;
};

}  // namespace VexaImplementation
