/*
 * Merges several member networks into one network that feeds them from shared inputs and averages
 * their outputs by weight. The inputs are created from the first member, the reference, then the
 * requested outputs of the members are cloned in and joined by a weighted mean layer per output.
 * The resulting evaluator struct carries the network and its tensor maps, and metric cloning later
 * reads those maps to attach a metric to the averages, so the evaluator has to be built first. A
 * separate path copies a single member into a standalone network without averaging. Broken
 * preconditions end in a std::runtime_error.
 */
#include "DeepLearning/Api/Training/TrainingRunsComposedEvaluator.h"

#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/Stub.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

namespace Vexa {

namespace {

using VexaImplementation::DataType;
using VexaImplementation::Expression;

// Being [[noreturn]], it lets callers use an iterator, pointer or optional right after the failed
// check, without an else branch.
[[noreturn]] void failTrainingRunsComposedEvaluator(const std::string &message) { throw std::runtime_error(message); }

const std::string TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR = "TrainingRuns composed ensemble evaluator";

// Member, metric and artifact clones all take their options from here, so they differ in the name
// prefix alone.
ApiSubgraphCloneOptions cloneOptions(std::string prefix) { return ApiSubgraphCloneOptions{std::move(prefix), true, true}; }

bool contains(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

/// The names of `names` that are not in `erased`, in order.
std::vector<std::string> eraseNames(std::vector<std::string> names, const std::vector<std::string> &erased) {
    if (names.empty() || erased.empty())
        return names;
    // remove_if moves the kept names to the front and erase cuts off the leftover tail. For
    // example, {a, b, c} without {b} becomes {a, c}.
    names.erase(std::remove_if(names.begin(), names.end(), [&](const std::string &name) { return contains(erased, name); }),
                names.end());
    return names;
}

// Copies the shape, data type and batch flag of `like` but none of its connections, so the new
// input stands on its own in `network`. The final value() requires the built layer to have a
// feature output.
Tensor newInputLike(Network &network, const std::string &name, const NetworkInput &like) {
    return NetworkInput::Builder()
        .network(network)
        .name(name)
        .dimensions(like.getDimensions())
        .dataType(like.getDataType())
        .dimensionsIncludeBatch(like.getDimensionsIncludeBatch())
        .build()
        .getFeatureOutput()
        .value();
}

// Callers pass the type that the tensor already has. For an averaged output this is the members'
// common type, to which the mean has been cast.
void addNetworkOutput(Network &network, const std::string &name, const Tensor &tensor, DataType dataType) {
    NetworkOutput::Builder().network(network).name(name).inputTensor(tensor).dataType(dataType).build();
}

// Compares partition owners by name, because the two references may come from different networks.
// Two inputs without a partition name also match, as both then own their partition.
bool samePartitionSource(const RaggedNetworkInputReference &a, const RaggedNetworkInputReference &b) {
    return a.partitionInputName == b.partitionInputName;
}

// Returns null when the name is absent. The pointer refers to the map's own entry, so the map must
// outlive its use.
const RaggedNetworkInputReference *findRagged(const std::map<std::string, RaggedNetworkInputReference> &inputs,
                                              const std::string &name) {
    const auto found = inputs.find(name);
    return found != inputs.end() ? &found->second : nullptr;
}

/// Maps a source ragged input onto a ragged tensor of the destination: its values and its row
/// partition, each unless already mapped.
void mapRagged(ApiTensorRemap &remap, const RaggedTensor &source, const RaggedTensor &destination) {
    // The first mapping wins for values and partition separately. An input whose partition was
    // already mapped through another input therefore adds just its values.
    if (!remap.contains(source.getValues()))
        remap.map(source.getValues(), destination.getValues());
    if (!remap.contains(source.getRowPartitionToken()))
        remap.map(source.getRowPartitionToken(), destination.getRowPartitionToken());
}

}  // namespace

// Index 2 and name "x" give "member_2/x". An empty name gives "member_2/", which serves as the
// clone prefix, so a member's pass-through inputs and its cloned layers fall under the same scope.
std::string trainingRunsMemberScopedName(size_t index, const std::string &name) {
    return "member_" + std::to_string(index) + "/" + name;
}

// Layers of other types fail the cast and are skipped. If two inputs share a name, emplace keeps
// the first one; the output and ragged counterparts below fail instead.
std::map<std::string, std::shared_ptr<NetworkInput>> apiNetworkInputsByName(const Network &network) {
    std::map<std::string, std::shared_ptr<NetworkInput>> inputs;
    for (const std::shared_ptr<Layer> &layer : network.getLayers())
        if (auto input = std::dynamic_pointer_cast<NetworkInput>(layer))
            inputs.emplace(input->getName(), std::move(input));
    return inputs;
}

std::map<std::string, std::shared_ptr<NetworkOutput>> apiNetworkOutputsByName(const Network &network) {
    std::map<std::string, std::shared_ptr<NetworkOutput>> outputs;
    for (const std::shared_ptr<Layer> &layer : network.getLayers()) {
        auto output = std::dynamic_pointer_cast<NetworkOutput>(layer);
        if (output == nullptr)
            continue;
        // The name is copied before `output` is moved into the map, since the error message still
        // needs it when the insertion is refused.
        const std::string name = output->getName();
        if (!outputs.emplace(name, std::move(output)).second)
            failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR +
                                              " found duplicate API NetworkOutput named '" + name + "' in network '" +
                                              network.getNetworkName() + "'.");
    }
    return outputs;
}

std::map<std::string, RaggedNetworkInputReference> apiRaggedNetworkInputsByName(const Network &network) {
    std::map<std::string, RaggedNetworkInputReference> inputs;
    for (RaggedNetworkInputReference &input : network.getExternalRaggedNetworkInputs()) {
        // Copied first because the whole reference, including its name, is moved from in the
        // emplace below.
        const std::string name = input.name;
        if (!inputs.emplace(name, std::move(input)).second)
            failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR +
                                              " found duplicate ragged NetworkInput named '" + name + "' in network '" +
                                              network.getNetworkName() + "'.");
    }
    return inputs;
}

