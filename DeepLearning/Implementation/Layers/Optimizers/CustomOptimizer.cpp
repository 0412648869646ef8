// The custom optimizer's construction rules, its state tensors and its dense update paths
// (Note [Custom optimizer update]).
#include "DeepLearning/Implementation/Layers/Optimizers/CustomOptimizer.h"

#include "DeepLearning/Implementation/Initializers/UniformRandom.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdatePlan.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <set>
#include <stdexcept>
#include <utility>

namespace VexaImplementation {

namespace {

// Runs from the constructor, so a bad spec is reported before any tensor is allocated. State names
// double as parameter names, as output names of the update and, with "_in" appended, as input
// names, which is why they must be present and unique.
void validateStateSpecs(const std::vector<CustomOptimizerStateSpec> &specs) {
    std::set<std::string> seen;
    for (const CustomOptimizerStateSpec &spec : specs) {
        const std::string &name = spec.name;
        if (name.empty()) throw std::invalid_argument("CustomOptimizer state name cannot be empty.");
        // A state called "weights" would produce the input key "weights_in" and the output key
        // "weights", both of which already belong to the weights tensor.
        if (name == "weights" || name == "gradient" || name == "weights_in")
            throw std::invalid_argument("CustomOptimizer state name '" + name + "' is reserved.");
        if (name.rfind("__", 0) == 0)
            throw std::invalid_argument("CustomOptimizer state name cannot start with __: " + name);
        // Parameters are looked up by name, so two specs with one name would end up on the same
        // storage.
        if (!seen.insert(name).second) throw std::invalid_argument("Duplicate CustomOptimizer state name: " + name);
        // No shape means the state takes the weights' dimensions; a shape that is given must have
        // at least one dimension, none of them zero.
        if (spec.shape.has_value()) {
            if (spec.shape->empty())
                throw std::invalid_argument("CustomOptimizer state '" + name + "' shape cannot be empty.");
            for (uint64_t dim : *spec.shape)
                if (dim == 0)
                    throw std::invalid_argument("CustomOptimizer state '" + name +
                                                "' shape cannot contain zero dimensions.");
        }
    }
}

// Keeps the tensors whose names the update reads and drops the rest, for example a state that an
// expression overwrites without looking at its old value. Such a state is still bound as an
// output.
std::unordered_map<std::string, Tensor> onlyReadInputs(std::unordered_map<std::string, Tensor> inputs,
                                                       const CustomOptimizerUpdateExpression &update) {
    const std::set<std::string> read = CustomOptimizer::inputNamesRead(update);
    // Erasing invalidates the iterator, so the loop continues from the one that erase returns.
    for (auto it = inputs.begin(); it != inputs.end();) it = read.count(it->first) ? std::next(it) : inputs.erase(it);
    return inputs;
}

}  // namespace

// The arguments are moved into members of the same name, so the body has to go through this-> to
// test the members and not the emptied parameters.
CustomOptimizer::CustomOptimizer(uint64_t id, std::vector<CustomOptimizerStateSpec> stateSpecs,
                                 CustomOptimizerUpdateExpressionBuilder updateExpressionBuilder,
                                 CustomOptimizerRuntimeScalarBuilder runtimeScalarBuilder,
                                 bool sparseRowGradientsSupported,
                                 CustomOptimizerHyperParameterUpdateBuilder hyperParameterUpdateBuilder,
                                 CustomOptimizerHyperParameterSnapshotBuilder hyperParameterSnapshotBuilder,
                                 CustomOptimizerHyperParameterRestoreBuilder hyperParameterRestoreBuilder)
    : Optimizer(id),
      stateSpecs(std::move(stateSpecs)),
      updateExpressionBuilder(std::move(updateExpressionBuilder)),
      runtimeScalarBuilder(std::move(runtimeScalarBuilder)),
      hyperParameterUpdateBuilder(std::move(hyperParameterUpdateBuilder)),
      hyperParameterSnapshotBuilder(std::move(hyperParameterSnapshotBuilder)),
      hyperParameterRestoreBuilder(std::move(hyperParameterRestoreBuilder)),
      sparseRowGradientsSupported(sparseRowGradientsSupported) {
    // The update expression is the one mandatory function. The scalar and hyper-parameter builders
    // may be empty and are tested where they are called.
    if (!this->updateExpressionBuilder)
        throw std::invalid_argument("CustomOptimizer requires an update expression builder.");
    validateStateSpecs(this->stateSpecs);
}

CustomOptimizer::~CustomOptimizer() = default;

// Union of the input names over all outputs, so an input shared by the weights and a state appears
// once.
std::set<std::string> CustomOptimizer::inputNamesRead(const CustomOptimizerUpdateExpression &update) {
    std::set<std::string> read;
    for (const auto &[name, expression] : update) {
        const std::set<std::string> names = expression.getInputNames();
        read.insert(names.begin(), names.end());
    }
    return read;
}

// Empty both when no such state exists yet and when its parameter has no storage, so callers can
// ask before compile.
std::optional<Tensor> CustomOptimizer::getStateTensor(const std::string &name) const {
    if (!hasParameter(name)) return std::nullopt;
    return getParameter(name)->getStorage();
}

// Strict counterpart of getStateTensor: ensureStateParameters must have run, otherwise a check
// fails.
Tensor CustomOptimizer::stateStorage(const std::string &name) const {
    VEXA_CHECK(hasParameter(name));
    const std::optional<Tensor> storage = getParameter(name)->getStorage();
    VEXA_CHECK(storage.has_value());
    return *storage;
}

// The stream is a member that compile sets, so toDenseUpdateExpression depends on an earlier
// compile call to pass this.
void CustomOptimizer::validateReadyToBuildExpression(const Tensor &weights) const {
    VEXA_CHECK(weights.isInitialized());
    VEXA_CHECK(gradientUpdateStream.isInitialized());
    if (weights.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument("CustomOptimizer weights tensor must be on GPU.");
}

// Can be called repeatedly, and both compile and toDenseUpdateExpression do so. Missing states are
// created and zeroed, while a state that already has storage keeps its contents and is merely
// checked, so accumulated moments are not reset.
void CustomOptimizer::ensureStateParameters(const Tensor &weights) {
    validateReadyToBuildExpression(weights);
    // Placed like the weights and zeroed on the gradient update stream, before any update on it.
    const auto createZeroedStorage = [&](PhysicalParameter &parameter) {
        parameter.compileStorage(weights);
        parameter.compileInitializer();
        VEXA_CHECK(parameter.getStorage().has_value());
        parameter.initialize(gradientUpdateStream);
    };
    for (const CustomOptimizerStateSpec &spec : stateSpecs) {
        const std::vector<uint64_t> shape = spec.shape.value_or(weights.getDimensions());
        // useWeightsDataType overrides the spec's own type, letting a state follow the weights'
        // precision.
        const DataType dataType = spec.useWeightsDataType ? weights.getDataType() : spec.dataType;
        if (!hasParameter(spec.name)) {
            auto parameter = std::make_shared<PhysicalParameter>(spec.name, false, shape, dataType);
            parameter->setInitializer(std::make_shared<ZerosInitializer>());
            addParameter(parameter);
            createZeroedStorage(*parameter);
            // A state created just now was built from this shape and type, so the comparison below
            // is skipped.
            continue;
        }
        const std::shared_ptr<PhysicalParameter> parameter = getParameter(spec.name);
        // The parameter can exist without storage. An initializer it already carries is respected,
        // and zeros are the fallback.
        if (!parameter->getStorage().has_value()) {
            if (!parameter->hasInitializer()) parameter->setInitializer(std::make_shared<ZerosInitializer>());
            createZeroedStorage(*parameter);
        }
        const Tensor storage = *parameter->getStorage();
        // Storage that was there before may come from other settings: with weights of 4 x 8 and no
        // shape in the spec, an existing 4 x 4 state is rejected here.
        if (storage.getDimensions() != shape)
            throw std::runtime_error("CustomOptimizer state '" + spec.name +
                                     "' storage shape does not match the requested shape.");
        if (storage.getDataType() != dataType)
            throw std::runtime_error("CustomOptimizer state '" + spec.name +
                                     "' storage dtype does not match the requested dtype.");
    }
}

// Maps each state to its input key: prefix "layer_" and state "m" give "layer_m_in". The prefix
// has to equal the one given to the update context, or the filter in onlyReadInputs finds no
// match.
std::unordered_map<std::string, Tensor> CustomOptimizer::stateInputTensors(const std::string &namePrefix) const {
    std::unordered_map<std::string, Tensor> inputs;
    for (const CustomOptimizerStateSpec &spec : stateSpecs) inputs.emplace(namePrefix + spec.name + "_in", stateStorage(spec.name));
    return inputs;
}

// Binds each output to the tensor that already holds its value, so the update overwrites weights
// and states in place. Output keys carry no prefix, unlike the input keys.
std::unordered_map<std::string, Tensor> CustomOptimizer::preallocatedOutputTensors(
    const CustomOptimizerUpdateExpression &update, const Tensor &weights) const {
    std::unordered_map<std::string, Tensor> outputs;
    for (const auto &[name, expression] : update) outputs.emplace(name, name == "weights" ? weights : stateStorage(name));
    return outputs;
}

// Checks what the builder returns before it is used, because preallocatedOutputTensors treats each
// name other than "weights" as a state and looks up its storage.
CustomOptimizerUpdateExpression CustomOptimizer::buildAndValidateUpdateExpression(
    const CustomOptimizerUpdateContext &context) const {
    CustomOptimizerUpdateExpression update = updateExpressionBuilder(context);
    if (update.empty())
        throw std::runtime_error("CustomOptimizer update expression must produce at least the 'weights' output.");
    // States may be left out of the result, in which case the update does not write them; the
    // weights may not.
    std::set<std::string> allowed = {"weights"};
    for (const CustomOptimizerStateSpec &spec : stateSpecs) allowed.insert(spec.name);
    std::set<std::string> seen;
    for (const auto &[name, expression] : update) {
        if (name.empty()) throw std::runtime_error("CustomOptimizer update expression output name cannot be empty.");
        if (allowed.count(name) == 0)
            throw std::runtime_error("CustomOptimizer update expression returned unknown output '" + name + "'.");
        if (!seen.insert(name).second)
            throw std::runtime_error("CustomOptimizer update expression returned duplicate output '" + name + "'.");
    }
    if (seen.count("weights") == 0)
        throw std::runtime_error("CustomOptimizer update expression must produce a 'weights' output.");
    return update;
}

// May run once per optimizer. With standaloneUpdate false it stops after preparing the stream and
// states, and the update is then obtained through toDenseUpdateExpression; with true it also
// builds the plan that updateWeights runs.
void CustomOptimizer::compile(const Tensor &weights, Stream &gradientUpdateStream, bool standaloneUpdate) {
    VEXA_CHECK(!compiled);
    VEXA_CHECK(gradientUpdateStream.isInitialized());
    VEXA_CHECK(weights.isInitialized());
    VEXA_CHECK(weights.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    // Must come before ensureStateParameters, whose readiness check and zeroing use the member
    // stream. The parameter hides the member, hence this->.
    this->gradientUpdateStream = gradientUpdateStream;
    this->weights = weights;
    ensureStateParameters(weights);
    if (!standaloneUpdate) {
        compiled = true;
        return;
    }

    // Cloning the weights gives a gradient buffer with a matching shape and placement. The plan is
    // stamped against this tensor, so gradients have to be in it when updateWeights runs.
    weightsGradient = weights.clone();
    const CustomOptimizerUpdateContext context(weights, Expression::input("gradient", DataType::FP32, DataType::FP32),
                                               "", CustomOptimizerUpdateContext::Mode::Dense);
    const CustomOptimizerUpdateExpression update = buildAndValidateUpdateExpression(context);

    // The prefix is empty here, in the context above and in updateWeights, so that tensor and
    // scalar names agree.
    std::unordered_map<std::string, Tensor> inputs = stateInputTensors("");
    inputs.emplace("weights_in", weights);
    VEXA_CHECK(weightsGradient.has_value());
    inputs.emplace("gradient", *weightsGradient);
    const PhysicalOutputs physical = Expression::outputs(update).physicalOutputs();
    const FusedEquation equation =
        FusedEquation::compileWithOptions(physical, weights.getPlacement().getDeviceNum(), false);
    // Weights and states are passed as preallocated outputs as well as inputs, so one run reads
    // the old values and leaves the new ones in the same tensors.
    updateEquationStamped = std::make_unique<StampedExecutionPlan>(
        equation.stamp(onlyReadInputs(std::move(inputs), update), this->gradientUpdateStream, {}, preallocatedOutputTensors(update, weights), {}));
    compiled = true;
}

// Returns the pieces of the update for a caller to place in a larger equation, instead of stamping
// one here. The given gradient expression is used directly, so its own inputs are not in
// inputTensors and remain the caller's task. Runtime scalars come from denseUpdateRuntimeScalars
// with the same namePrefix.
DenseOptimizerExpression CustomOptimizer::toDenseUpdateExpression(const Tensor &weights, const Expression &gradient,
                                                                  const std::string &namePrefix) {
    validateReadyToBuildExpression(weights);
    ensureStateParameters(weights);
    const CustomOptimizerUpdateContext context(weights, gradient, namePrefix, CustomOptimizerUpdateContext::Mode::Dense);
    const CustomOptimizerUpdateExpression update = buildAndValidateUpdateExpression(context);

    DenseOptimizerExpression result;
    std::unordered_map<std::string, Tensor> inputs = stateInputTensors(namePrefix);
    inputs.emplace(namePrefix + "weights_in", weights);
    result.inputTensors = onlyReadInputs(std::move(inputs), update);
    result.preallocatedOutputTensors = preallocatedOutputTensors(update, weights);
    result.outputs = Expression::outputs(update).physicalOutputs();
    return result;
}

// Runs the plan stamped by a standalone compile on whatever weightsGradient holds. Each call also
// builds fresh scalars, which advances the step counter of optimizers such as Adamax, so call it
// once per step.
void CustomOptimizer::updateWeights(uint32_t batchSize) {
    VEXA_CHECK(compiled);
    VEXA_CHECK(weightsGradient.has_value());
    VEXA_CHECK(weightsGradient.value().isInitialized());
    VEXA_CHECK(weightsGradient.value().getPlacement() == weights.getPlacement());
    VEXA_CHECK(updateEquationStamped != nullptr);
    const ScalarMap scalars = denseUpdateRuntimeScalars(batchSize, "");
    updateEquationStamped->runOn(gradientUpdateStream, scalars);
}

// Not a plain getter: the builder may change its state, as the Adamax and ASGD ones do by
// advancing t. Asking twice for one update would skip a step in the schedule.
Optimizer::ScalarMap CustomOptimizer::denseUpdateRuntimeScalars(uint32_t batchSize, const std::string &namePrefix) {
    VEXA_CHECK(batchSize > 0);
    // Without a builder the update has no runtime scalars, which suits expressions made of
    // constants and tensors alone.
    if (!runtimeScalarBuilder) return {};
    return runtimeScalarBuilder(batchSize, namePrefix);
}

// Forwards to the optional builder; an empty map means that none was configured.
Optimizer::ScalarMap CustomOptimizer::updateHyperParameters(uint64_t epoch, uint64_t batch, uint64_t batchesPerEpoch) {
    if (!hyperParameterUpdateBuilder) return {};
    return hyperParameterUpdateBuilder(epoch, batch, batchesPerEpoch);
}

Optimizer::ScalarMap CustomOptimizer::getAllHyperParameters() {
    if (!hyperParameterSnapshotBuilder) return {};
    return hyperParameterSnapshotBuilder();
}

// Silently does nothing without a restore builder, so values from a snapshot are then ignored.
void CustomOptimizer::restoreHyperParameters(const ScalarMap &hyperParameters) {
    if (hyperParameterRestoreBuilder) hyperParameterRestoreBuilder(hyperParameters);
}

// Copies the configuration but neither state tensors nor the compiled plan, so the clone needs its
// own compile and starts with zeroed states. Anything the functions capture by shared pointer
// stays shared with the original, which is why BuiltInOptimizer overrides this and copies its
// record.
std::shared_ptr<Optimizer> CustomOptimizer::clone() const {
    return std::make_shared<CustomOptimizer>(getId(), stateSpecs, updateExpressionBuilder, runtimeScalarBuilder,
                                             sparseRowGradientsSupported, hyperParameterUpdateBuilder,
                                             hyperParameterSnapshotBuilder, hyperParameterRestoreBuilder);
}

}  // namespace VexaImplementation
