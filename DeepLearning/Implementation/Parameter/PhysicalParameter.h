// One named parameter tensor of a layer or optimizer on one GPU, with what acts on it.
#pragma once

#include "DeepLearning/Implementation/Initializers/Initializer.h"
#include "DeepLearning/Implementation/Parameter/ParameterConstraint.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Expression.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

class Optimizer;

/// The storage of one parameter, its initializer, optimizer, constraints and training flags.
///
/// Life cycle: constructed; initializer, optimizer and constraints attached; the owner's compile runs
/// compileStorage, compileInitializer and compileOptimizer; initialize fills the storage once; every
/// training batch ends with applyGradient (the optimizer's update, then the clamps, both on the
/// gradient-update stream, so the clamps follow the update in stream order).
///
/// Subclasses override createStorage to decide the storage's shape from the owner's inputs.
class PhysicalParameter {
   public:
    /// The named inputs of the owning layer that storage creation may look at.
    struct StorageContext {
        std::unordered_map<std::string, Tensor> inputs;

        /// The only input; std::runtime_error unless there is exactly one.
        Tensor getFeatureInput() const;
        /// std::runtime_error when there is no input of that name.
        Tensor getInput(const std::string &name) const;
        /// ["a", "b"] with the names sorted, or <None>.
        std::string getInputNamesString() const;
    };

    /// A parameter whose subclass creates the storage; the name must not be empty.
    PhysicalParameter(std::string name, bool trainable);
    /// A parameter whose default storage is `shape` of `dtype`, on the placement of the owner's input.
    PhysicalParameter(std::string name, bool trainable, const std::vector<uint64_t> &shape, DataType dtype);
    virtual ~PhysicalParameter();

    /// Creates the storage (createStorage) and marks it created.
    virtual void compileStorage(const StorageContext &context);
    /// The same with `featureInput` as the only input, named "feature_input".
    virtual void compileStorage(const Tensor &featureInput);
    /// Records the gradient-update stream and the owner's inference-only state, and compiles the
    /// optimizer when the parameter trains (and the optimizer is not compiled yet).
    virtual void compileOptimizer(std::optional<Stream> gradientUpdateStream, bool inferenceOnly,
                                  bool buildStandaloneUpdate);
    /// The default creation: `shape` of `dtype` on the placement of the input whose name sorts first.
    virtual void createStorage(const StorageContext &context);

    /// A new dense tensor of that placement, dimensions and type.
    static Tensor allocateStorage(TensorPlacement placement, const std::vector<uint64_t> &dims, DataType dtype);

    std::string getName() const { return name; }
    std::optional<Tensor> getStorage() const { return storage; }
    /// Drops the values; the parameter still counts as placed.
    void clearStorage() { storage.reset(); }
    bool isTrainable() const { return trainable; }
    bool isTrainingEnabled() const { return trainable && trainingEnabled && !inferenceOnly; }
    bool isTrainingStateEnabled() const { return trainable && trainingEnabled; }
    bool isExpressionBased() const { return expressionBased; }
    bool isStorageInitialized() const { return storageInitialized; }
    bool needsExpressionRecompile() const { return needExpressionRecompile; }
    /// Written by the expression-defined layer that takes the parameter into its fused plans.
    void setExpressionBased(bool expressionBased) { this->expressionBased = expressionBased; }
    void setNeedExpressionRecompile(bool needExpressionRecompile) {
        this->needExpressionRecompile = needExpressionRecompile;
    }

    bool hasOptimizer() const { return optimizer != nullptr; }
    bool hasInitializer() const { return initializer != nullptr; }
    std::shared_ptr<Optimizer> getOptimizer() const { return optimizer; }
    std::shared_ptr<Initializer> getInitializer() const { return initializer; }
    void setOptimizer(std::optional<std::shared_ptr<Optimizer>> optimizer) { this->optimizer = optimizer.value_or(nullptr); }
    void setInitializer(std::optional<std::shared_ptr<Initializer>> initializer) {
        this->initializer = initializer.value_or(nullptr);
    }
    void clearOptimizer() { optimizer = nullptr; }
    void clearInitializer() { initializer = nullptr; }
    std::optional<Stream> getGradientUpdateStream() const { return gradientUpdateStream; }

    /// Binds the initializer (if any) to the storage with the owner's fans.
    void compileInitializer(uint64_t fanIn, uint64_t fanOut);
    void compileInitializer() { compileInitializer(1, 1); }
    /// Enqueues the initializer's fill on `stream`.
    void initialize(Stream stream);

    /// Enqueues the optimizer's update and then the clamps on the gradient-update stream; false when
    /// the parameter does not train.
    bool applyGradient(uint32_t batchSize);
    /// Enqueues the clamps in list order; false without constraints.
    bool applyConstraints();
    /// The clamps after an update fused elsewhere (an expression-defined layer's backward plan).
    bool applyConstraintsAfterExternalUpdate();

    /// Appends a clone.
    void addConstraint(std::shared_ptr<ParameterConstraint> constraint);
    /// Replaces the list with clones.
    void setConstraints(std::vector<std::shared_ptr<ParameterConstraint>> constraints);
    /// Clones, in list order.
    std::vector<std::shared_ptr<ParameterConstraint>> getConstraints() const;
    bool hasConstraints() const { return !constraints.empty(); }
    bool supportsDenseExpressionConstraintFusion() const;
    /// `expression` with every constraint applied, the first innermost.
    Expression applyDenseExpressionConstraints(const Expression &expression, const std::string &namePrefix) const;

    /// The checks of setTrainingEnabled, without the change.
    void validateTrainingEnabledChange(bool requested) const;
    void setTrainingEnabled(bool requested);

   protected:
    std::string name;
    std::optional<Tensor> storage;
    bool trainable;
    bool trainingEnabled;
    bool inferenceOnly = false;
    bool expressionBased = false;
    bool needExpressionRecompile = false;
    std::shared_ptr<Optimizer> optimizer;
    std::shared_ptr<Initializer> initializer;
    std::optional<Stream> gradientUpdateStream;
    bool storageInitialized = false;
    std::optional<std::vector<uint64_t>> shape;
    std::optional<DataType> dtype;
    std::vector<std::shared_ptr<ParameterConstraint>> constraints;
};

}  // namespace VexaImplementation
