/*
 * Turns requested report names into the loss and metric records of a network. Both kinds run
 * through the same templates, with LossKind and MetricKind supplying what differs, and most of the
 * public functions only choose the kind. Records are first gathered into a map by name, which
 * fails if one name stands for incompatible records, and requests are then looked up in it. An
 * empty request means everything available, while an optional that holds an empty list means
 * nothing. No state is kept between calls, and errors are runtime_error with the caller's context
 * in front.
 */
#include "DeepLearning/Api/Training/TrainingRunsReportResolution.h"

#include "DeepLearning/Api/Training/TrainingRunsCompatibility.h"

#include <set>
#include <stdexcept>

namespace Vexa {

namespace {

[[noreturn]] void failTrainingRunsReportResolution(const std::string &message) { throw std::runtime_error(message); }

// Losses and metrics resolve alike; only their record, names and comparison differ.
struct LossKind {
    using Record = NetworkLossReference;
    // The two words are used only to build error messages.
    static constexpr const char *singular = "loss";
    static constexpr const char *plural = "losses";
    static const std::string &name(const Record &record) { return record.lossName; }
    // Decides whether two losses under one name may count as the same report; byName fails when
    // this is false.
    static bool compatible(const Record &a, const Record &b) { return trainingRunsReportableLossesCompatible(a, b); }
    static std::string description(const Record &record) { return trainingRunsReportableLossDescription(record); }
};

struct MetricKind {
    using Record = NetworkMetricReference;
    static constexpr const char *singular = "metric";
    static constexpr const char *plural = "metrics";
    static const std::string &name(const Record &record) { return record.metricName; }
    static bool compatible(const Record &a, const Record &b) { return trainingRunsReportableMetricsCompatible(a, b); }
    static std::string description(const Record &record) { return trainingRunsReportableMetricDescription(record); }
};

// Builds the lookup table on which all resolving rests. The result is sorted by name, which also
// fixes the order when no names are requested.
template <typename Kind>
std::map<std::string, typename Kind::Record> byName(const std::vector<typename Kind::Record> &records,
                                                    const std::string &context) {
    std::map<std::string, typename Kind::Record> map;
    for (const typename Kind::Record &record : records) {
        // emplace leaves an existing entry alone, so the first record of a name wins. Two
        // compatible records named ce leave one entry; an incompatible second one is an error,
        // since the name could not tell them apart.
        const auto [found, inserted] = map.emplace(Kind::name(record), record);
        if (inserted || Kind::compatible(found->second, record))
            continue;
        failTrainingRunsReportResolution(
            context + " found ambiguous graph " + Kind::singular + " name '" + Kind::name(record) +
            "'. Multiple source " + Kind::plural + " with that report name have different wiring/configuration: " +
            Kind::description(found->second) + "; " + Kind::description(record) + ". Give graph " + Kind::plural +
            " unique NetworkOutput names before ensemble evaluation.");
    }
    return map;
}

// Returns records in the order of the request, or in name order when the request is empty. An
// unknown, empty or repeated name throws, so a non-empty request gives exactly one record per
// name.
template <typename Kind>
std::vector<typename Kind::Record> resolve(const std::vector<typename Kind::Record> &records,
                                           const std::vector<std::string> &requested, const std::string &context) {
    const std::map<std::string, typename Kind::Record> map = byName<Kind>(records, context);
    std::vector<typename Kind::Record> resolved;
    // Having nothing to report is an error only if something was asked for.
    if (map.empty()) {
        if (!requested.empty())
            failTrainingRunsReportResolution(context + " did not find any reportable graph " + Kind::plural + ".");
        return resolved;
    }
    if (requested.empty()) {
        for (const auto &[name, record] : map)
            resolved.push_back(record);
        return resolved;
    }
    std::set<std::string> seen;
    for (const std::string &name : requested) {
        if (name.empty())
            failTrainingRunsReportResolution(context + " contains an empty " + Kind::singular + " report name.");
        if (!seen.insert(name).second)
            failTrainingRunsReportResolution(context + " contains duplicate " + Kind::singular + " report name '" +
                                             name + "'.");
        const auto found = map.find(name);
        if (found == map.end()) {
            std::string message = context + " requested " + Kind::singular + " report '" + name + "', but no graph " +
                                  Kind::singular + " with that name exists. Available " + Kind::plural + ":";
            // Lists what exists with its description, so that a misspelt name can be corrected
            // from the message alone.
            for (const auto &[available, record] : map)
                message += " " + available + "(" + Kind::description(record) + ")";
            failTrainingRunsReportResolution(message);
        }
        resolved.push_back(found->second);
    }
    return resolved;
}

// Tells three cases apart: no value selects all records, an empty list selects none, and a filled
// list selects the named ones.
template <typename Kind>
std::vector<typename Kind::Record> resolveSelected(const std::vector<typename Kind::Record> &records,
                                                   const std::optional<std::vector<std::string>> &names,
                                                   const std::string &context) {
    // Must be caught here, because resolve would take the empty list as a request for everything.
    if (names.has_value() && names->empty())
        return {};
    return resolve<Kind>(records, names.value_or(std::vector<std::string>{}), context);
}

}  // namespace

std::map<std::string, NetworkLossReference> trainingRunsReportableLossesByName(
    const std::vector<NetworkLossReference> &losses, const std::string &context) {
    return byName<LossKind>(losses, context);
}

std::map<std::string, NetworkMetricReference> trainingRunsReportableMetricsByName(
    const std::vector<NetworkMetricReference> &metrics, const std::string &context) {
    return byName<MetricKind>(metrics, context);
}

std::vector<ResolvedEnsembleLoss> resolveTrainingRunsReportedLosses(const std::vector<NetworkLossReference> &losses,
                                                                    const std::vector<std::string> &requested,
                                                                    const std::string &context) {
    return resolve<LossKind>(losses, requested, context);
}

std::vector<ResolvedEnsembleMetric> resolveTrainingRunsReportedMetrics(
    const std::vector<NetworkMetricReference> &metrics, const std::vector<std::string> &requested,
    const std::string &context) {
    return resolve<MetricKind>(metrics, requested, context);
}

std::vector<ResolvedEnsembleLoss> resolveTrainingRunsSelectedLossReports(
    const std::vector<NetworkLossReference> &losses, const std::optional<std::vector<std::string>> &names,
    const std::string &context) {
    return resolveSelected<LossKind>(losses, names, context);
}

std::vector<ResolvedEnsembleMetric> resolveTrainingRunsSelectedMetricReports(
    const std::vector<NetworkMetricReference> &metrics, const std::optional<std::vector<std::string>> &names,
    const std::string &context) {
    return resolveSelected<MetricKind>(metrics, names, context);
}

// Sorts a mixed request into loss names and metric names, each in request order. Every name must
// belong to exactly one kind. With no request both lists stay unset, which the selecting functions
// above read as all.
TrainingRunsReportNameSelections splitTrainingRunsRequestedReportsByKind(
    const std::vector<NetworkLossReference> &losses, const std::vector<NetworkMetricReference> &metrics,
    const std::vector<std::string> &requested, const std::string &context) {
    TrainingRunsReportNameSelections selections;
    if (requested.empty())
        return selections;
    // Both are set even if one stays empty. With loss ce and metric acc, a request for acc gives
    // an empty loss list and {acc}, so no loss is selected; an unset loss list would select ce as
    // well.
    selections.lossReportNames.emplace();
    selections.metricReportNames.emplace();
    const auto lossMap = byName<LossKind>(losses, context);
    const auto metricMap = byName<MetricKind>(metrics, context);
    // One set covers both kinds, so a repeated name is refused whichever kind it belongs to.
    std::set<std::string> seen;
    for (const std::string &name : requested) {
        if (name.empty())
            failTrainingRunsReportResolution(context + " contains an empty report name.");
        if (!seen.insert(name).second)
            failTrainingRunsReportResolution(context + " contains duplicate report name '" + name + "'.");
        const bool isLoss = lossMap.count(name) != 0, isMetric = metricMap.count(name) != 0;
        // Checked only for requested names. A loss and a metric may share a name as long as nobody
        // asks for it.
        if (isLoss && isMetric)
            failTrainingRunsReportResolution(
                context + " requested report '" + name +
                "', but that name is ambiguous because both a graph loss and a graph metric use it. Give the "
                "NetworkOutput reports unique names.");
        if (isLoss) {
            selections.lossReportNames->push_back(name);
        } else if (isMetric) {
            selections.metricReportNames->push_back(name);
        } else {
            std::string message = context + " requested report '" + name +
                                  "', but no reportable graph loss or metric with that name exists. Available reports:";
            for (const auto &[available, loss] : lossMap)
                message += " " + available + "(loss: " + trainingRunsReportableLossDescription(loss) + ")";
            for (const auto &[available, metric] : metricMap)
                message += " " + available + "(metric: " + trainingRunsReportableMetricDescription(metric) + ")";
            failTrainingRunsReportResolution(message);
        }
    }
    return selections;
}

// Drops names this network does not have instead of throwing, so a request shared by a group can
// name reports that only some of its runs provide. Order and repeats are kept; a repeated name is
// refused later, when the list is split by kind.
std::vector<std::string> filterRequestedReportNamesToAvailable(const std::vector<NetworkLossReference> &losses,
                                                               const std::vector<NetworkMetricReference> &metrics,
                                                               const std::vector<std::string> &requested) {
    // Losses and metrics go into one set, because here it only matters that a name exists, not
    // which kind it is.
    std::set<std::string> available;
    for (const NetworkLossReference &loss : losses)
        available.insert(loss.lossName);
    for (const NetworkMetricReference &metric : metrics)
        available.insert(metric.metricName);
    std::vector<std::string> kept;
    for (const std::string &name : requested)
        if (available.count(name) != 0)
            kept.push_back(name);
    return kept;
}

}  // namespace Vexa