// Recreates a ragged input of another network inside `network`, together with the input that owns
// its partition if it borrows one. `sourceInputs` must be the ragged inputs of the network that
// `source` comes from, because the partition owner is looked up there. Calling it again for the
// same name returns the tensor already built.
RaggedTensor buildMatchingRaggedNetworkInput(Network &network, const RaggedNetworkInputReference &source,
                                             const std::string &name,
                                             const std::map<std::string, RaggedNetworkInputReference> &sourceInputs) {
    // Read afresh on each call, because earlier and nested calls add inputs. Take b, which borrows
    // its partition from a, with b requested first: the call for b builds a and then b, and the
    // later call for a finds it here and reuses it.
    const std::map<std::string, RaggedNetworkInputReference> existing = apiRaggedNetworkInputsByName(network);
    if (const RaggedNetworkInputReference *found = findRagged(existing, name)) {
        // Reuse needs the same descriptor and the same partition owner. A name that is taken by a
        // different input is an error, since a second input cannot be told apart by name.
        if (found->raggedTensor.getDescriptor() == source.raggedTensor.getDescriptor() &&
            samePartitionSource(*found, source))
            return found->raggedTensor;
        failTrainingRunsComposedEvaluator("TrainingRuns found incompatible existing ragged input '" + name + "'.");
    }
    RaggedNetworkInput::Builder builder;
    builder.network(network)
        .name(name)
        .valuesDataType(source.raggedTensor.getValuesDataType())
        .trailingDimensions(source.raggedTensor.getTrailingDimensions());
    // A borrowed partition brings its own offsets type, total capacity and batch size, so those
    // are set only in the other branch, where the input owns its partition.
    if (source.partitionInputName.has_value()) {
        const std::string &partitionName = *source.partitionInputName;
        RaggedTensor partition;
        if (const RaggedNetworkInputReference *shared = findRagged(existing, partitionName)) {
            partition = shared->raggedTensor;
        } else {
            // The owner is not in the destination yet, so it is rebuilt from its source entry
            // before this input. The recursion ends at an input that has no partition name.
            const RaggedNetworkInputReference *partitionSource = findRagged(sourceInputs, partitionName);
            if (partitionSource == nullptr)
                failTrainingRunsComposedEvaluator("TrainingRuns cannot reconstruct shared ragged partition source '" +
                                                  partitionName + "'.");
            partition = buildMatchingRaggedNetworkInput(network, *partitionSource, partitionName, sourceInputs);
        }
        builder.partition(partition);
    } else {
        builder.offsetsDataType(source.raggedTensor.getOffsetsDataType())
            .maxTotalValues(source.raggedTensor.getMaxTotalValues())
            .batchSize(source.raggedTensor.getBatchSize());
        // The per-row limit is optional. When it is unset or 0, the builder is left without one.
        if (source.raggedTensor.hasMaxValuesPerRow() && source.raggedTensor.getMaxValuesPerRow() != 0)
            builder.maxValuesPerRow(source.raggedTensor.getMaxValuesPerRow());
    }
    const RaggedTensor built = builder.build();
    // Gives the values a consumer straight away. An input built by the recursion above may be
    // wanted just for its partition, in which case no clone needs to read its values.
    Stub::Builder().network(network).inputTensor(built.getValues()).build();
    return built;
}

