// One parameter of an interface layer before the network is placed: its name, how its storage is
// obtained, its initializer, trainability, optional optimizer override and value constraints.
#pragma once

#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Parameter/ParameterConstraint.h"
#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Parameter/PhysicalParameter.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexa_file {
class TarReader;
}  // namespace vexa_file

namespace Vexa {

/// Derives a parameter's storage from the owning layer's inputs when the layer compiles it.
using StorageContextStorageFactory =
    std::function<VexaImplementation::Tensor(const VexaImplementation::PhysicalParameter::StorageContext &)>;

/// Storage is either a fixed shape and dtype or a factory. Copies share the initializer, optimizer
/// and constraint objects; the builder and the mutators clone what they are given. A parameter definition
/// loaded with a storage file stamps parameters that are filled from the archive instead.
class ParameterSpecification {
   public:
    class Builder;

    ParameterSpecification(std::string name, std::vector<uint64_t> shape, VexaImplementation::DataType dtype,
                           std::shared_ptr<Initializer> initializer, bool trainable,
                           std::shared_ptr<Optimizer> optimizer = nullptr, bool trainingInitiallyEnabled = true,
                           std::vector<std::shared_ptr<ParameterConstraint>> constraints = {});
    ParameterSpecification(std::string name, StorageContextStorageFactory storageFactory,
                           std::shared_ptr<Initializer> initializer, bool trainable,
                           std::shared_ptr<Optimizer> optimizer = nullptr, bool trainingInitiallyEnabled = true,
                           std::vector<std::shared_ptr<ParameterConstraint>> constraints = {});
    virtual ~ParameterSpecification() = default;

    static std::string getVersion() { return "1.0.0"; }

    const std::string &getName() const { return name; }
    bool isTrainable() const { return trainable; }
    std::shared_ptr<Initializer> getInitializer() const { return initializer; }
    bool hasOptimizer() const { return optimizer != nullptr; }
    std::shared_ptr<Optimizer> getOptimizer() const { return optimizer; }
    bool hasConstraints() const { return !constraints.empty(); }
    bool isTrainingInitiallyEnabled() const { return trainable && trainingInitiallyEnabled; }
    std::optional<std::vector<uint64_t>> getShape() const { return shape; }
    std::optional<VexaImplementation::DataType> getDtype() const { return dtype; }
    std::optional<std::string> getStorageFile() const { return storageFile; }
    /// Reads its values from the same archive file as `source` (a clone of a loaded layer).
    void adoptArchiveStorage(const ParameterSpecification &source) {
        archiveReader = source.archiveReader;
        storageFile = source.storageFile;
    }
    const std::shared_ptr<vexa_file::TarReader> &getArchiveReader() const { return archiveReader; }

    /// Only a trainable parameter may toggle it (std::runtime_error).
    void setTrainingInitiallyEnabled(bool enabled);
    /// Stores a clone unless an override is held and `replace` is false; returns whether it stored.
    bool setOptimizer(const std::shared_ptr<Optimizer> &newOptimizer, bool replace);
    /// Clones, in order.
    std::vector<std::shared_ptr<ParameterConstraint>> getConstraints() const;
    void addConstraint(std::shared_ptr<ParameterConstraint> constraint);
    /// Replaces the list by clones; a null element throws and leaves the clones before it.
    void setConstraints(const std::vector<std::shared_ptr<ParameterConstraint>> &newConstraints);

    static void validateShape(const std::vector<uint64_t> &shape);
    /// The invariants: a legal name, an initializer, an override only when trainable, no null
    /// constraint (std::runtime_error at the first fault).
    void validateReadyForUse() const;
    void validateStorageFactoryReadyForStamping() const;
    /// For storage factories: a dense tensor of `shape` and `dtype` on the placement of `like`.
    static VexaImplementation::Tensor allocateStorage(const VexaImplementation::Tensor &like,
                                                      const std::vector<uint64_t> &shape,
                                                      VexaImplementation::DataType dtype);

    /// The storage a stamp would get beside the inputs of `context`: a fixed shape on the placement of
    /// the input whose name sorts first, or what the factory makes. Nothing when neither is given.
    std::optional<VexaImplementation::Tensor> inferStorage(
        const VexaImplementation::PhysicalParameter::StorageContext &context) const;

    /// A factory-only parameter definition (no resolved storage, no shape and dtype) cannot be written.
    virtual nlohmann::json architectureJson(bool includeStorageFile) const;
    /// Reads "storage_file" (or the older "parameter_storage"), "optimizer_override" (or the older
    /// "optimizer"); keeps `archiveReader` when a storage file is named.
    static std::shared_ptr<ParameterSpecification> deserialize(const nlohmann::json &j,
                                                               std::shared_ptr<vexa_file::TarReader> &archiveReader);
    /// The physical parameter of one stamp, with its initializer (or the archive fill), optimizer
    /// override, constraints and initial training state.
    virtual std::shared_ptr<VexaImplementation::PhysicalParameter> stamp() const;

   private:
    ParameterSpecification() = default;

    std::shared_ptr<vexa_file::TarReader> archiveReader;
    std::optional<std::string> storageFile;
    std::string name;
    std::shared_ptr<Initializer> initializer;
    bool trainable = false;
    std::shared_ptr<Optimizer> optimizer;
    bool trainingInitiallyEnabled = true;
    std::vector<std::shared_ptr<ParameterConstraint>> constraints;
    StorageContextStorageFactory storageFactory;
    std::optional<std::vector<uint64_t>> shape;
    std::optional<VexaImplementation::DataType> dtype;
    Tensor storage;
};

class ParameterSpecification::Builder {
   public:
    virtual ~Builder() = default;
    virtual ParameterSpecification build();
    virtual Builder &name(const std::string &_name);
    virtual Builder &initializer(std::shared_ptr<Initializer> &_initializer);
    virtual Builder &initializer(std::shared_ptr<Initializer> &&_initializer);
    virtual Builder &trainable(bool _trainable);
    virtual Builder &trainingInitiallyEnabled(bool _trainingInitiallyEnabled);
    virtual Builder &optimizer(std::shared_ptr<Optimizer> &_optimizer);
    virtual Builder &optimizer(std::shared_ptr<Optimizer> &&_optimizer);
    virtual Builder &constraint(std::shared_ptr<ParameterConstraint> _constraint);
    virtual Builder &constraints(const std::vector<std::shared_ptr<ParameterConstraint>> &_constraints);
    /// An empty function leaves the factory unbound.
    virtual Builder &createStorage(StorageContextStorageFactory factory);
    virtual Builder &shape(const std::vector<uint64_t> &_shape);
    virtual Builder &dtype(VexaImplementation::DataType _dtype);

   private:
    std::string _name;
    std::shared_ptr<Initializer> _initializer;
    std::optional<bool> _trainable;
    std::optional<bool> _trainingInitiallyEnabled;
    std::shared_ptr<Optimizer> _optimizerOverride;
    std::vector<std::shared_ptr<ParameterConstraint>> _constraints;
    StorageContextStorageFactory _storageFactory;
    std::vector<uint64_t> _shape;
    std::optional<VexaImplementation::DataType> _dtype;
};

}  // namespace Vexa
