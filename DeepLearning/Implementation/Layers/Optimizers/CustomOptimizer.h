// An optimizer defined by data: its state tensors, an update-expression builder, a builder of the
// per-step host scalars and three hyper-parameter functions. Every built-in optimizer is one, or
// drives one.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/CustomOptimizerUpdateContext.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Optimizer.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace VexaImplementation {

/// One state tensor: its name (also its parameter, its update output and, with "_in", its input),
/// its element type (or the weights' when useWeightsDataType) and its shape (or the weights').
struct CustomOptimizerStateSpec {
    std::string name;
    DataType dataType = DataType::FP32;
    std::optional<std::vector<uint64_t>> shape;
    bool useWeightsDataType = false;
};

using CustomOptimizerRuntimeScalarBuilder =
    std::function<Optimizer::ScalarMap(uint32_t batchSize, const std::string &namePrefix)>;
using CustomOptimizerHyperParameterUpdateBuilder =
    std::function<Optimizer::ScalarMap(uint64_t epoch, uint64_t batch, uint64_t batchesPerEpoch)>;
using CustomOptimizerHyperParameterSnapshotBuilder = std::function<Optimizer::ScalarMap()>;
using CustomOptimizerHyperParameterRestoreBuilder = std::function<void(const Optimizer::ScalarMap &)>;

// Note [Custom optimizer update]
// The update is one element-wise expression over the inputs "weights_in", "gradient" and
// <state>"_in" and the runtime scalars, producing "weights" and any of the states; it is written in
// place into the weights and state tensors. The same expression serves the standalone dense plan,
// the owner's fused plan (inputs and scalars carry the owner's prefix, outputs never do) and the
// sparse-row plan, which evaluates it for the listed rows only. Values that shape the expression are
// read when it is built; values that change per step come from the runtime-scalar builder, called
// exactly once per update.

class CustomOptimizer : public Optimizer {
   public:
    /// std::invalid_argument for a missing update builder or a bad state spec.
    CustomOptimizer(uint64_t id, std::vector<CustomOptimizerStateSpec> stateSpecs,
                    CustomOptimizerUpdateExpressionBuilder updateExpressionBuilder,
                    CustomOptimizerRuntimeScalarBuilder runtimeScalarBuilder, bool sparseRowGradientsSupported,
                    CustomOptimizerHyperParameterUpdateBuilder hyperParameterUpdateBuilder = {},
                    CustomOptimizerHyperParameterSnapshotBuilder hyperParameterSnapshotBuilder = {},
                    CustomOptimizerHyperParameterRestoreBuilder hyperParameterRestoreBuilder = {});
    ~CustomOptimizer() override;

    using Optimizer::compile;
    /// Records the weights and the stream, creates the zeroed state on that stream and, with
    /// standaloneUpdate, the gradient tensor and the stamped update plan.
    void compile(const Tensor &weights, Stream &gradientUpdateStream, bool standaloneUpdate) override;
    SparseRowGradient compileSparseRows(const Tensor &weights, uint64_t maxSparseRows,
                                        Stream &gradientUpdateStream) override;
    bool supportsSparseRowGradients() const override { return sparseRowGradientsSupported; }
    SparseRowOptimizerExpression toSparseRowUpdateExpression(const Tensor &weights, SparseRowGradient &gradient) override;
    bool supportsSparseRowUpdateFusion() const override { return sparseRowGradientsSupported; }
    bool supportsDenseUpdateFusion() const override { return true; }
    DenseOptimizerExpression toDenseUpdateExpression(const Tensor &weights, const Expression &gradient,
                                                     const std::string &namePrefix) override;
    ScalarMap denseUpdateRuntimeScalars(uint32_t batchSize, const std::string &namePrefix) override;
    ScalarMap sparseRowUpdateRuntimeScalars(uint32_t batchSize) override;
    void updateWeights(uint32_t batchSize) override;
    void updateSparseRows(uint32_t batchSize) override;
    ScalarMap updateHyperParameters(uint64_t epoch, uint64_t batch, uint64_t batchesPerEpoch) override;
    ScalarMap getAllHyperParameters() override;
    void restoreHyperParameters(const ScalarMap &hyperParameters) override;
    std::shared_ptr<Optimizer> clone() const override;

    const std::vector<CustomOptimizerStateSpec> &getStateSpecs() const { return stateSpecs; }
    /// The storage of state parameter `name`, once created; std::nullopt before.
    std::optional<Tensor> getStateTensor(const std::string &name) const;

    void validateReadyToBuildExpression(const Tensor &weights) const;
    /// Creates (zeroed, on the gradient update stream) or checks every state tensor; never resets one.
    void ensureStateParameters(const Tensor &weights);
    std::unordered_map<std::string, Tensor> stateInputTensors(const std::string &namePrefix) const;
    std::unordered_map<std::string, Tensor> preallocatedOutputTensors(const CustomOptimizerUpdateExpression &update,
                                                                      const Tensor &weights) const;
    CustomOptimizerUpdateExpression buildAndValidateUpdateExpression(const CustomOptimizerUpdateContext &context) const;
    /// Every input an update reads. Only those are bound: plans refuse inputs they have no slot for,
    /// and a state the builder no longer reads (SGD whose momentum was set to 0 after construction
    /// keeps its velocity) must not make the update fail.
    static std::set<std::string> inputNamesRead(const CustomOptimizerUpdateExpression &update);

   private:
    Tensor stateStorage(const std::string &name) const;

    std::vector<CustomOptimizerStateSpec> stateSpecs;
    CustomOptimizerUpdateExpressionBuilder updateExpressionBuilder;
    CustomOptimizerRuntimeScalarBuilder runtimeScalarBuilder;
    CustomOptimizerHyperParameterUpdateBuilder hyperParameterUpdateBuilder;
    CustomOptimizerHyperParameterSnapshotBuilder hyperParameterSnapshotBuilder;
    CustomOptimizerHyperParameterRestoreBuilder hyperParameterRestoreBuilder;
    bool sparseRowGradientsSupported;
};

}  // namespace VexaImplementation
