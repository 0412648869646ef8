// Initial values scaled by the owning layer's fan-in and fan-out, uniform or normal.
#pragma once

#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Implementation/Initializers/Glorot.h"

#include <optional>

namespace Vexa {

class Glorot : public Initializer {
   public:
    using Mode = VexaImplementation::Glorot::Mode;
    class Builder;

    explicit Glorot(Mode mode = Mode::UNIFORM) : mode(mode) {}

    std::shared_ptr<Initializer> clone() const override { return std::make_shared<Glorot>(*this); }
    std::shared_ptr<VexaImplementation::Initializer> stamp() const override;
    nlohmann::json architectureJson() const override;
    Mode getMode() const { return mode; }

    /// "mode" must be "uniform" or "normal": any other value is refused (std::runtime_error naming
    /// it), since reading it as uniform would load a file with another initialization.
    static std::shared_ptr<Initializer> deserialize(const nlohmann::json &j);

   private:
    Mode mode;
};

class Glorot::Builder {
   public:
    virtual ~Builder() = default;
    /// An unset mode becomes (and stays) UNIFORM.
    virtual std::shared_ptr<Initializer> build();
    virtual std::shared_ptr<Builder> clone() const { return std::make_shared<Builder>(*this); }
    virtual Builder &mode(Mode _mode);

   private:
    std::optional<Mode> _mode;
};

}  // namespace Vexa