// Guarantees a non-null input that has a feature output, which is why callers take
// getFeatureOutput().value() without a further check. `inputs` must be the map made from
// `network`; the network itself serves just for the error text.
std::shared_ptr<NetworkInput> requiredApiNetworkInputByName(const Network &network,
                                                            const std::map<std::string, std::shared_ptr<NetworkInput>> &inputs,
                                                            const std::string &name, const std::string &context) {
    const auto found = inputs.find(name);
    if (found == inputs.end() || found->second == nullptr)
        failTrainingRunsComposedEvaluator(context + " is missing API NetworkInput '" + name + "' in network '" +
                                          network.getNetworkName() + "'.");
    if (!found->second->getFeatureOutput().has_value())
        failTrainingRunsComposedEvaluator(context + " API NetworkInput '" + name + "' has no feature output.");
    return found->second;
}

// The output-side counterpart: the returned layer is non-null and has a feature input, so callers
// can read the tensor feeding it directly.
std::shared_ptr<NetworkOutput> requiredApiNetworkOutputByName(
    const Network &network, const std::map<std::string, std::shared_ptr<NetworkOutput>> &outputs,
    const std::string &name, const std::string &context) {
    const auto found = outputs.find(name);
    if (found == outputs.end() || found->second == nullptr)
        failTrainingRunsComposedEvaluator(context + " is missing API NetworkOutput '" + name + "' in network '" +
                                          network.getNetworkName() + "'.");
    if (!found->second->getFeatureInput().has_value())
        failTrainingRunsComposedEvaluator(context + " API NetworkOutput '" + name + "' has no feature input.");
    return found->second;
}

// Covers dense inputs only, as ragged ones are kept in sharedRaggedInputTensors. A missing name
// gives an empty optional rather than an error, so the caller can word the failure with its own
// context.
std::optional<Tensor> existingTrainingRunsEvaluatorInputTensorForGraphInput(
    const TrainingRunsComposedEnsembleEvaluator &evaluator, const std::string &name) {
    const auto found = evaluator.sharedInputTensors.find(name);
    if (found == evaluator.sharedInputTensors.end())
        return std::nullopt;
    return found->second;
}

// Builds (w0*x0 + w1*x1 + ...) * (1 / sum of weights), with inputNames[j] paired to weights[j].
// The weights need not add up to 1: with weights {1, 3} and inputs 2 and 6 the result is (2 + 18)
// * 0.25 = 5. The arithmetic runs in FP32 and the result is cast to `dataType` at the end.
VexaImplementation::DynamicExpression makeWeightedMeanExpression(const std::vector<std::string> &inputNames,
                                                                 const std::vector<double> &weights,
                                                                 const std::string &outputName, DataType dataType) {
    if (inputNames.empty() || inputNames.size() != weights.size())
        failTrainingRunsComposedEvaluator(
            "TrainingRuns ensemble accumulator requires one input name per member weight.");
    // Note [Weighted mean in single precision]
    double sum = 0.0;
    std::optional<Expression> accumulator;
    for (size_t j = 0; j < inputNames.size(); ++j) {
        if (!std::isfinite(weights[j]) || weights[j] <= 0.0)
            failTrainingRunsComposedEvaluator("TrainingRuns ensemble accumulator weights must be finite and positive.");
        sum += weights[j];
        // The constant is rounded to float before it is widened again, so the expression holds
        // exactly the value that FP32 arithmetic works with. A weight of 0.1 is stored as about
        // 0.10000000149.
        const Expression term = Expression::input(inputNames[j], DataType::FP32, DataType::FP32) *
                                Expression::constantScalar(static_cast<double>(static_cast<float>(weights[j])));
        // The first term starts the accumulator, so no zero constant is added to the expression.
        // The non-empty check above ensures that it holds a value after the loop.
        accumulator = accumulator.has_value() ? *accumulator + term : term;
    }
    if (!(sum > 0.0))
        failTrainingRunsComposedEvaluator("TrainingRuns ensemble accumulator weights must have a positive sum.");
    Expression mean = *accumulator * Expression::constantScalar(static_cast<double>(static_cast<float>(1.0 / sum)));
    // Brings the mean back to the members' output type, so that it can stand in for a member's own
    // output. For FP32 no cast node is added.
    if (dataType != DataType::FP32)
        mean = mean.cast(dataType);
    return VexaImplementation::DynamicExpression::fromExpressionDefinition(
        VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs({{outputName, mean}})));
}

