// See ParameterSpecification.h.
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/TarFile/TarReader.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::PhysicalParameter;

namespace {

// Holds the definition of a parameter, checks it, and turns it into a physical parameter or into
// JSON and back. Definitions come from the constructors, the Builder or deserialize, and each of
// these ends with validateReadyForUse. Storage is described either by shape and dtype or by a
// factory that runs on a StorageContext; stamp accepts both, while architectureJson needs a
// resolved tensor or the shape and dtype. A definition loaded with a storage file also holds the
// archive reader, and stamp then gives the physical parameter an initializer that reads the saved
// values.
[[noreturn]] void refuseParameterSpecification(const std::string &message) { throw std::runtime_error(message); }

// Both underscores are needed: "__x" and "__" are reserved, "_x" is not.
bool reservedName(const std::string &name) { return name.size() >= 2 && name.compare(0, 2, "__") == 0; }

/// A physical parameter whose storage comes from the parameter definition's factory.
class ApiBackedImplementationParameter : public PhysicalParameter {
   public:
    ApiBackedImplementationParameter(std::string name, bool trainable, StorageContextStorageFactory factory)
        : PhysicalParameter(std::move(name), trainable), factory(std::move(factory)) {}

    // The factory comes first, then the base class, which is used only when both dtype and shape
    // are known. With neither route open the call is refused.
    void createStorage(const StorageContext &context) override {
        if (factory) {
            storage = factory(context);
            return;
        }
        if (dtype.has_value() && shape.has_value()) {
            PhysicalParameter::createStorage(context);
            return;
        }
        const std::string route = " was not set for parameter " + name +
                                  " and create_storage_from_context(StorageContext context) was not bound. You need "
                                  "to pick one of those routes to allocate parameter storage.";
        // At least one of the two is missing here. If both are, dtype is the one named.
        refuseParameterSpecification((dtype.has_value() ? "Parameter.shape" : "Parameter.dtype") + route);
    }

   private:
    StorageContextStorageFactory factory;
};

/// Fills the stamped parameter from its archive file once: the read is registered with the archive
/// reader (which carries it out with the archive's other reads) and the reader is let go.
class ArchiveTensorInitializer : public VexaImplementation::Initializer {
   public:
    ArchiveTensorInitializer(std::shared_ptr<vexa_file::TarReader> reader, std::string fileName)
        : reader(std::move(reader)), fileName(std::move(fileName)) {
        if (this->reader == nullptr)
            refuseParameterSpecification("ArchiveTensorInitializer requires a TarReader.");
        if (this->fileName.empty())
            refuseParameterSpecification("ArchiveTensorInitializer requires a non-empty file name.");
    }

    void initialize(VexaImplementation::Stream) override {
        // A null reader means that initialize has already run on this object or on the one it was
        // cloned from.
        if (reader == nullptr)
            refuseParameterSpecification(
                "ArchiveTensorInitializer cannot initialize after its archive reader has been consumed.");
        reader->registerReadRequest(fileName, targetTensor);
        // Dropping the reader makes this initializer single-use and ends its share in the
        // ownership of the archive. The definition keeps its own pointer, so later stamps can
        // still read.
        reader.reset();
        fileName.clear();
    }

    // A clone taken before initialize has its own reader pointer and can register its own read;
    // one taken afterwards can only refuse. The copy constructor is private, which
    // std::make_shared could not reach, hence the plain new.
    std::shared_ptr<VexaImplementation::Initializer> clone() override {
        return std::shared_ptr<ArchiveTensorInitializer>(new ArchiveTensorInitializer(*this));
    }

   private:
    ArchiveTensorInitializer(const ArchiveTensorInitializer &) = default;

    std::shared_ptr<vexa_file::TarReader> reader;
    std::string fileName;
};

}  // namespace

