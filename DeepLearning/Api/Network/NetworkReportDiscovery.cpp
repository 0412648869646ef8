// Which losses and metrics a network reports, found by walking its graph upstream from its external
// outputs; the training graph's validation pass and its loss roots.
#include "DeepLearning/Api/Network/Network.h"

#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Layers/Metrics/Metric.h"
#include "DeepLearning/Api/Network/NetworkLayerKinds.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <tuple>

namespace Vexa {

// Note [Report discovery walks]
// Four memoised upstream queries answer, per tensor: whether it depends on a layer with parameters,
// the single network input it derives from, the nearest loss (or metric) layers above it, and the
// external outputs that export it or its nearest exported ancestors. A tensor met again while its
// own answer is being computed (a cycle) gets the neutral answer, which is not memoised. Tensors
// without a driver get the neutral answer, memoised.
struct ReportQueries {
    // Both members are references, so a ReportQueries must not outlive the network or the cache it
    // was built with.
    const Network &network;
    // The memos live with the caller, which lets several query objects share answers. An answer
    // holds only while the network's drivers and inputs stay as they were, so a cache must not be
    // kept across a change of the graph.
    Network::ReportDiscoveryTraversalCache &cache;
    /// Tensor to the names of the external outputs that export it, in the order the outputs were added.
    std::map<Tensor, std::vector<std::string>> exportedBy;

    // Export names are gathered from the whole layer list up front, because the upstream walks
    // need to ask at each tensor whether some external output exports it. Two outputs exporting
    // one tensor both land in its list.
    ReportQueries(const Network &network, Network::ReportDiscoveryTraversalCache &cache) : network(network), cache(cache) {
        for (const std::shared_ptr<Layer> &layer : network.allLayers)
            if (const std::optional<Tensor> exported = exportedTensorOf(*layer))
                exportedBy[*exported].push_back(networkOutputViewOf(*layer)->name);
    }

    /// The tensor an external output exports: its feature input, else its feature output.
    static std::optional<Tensor> exportedTensorOf(const Layer &layer) {
        // Layers that are not network outputs and outputs that are not external both give an empty
        // result, so callers can pass any layer without testing its kind first.
        const std::optional<NetworkOutputView> output = networkOutputViewOf(layer);
        if (!output || !output->external)
            return std::nullopt;
        return output->featureInput ? output->featureInput : output->featureOutput;
    }

    // Shared skeleton of the upstream queries. `compute` receives the driving layer, which is
    // never null, and usually recurses into the layer's inputs with the same `visiting` set. The
    // neutral answer is a default-constructed Answer: false, an empty optional, an empty set or an
    // empty list.
    template <typename Answer, typename Compute>
    Answer memoised(std::map<Tensor, Answer> &memo, std::set<Tensor> &visiting, const Tensor &tensor, Compute compute) {
        if (const auto known = memo.find(tensor); known != memo.end())
            return known->second;
        // A failed insert means the tensor is already on the current path, so the walk has come
        // round a cycle. Without this test the recursion would not end.
        if (!visiting.insert(tensor).second)
            return Answer{};
        const std::shared_ptr<Layer> driver = network.driverOf(tensor);
        Answer answer = driver == nullptr ? Answer{} : compute(driver);
        // The set holds just the tensors on the current path. Leaving a finished tensor in it
        // would make it look like part of a cycle.
        visiting.erase(tensor);
        memo[tensor] = answer;
        return answer;
    }

    // Entry point for a new question: it starts with an empty path. The overload with `visiting`
    // is for recursive steps, which must carry the path along.
    bool parameterDependent(const Tensor &tensor) {
        std::set<Tensor> visiting;
        return parameterDependent(tensor, visiting);
    }
    bool parameterDependent(const Tensor &tensor, std::set<Tensor> &visiting) {
        return memoised(cache.parameterDependenceByTensor, visiting, tensor, [&](const std::shared_ptr<Layer> &driver) {
            // The driver's own parameters settle the answer, so its inputs are not walked.
            if (hasModelSpecificParameters(*driver))
                return true;
            // One dependent input is enough. The loop stops there, and the remaining inputs get no
            // memo entry from this call.
            for (const Tensor &input : network.inputsOf(driver))
                if (parameterDependent(input, visiting))
                    return true;
            return false;
        });
    }