// Works in stages that depend on each other: validate, build the shared inputs from member 0,
// clone each member onto them, then average. With `sharedInputNames` given, that list is used as
// it stands and members may have further inputs. Without it, the list is the reference's inference
// inputs minus its training-only ones, and each member must have exactly that set. Entries of
// `members`, `weights` and memberOutputTensors correspond by index.
TrainingRunsComposedEnsembleEvaluator buildTrainingRunsComposedEnsembleEvaluatorThroughAccumulator(
    const std::vector<std::shared_ptr<Network>> &members, const std::vector<double> &weights,
    const std::vector<std::string> &outputNames, bool addNetworkOutputs, const std::string &networkName,
    const std::optional<std::vector<std::string>> &sharedInputNames) {
    if (members.empty())
        failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR +
                                          " requires at least one member network.");
    if (members.size() != weights.size())
        failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR +
                                          " requires one ensemble weight per member network.");
    for (const double weight : weights)
        if (!std::isfinite(weight) || weight <= 0.0)
            failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR +
                                              " weights must be finite and positive.");
    // This has to run before the reference below is bound to members[0] and before any member is
    // dereferenced.
    for (size_t i = 0; i < members.size(); ++i)
        if (members[i] == nullptr)
            failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR +
                                              " received a null member network at index " + std::to_string(i) + ".");

    Network &reference = *members[0];
    const std::vector<std::string> shared =
        sharedInputNames.has_value()
            ? *sharedInputNames
            : eraseNames(reference.getInferenceNetworkInputNames(), reference.getTrainingOnlyNetworkInputNames());
    if (shared.empty())
        failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR +
                                          " requires at least one shared member inference input.");

    const std::map<std::string, std::shared_ptr<NetworkInput>> referenceInputs = apiNetworkInputsByName(reference);
    const std::string referenceContext = TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR + " reference member";
    TrainingRunsComposedEnsembleEvaluator evaluator;
    evaluator.network = std::make_shared<Network>(networkName);
    // Sized up front so that each member's clone result can be stored at the member's own index.
    evaluator.memberOutputTensors.resize(members.size());
    const std::map<std::string, RaggedNetworkInputReference> referenceRagged = apiRaggedNetworkInputsByName(reference);
    for (const std::string &name : shared) {
        if (contains(evaluator.sharedInputNames, name))
            failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR +
                                              " found duplicate shared input name '" + name + "'.");
        // The ragged lookup comes first, and a name found there is not searched among the dense
        // inputs. The name ends up in exactly one of the two shared tensor maps, and later lookups
        // repeat this order.
        if (const RaggedNetworkInputReference *ragged = findRagged(referenceRagged, name)) {
            evaluator.sharedRaggedInputTensors.insert_or_assign(
                name, buildMatchingRaggedNetworkInput(*evaluator.network, *ragged, name, referenceRagged));
        } else {
            const std::shared_ptr<NetworkInput> input =
                requiredApiNetworkInputByName(reference, referenceInputs, name, referenceContext);
            evaluator.sharedInputTensors.emplace(name, newInputLike(*evaluator.network, name, *input));
        }
        evaluator.sharedInputNames.push_back(name);
    }

    // Holds the inputs that the member clones need, which can be fewer than the shared ones. If
    // the caller shares {x, y} and the outputs depend on x alone, y still gets a shared tensor
    // that a metric can use later, but no member is wired to it.
    std::vector<std::string> cloneInputs = shared;
    if (sharedInputNames.has_value()) {
        cloneInputs = reference.getRequiredNetworkInputNamesForOutputs(outputNames, true);
        // Each clone input must be among the shared names, because the member loop relies on its
        // tensor having been built, for instance in sharedInputTensors.at(name).
        for (const std::string &name : cloneInputs)
            if (!contains(shared, name))
                failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR +
                                                  " internal error: clone input '" + name +
                                                  "' is missing from the shared input set.");
    }

    for (size_t i = 0; i < members.size(); ++i) {
        Network &member = *members[i];
        const std::string memberText = TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR + " member " + std::to_string(i);
        // With an explicit list, all external inputs of the member count, since the caller may
        // share inputs that are not used for inference. Otherwise the names are derived just as
        // they were for the reference.
        const std::vector<std::string> memberNames =
            sharedInputNames.has_value()
                ? member.getExternalNetworkInputNames()
                : eraseNames(member.getInferenceNetworkInputNames(), member.getTrainingOnlyNetworkInputNames());
        // The set makes the comparison independent of input order, and a smaller size exposes
        // duplicates: {x, x} has two names but one set entry.
        const std::set<std::string> memberSet(memberNames.begin(), memberNames.end());
        if (memberSet.size() != memberNames.size())
            failTrainingRunsComposedEvaluator(memberText + " has duplicate input names.");
        if (!sharedInputNames.has_value()) {
            // Exact equality is required here, so an extra input is refused as well as a missing
            // one. The other branch accepts extras.
            if (memberSet != std::set<std::string>(shared.begin(), shared.end()))
                failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR +
                                                  " members have incompatible inference input names.");
        } else {
            for (const std::string &name : shared)
                if (memberSet.count(name) == 0)
                    failTrainingRunsComposedEvaluator(memberText + " is missing required shared input '" + name + "'.");
        }

        const std::map<std::string, std::shared_ptr<NetworkInput>> memberInputs = apiNetworkInputsByName(member);
        const std::map<std::string, RaggedNetworkInputReference> memberRagged = apiRaggedNetworkInputsByName(member);
        // A fresh remap per member, because its keys are tensors of that member's own network.
        ApiTensorRemap remap;
        for (const std::string &name : cloneInputs) {
            // The reference decides whether an input is ragged, and a member must then have a
            // ragged input under the same name.
            if (const RaggedNetworkInputReference *referenceInput = findRagged(referenceRagged, name)) {
                const RaggedNetworkInputReference *memberInput = findRagged(memberRagged, name);
                if (memberInput == nullptr)
                    failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR + " member" +
                                                      " is missing ragged API NetworkInput '" + name +
                                                      "' in network '" + member.getNetworkName() + "'.");
                if (!memberInput->raggedTensor.isInitialized())
                    failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR + " member" +
                                                      " ragged API NetworkInput '" + name + "' is not initialized.");
                // The shared tensor was built to the reference's descriptor and partition layout,
                // so a member with different ones cannot be fed from it. Member 0 is compared with
                // itself and passes.
                if (!(memberInput->raggedTensor.getDescriptor() == referenceInput->raggedTensor.getDescriptor()) ||
                    !samePartitionSource(*memberInput, *referenceInput))
                    failTrainingRunsComposedEvaluator(
                        memberText + " has incompatible ragged descriptor/partition topology for input '" + name +
                        "'.");
                const auto sharedRagged = evaluator.sharedRaggedInputTensors.find(name);
                if (sharedRagged == evaluator.sharedRaggedInputTensors.end())
                    failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR +
                                                      " internal error: ragged shared input '" + name +
                                                      "' was not built.");
                // The member gets its own named input, such as "member_1/x", which passes the
                // shared values through. All members thus read the same data while each has a
                // separate input layer in its scope.
                const Tensor passThrough = NetworkInput::Builder()
                                               .network(*evaluator.network)
                                               .name(trainingRunsMemberScopedName(i, name))
                                               .passThroughSource(sharedRagged->second.getValues())
                                               .build()
                                               .getFeatureOutput()
                                               .value();
                remap.map(memberInput->raggedTensor.getValues(), passThrough);
                // The values go through the member's own input, but the row partition is the
                // shared one itself, so all members agree on where rows begin and end.
                remap.map(memberInput->raggedTensor.getRowPartitionToken(), sharedRagged->second.getRowPartitionToken());
                continue;
            }
            const std::shared_ptr<NetworkInput> referenceInput =
                requiredApiNetworkInputByName(reference, referenceInputs, name, referenceContext);
            const std::shared_ptr<NetworkInput> memberInput = requiredApiNetworkInputByName(
                member, memberInputs, name, TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR + " member");
            // Shape, data type and batch flag must equal the reference's, because the shared
            // tensor was created from those three properties.
            if (memberInput->getDimensions() != referenceInput->getDimensions() ||
                memberInput->getDataType() != referenceInput->getDataType() ||
                memberInput->getDimensionsIncludeBatch() != referenceInput->getDimensionsIncludeBatch())
                failTrainingRunsComposedEvaluator(memberText + " has incompatible descriptor for input '" + name +
                                                  "'.");
            const Tensor passThrough = NetworkInput::Builder()
                                           .network(*evaluator.network)
                                           .name(trainingRunsMemberScopedName(i, name))
                                           .passThroughSource(evaluator.sharedInputTensors.at(name))
                                           .build()
                                           .getFeatureOutput()
                                           .value();
            remap.map(memberInput->getFeatureOutput().value(), passThrough);
        }
        // All inputs must be in the remap by now, since it is what ties the member's inputs to
        // tensors of the new network. The prefix keeps equally named layers of different members
        // apart, while the result is still looked up by the plain output name.
        ApiSubgraphCloneResult cloned = evaluator.network->cloneSubgraphInto(
            member, outputNames, remap, cloneOptions(trainingRunsMemberScopedName(i, "")));
        evaluator.memberOutputTensors[i] = std::move(cloned.namedTensors);
    }

    for (const std::string &output : outputNames) {
        const auto referenceOutput = evaluator.memberOutputTensors[0].find(output);
        if (referenceOutput == evaluator.memberOutputTensors[0].end())
            failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR +
                                              " member 0 did not produce requested output '" + output + "'.");
        // Member 0 sets the shape and type that the others have to match, because the mean
        // combines the tensors element by element and has a single output type.
        const std::vector<uint64_t> dimensions = referenceOutput->second.getDimensions();
        const DataType dataType = referenceOutput->second.getDataType();
        std::vector<std::string> names;
        CustomLayer::Interface interface;
        for (size_t i = 0; i < members.size(); ++i) {
            const auto found = evaluator.memberOutputTensors[i].find(output);
            if (found == evaluator.memberOutputTensors[i].end())
                failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR + " member " +
                                                  std::to_string(i) + " did not produce requested output '" + output +
                                                  "'.");
            if (found->second.getDimensions() != dimensions || found->second.getDataType() != dataType)
                failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR +
                                                  " members have incompatible descriptors for output '" + output +
                                                  "'.");
            // A name used inside the expression, such as "member_0_logits" for an output "logits".
            // `interface` binds it to the cloned tensor, and its position in `names` selects the
            // matching weight.
            const std::string name = "member_" + std::to_string(i) + "_" + output;
            names.push_back(name);
            interface.emplace(name, found->second);
        }
        const CustomLayer layer = CustomLayer::Builder()
                                      .network(*evaluator.network)
                                      .expression(makeWeightedMeanExpression(names, weights, output, dataType))
                                      .inputNames(names)
                                      .outputNames({output})
                                      .inputInterface(interface)
                                      .build();
        const Tensor mean = layer.getOutput(output);
        // The averaged tensor is recorded even when no network output is requested, because metric
        // cloning finds predictions through this map.
        evaluator.composedOutputTensors.emplace(output, mean);
        if (addNetworkOutputs)
            addNetworkOutput(*evaluator.network, output, mean, dataType);
    }
    return evaluator;
}

