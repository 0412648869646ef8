// The physical parameter: storage creation, initializer binding, optimizer and clamps.
#include "DeepLearning/Implementation/Parameter/PhysicalParameter.h"

#include "DeepLearning/Implementation/Layers/Optimizers/Optimizer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

// Accepts a lone input whatever its name is; with none or several the choice would be ambiguous,
// so it throws and lists the names.
Tensor PhysicalParameter::StorageContext::getFeatureInput() const {
    if (inputs.size() != 1)
        throw std::runtime_error(
            "Parameter::StorageContext::getFeatureInput: There is not exactly 1 input available; use "
            "Parameter::StorageContext::getInput(name) instead. Available inputs: " +
            getInputNamesString());
    return inputs.begin()->second;
}

Tensor PhysicalParameter::StorageContext::getInput(const std::string &name) const {
    const auto found = inputs.find(name);
    if (found == inputs.end())
        throw std::runtime_error("Parameter::StorageContext: No input named \"" + name +
                                 "\". Available inputs: " + getInputNamesString());
    return found->second;
}

std::string PhysicalParameter::StorageContext::getInputNamesString() const {
    if (inputs.empty())
        return "<None>";
    std::vector<std::string> names;
    for (const auto &[inputName, tensor] : inputs)
        names.push_back(inputName);
    // Sorted so that the error text does not depend on the order in which the inputs are iterated;
    // inputs b and a print as ["a", "b"].
    std::sort(names.begin(), names.end());
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "\"" : ", \"") + names[i] + "\"";
    return text + "]";
}

PhysicalParameter::PhysicalParameter(std::string name, bool trainable)
    : name(name), trainable(trainable), trainingEnabled(trainable) {
    // The name is copied, not moved, into the member because this check still reads the
    // constructor argument.
    VEXA_CHECK(!name.empty());
}

// Supplies the shape and dtype that createStorage() insists on. As in the other constructor,
// training starts enabled exactly when the parameter is trainable.
PhysicalParameter::PhysicalParameter(std::string name, bool trainable, const std::vector<uint64_t> &shape,
                                     DataType dtype)
    : name(std::move(name)), trainable(trainable), trainingEnabled(trainable), shape(shape), dtype(dtype) {}

PhysicalParameter::~PhysicalParameter() = default;

// The flag is set only once createStorage() has returned, so a throw does not mark the parameter
// as placed. validateTrainingEnabledChange() relies on it.
void PhysicalParameter::compileStorage(const StorageContext &context) {
    createStorage(context);
    storageInitialized = true;
}

// Wraps the tensor as the only input, which lets getFeatureInput() find it and makes it the
// placement reference in createStorage().
void PhysicalParameter::compileStorage(const Tensor &featureInput) {
    StorageContext context;
    context.inputs.emplace("feature_input", featureInput);
    compileStorage(context);
}

void PhysicalParameter::createStorage(const StorageContext &context) {
    VEXA_CHECK(shape.has_value());
    VEXA_CHECK(dtype.has_value());
    std::vector<std::string> inputNames;
    for (const auto &[inputName, tensor] : context.inputs)
        inputNames.push_back(inputName);
    // Only the placement is taken from an input; shape and dtype are the parameter's own. Sorting
    // makes the choice repeatable: of inputs "query" and "key", "key" decides the placement.
    std::sort(inputNames.begin(), inputNames.end());
    VEXA_CHECK(!inputNames.empty());
    const Tensor reference = context.getInput(inputNames.front());
    storage = allocateStorage(reference.getPlacement(), shape.value(), dtype.value());
}

Tensor PhysicalParameter::allocateStorage(TensorPlacement placement, const std::vector<uint64_t> &dims, DataType dtype) {
    return Tensor(placement, TensorDescriptor(dtype, dims));
}

// Binds the initializer to the storage, so compileStorage() has to run first; otherwise
// storage.value() throws std::bad_optional_access. A missing initializer is accepted here, while
// initialize() checks for one.
void PhysicalParameter::compileInitializer(uint64_t fanIn, uint64_t fanOut) {
    if (initializer == nullptr)
        return;
    initializer->compile(storage.value(), fanIn, fanOut);
}

void PhysicalParameter::initialize(Stream stream) {
    VEXA_CHECK(hasInitializer());
    initializer->initialize(stream);
}

void PhysicalParameter::compileOptimizer(std::optional<Stream> gradientUpdateStream, bool inferenceOnly,
                                         bool buildStandaloneUpdate) {
    VEXA_CHECK(trainable == true);
    // Both values are recorded before the early return below, because applyGradient() reads the
    // flag and applyConstraints() needs the stream.
    this->inferenceOnly = inferenceOnly;
    this->gradientUpdateStream = gradientUpdateStream;
    // A frozen or inference-only parameter gets no update, so it may lack an optimizer, a stream
    // and storage at this point.
    if (!trainingEnabled || inferenceOnly)
        return;
    VEXA_CHECK(hasOptimizer());
    VEXA_CHECK(this->gradientUpdateStream.has_value());
    VEXA_CHECK(storage.has_value());
    if (optimizer->isCompiled())
        return;
    optimizer->compile(storage.value(), this->gradientUpdateStream.value(), buildStandaloneUpdate);
}

