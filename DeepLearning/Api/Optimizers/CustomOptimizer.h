// An optimizer defined by the caller's state specs and update-expression callbacks. It stamps the
// implementation custom optimizer; it can train but not be saved, since callbacks cannot be written.
#pragma once

#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/CustomOptimizer.h"

#include <vector>

namespace Vexa {

class CustomOptimizer : public Optimizer {
   public:
    /// Fails "static_cast<bool>(this->updateExpressionBuilder)" without an update builder; the
    /// runtime-scalar callback may be empty.
    CustomOptimizer(std::vector<VexaImplementation::CustomOptimizerStateSpec> stateSpecs,
                    VexaImplementation::CustomOptimizerUpdateExpressionBuilder updateExpressionBuilder,
                    VexaImplementation::CustomOptimizerRuntimeScalarBuilder runtimeScalarCallback,
                    bool supportsSparseRowUpdateFusion);
    CustomOptimizer() = default;
    explicit CustomOptimizer(uint64_t originalId) : Optimizer(originalId) {}

    /// A custom optimizer has no schedule and no hyper-parameters of its own to read or set.
    std::shared_ptr<VexaImplementation::Optimizer> stamp(std::shared_ptr<VexaImplementation::TrainableLayer> layer) override;
    /// Always throws: the callbacks cannot be saved.
    nlohmann::json architectureJson() const override;
    std::string getType() const override { return "CustomOptimizer"; }
    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<CustomOptimizer>(*this); }

   private:
    std::vector<VexaImplementation::CustomOptimizerStateSpec> stateSpecs;
    VexaImplementation::CustomOptimizerUpdateExpressionBuilder updateExpressionBuilder;
    VexaImplementation::CustomOptimizerRuntimeScalarBuilder runtimeScalarCallback;
    bool supportsSparseRowUpdateFusion = false;
};

}  // namespace Vexa