// Connects the inputs that `graph` needs to the evaluator's shared tensors of the same name. It
// creates no inputs: a name that was not shared when the evaluator was built is an error.
// `graphInputs` must have been collected from `graph`, as its tensors become the keys of `remap`.
void mapTrainingRunsEvaluatorRequiredGraphInputs(const TrainingRunsComposedEnsembleEvaluator &evaluator,
                                                 const Network &graph,
                                                 const std::map<std::string, std::shared_ptr<NetworkInput>> &graphInputs,
                                                 const std::vector<std::string> &requiredInputNames,
                                                 ApiTensorRemap &remap, const std::string &context) {
    const std::map<std::string, RaggedNetworkInputReference> graphRagged = apiRaggedNetworkInputsByName(graph);
    for (const std::string &name : requiredInputNames) {
        if (const RaggedNetworkInputReference *ragged = findRagged(graphRagged, name)) {
            const auto shared = evaluator.sharedRaggedInputTensors.find(name);
            if (shared == evaluator.sharedRaggedInputTensors.end())
                failTrainingRunsComposedEvaluator(context + " did not build required ragged graph input '" + name +
                                                  "'.");
            mapRagged(remap, ragged->raggedTensor, shared->second);
            continue;
        }
        const std::shared_ptr<NetworkInput> input = requiredApiNetworkInputByName(graph, graphInputs, name, context);
        const Tensor source = input->getFeatureOutput().value();
        // Mappings made earlier by the caller take precedence, so a target or input source tensor
        // chosen explicitly is not replaced by the shared input of the same name.
        if (remap.contains(source))
            continue;
        const std::optional<Tensor> shared = existingTrainingRunsEvaluatorInputTensorForGraphInput(evaluator, name);
        if (!shared.has_value())
            failTrainingRunsComposedEvaluator(context + " did not build required graph input '" + name + "'.");
        remap.map(source, *shared);
    }
}