ParameterSpecification::ParameterSpecification(std::string name, std::vector<uint64_t> shape, DataType dtype,
                                               std::shared_ptr<Initializer> initializer, bool trainable,
                                               std::shared_ptr<Optimizer> optimizer, bool trainingInitiallyEnabled,
                                               std::vector<std::shared_ptr<ParameterConstraint>> constraints)
    : name(std::move(name)),
      initializer(std::move(initializer)),
      trainable(trainable),
      optimizer(std::move(optimizer)),
      trainingInitiallyEnabled(trainingInitiallyEnabled),
      constraints(std::move(constraints)),
      shape(std::move(shape)),
      dtype(dtype) {
    // Runs in the body because it reads the finished members. If it throws, no object comes into
    // being.
    validateReadyForUse();
}

// Shape and dtype stay unset in this form. The definition can be stamped, but architectureJson
// refuses it as long as no resolved storage is present.
ParameterSpecification::ParameterSpecification(std::string name, StorageContextStorageFactory storageFactory,
                                               std::shared_ptr<Initializer> initializer, bool trainable,
                                               std::shared_ptr<Optimizer> optimizer, bool trainingInitiallyEnabled,
                                               std::vector<std::shared_ptr<ParameterConstraint>> constraints)
    : name(std::move(name)),
      initializer(std::move(initializer)),
      trainable(trainable),
      optimizer(std::move(optimizer)),
      trainingInitiallyEnabled(trainingInitiallyEnabled),
      constraints(std::move(constraints)),
      storageFactory(std::move(storageFactory)) {
    validateReadyForUse();
}

// Changes the definition only. The flag is read by stamp, so physical parameters that already
// exist keep their state; BoundParameter::setTrainingEnabled is the way to switch those.
void ParameterSpecification::setTrainingInitiallyEnabled(bool enabled) {
    if (!trainable)
        refuseParameterSpecification("Only trainable parameters may toggle training enabled. Parameter '" + name +
                                     "' is not trainable.");
    trainingInitiallyEnabled = enabled;
}

// Returns false, with nothing changed, if an optimizer is present and replace is false. A null
// newOptimizer with replace set removes the override. A clone is stored, so the definition does
// not share the caller's object.
bool ParameterSpecification::setOptimizer(const std::shared_ptr<Optimizer> &newOptimizer, bool replace) {
    if (optimizer != nullptr && !replace)
        return false;
    optimizer = newOptimizer == nullptr ? nullptr : newOptimizer->clone();
    return true;
}

// Hands out clones so that callers do not get hold of the stored objects.
std::vector<std::shared_ptr<ParameterConstraint>> ParameterSpecification::getConstraints() const {
    std::vector<std::shared_ptr<ParameterConstraint>> clones;
    for (const std::shared_ptr<ParameterConstraint> &constraint : constraints) {
        VEXA_CHECK(constraint != nullptr);
        clones.push_back(constraint->clone());
    }
    return clones;
}

void ParameterSpecification::addConstraint(std::shared_ptr<ParameterConstraint> constraint) {
    if (constraint == nullptr)
        refuseParameterSpecification("Cannot add a null ParameterConstraint to parameter " + name + ".");
    constraints.push_back(constraint->clone());
}

void ParameterSpecification::setConstraints(const std::vector<std::shared_ptr<ParameterConstraint>> &newConstraints) {
    constraints.clear();
    // Going through addConstraint gives each entry the same null check and cloning as a single
    // addition.
    for (const std::shared_ptr<ParameterConstraint> &constraint : newConstraints)
        addConstraint(constraint);
}

// An empty shape is refused, so a single value has to be described as {1}. A zero anywhere, as in
// {4, 0}, is refused too.
void ParameterSpecification::validateShape(const std::vector<uint64_t> &shape) {
    if (shape.empty())
        refuseParameterSpecification("Parameter shape cannot be empty.");
    for (uint64_t dimension : shape)
        if (dimension == 0)
            refuseParameterSpecification("Parameter shape dimensions must be > 0.");
}

