// Loading a group's composed evaluator: members from their saved models, their reports compared
// with the first member's, the reports cloned onto the averaged predictions, the whole placed once.
#include "DeepLearning/Api/Training/TrainingRunsComposedArtifacts.h"

#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Training/SerializedInferenceStartup.h"
#include "DeepLearning/Api/Training/TrainerRunSupport.h"
#include "DeepLearning/Api/Training/TrainingRuns.h"
#include "DeepLearning/Api/Training/TrainingRunsCompatibility.h"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

namespace Vexa {

namespace {

[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

// Prefix of the messages raised while the evaluator is built; the loading function uses its
// caller's label instead.
const std::string EVALUATOR = "TrainingRuns composed ensemble evaluator";

// Checks in one direction: each reference report must exist in the member under the same name and
// be compatible with it, while further reports of the member are ignored. The comparison,
// description and name access are passed in, so that losses and metrics share this code.
template <typename Report, typename Compatible, typename Describe>
void requireSameReports(const std::vector<Report> &reference, const std::vector<Report> &member,
                        const std::string &context, const char *kind, Compatible compatible, Describe describe,
                        const std::string &(*nameOf)(const Report &)) {
    for (const Report &expected : reference) {
        const auto found = std::find_if(member.begin(), member.end(),
                                        [&](const Report &candidate) { return nameOf(candidate) == nameOf(expected); });
        if (found == member.end())
            fail(context + " is missing graph " + kind + " '" + nameOf(expected) + "'.");
        if (!compatible(expected, *found))
            fail(context + " resolved graph " + kind + " '" + nameOf(expected) +
                 "' differently than the reference member. Reference: " + describe(expected) +
                 "; member: " + describe(*found) + ".");
    }
}

const std::string &lossNameOf(const ResolvedEnsembleLoss &loss) { return loss.lossName; }
const std::string &metricNameOf(const ResolvedEnsembleMetric &metric) { return metric.metricName; }

// Keeps the order of first appearance and drops empty names.
void appendNew(std::vector<std::string> &names, const std::string &name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
}

}  // namespace

// Loads the members, takes the first as the reference that decides which reports exist, checks the
// other members against it, then builds the evaluator and places it. Failures are thrown as
// std::runtime_error with the label in front, except those raised by the builder and the helpers
// it calls.
TrainingRunsComposedEvaluatorArtifacts loadTrainingRunsComposedEvaluatorArtifacts(
    const std::vector<EnsembleMemberSpecRef> &members, uint64_t batchSize,
    const std::vector<std::string> &requestedReportNames, const std::string &label) {
    if (batchSize == 0)
        fail(label + " cannot place composed ensemble evaluator for batch_size=0.");
    if (members.empty())
        fail(label + " requires at least one completed ensemble member.");
    // Must precede the narrowing cast at placement: 4294967296 would turn into 0 there.
    if (batchSize > std::numeric_limits<uint32_t>::max())
        fail(label + " cannot place composed ensemble evaluator for batch_size=" + std::to_string(batchSize) + ".");
    TrainingRunsComposedEvaluatorArtifacts artifacts;
    artifacts.batchSize = batchSize;
    for (const EnsembleMemberSpecRef &member : members) {
        if (member.spec == nullptr || member.spec->trainer == nullptr)
            fail(label + " requires a trainer for every ensemble member.");
        const std::string &name = member.spec->name;
        // The directory recorded in the run's result wins; the trainer's save directory is the
        // fallback for a missing result or a result without one.
        std::optional<std::string> directory;
        if (member.result != nullptr && member.result->artifactDirectory.has_value())
            directory = member.result->artifactDirectory;
        else
            directory = member.spec->trainer->getSaveModelDir();
        if (!directory.has_value())
            fail(label + " ensemble member '" + name +
                 "' does not have a saved model artifact directory for ensemble evaluation.");
        // The network name has no such fallback. A member without a result ends here even if its
        // trainer supplied a directory.
        if (member.result == nullptr || !member.result->trainedArtifactNetworkName.has_value() ||
            member.result->trainedArtifactNetworkName->empty())
            fail(label + " ensemble member '" + name +
                 "' does not have the exact saved model network name required for strict artifact loading.");
        auto network = std::make_shared<Network>(*member.result->trainedArtifactNetworkName);
        network->load(selectedTrainingArtifactModelDirectory(std::filesystem::path(*directory)).string());
        // Networks and weights are appended together, so index i means the same member in both
        // lists, as the builder expects. The weights are passed on as given, without being
        // normalised here.
        artifacts.memberNetworks.push_back(std::move(network));
        artifacts.memberWeights.push_back(member.spec->ensemble_weight);
    }

    // The list cannot be empty here, because members is not empty and each pass of the loop either
    // adds a network or throws.
    Network &reference = *artifacts.memberNetworks[0];
    const std::vector<NetworkLossReference> referenceLosses = reference.getReportableLosses();
    const std::vector<NetworkMetricReference> referenceMetrics = reference.getReportableMetrics();
    const std::vector<std::string> filtered =
        filterRequestedReportNamesToAvailable(referenceLosses, referenceMetrics, requestedReportNames);
    // An empty request goes on to the selection. A request of which the filter kept nothing skips
    // it, leaves both report lists empty and so ends in the builder's error about needing at least
    // one loss or metric.
    if (requestedReportNames.empty() || !filtered.empty()) {
        const TrainingRunsReportNameSelections selections =
            splitTrainingRunsRequestedReportsByKind(referenceLosses, referenceMetrics, filtered, label);
        artifacts.losses = resolveTrainingRunsSelectedLossReports(referenceLosses, selections.lossReportNames, label);
        artifacts.metrics = resolveTrainingRunsSelectedMetricReports(referenceMetrics, selections.metricReportNames, label);
        // A loss without a prediction output has nothing the ensemble could average. A metric may
        // do without predictions if it names an input source. Dropping the rest now also spares
        // the members from being compared on them.
        std::erase_if(artifacts.losses, [](const ResolvedEnsembleLoss &loss) { return loss.predictionOutputName.empty(); });
        std::erase_if(artifacts.metrics, [](const ResolvedEnsembleMetric &metric) {
            return metric.predictionOutputNames.empty() && !metric.inputSourceName.has_value();
        });
        if (!artifacts.losses.empty() || !artifacts.metrics.empty()) {
            // Starts at 1 because member 0 is the reference. The number in the messages is this
            // zero-based position.
            for (size_t i = 1; i < artifacts.memberNetworks.size(); ++i) {
                Network &member = *artifacts.memberNetworks[i];
                const std::string context = label + " member " + std::to_string(i);
                const std::vector<NetworkLossReference> losses = member.getReportableLosses();
                const std::vector<NetworkMetricReference> metrics = member.getReportableMetrics();
                // The member is split by the names kept for the reference, so both sides are
                // resolved from the same request.
                const TrainingRunsReportNameSelections memberSelections =
                    splitTrainingRunsRequestedReportsByKind(losses, metrics, filtered, context);
                // The member's list is not trimmed like the reference's; the surplus does no harm,
                // since the check walks the reference list.
                requireSameReports(artifacts.losses,
                                   resolveTrainingRunsSelectedLossReports(losses, memberSelections.lossReportNames, context),
                                   context, "loss", trainingRunsReportableLossesCompatible,
                                   trainingRunsReportableLossDescription, lossNameOf);
                requireSameReports(
                    artifacts.metrics,
                    resolveTrainingRunsSelectedMetricReports(metrics, memberSelections.metricReportNames, context),
                    context, "metric", trainingRunsReportableMetricsCompatible, trainingRunsReportableMetricDescription,
                    metricNameOf);
            }
        }
    }

    // The builder takes both report lists by reference and cuts them down to the reports it built,
    // so the test below must come after this call.
    artifacts.evaluator = buildTrainingRunsComposedEnsembleEvaluatorForReports(
        artifacts.memberNetworks, artifacts.memberWeights, artifacts.losses, artifacts.metrics);
    // If no report survived the build, there is nothing to run and placedEvaluator keeps its
    // default value.
    if (!artifacts.losses.empty() || !artifacts.metrics.empty())
        artifacts.placedEvaluator =
            placeInferenceNetworkWithSerializedStartup(*artifacts.evaluator.network, static_cast<uint32_t>(batchSize));
    return artifacts;
}

// Builds the averaged predictions first, then clones each report's graph from the first member
// onto them. A report is thus computed on the ensemble's prediction, not averaged over members:
// with equal weights, predictions 1 and 3 and target 2, a squared error is 0, whereas the members'
// own errors average 1.
TrainingRunsComposedEnsembleEvaluator buildTrainingRunsComposedEnsembleEvaluatorForReports(
    const std::vector<std::shared_ptr<Network>> &memberNetworks, const std::vector<double> &memberWeights,
    std::vector<ResolvedEnsembleLoss> &losses, std::vector<ResolvedEnsembleMetric> &metrics) {
    if (losses.empty() && metrics.empty())
        fail(EVALUATOR + " requires at least one graph loss or metric to report.");
    if (memberNetworks.empty() || memberNetworks[0] == nullptr)
        fail(EVALUATOR + " requires at least one member network.");
    Network &reference = *memberNetworks[0];

    // The union of the predictions that the reports read, so an output used by several reports is
    // averaged once.
    std::vector<std::string> outputNames;
    for (const ResolvedEnsembleLoss &loss : losses)
        appendNew(outputNames, loss.predictionOutputName);
    for (const ResolvedEnsembleMetric &metric : metrics)
        for (const std::string &name : metric.predictionOutputNames)
            appendNew(outputNames, name);
    std::vector<std::string> sharedInputs;
    // Skipped when no report reads a prediction, as with metrics that read just an input source.
    if (!outputNames.empty())
        sharedInputs = reference.getRequiredNetworkInputNamesForOutputs(outputNames, true);
    // Reports can need inputs that no prediction depends on, such as targets. They are added here
    // so that the evaluator is asked for them as well.
    for (const ResolvedEnsembleLoss &loss : losses)
        for (const std::string &name : loss.requiredInputNames)
            appendNew(sharedInputs, name);
    for (const ResolvedEnsembleMetric &metric : metrics)
        for (const std::string &name : metric.requiredInputNames)
            appendNew(sharedInputs, name);

    TrainingRunsComposedEnsembleEvaluator evaluator = buildTrainingRunsComposedEnsembleEvaluatorThroughAccumulator(
        memberNetworks, memberWeights, outputNames, false, "training_runs_composed_ensemble_evaluator", sharedInputs);
    const auto referenceInputs = apiNetworkInputsByName(reference);
    const auto referenceOutputs = apiNetworkOutputsByName(reference);
    std::set<std::string> reportNames;
    // Losses and metrics share one set of names because both become outputs of the same network; a
    // loss and a metric with the same name are therefore an error.
    const auto claim = [&](const std::string &name) {
        if (!reportNames.insert(name).second)
            fail(EVALUATOR + " cannot expose duplicate report output '" + name + "'.");
    };
    // Reports are exported as FP32 regardless of the element type of the cloned tensor.
    const auto exportReport = [&](const std::string &name, const Tensor &tensor) {
        NetworkOutput::Builder()
            .network(*evaluator.network)
            .name(name)
            .inputTensor(tensor)
            .dataType(VexaImplementation::DataType::FP32)
            .build();
    };

    std::vector<ResolvedEnsembleLoss> keptLosses;
    for (const ResolvedEnsembleLoss &loss : losses) {
        const std::string &name = loss.lossName;
        // A loss whose prediction was not composed is skipped rather than treated as an error, and
        // is missing from the list handed back.
        if (loss.predictionOutputName.empty() || evaluator.composedOutputTensors.count(loss.predictionOutputName) == 0)
            continue;
        // The name is claimed before the target and weight are looked up, so a loss skipped below
        // still blocks it for later reports.
        claim(name);
        const std::optional<Tensor> target =
            existingTrainingRunsEvaluatorInputTensorForGraphInput(evaluator, loss.targetInputName);
        if (!target.has_value())
            continue;
        std::optional<Tensor> weight;
        if (loss.weightInputName.has_value()) {
            weight = existingTrainingRunsEvaluatorInputTensorForGraphInput(evaluator, *loss.weightInputName);
            if (!weight.has_value())
                continue;
        }
        const std::string forLoss = " for reported loss '" + name + "'";
        const auto prediction = requiredApiNetworkOutputByName(reference, referenceOutputs, loss.predictionOutputName,
                                                               EVALUATOR + " reference prediction output" + forLoss);
        // Called for its check alone; the returned layer is not used.
        requiredApiNetworkOutputByName(reference, referenceOutputs, name, EVALUATOR + " reference loss output" + forLoss);
        const auto targetInput = requiredApiNetworkInputByName(reference, referenceInputs, loss.targetInputName,
                                                               EVALUATOR + " reference label input" + forLoss);
        ApiTensorRemap remap;
        // Replaces the tensor that enters the reference's prediction output with the composed one.
        // Without this entry the clone would not be tied to the ensemble's prediction. Inputs are
        // mapped by their feature output instead, since that is the tensor the graph reads from
        // them.
        remap.map(prediction->getFeatureInput().value(), evaluator.composedOutputTensors.at(loss.predictionOutputName));
        remap.map(targetInput->getFeatureOutput().value(), *target);
        if (weight.has_value()) {
            const auto weightInput = requiredApiNetworkInputByName(reference, referenceInputs, *loss.weightInputName,
                                                                   EVALUATOR + " reference weight input" + forLoss);
            remap.map(weightInput->getFeatureOutput().value(), *weight);
        }
        // Covers the loss's remaining required inputs. The remap has to be complete before the
        // clone below uses it.
        mapTrainingRunsEvaluatorRequiredGraphInputs(evaluator, reference, referenceInputs, loss.requiredInputNames, remap,
                                                    EVALUATOR + " reported loss '" + name + "'");
        // The prefix contains the report's name, which keeps the layers cloned for different
        // losses apart within the one network.
        const ApiSubgraphCloneResult cloned = evaluator.network->cloneSubgraphInto(
            reference, {name}, remap, ApiSubgraphCloneOptions{"reported_loss/" + name + "/", true, true});
        const auto found = cloned.namedTensors.find(name);
        if (found == cloned.namedTensors.end())
            fail(EVALUATOR + " did not clone loss output '" + name + "'.");
        evaluator.lossTensors.emplace(name, found->second);
        exportReport(name, found->second);
        // Reached once the loss is cloned and exported, so the kept list matches lossTensors.
        keptLosses.push_back(loss);
    }

    std::vector<ResolvedEnsembleMetric> keptMetrics;
    for (const ResolvedEnsembleMetric &metric : metrics) {
        const std::string &name = metric.metricName;
        // True for an empty list of predictions as well, which is why the next condition tests for
        // that case separately.
        const bool predictionsBuilt =
            std::all_of(metric.predictionOutputNames.begin(), metric.predictionOutputNames.end(),
                        [&](const std::string &output) { return evaluator.composedOutputTensors.count(output) != 0; });
        if (!predictionsBuilt || (metric.predictionOutputNames.empty() && !metric.inputSourceName.has_value()))
            continue;
        // A metric that names no target or source goes on with an empty optional; one that names
        // an input the evaluator lacks is skipped.
        std::optional<Tensor> target, source;
        if (metric.targetInputName.has_value()) {
            target = existingTrainingRunsEvaluatorInputTensorForGraphInput(evaluator, *metric.targetInputName);
            if (!target.has_value())
                continue;
        }
        if (metric.inputSourceName.has_value()) {
            source = existingTrainingRunsEvaluatorInputTensorForGraphInput(evaluator, *metric.inputSourceName);
            if (!source.has_value())
                continue;
        }
        // Unlike for losses, the name is claimed after the inputs are found, so a skipped metric
        // does not occupy it.
        claim(name);
        const Tensor tensor = cloneTrainingRunsEvaluatorMetricFromReference(evaluator, reference, referenceInputs,
                                                                            referenceOutputs, metric, target, source);
        evaluator.metricTensors.emplace(name, tensor);
        exportReport(name, tensor);
        keptMetrics.push_back(metric);
    }
    // Assigned last because the loops above still read the old lists. If something throws earlier,
    // the caller's lists stay unchanged. Both may come back empty.
    losses = std::move(keptLosses);
    metrics = std::move(keptMetrics);
    return evaluator;
}

}  // namespace Vexa