    std::optional<std::string> sourceInputName(const Tensor &tensor) {
        std::set<Tensor> visiting;
        return sourceInputName(tensor, visiting);
    }
    std::optional<std::string> sourceInputName(const Tensor &tensor, std::set<Tensor> &visiting) {
        // Looked up before the dependence test below, so a known tensor costs one lookup. A stored
        // empty optional is a real answer too: the tensor is known to have no single source.
        if (const auto known = cache.sourceInputNameByTensor.find(tensor); known != cache.sourceInputNameByTensor.end())
            return known->second;
        // A tensor computed with parameters is a model result, not data passed on from an input,
        // so it gets no source name. The one-argument overload is used on purpose: the dependence
        // walk keeps its own path, separate from the path of this query.
        if (parameterDependent(tensor)) {
            cache.sourceInputNameByTensor[tensor] = std::nullopt;
            return std::nullopt;
        }
        return memoised(cache.sourceInputNameByTensor, visiting, tensor,
                        [&](const std::shared_ptr<Layer> &driver) -> std::optional<std::string> {
                            // The logical name is what gets compared further down, so two physical
                            // inputs that map to the same logical name count as one source.
                            if (const auto *input = dynamic_cast<const NetworkInput *>(driver.get()))
                                return network.logicalExternalInputName(input->getName());
                            if (hasModelSpecificParameters(*driver))
                                return std::nullopt;
                            // Inputs must agree on one name. Inputs giving "y", nothing and "y"
                            // yield "y", since an input without a name is skipped; inputs giving
                            // "y" and "w" yield an empty result.
                            std::optional<std::string> candidate;
                            for (const Tensor &input : network.inputsOf(driver)) {
                                const std::optional<std::string> name = sourceInputName(input, visiting);
                                if (!name.has_value())
                                    continue;
                                if (!candidate.has_value())
                                    candidate = name;
                                else if (*candidate != *name)
                                    return std::nullopt;
                            }
                            return candidate;
                        });
    }

    /// The ids of the nearest layers of type Target above `tensor`.
    template <typename Target>
    std::set<uint64_t> upstreamIds(const Tensor &tensor, std::map<Tensor, std::set<uint64_t>> &memo,
                                   std::set<Tensor> &visiting) {
        // The memo comes from the caller because its content depends on Target: ids found for
        // losses must not be mixed with ids found for metrics.
        return memoised(memo, visiting, tensor, [&](const std::shared_ptr<Layer> &driver) {
            // The walk ends at the first Target on each path and returns just its id. A loss that
            // feeds another loss is therefore not found through the later one.
            if (dynamic_cast<const Target *>(driver.get()) != nullptr)
                return std::set<uint64_t>{driver->getId()};
            // A layer of another type passes on the union of what its inputs find. If one input
            // leads to loss 4 and the other to losses 4 and 7, the result is {4, 7}.
            std::set<uint64_t> ids;
            for (const Tensor &input : network.inputsOf(driver)) {
                const std::set<uint64_t> above = upstreamIds<Target>(input, memo, visiting);
                ids.insert(above.begin(), above.end());
            }
            return ids;
        });
    }

    std::vector<std::string> predictionOutputNames(const Tensor &tensor) {
        std::set<Tensor> visiting;
        return predictionOutputNames(tensor, visiting);
    }
    std::vector<std::string> predictionOutputNames(const Tensor &tensor, std::set<Tensor> &visiting) {
        // Appends without repeats and keeps first-seen order, so the result follows the order of
        // the driver's inputs instead of the alphabet.
        const auto appendNew = [](std::vector<std::string> &names, const std::vector<std::string> &more) {
            for (const std::string &name : more)
                if (std::find(names.begin(), names.end(), name) == names.end())
                    names.push_back(name);
        };
        // An exported tensor answers with its own outputs and the walk goes no higher, which is
        // what makes the result the nearest exports. This comes before the memo and the driver
        // test, so it also holds for an exported tensor that has no driver.
        if (const auto exported = exportedBy.find(tensor); exported != exportedBy.end()) {
            std::vector<std::string> names;
            appendNew(names, exported->second);
            return names;
        }
        return memoised(cache.predictionOutputNamesByTensor, visiting, tensor, [&](const std::shared_ptr<Layer> &driver) {
            std::vector<std::string> names;
            const Layer &layer = *driver;
            // The walk does not pass through network inputs, losses or metrics: exports above them
            // do not count as exports of this prediction. Such a tensor has names only if it is
            // exported itself, which was tested above.
            if (dynamic_cast<const NetworkInput *>(&layer) || dynamic_cast<const Loss *>(&layer) ||
                dynamic_cast<const Metric *>(&layer))
                return names;
            for (const Tensor &input : network.inputsOf(driver))
                appendNew(names, predictionOutputNames(input, visiting));
            return names;
        });
    }