// Holds the rules that do not depend on how the definition was made. Storage is not looked at
// here; validateStorageFactoryReadyForStamping does that when stamping. The name is checked first
// because later messages quote it.
void ParameterSpecification::validateReadyForUse() const {
    if (name.empty())
        refuseParameterSpecification("Parameter name cannot be empty.");
    if (reservedName(name))
        refuseParameterSpecification("Parameter names cannot start with __; that prefix is reserved. Parameter name " +
                                     name + " is illegal.");
    // Needed even when the values will come from an archive file, so a saved document without an
    // initializer does not load.
    if (initializer == nullptr)
        refuseParameterSpecification("All parameters require an initializer, initializer is nullptr.");
    if (optimizer != nullptr && !trainable)
        refuseParameterSpecification("Only trainable parameters may have optimizer overrides.");
    for (const std::shared_ptr<ParameterConstraint> &constraint : constraints)
        if (constraint == nullptr)
            refuseParameterSpecification("Parameter constraints may not contain nullptr. Parameter: " + name + ".");
}

void ParameterSpecification::validateStorageFactoryReadyForStamping() const {
    // Shape without dtype, or dtype without shape, does not count as a storage description.
    if ((shape.has_value() && dtype.has_value()) || storageFactory)
        return;
    refuseParameterSpecification(
        "A StorageContext parameter storage factory must be bound before stamping the parameter '" + name + "'.");
}

// Only the placement is taken from the given tensor; its own shape and data type play no part.
VexaImplementation::Tensor ParameterSpecification::allocateStorage(const VexaImplementation::Tensor &like,
                                                                   const std::vector<uint64_t> &shape, DataType dtype) {
    validateShape(shape);
    return PhysicalParameter::allocateStorage(like.getPlacement(), shape, dtype);
}

// Looks for a description in a fixed order: resolved storage, then shape with dtype, then the
// factory. An empty result means that nothing could be inferred, which is not treated as an error.
std::optional<VexaImplementation::Tensor> ParameterSpecification::inferStorage(
    const PhysicalParameter::StorageContext &context) const {
    std::optional<std::pair<std::vector<uint64_t>, DataType>> fixed;
    if (storage.isInitialized())
        fixed.emplace(storage.getDimensions(), storage.getDataType());
    else if (shape.has_value() && dtype.has_value())
        fixed.emplace(*shape, *dtype);
    if (fixed.has_value()) {
        // A fixed shape and dtype do not say where to allocate. That comes from an input, so
        // without inputs there is no answer.
        if (context.inputs.empty())
            return std::nullopt;
        // Taking the input with the smallest key makes the chosen placement independent of the
        // order in which the container lists its inputs.
        const auto first = std::min_element(context.inputs.begin(), context.inputs.end(),
                                            [](const auto &a, const auto &b) { return a.first < b.first; });
        return allocateStorage(first->second, fixed->first, fixed->second);
    }
    if (storageFactory)
        return storageFactory(context);
    return std::nullopt;
}

// Writes one of the two storage forms that deserialize accepts, "storage" or "shape" with "dtype".
// Optional parts are left out when absent instead of being written as null.
nlohmann::json ParameterSpecification::architectureJson(bool includeStorageFile) const {
    nlohmann::json j{{"version", getVersion()}, {"name", name}};
    if (storage.isInitialized()) {
        j["storage"] = storage.architectureJson();
    } else if (shape.has_value() && dtype.has_value()) {
        j["shape"] = *shape;
        j["dtype"] = dataTypeToJson(*dtype);
    } else {
        // A factory is code and cannot be written as JSON, so a definition that has nothing else
        // is refused.
        refuseParameterSpecification(
            "Parameter '" + name +
            "' is not serializable because its storage is determined by a runtime StorageContext factory and no "
            "resolved storage or static shape/dtype definition is available.");
    }
    if (includeStorageFile && storageFile.has_value())
        j["storage_file"] = *storageFile;
    j["trainable"] = trainable;
    // Left out for a non-trainable parameter, which deserialize loads as disabled without reading
    // the key.
    if (trainable)
        j["training_enabled"] = trainingInitiallyEnabled;
    if (initializer != nullptr)
        j["initializer"] = initializer->architectureJson();
    if (optimizer != nullptr)
        j["optimizer_override"] = optimizer->architectureJson();
    if (!constraints.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const std::shared_ptr<ParameterConstraint> &constraint : constraints)
            list.push_back(constraint->architectureJson());
        j["constraints"] = list;
    }
    return j;
}