// The result tells whether an update was issued, not whether a clamp ran: a parameter without
// constraints still returns true.
bool PhysicalParameter::applyGradient(uint32_t batchSize) {
    VEXA_CHECK(!needExpressionRecompile);
    if (!trainable || !trainingEnabled || inferenceOnly)
        return false;
    VEXA_CHECK(optimizer != nullptr);
    optimizer->updateWeights(batchSize);
    // The clamps must follow the update, since the new weights may have left their range. They are
    // enqueued on gradientUpdateStream, the stream that compileOptimizer() hands to the optimizer.
    applyConstraints();
    return true;
}

bool PhysicalParameter::applyConstraints() {
    if (constraints.empty())
        return false;
    VEXA_CHECK(storage.has_value());
    VEXA_CHECK(gradientUpdateStream.has_value());
    // List order decides the result when bounds conflict: a minimum of 2 followed by a maximum of
    // 1 ends at 1, the reverse order at 2.
    for (const std::shared_ptr<ParameterConstraint> &constraint : constraints) {
        VEXA_CHECK(constraint != nullptr);
        constraint->apply(storage.value(), gradientUpdateStream.value());
    }
    return true;
}

// For weights updated by something other than applyGradient(): runs the clamps alone. False means
// that training is off or that there are no constraints.
bool PhysicalParameter::applyConstraintsAfterExternalUpdate() {
    VEXA_CHECK(!needExpressionRecompile);
    if (!isTrainingEnabled())
        return false;
    return applyConstraints();
}

void PhysicalParameter::addConstraint(std::shared_ptr<ParameterConstraint> constraint) {
    if (constraint == nullptr)
        throw std::runtime_error("Cannot add a null ParameterConstraint to parameter " + name + ".");
    // Stores a clone, so the registered constraint is a separate object from the caller's;
    // getConstraints() clones again on the way out for the same reason.
    constraints.push_back(constraint->clone());
}

void PhysicalParameter::setConstraints(std::vector<std::shared_ptr<ParameterConstraint>> newConstraints) {
    // The argument is taken by value, so clearing the member cannot empty the list being read. A
    // null entry throws from addConstraint() after the old set is gone and the entries before it
    // are in.
    constraints.clear();
    for (const std::shared_ptr<ParameterConstraint> &constraint : newConstraints)
        addConstraint(constraint);
}

std::vector<std::shared_ptr<ParameterConstraint>> PhysicalParameter::getConstraints() const {
    std::vector<std::shared_ptr<ParameterConstraint>> clones;
    for (const std::shared_ptr<ParameterConstraint> &constraint : constraints) {
        VEXA_CHECK(constraint != nullptr);
        clones.push_back(constraint->clone());
    }
    return clones;
}

// One constraint that cannot be fused rules out fusion for the whole set; an empty set can be
// fused.
bool PhysicalParameter::supportsDenseExpressionConstraintFusion() const {
    for (const std::shared_ptr<ParameterConstraint> &constraint : constraints) {
        VEXA_CHECK(constraint != nullptr);
        if (!constraint->supportsDenseExpressionFusion())
            return false;
    }
    return true;
}

Expression PhysicalParameter::applyDenseExpressionConstraints(const Expression &expression,
                                                              const std::string &namePrefix) const {
    if (!supportsDenseExpressionConstraintFusion())
        throw std::runtime_error("PhysicalParameter " + name +
                                 " has at least one constraint that cannot be fused into a dense optimizer expression.");
    Expression result = expression;
    // Each constraint wraps the result of the one before, matching the order of
    // applyConstraints(). The index keeps the names distinct: prefix "w_" gives
    // "w_constraint_0__", then "w_constraint_1__".
    for (size_t i = 0; i < constraints.size(); ++i) {
        const std::shared_ptr<ParameterConstraint> &constraint = constraints[i];
        VEXA_CHECK(constraint != nullptr);
        result = constraint->applyDenseExpressionConstraint(result, namePrefix + "constraint_" + std::to_string(i) + "__");
    }
    return result;
}

void PhysicalParameter::validateTrainingEnabledChange(bool requested) const {
    VEXA_CHECK(isTrainable());
    // Asking for the current state is accepted even after placement, as nothing would have to be
    // rebuilt.
    if (requested == trainingEnabled)
        return;
    // compileOptimizer() skips a frozen parameter, so flipping the flag on placed storage would
    // leave the earlier setup out of step. Expression-based parameters may change, because
    // setTrainingEnabled() requests a recompile for them.
    if (storageInitialized && !expressionBased)
        throw std::runtime_error("Cannot change the training-enabled state of placed legacy parameter '" + name +
                                 "'. Re-place the network so backward requirements, optimizer storage, and stream "
                                 "assignment can be rebuilt.");
}

void PhysicalParameter::setTrainingEnabled(bool requested) {
    validateTrainingEnabledChange(requested);
    if (requested == trainingEnabled)
        return;
    trainingEnabled = requested;
    // Until this flag is cleared, the checks at the top of applyGradient() and
    // applyConstraintsAfterExternalUpdate() reject the parameter, so expressions built for the old
    // state are not used for an update.
    if (expressionBased)
        needExpressionRecompile = true;
}

}  // namespace VexaImplementation