// Clones one metric of the reference member so that it is computed from the ensemble's averaged
// predictions instead of the member's own. The evaluator must already hold each prediction the
// metric uses. The returned tensor lies in the evaluator's network, and adding a network output
// for it is left to the caller.
Tensor cloneTrainingRunsEvaluatorMetricFromReference(
    TrainingRunsComposedEnsembleEvaluator &evaluator, Network &reference,
    const std::map<std::string, std::shared_ptr<NetworkInput>> &referenceInputs,
    const std::map<std::string, std::shared_ptr<NetworkOutput>> &referenceOutputs, const ResolvedEnsembleMetric &metric,
    const std::optional<Tensor> &targetTensor, const std::optional<Tensor> &inputSourceTensor) {
    const std::string &name = metric.metricName;
    const std::string forMetric = " for reported metric '" + name + "'";
    // Called for its checks alone: it stops early, with a message naming the metric, if the
    // reference has no such output or the output has no input tensor.
    requiredApiNetworkOutputByName(reference, referenceOutputs, name,
                                   TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR + " reference metric output" + forMetric);
    ApiTensorRemap remap;
    for (const std::string &prediction : metric.predictionOutputNames) {
        const auto composed = evaluator.composedOutputTensors.find(prediction);
        if (composed == evaluator.composedOutputTensors.end())
            failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR +
                                              " did not build averaged prediction output '" + prediction + "'" +
                                              forMetric + ".");
        const std::shared_ptr<NetworkOutput> output = requiredApiNetworkOutputByName(
            reference, referenceOutputs, prediction,
            TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR + " reference prediction output" + forMetric);
        // The key is the tensor that feeds the reference's prediction output. Whatever in the
        // metric reads that tensor is thereby switched to the average.
        remap.map(output->getFeatureInput().value(), composed->second);
    }
    // Pairs each optional input name with the tensor supplied for it; `roles` has the same order
    // and supplies the wording for errors. Pointers are used so that the optionals are not copied.
    const std::pair<const std::optional<std::string> *, const std::optional<Tensor> *> inputs[] = {
        {&metric.inputSourceName, &inputSourceTensor}, {&metric.targetInputName, &targetTensor}};
    const char *roles[] = {"input source", "target input"};
    for (size_t k = 0; k < 2; ++k) {
        const auto &[inputName, tensor] = inputs[k];
        // A metric without this input skips the entry, and a tensor passed for it is then ignored.
        // A name without a tensor is an error.
        if (!inputName->has_value())
            continue;
        if (!tensor->has_value())
            failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR + " did not build " +
                                              roles[k] + " '" + **inputName + "'" + forMetric + ".");
        const std::shared_ptr<NetworkInput> input = requiredApiNetworkInputByName(
            reference, referenceInputs, **inputName,
            TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR + " reference " + roles[k] + forMetric);
        remap.map(input->getFeatureOutput().value(), **tensor);
    }
    // Has to follow the explicit mappings above, because it fills in the dense inputs that are
    // still unmapped and leaves the others alone.
    mapTrainingRunsEvaluatorRequiredGraphInputs(
        evaluator, reference, referenceInputs, metric.requiredInputNames, remap,
        TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR + " reported metric '" + name + "'");
    // The metric name is part of the prefix, so the layers of several metrics cloned into the same
    // network stay apart.
    ApiSubgraphCloneResult cloned =
        evaluator.network->cloneSubgraphInto(reference, {name}, remap, cloneOptions("reported_metric/" + name + "/"));
    const auto found = cloned.namedTensors.find(name);
    if (found == cloned.namedTensors.end())
        failTrainingRunsComposedEvaluator(TRAINING_RUNS_COMPOSED_EVALUATOR_EVALUATOR +
                                          " did not clone metric output '" + name + "'.");
    return found->second;
}