std::shared_ptr<ParameterSpecification> ParameterSpecification::deserialize(
    const nlohmann::json &j, std::shared_ptr<vexa_file::TarReader> &archiveReader) {
    const std::string version = j.at("version").get<std::string>();
    if (version != getVersion())
        refuseParameterSpecification("Unsupported version in ParameterSpecification::deserialize: " + version);
    // Starts as an unchecked, empty definition that is filled field by field, which is why
    // validation has to wait until the end.
    std::shared_ptr<ParameterSpecification> parameterDefinition(new ParameterSpecification());
    parameterDefinition->name = j.at("name").get<std::string>();
    if (j.contains("storage")) {
        parameterDefinition->storage = Tensor::deserialize(j.at("storage"));
        // Shape and dtype are copied out of the tensor because stamp and its storage check look at
        // these two members and not at the storage. A "storage" entry takes precedence over
        // separate "shape" and "dtype" entries.
        parameterDefinition->shape = parameterDefinition->storage.getDimensions();
        parameterDefinition->dtype = parameterDefinition->storage.getDataType();
    } else if (j.is_object() && j.contains("shape") && j.contains("dtype")) {
        parameterDefinition->shape =
            VexaImplementation::checkedJsonIntegerList<uint64_t>(j, "shape", "Saved parameter document");
        parameterDefinition->dtype = dataTypeFromJson(j.at("dtype"));
    } else {
        refuseParameterSpecification(
            "ParameterSpecification::deserialize requires either a serialized storage tensor or both shape and dtype "
            "metadata.");
    }
    // Either key is accepted, and "storage_file" wins if both are present. It is the one that
    // architectureJson and BoundParameter::serialize write.
    const char *storageFileKey = j.contains("storage_file") ? "storage_file" : "parameter_storage";
    if (j.contains(storageFileKey)) {
        // The reader is kept because the values are not read here: the read is registered only
        // when the stamped parameter is initialized.
        parameterDefinition->archiveReader = archiveReader;
        parameterDefinition->storageFile = j.at(storageFileKey).get<std::string>();
    }
    parameterDefinition->trainable = j.at("trainable").get<bool>();
    // For a trainable parameter a missing key means enabled. For a non-trainable one the result is
    // false whatever was saved.
    parameterDefinition->trainingInitiallyEnabled = parameterDefinition->trainable && j.value("training_enabled", true);
    if (j.contains("initializer"))
        parameterDefinition->initializer = Initializer::deserialize(j.at("initializer"));
    if (j.contains("constraints")) {
        const nlohmann::json &list = j.at("constraints");
        if (!list.is_array())
            refuseParameterSpecification("ParameterSpecification constraints must be an array.");
        for (const nlohmann::json &constraint : list)
            parameterDefinition->constraints.push_back(ParameterConstraint::deserialize(constraint));
    }
    // Works like the storage key above: "optimizer_override" is the name written today, and
    // "optimizer" is read only in its absence.
    const char *optimizerKey = j.contains("optimizer_override") ? "optimizer_override" : "optimizer";
    if (j.contains(optimizerKey))
        parameterDefinition->optimizer = Optimizer::deserialize(archiveReader, j.at(optimizerKey), nullptr);
    parameterDefinition->validateReadyForUse();
    return parameterDefinition;
}

