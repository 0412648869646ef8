/*
 * Turns run statuses into text and answers summary questions about finished results, for one
 * ensemble's members and for all runs together. Both levels share the same two building blocks: a
 * status-to-name table, which feeds the counts, and one definition of what counts as failed. Every
 * answer is computed afresh from the stored vectors, so it follows later changes to them. Lookups
 * hand out references into those vectors and throw std::out_of_range when nothing matches.
 */
#include "DeepLearning/Api/Training/TrainingRunsResult.h"

#include <stdexcept>

namespace Vexa {

std::string_view trainingRunStatusName(TrainingRunStatus status) {
    // There is no default label, so compilers can warn when a new enumerator lacks a name; a value
    // outside the enum ends at "unknown".
    switch (status) {
        case TrainingRunStatus::NOT_STARTED: return "not_started";
        case TrainingRunStatus::RUNNING: return "running";
        case TrainingRunStatus::COMPLETED: return "completed";
        case TrainingRunStatus::FAILED: return "failed";
        case TrainingRunStatus::CANCELLED: return "cancelled";
        case TrainingRunStatus::INTERRUPTED: return "interrupted";
        case TrainingRunStatus::OUT_OF_MEMORY: return "oom";
        case TrainingRunStatus::STARTING: return "starting";
        case TrainingRunStatus::WAITING_TO_START: return "waiting_to_start";
        case TrainingRunStatus::WAITING_FOR_MEMORY: return "waiting_for_memory";
    }
    return "unknown";
}

// Cancelled is deliberately distinct from these three: anyFailed() stays false for it, and
// anyCancelled() reports it for runs.
bool isFailedLikeStatus(TrainingRunStatus status) {
    return status == TrainingRunStatus::FAILED || status == TrainingRunStatus::INTERRUPTED ||
           status == TrainingRunStatus::OUT_OF_MEMORY;
}

// Only statuses that occur get an entry: two COMPLETED and one OUT_OF_MEMORY give {"completed": 2,
// "oom": 1}. A caller must treat a missing key as zero.
std::map<std::string, uint64_t> countStatusNames(const std::vector<TrainingRunStatus> &statuses) {
    std::map<std::string, uint64_t> counts;
    for (TrainingRunStatus status : statuses)
        ++counts[std::string(trainingRunStatusName(status))];
    return counts;
}

namespace {

std::vector<TrainingRunStatus> memberStatuses(const std::vector<TrainingEnsembleMember> &members) {
    std::vector<TrainingRunStatus> statuses;
    statuses.reserve(members.size());
    for (const TrainingEnsembleMember &member : members)
        statuses.push_back(member.status);
    return statuses;
}

std::vector<TrainingRunStatus> runStatuses(const std::vector<TrainingRunResult> &runs) {
    std::vector<TrainingRunStatus> statuses;
    statuses.reserve(runs.size());
    for (const TrainingRunResult &run : runs)
        statuses.push_back(run.status);
    return statuses;
}

}  // namespace

// An ensemble without members is not complete, whereas TrainingRunsResult::allCompleted() is true
// for no runs.
bool TrainingEnsembleResult::allCompleted() const {
    if (members.empty())
        return false;
    for (const TrainingEnsembleMember &member : members)
        if (member.status != TrainingRunStatus::COMPLETED)
            return false;
    return true;
}

// Not the opposite of allCompleted(): with one member still running and none failed, both are
// false.
bool TrainingEnsembleResult::anyFailed() const {
    for (const TrainingEnsembleMember &member : members)
        if (isFailedLikeStatus(member.status))
            return true;
    return false;
}

uint64_t TrainingEnsembleResult::successfulModels() const {
    uint64_t count = 0;
    for (const TrainingEnsembleMember &member : members)
        count += member.status == TrainingRunStatus::COMPLETED ? 1 : 0;
    return count;
}

bool TrainingEnsembleResult::hasEnoughSuccessfulModels() const {
    // A minimum of 0 means that every member must complete. With three members of which two
    // completed, 0 requires 3 and gives false, while a minimum of 2 gives true.
    const uint64_t required = minSuccessfulModels == 0 ? members.size() : minSuccessfulModels;
    return successfulModels() >= required;
}

// Sums the weights of all members whatever their status, so failed ones count too.
double TrainingEnsembleResult::totalWeight() const {
    double total = 0.0;
    for (const TrainingEnsembleMember &member : members)
        total += member.weight;
    return total;
}

std::map<std::string, uint64_t> TrainingEnsembleResult::statusCounts() const {
    return countStatusNames(memberStatuses(members));
}

bool TrainingRunsResult::allCompleted() const {
    for (const TrainingRunResult &run : runs)
        if (run.status != TrainingRunStatus::COMPLETED)
            return false;
    return true;
}

bool TrainingRunsResult::anyFailed() const {
    for (const TrainingRunResult &run : runs)
        if (isFailedLikeStatus(run.status))
            return true;
    return false;
}

bool TrainingRunsResult::anyCancelled() const {
    for (const TrainingRunResult &run : runs)
        if (run.status == TrainingRunStatus::CANCELLED)
            return true;
    return false;
}

std::map<std::string, uint64_t> TrainingRunsResult::statusCounts() const { return countStatusNames(runStatuses(runs)); }

// The reference points into `runs` and lasts only as long as that vector is neither changed nor
// destroyed.
const TrainingRunResult &TrainingRunsResult::at(size_t index) const {
    if (index >= runs.size())
        throw std::out_of_range("TrainingRunsResult index is out of range.");
    return runs[index];
}

// Searches in order, so the first of several runs with the same name is returned.
const TrainingRunResult &TrainingRunsResult::at(const std::string &name) const {
    for (const TrainingRunResult &run : runs)
        if (run.runName == name)
            return run;
    throw std::out_of_range("TrainingRunsResult does not contain run name '" + name + "'.");
}

const TrainingEnsembleResult &TrainingRunsResult::ensemble(const std::string &name) const {
    for (const TrainingEnsembleResult &result : ensembles)
        if (result.name == name)
            return result;
    throw std::out_of_range("TrainingRunsResult does not contain ensemble group '" + name + "'.");
}

}  // namespace Vexa