    /// Step B: for each loss (metric) id, the external outputs downstream of it, in the order added.
    template <typename Target>
    std::map<uint64_t, std::vector<std::string>> reportNamesById() {
        // One memo serves all outputs of this call, so graph parts shared by several outputs are
        // walked once. The path set below is new for each output.
        std::map<Tensor, std::set<uint64_t>> memo;
        std::map<uint64_t, std::vector<std::string>> names;
        for (const std::shared_ptr<Layer> &layer : network.allLayers) {
            const std::optional<Tensor> exported = exportedTensorOf(*layer);
            if (!exported)
                continue;
            std::set<Tensor> visiting;
            // A copy: the view is a temporary.
            const std::string outputName = networkOutputViewOf(*layer)->name;
            // Turns the answer round, from the losses above an output to the outputs below a loss.
            // An output "total" over losses 4 and 7 adds "total" to the lists of both.
            for (const uint64_t id : upstreamIds<Target>(*exported, memo, visiting)) {
                std::vector<std::string> &list = names[id];
                // Keeps a name from being listed twice when two external outputs carry the same
                // name.
                if (std::find(list.begin(), list.end(), outputName) == list.end())
                    list.push_back(outputName);
            }
        }
        return names;
    }
};

namespace {

/// Step D: the sorted required inputs of each distinct report name, computed once.
template <typename Reference>
void fillRequiredInputs(Network &network, std::vector<Reference> &references, std::string Reference::*reportName,
                        Network::ReportDiscoveryTraversalCache &cache) {
    // References that share a report name need the same inputs, and the graph query for them is
    // the costly part. The member pointer picks the name field, so losses and metrics use the same
    // code.
    std::map<std::string, std::vector<std::string>> byName;
    for (Reference &reference : references) {
        const std::string &name = reference.*reportName;
        auto it = byName.find(name);
        if (it == byName.end()) {
            std::vector<std::string> required =
                network.collectRequiredNetworkInputNamesForOutputsFromCurrentGraph({name}, &cache);
            // Sorted so that the field does not depend on the order in which the query finds the
            // inputs. The callers also compare this field when they sort the records.
            std::sort(required.begin(), required.end());
            it = byName.emplace(name, std::move(required)).first;
        }
        reference.requiredInputNames = it->second;
    }
}

}  // namespace

// Reads the graph indexes through driverOf and inputsOf, so they must already describe the network
// when this is called. A loss yields one record for each pair of prediction output and report
// name: two of each make four records.
std::vector<NetworkLossReference> Network::collectReportableLossesFromCurrentGraph(ReportDiscoveryTraversalCache *cache) {
    ReportDiscoveryTraversalCache localCache;
    // A caller without a cache still gets memoisation within this one call.
    ReportDiscoveryTraversalCache &memo = cache != nullptr ? *cache : localCache;
    ReportQueries queries(*this, memo);
    const std::map<uint64_t, std::vector<std::string>> reportNames = queries.reportNamesById<Loss>();
    std::vector<NetworkLossReference> references;
    for (const std::shared_ptr<Layer> &layer : allLayers) {
        const auto *loss = dynamic_cast<const Loss *>(layer.get());
        if (loss == nullptr)
            continue;
        std::optional<LossReportTensors> tensors;
        try {
            tensors = lossReportTensorsOf(*loss);
        } catch (const std::exception &) {
            continue;  // a loss whose predictions or labels cannot be read is not reported
        }
        // A loss with no external output downstream has no name to be fetched by, so it yields no
        // record.
        const auto reported = reportNames.find(loss->getId());
        if (!tensors || reported == reportNames.end() || reported->second.empty())
            continue;
        std::vector<std::string> predictionNames = queries.predictionOutputNames(tensors->predictions);
        // Adds one empty name, so that the loops below still run once per report name when no
        // output exports the predictions.
        if (predictionNames.empty())
            predictionNames.emplace_back();
        // Labels must trace back to exactly one network input. If they depend on parameters, mix
        // inputs or have no source, the whole loss is left out, because its record could not say
        // what to feed as target.
        const std::optional<std::string> target = queries.sourceInputName(tensors->labels);
        if (!target.has_value() || target->empty())
            continue;
        // Three states are kept apart: no value means the loss takes no example weights, an empty
        // string means it has weights without a single source input, and anything else is the
        // input's name.
        std::optional<std::string> weightName;
        if (tensors->exampleWeights.has_value())
            weightName = queries.sourceInputName(*tensors->exampleWeights).value_or("");
        // A loss that sets no weight of its own is reported with weight 1.
        const double lossWeight = loss->getLossWeight().value_or(1.0f);
        const std::optional<double> quantile = quantileOf(*loss);
        for (const std::string &prediction : predictionNames)
            for (const std::string &reportName : reported->second)
                references.push_back(NetworkLossReference{reportName, prediction, *target, weightName, {},
                                                          loss->getLayerType(), lossWeight, quantile});
    }
    // Must run before the sort, which compares requiredInputNames.
    fillRequiredInputs(*this, references, &NetworkLossReference::lossName, memo);
    // Makes the result independent of the order in which layers were added. Fields are compared
    // left to right, and an absent optional sorts before any present value.
    std::sort(references.begin(), references.end(), [](const NetworkLossReference &a, const NetworkLossReference &b) {
        return std::tie(a.lossName, a.predictionOutputName, a.targetInputName, a.lossLayerType, a.weightInputName,
                        a.requiredInputNames, a.quantile) < std::tie(b.lossName, b.predictionOutputName,
                                                                     b.targetInputName, b.lossLayerType,
                                                                     b.weightInputName, b.requiredInputNames, b.quantile);
    });
    return references;
}

// Evaluates the graph first and throws if that fails, so the collection below does not walk an
// invalid graph. With a null cache, each call computes its answers anew.
std::vector<NetworkLossReference> Network::getReportableLosses() {
    const StatusCode status = evaluateGraph(false);
    if (status != StatusCode::SUCCESS)
        throw std::runtime_error("Unable to evaluate training graph while collecting reportable losses:\n" +
                                 graphValidationFailureMessage(status));
    return collectReportableLossesFromCurrentGraph(nullptr);
}

// Unlike a loss, a metric yields one record per report name, and that record lists all its
// prediction outputs together. The graph indexes must be current here as well.
std::vector<NetworkMetricReference> Network::collectReportableMetricsFromCurrentGraph(
    ReportDiscoveryTraversalCache *cache) {
    ReportDiscoveryTraversalCache localCache;
    ReportDiscoveryTraversalCache &memo = cache != nullptr ? *cache : localCache;
    ReportQueries queries(*this, memo);
    const std::map<uint64_t, std::vector<std::string>> reportNames = queries.reportNamesById<Metric>();
    std::vector<NetworkMetricReference> references;
    for (const std::shared_ptr<Layer> &layer : allLayers) {
        const auto *metric = dynamic_cast<const Metric *>(layer.get());
        if (metric == nullptr)
            continue;
        const auto reported = reportNames.find(metric->getId());
        if (reported == reportNames.end() || reported->second.empty())
            continue;
        Tensor predictions;
        std::optional<Tensor> labels;
        try {
            predictions = metric->getPredictions();
            // Labels are asked for only when the metric needs them; otherwise the target of its
            // record stays without a value.
            if (metric->requiresLabels())
                labels = metric->getLabels();
        } catch (const std::exception &) {
            continue;  // a metric whose predictions or labels cannot be read is not reported
        }
        std::vector<std::string> predictionNames = queries.predictionOutputNames(predictions);
        // The query returns names in the order of its walk, while the record promises them sorted.
        std::sort(predictionNames.begin(), predictionNames.end());
        std::optional<std::string> inputSource;
        // A source input is sought only when no output exports the predictions, as for a metric
        // computed directly on an input. It can still come back empty.
        if (predictionNames.empty())
            inputSource = queries.sourceInputName(predictions);
        // No value means the metric needs no labels. An empty string means it needs them but they
        // have no single source input; such a metric is still reported, whereas a loss in that
        // state is dropped.
        std::optional<std::string> target;
        if (labels.has_value())
            target = queries.sourceInputName(*labels).value_or("");
        for (const std::string &reportName : reported->second)
            references.push_back(NetworkMetricReference{reportName, predictionNames,
                                                        predictionNames.size() == 1 ? predictionNames[0] : "", target,
                                                        inputSource, {}, metric->getLayerType(), metric->getAggregation()});
    }
    // As with losses, the required inputs have to be filled in before the records are compared.
    fillRequiredInputs(*this, references, &NetworkMetricReference::metricName, memo);
    std::sort(references.begin(), references.end(), [](const NetworkMetricReference &a, const NetworkMetricReference &b) {
        return std::tie(a.metricName, a.predictionOutputNames, a.targetInputName, a.inputSourceName,
                        a.requiredInputNames, a.metricLayerType, a.aggregation) <
               std::tie(b.metricName, b.predictionOutputNames, b.targetInputName, b.inputSourceName,
                        b.requiredInputNames, b.metricLayerType, b.aggregation);
    });
    return references;
}

std::vector<NetworkMetricReference> Network::getReportableMetrics() {
    const StatusCode status = evaluateGraph(false);
    if (status != StatusCode::SUCCESS)
        throw std::runtime_error("Unable to evaluate training graph while collecting reportable metrics:\n" +
                                 graphValidationFailureMessage(status));
    return collectReportableMetricsFromCurrentGraph(nullptr);
}

namespace {

// Counts in nanoseconds and divides afterwards to keep the fraction: 2,500,000 ns gives 2.5, where
// a cast to whole milliseconds would give 2. The steady clock does not jump when the system time
// is changed.
double millisecondsSinceDiscovery(std::chrono::steady_clock::time_point start) {
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
           1e6;
}

}  // namespace

// Evaluates the graph once for both kinds of report, where getReportableLosses and
// getReportableMetrics evaluate it once each. Progress goes to stderr; if evaluation fails, the
// starting line is printed and an exception follows in place of the completion line.
TrainingGraphReports Network::validateTrainingGraphAndCollectReports() {
    const auto start = std::chrono::steady_clock::now();
    const std::string name = getNetworkName();
    std::fprintf(stderr, "INFO Vexa training graph/report validation starting: network=%s layers=%u\n", name.c_str(),
                 static_cast<uint32_t>(allLayers.size()));
    // Flushed before the long step begins, so the last visible line tells which step is running
    // even if stderr is buffered.
    std::fflush(stderr);
    // `step` is restarted for each phase, while `start` is left alone and gives the total in the
    // last line.
    auto step = std::chrono::steady_clock::now();
    const StatusCode status = evaluateGraph(false);
    if (status != StatusCode::SUCCESS)
        throw std::runtime_error("Unable to evaluate training graph while collecting report metadata:\n" +
                                 graphValidationFailureMessage(status));
    std::fprintf(stderr, "INFO Vexa training graph validated: network=%s elapsed_ms=%.1f\n", name.c_str(),
                 millisecondsSinceDiscovery(step));
    std::fflush(stderr);
    // Shared by both collections: sources, parameter dependence and prediction names found for the
    // losses are reused for the metrics.
    ReportDiscoveryTraversalCache cache;
    TrainingGraphReports reports;
    step = std::chrono::steady_clock::now();
    reports.losses = collectReportableLossesFromCurrentGraph(&cache);
    std::fprintf(stderr, "INFO Vexa reportable loss discovery completed: network=%s losses=%zu elapsed_ms=%.1f\n",
                 name.c_str(), reports.losses.size(), millisecondsSinceDiscovery(step));
    std::fflush(stderr);
    step = std::chrono::steady_clock::now();
    reports.metrics = collectReportableMetricsFromCurrentGraph(&cache);
    std::fprintf(stderr, "INFO Vexa reportable metric discovery completed: network=%s metrics=%zu elapsed_ms=%.1f\n",
                 name.c_str(), reports.metrics.size(), millisecondsSinceDiscovery(step));
    std::fflush(stderr);
    std::fprintf(stderr,
                 "INFO Vexa training graph/report validation completed: network=%s losses=%zu metrics=%zu "
                 "elapsed_ms=%.1f\n",
                 name.c_str(), reports.losses.size(), reports.metrics.size(), millisecondsSinceDiscovery(start));
    std::fflush(stderr);
    return reports;
}

// Goes over layersById, not allLayers, so the roots come in that container's order. It needs no
// graph indexes.
std::vector<Tensor> Network::getLossRootTensors() const {
    std::vector<Tensor> roots;
    for (const std::shared_ptr<Layer> &layer : layersById)
        if (const auto *loss = dynamic_cast<const Loss *>(layer.get()))
            roots.push_back(loss->getRawLoss());
    return roots;
}

// Note [Loss roots]
// A training root is a raw loss or a tensor computed from raw losses (a loss shaper's output, a sum
// of losses). Each root is walked upstream through the layers of the whole network (the graph
// indexes need not be current) to the loss layers whose raw loss it reaches, matched by original id
// so a root from a clone of the network resolves too.
std::vector<Tensor> Network::getRawLossTensorsForTrainingRoots(const std::vector<Tensor> &roots) const {
    // A local driver map built from the layers' own connections stands in for the graph indexes.
    // Should an id appear twice, emplace keeps the first layer.
    std::map<uint64_t, std::shared_ptr<Layer>> driverByOriginalId;
    for (const std::shared_ptr<Layer> &layer : allLayers)
        if (const std::optional<GraphConnections> connections = graphConnectionsOf(*layer))
            for (const Tensor &output : connections->outputs)
                driverByOriginalId.emplace(output.getOriginalId(), layer);
    std::vector<Tensor> rawLosses;
    // Kept across all roots, so a loss reached from several roots is returned once, at the place
    // where it was first reached.
    std::set<uint64_t> collectedLossIds;
    for (const Tensor &root : roots) {
        // These two start afresh for each root, since each root has to prove that it reaches a
        // loss. With roots A = L1 + L2 and B = L2, the result is L1, L2, and B still counts as
        // resolved although L2 was already collected.
        bool reachedLoss = false;
        std::set<uint64_t> visited;
        std::vector<uint64_t> pending{root.getOriginalId()};
        while (!pending.empty()) {
            const uint64_t originalId = pending.back();
            pending.pop_back();
            // Ends the walk on cycles and keeps shared ancestors from being expanded twice.
            if (!visited.insert(originalId).second)
                continue;
            const auto driver = driverByOriginalId.find(originalId);
            // A tensor that no layer of this network drives is a dead end, not an error; another
            // path may still reach a loss.
            if (driver == driverByOriginalId.end())
                continue;
            if (const auto *loss = dynamic_cast<const Loss *>(driver->second.get())) {
                reachedLoss = true;
                if (collectedLossIds.insert(loss->getId()).second)
                    rawLosses.push_back(loss->getRawLoss());
                // The walk stops at a loss, so what feeds its predictions and labels is not
                // searched for further losses.
                continue;
            }
            // The optional surely has a value: only layers with connections were entered in the
            // driver map.
            const std::optional<GraphConnections> connections = graphConnectionsOf(*driver->second);
            // The stack pops the last entry first, so pushing in reverse visits inputs in their
            // declared order. Inputs a, b are pushed as b, a, and everything above a is walked
            // before b.
            for (auto input = connections->inputs.rbegin(); input != connections->inputs.rend(); ++input)
                pending.push_back(input->getOriginalId());
        }
        // A root without any loss is refused instead of being dropped, which would leave the
        // caller with fewer losses than it asked for.
        if (!reachedLoss)
            throw std::runtime_error("Active loss root tensor with original id " + std::to_string(root.getOriginalId()) +
                                     " does not resolve to any physical loss layer in network '" + networkName + "'.");
    }
    return rawLosses;
}

}  // namespace Vexa