// Each call makes a new physical parameter with its own stamped initializer, optimizer and
// constraints, so one definition can serve many stamps. The definition itself is not changed.
std::shared_ptr<PhysicalParameter> ParameterSpecification::stamp() const {
    validateStorageFactoryReadyForStamping();
    std::shared_ptr<PhysicalParameter> physical;
    if (storageFactory) {
        physical = std::make_shared<ApiBackedImplementationParameter>(name, trainable, storageFactory);
    } else {
        // The check at the top has already ensured both values when there is no factory.
        VEXA_CHECK(shape.has_value());
        VEXA_CHECK(dtype.has_value());
        physical = std::make_shared<PhysicalParameter>(name, trainable, *shape, *dtype);
    }
    // Saved values go before the initializer; otherwise a loaded parameter would start from fresh
    // values instead of its stored ones. Each stamp gets a separate single-use initializer over
    // the same reader.
    if (storageFile.has_value())
        physical->setInitializer(std::make_shared<ArchiveTensorInitializer>(archiveReader, *storageFile));
    else if (initializer != nullptr)
        physical->setInitializer(initializer->stamp());
    if (optimizer != nullptr)
        physical->setOptimizer(optimizer->stamp(nullptr));
    std::vector<std::shared_ptr<VexaImplementation::ParameterConstraint>> stamped;
    for (const std::shared_ptr<ParameterConstraint> &constraint : constraints) {
        VEXA_CHECK(constraint != nullptr);
        stamped.push_back(constraint->stamp());
    }
    physical->setConstraints(stamped);
    // Only the switch to off is passed on; an enabled start relies on the state a new
    // PhysicalParameter has. Testing trainable first keeps the setter from being called on a
    // parameter that cannot be trained.
    if (trainable && !trainingInitiallyEnabled)
        physical->setTrainingEnabled(false);
    return physical;
}

// An empty _name marks the name as not yet given, so an empty argument must be refused. The
// reserved prefix is tested here as well as in validateReadyForUse, so that the error appears at
// the call that caused it.
ParameterSpecification::Builder &ParameterSpecification::Builder::name(const std::string &_name) {
    VEXA_CHECK(this->_name.empty());
    VEXA_CHECK(!_name.empty());
    if (reservedName(_name))
        refuseParameterSpecification("Parameter names cannot start with __ that is reserved. Parameter name " + _name +
                                     " is illegal.");
    this->_name = _name;
    return *this;
}

// May be set once. A null argument leaves the field unset, and build() then stops on it.
ParameterSpecification::Builder &ParameterSpecification::Builder::initializer(std::shared_ptr<Initializer> &_initializer) {
    VEXA_CHECK(this->_initializer == nullptr);
    this->_initializer = _initializer == nullptr ? nullptr : _initializer->clone();
    return *this;
}

// A named rvalue reference is itself an lvalue, so this calls the overload above and does not
// recurse.
ParameterSpecification::Builder &ParameterSpecification::Builder::initializer(std::shared_ptr<Initializer> &&_initializer) {
    return initializer(_initializer);
}

ParameterSpecification::Builder &ParameterSpecification::Builder::trainable(bool _trainable) {
    // The optional tells "not given" from an explicit false; build() insists that a choice was
    // made.
    VEXA_CHECK(!this->_trainable.has_value());
    this->_trainable = _trainable;
    return *this;
}

// Whether this fits with trainable is decided in build(), so the two setters can be called in
// either order.
ParameterSpecification::Builder &ParameterSpecification::Builder::trainingInitiallyEnabled(bool _trainingInitiallyEnabled) {
    if (this->_trainingInitiallyEnabled.has_value())
        refuseParameterSpecification(
            "ParameterSpecification::Builder trainingInitiallyEnabled may only be specified once.");
    this->_trainingInitiallyEnabled = _trainingInitiallyEnabled;
    return *this;
}

ParameterSpecification::Builder &ParameterSpecification::Builder::optimizer(std::shared_ptr<Optimizer> &_optimizer) {
    VEXA_CHECK(this->_optimizerOverride == nullptr);
    // Stored without cloning, unlike the initializer; build() makes the clone. Until then the
    // builder shares the caller's object.
    this->_optimizerOverride = _optimizer;
    return *this;
}

ParameterSpecification::Builder &ParameterSpecification::Builder::optimizer(std::shared_ptr<Optimizer> &&_optimizer) {
    return optimizer(_optimizer);
}

// Unlike the single-value setters this can be called repeatedly, and each call adds one clone.
ParameterSpecification::Builder &ParameterSpecification::Builder::constraint(std::shared_ptr<ParameterConstraint> _constraint) {
    if (_constraint == nullptr)
        refuseParameterSpecification("ParameterSpecification::Builder constraint may not be nullptr.");
    _constraints.push_back(_constraint->clone());
    return *this;
}

