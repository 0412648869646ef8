// The base of every implementation optimizer: one object updates one parameter tensor, as a
// standalone dense plan, as an expression fused into its owner's plan, or by sparse rows.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateExpressions.h"
#include "DeepLearning/Implementation/Parameter/Parameterizable.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/TensorOperations/Embedding/SparseRowGradient.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

class StampedExecutionPlan;
class SparseRowUpdatePlan;

// Note [Optimizer update shapes]
// Every optimizer has the standalone dense update (compile with standaloneUpdate, then updateWeights
// per batch, reading the gradient the owner writes into getWeightsGradient()). Compiling without
// standaloneUpdate only records the weights and the stream and creates the state; the owner then
// fuses toDenseUpdateExpression into its own plan and feeds it denseUpdateRuntimeScalars each batch.
// Embedding tables use the sparse-row forms when supportsSparseRowGradients (and, for the fused
// one, supportsSparseRowUpdateFusion) say so. An optimizer is compiled at most once.

/// The optimizer's state tensors are its parameters, by which saved training state finds them.
class Optimizer : public Parameterizable {
   public:
    using ScalarMap = std::unordered_map<std::string, float>;

    explicit Optimizer(uint64_t id);
    virtual ~Optimizer();
    Optimizer(const Optimizer &) = delete;
    Optimizer &operator=(const Optimizer &) = delete;

    /// Binds the optimizer to `weights` and `gradientUpdateStream`, creates its state and, with
    /// `standaloneUpdate`, the dense gradient tensor and the update plan.
    virtual void compile(const Tensor &weights, Stream &gradientUpdateStream, bool standaloneUpdate) = 0;
    /// Compiles the standalone sparse-row update and returns the gradient buffers the caller fills.
    virtual SparseRowGradient compileSparseRows(const Tensor &weights, uint64_t maxSparseRows,
                                                Stream &gradientUpdateStream);
    /// Never valid: an optimizer is always compiled for a tensor and a stream.
    virtual void compile();
    virtual bool supportsSparseRowGradients() const;
    /// The sparse-row update for an embedding that fuses it into its sparse-gradient kernel.
    virtual SparseRowOptimizerExpression toSparseRowUpdateExpression(const Tensor &weights, SparseRowGradient &gradient);
    virtual bool supportsSparseRowUpdateFusion() const;
    virtual bool supportsDenseUpdateFusion() const;
    /// The dense update over `gradient` for an owner's plan; inputs and scalars carry `namePrefix`.
    virtual DenseOptimizerExpression toDenseUpdateExpression(const Tensor &weights, const Expression &gradient,
                                                             const std::string &namePrefix);
    /// The host-computed scalars of this step (advances per-step state: call once per update).
    virtual ScalarMap denseUpdateRuntimeScalars(uint32_t batchSize, const std::string &namePrefix);
    virtual ScalarMap sparseRowUpdateRuntimeScalars(uint32_t batchSize);
    /// Enqueues the standalone dense update on the gradient update stream; does not wait.
    virtual void updateWeights(uint32_t batchSize) = 0;
    /// Enqueues the standalone sparse-row update on the gradient update stream; does not wait.
    virtual void updateSparseRows(uint32_t batchSize);
    /// Called by the training scheduler once per batch; returns the hyper-parameters now in force.
    virtual ScalarMap updateHyperParameters(uint64_t epoch, uint64_t batch, uint64_t batchesPerEpoch) = 0;
    virtual ScalarMap getAllHyperParameters() = 0;
    /// Takes over values of getAllHyperParameters (or saved training state); the base ignores them.
    virtual void restoreHyperParameters(const ScalarMap &hyperParameters);
    virtual Stream getGradientUpdateStream() const;
    /// An uncompiled copy with the same id and configuration.
    virtual std::shared_ptr<Optimizer> clone() const = 0;

    uint64_t getId() const { return id; }
    bool isCompiled() const { return compiled; }
    /// The dense gradient the owner writes before each updateWeights; engaged only by a standalone compile.
    const std::optional<Tensor> &getWeightsGradient() const { return weightsGradient; }
    /// The buffers of the standalone sparse-row update; engaged only by compileSparseRows.
    const std::optional<SparseRowGradient> &getSparseRowGradient() const { return sparseRowGradient; }

    /// The tensors of a compiled optimizer by name (OptimizerParameterLookup.cpp): the named outputs
    /// of its dense update plan, else of its sparse-row plan, else its own parameters. Uncompiled:
    /// std::runtime_error.
    std::vector<std::string> getOptimizerParameterNames() const;
    /// One of getOptimizerParameterNames(); another name is a std::runtime_error listing them.
    Tensor getOptimizerParameterTensor(const std::string &name) const;

    /// The strings joined by ", ", or "<none>" when that is empty.
    static std::string listOfStrings(const std::vector<std::string> &strings);

   protected:
    Tensor weights;
    Stream gradientUpdateStream;
    bool compiled = false;
    std::optional<Tensor> weightsGradient;
    std::optional<SparseRowGradient> sparseRowGradient;
    std::unique_ptr<StampedExecutionPlan> updateEquationStamped;
    std::unique_ptr<SparseRowUpdatePlan> sparseUpdatePlan;
    uint64_t id;
};

}  // namespace VexaImplementation