// Copies the requested outputs of one member into a new network, with no averaging layer and no
// pass-through inputs. Inputs and outputs carry their plain names, and cloned layers get an empty
// prefix because no second member could clash with them.
std::shared_ptr<Network> buildSingleMemberEnsembleNetworkArtifact(Network &member,
                                                                  const std::vector<std::string> &outputNames,
                                                                  const std::vector<std::string> &inputNames,
                                                                  const std::string &networkName) {
    const std::string artifact = "TrainingRunsResult.save_ensemble single-member artifact";
    if (outputNames.empty())
        failTrainingRunsComposedEvaluator(artifact + " requires at least one deployable output.");
    if (inputNames.empty())
        failTrainingRunsComposedEvaluator(artifact + " requires at least one deployable input.");
    auto network = std::make_shared<Network>(networkName);
    const std::map<std::string, std::shared_ptr<NetworkInput>> memberInputs = apiNetworkInputsByName(member);
    const std::map<std::string, RaggedNetworkInputReference> memberRagged = apiRaggedNetworkInputsByName(member);
    ApiTensorRemap remap;
    std::set<std::string> seen;
    for (const std::string &name : inputNames) {
        if (!seen.insert(name).second)
            failTrainingRunsComposedEvaluator(artifact + " found duplicate deployable input name '" + name + "'.");
        if (const RaggedNetworkInputReference *ragged = findRagged(memberRagged, name)) {
            // If a listed input borrows its partition from one that is not listed, the owner is
            // still created in the new network. If both are listed, the second call returns the
            // tensor already built and mapRagged skips the partition mapped before.
            mapRagged(remap, ragged->raggedTensor, buildMatchingRaggedNetworkInput(*network, *ragged, name, memberRagged));
            continue;
        }
        const std::shared_ptr<NetworkInput> input =
            requiredApiNetworkInputByName(member, memberInputs, name, artifact + " member");
        remap.map(input->getFeatureOutput().value(), newInputLike(*network, name, *input));
    }
    const ApiSubgraphCloneResult cloned = network->cloneSubgraphInto(member, outputNames, remap, cloneOptions(""));
    // The set is reused for output names. Clearing it lets an output have the same name as an
    // input, while duplicates among the outputs are still refused.
    seen.clear();
    for (const std::string &name : outputNames) {
        if (!seen.insert(name).second)
            failTrainingRunsComposedEvaluator(artifact + " found duplicate deployable output name '" + name + "'.");
        const auto found = cloned.namedTensors.find(name);
        if (found == cloned.namedTensors.end())
            failTrainingRunsComposedEvaluator(artifact + " did not clone output '" + name + "'.");
        addNetworkOutput(*network, name, found->second, found->second.getDataType());
    }
    return network;
}

// Derives one batch size from the ragged inputs, whose batch size is part of their descriptor.
// With no ragged inputs the result is 1. Batch sizes 64 and 64 give 64, while 64 and 32 are an
// error.
uint32_t trainingRunsEnsembleArtifactPlacementBatchSize(const Network &network) {
    const std::vector<RaggedNetworkInputReference> ragged = network.getExternalRaggedNetworkInputs();
    if (ragged.empty())
        return 1;
    const uint64_t batchSize = ragged.front().raggedTensor.getBatchSize();
    // The range is checked on the 64-bit value, so the cast at the end cannot truncate it. The
    // loop below then holds all ragged inputs to this same value.
    if (batchSize == 0 || batchSize > std::numeric_limits<uint32_t>::max())
        failTrainingRunsComposedEvaluator(
            "TrainingRunsResult.save_ensemble ragged input batch size is outside uint32 placement capacity.");
    for (const RaggedNetworkInputReference &input : ragged)
        if (input.raggedTensor.getBatchSize() != batchSize)
            failTrainingRunsComposedEvaluator(
                "TrainingRunsResult.save_ensemble requires all ragged external inputs to use the same fixed batch "
                "size.");
    return static_cast<uint32_t>(batchSize);
}

}  // namespace Vexa