// Appends to the constraints already given and does not replace them.
ParameterSpecification::Builder &ParameterSpecification::Builder::constraints(
    const std::vector<std::shared_ptr<ParameterConstraint>> &_constraints) {
    for (const std::shared_ptr<ParameterConstraint> &c : _constraints)
        constraint(c);
    return *this;
}

// An empty factory counts as not bound, both for this check and in build().
ParameterSpecification::Builder &ParameterSpecification::Builder::createStorage(StorageContextStorageFactory factory) {
    if (_storageFactory)
        refuseParameterSpecification("ParameterSpecification::Builder storage factory may only be bound once.");
    _storageFactory = std::move(factory);
    return *this;
}

ParameterSpecification::Builder &ParameterSpecification::Builder::shape(const std::vector<uint64_t> &_shape) {
    if (_shape.empty())
        refuseParameterSpecification("ParameterSpecification::Builder shape may not be empty.");
    // Emptiness marks the shape as not given, which works because an empty argument has been
    // refused just above.
    if (!this->_shape.empty())
        refuseParameterSpecification("ParameterSpecification::Builder shape may only be specified once.");
    // The message gives the zero-based position: {8, 0, 4} is reported as dimension 1.
    for (size_t i = 0; i < _shape.size(); ++i)
        if (_shape[i] == 0)
            refuseParameterSpecification(
                "ParameterSpecification::Builder shape may not have dimensions of size zero. Dimension " +
                std::to_string(i) + " is 0.");
    this->_shape = _shape;
    return *this;
}

ParameterSpecification::Builder &ParameterSpecification::Builder::dtype(DataType _dtype) {
    if (this->_dtype.has_value())
        refuseParameterSpecification("ParameterSpecification::Builder dtype may only be specified once.");
    this->_dtype = _dtype;
    return *this;
}

// These three fields have no default and must have been given. The initializer, optimizer and
// constraints are cloned into the result, so definitions built from the same builder do not share
// them.
ParameterSpecification ParameterSpecification::Builder::build() {
    VEXA_CHECK(!_name.empty());
    VEXA_CHECK(_trainable.has_value());
    VEXA_CHECK(_initializer != nullptr);
    ParameterSpecification parameterDefinition;
    parameterDefinition.name = _name;
    parameterDefinition.trainable = *_trainable;
    parameterDefinition.initializer = _initializer->clone();
    if (*_trainable) {
        parameterDefinition.trainingInitiallyEnabled = _trainingInitiallyEnabled.value_or(true);
    } else {
        // An explicit false is accepted for a non-trainable parameter; only an explicit true
        // contradicts it.
        if (_trainingInitiallyEnabled.value_or(false))
            refuseParameterSpecification("trainingInitiallyEnabled set to true for parameter named " + _name +
                                         " but the parameter has trainable == false");
        parameterDefinition.trainingInitiallyEnabled = false;
    }
    if (_optimizerOverride != nullptr)
        parameterDefinition.optimizer = _optimizerOverride->clone();
    for (const std::shared_ptr<ParameterConstraint> &constraint : _constraints) {
        if (constraint == nullptr)
            refuseParameterSpecification(
                "ParameterSpecification::Builder constraints may not contain nullptr for parameter " + _name + ".");
        parameterDefinition.constraints.push_back(constraint->clone());
    }
    // A bound factory wins, and a shape or dtype given to the builder is then not carried over.
    // Without a factory both are required, and a missing dtype is reported first.
    if (_storageFactory) {
        parameterDefinition.storageFactory = _storageFactory;
    } else {
        if (!_dtype.has_value())
            refuseParameterSpecification(
                "ParameterSpecification::Builder when createStorage(StorageContextStorageFactory) is not bound, then "
                "a dtype is required, but no dtype was specified.");
        if (_shape.empty())
            refuseParameterSpecification(
                "ParameterSpecification::Builder when createStorage(StorageContextStorageFactory) is not bound, then "
                "a shape is required, but no shape was specified.");
        parameterDefinition.shape = _shape;
        parameterDefinition.dtype = _dtype;
    }
    // Catches what the setters could not judge alone, such as an optimizer override on a parameter
    // that is not trainable.
    parameterDefinition.validateReadyForUse();
    return parameterDefinition;
}

}  // namespace Vexa
