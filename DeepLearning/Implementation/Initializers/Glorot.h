// Initial values scaled by the owning layer's fan-in and fan-out.
#pragma once

#include "DeepLearning/Implementation/Initializers/Initializer.h"

namespace VexaImplementation {

/// Uniform in [-limit, limit) with limit = sqrt(6 / (fanIn + fanOut)), or normal with mean 0 and
/// standard deviation sqrt(2 / (fanIn + fanOut)); drawn on the host (fp32, fp16, bf16).
class Glorot : public Initializer {
   public:
    enum class Mode { UNIFORM = 7, NORMAL = 8 };

    explicit Glorot(Mode mode);

    void initialize(Stream stream) override;
    std::shared_ptr<Initializer> clone() override { return std::make_shared<Glorot>(*this); }
    virtual void initializeUniform(Stream stream);
    virtual void initializeNormal(Stream stream);

    Mode getMode() const { return mode; }

   protected:
    Mode mode;
};

}  // namespace VexaImplementation
