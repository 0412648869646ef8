// The queries over the results of a fit: completion, failures and counts of runs and ensemble
// members, the minimum of successful models, and lookups that name what they did not find.
#include "DeepLearning/Api/Training/TrainingRunsResult.h"
#include <gtest/gtest.h>

#include <stdexcept>

using namespace Vexa;

namespace {

// Only the name and status are set; every other field keeps its default, so the query results
// below depend on these two alone.
TrainingRunResult run(const std::string &name, TrainingRunStatus status) {
    TrainingRunResult result;
    result.runName = name;
    result.status = status;
    return result;
}

/// The text of the std::out_of_range that `lookup` throws.
template <typename Lookup>
std::string outOfRangeText(Lookup lookup) {
    // A lookup that returns normally falls through to the last line. The two bracketed texts
    // differ from the messages expected below, so a wrong exception type or none at all appears as
    // a failed comparison rather than ending the test.
    try {
        lookup();
    } catch (const std::out_of_range &error) {
        return error.what();
    } catch (...) {
        return "<another exception>";
    }
    return "<no exception>";
}

}  // namespace

TEST(TrainingRunsResult, QueriesCountStatusesAndLookupsNameWhatIsMissing) {
    TrainingRunsResult empty;
    // With no runs, nothing contradicts completion, so the answer is true. An ensemble without
    // members answers the opposite in the next test.
    EXPECT_TRUE(empty.allCompleted());
    EXPECT_FALSE(empty.anyFailed());
    EXPECT_TRUE(empty.statusCounts().empty());

    TrainingRunsResult result;
    // The name "b" occurs twice with different statuses, which lets the lookup by name show which
    // of the two it returns.
    result.runs = {run("a", TrainingRunStatus::COMPLETED), run("b", TrainingRunStatus::COMPLETED),
                   run("c", TrainingRunStatus::FAILED), run("b", TrainingRunStatus::CANCELLED)};
    EXPECT_FALSE(result.allCompleted());
    EXPECT_TRUE(result.anyFailed());
    EXPECT_TRUE(result.anyCancelled());
    // The maps must match exactly, so a status that no run has must be absent rather than present
    // with a zero.
    const std::map<std::string, uint64_t> counts = {{"cancelled", 1}, {"completed", 2}, {"failed", 1}};
    EXPECT_EQ(result.statusCounts(), counts);
    EXPECT_EQ(result.at(2).runName, "c");
    EXPECT_EQ(result.at("b").status, TrainingRunStatus::COMPLETED) << "the first run of that name";
    // Four runs make 0 to 3 the valid indices, so 4 is the first one outside.
    EXPECT_EQ(outOfRangeText([&] { result.at(4); }), "TrainingRunsResult index is out of range.");
    EXPECT_EQ(outOfRangeText([&] { result.at("z"); }),
              "TrainingRunsResult does not contain run name 'z'.");
    EXPECT_EQ(outOfRangeText([&] { result.ensemble("g"); }),
              "TrainingRunsResult does not contain ensemble group 'g'.");
    // Each status stands alone in its result, so no other run can turn the answer true.
    for (TrainingRunStatus failedLike :
         {TrainingRunStatus::FAILED, TrainingRunStatus::INTERRUPTED, TrainingRunStatus::OUT_OF_MEMORY}) {
        TrainingRunsResult one;
        one.runs = {run("a", failedLike)};
        EXPECT_TRUE(one.anyFailed()) << static_cast<int>(failedLike);
    }
}

TEST(TrainingRunsResult, AnEnsembleNeedsMembersAndItsMinimumOfSuccessfulModels) {
    TrainingEnsembleResult none;
    EXPECT_FALSE(none.allCompleted());
    EXPECT_EQ(none.totalWeight(), 0.0);

    TrainingEnsembleResult ensemble;
    // The total counts the failed member's weight too: 1.0 + 2.5 + 0.5 = 4.0, exact in binary
    // floating point.
    ensemble.members = {{"a", 1.0, TrainingRunStatus::COMPLETED, {}, {}, {}, {}},
                        {"b", 2.5, TrainingRunStatus::COMPLETED, {}, {}, {}, {}},
                        {"c", 0.5, TrainingRunStatus::OUT_OF_MEMORY, {}, {}, {}, {}}};
    EXPECT_FALSE(ensemble.allCompleted());
    EXPECT_TRUE(ensemble.anyFailed());
    EXPECT_EQ(ensemble.successfulModels(), 2u);
    EXPECT_EQ(ensemble.totalWeight(), 4.0);
    const std::map<std::string, uint64_t> counts = {{"completed", 2}, {"oom", 1}};
    EXPECT_EQ(ensemble.statusCounts(), counts);
    // Two of the three members completed, so a minimum of 2 is just met and 3 is not.
    ensemble.minSuccessfulModels = 2;
    EXPECT_TRUE(ensemble.hasEnoughSuccessfulModels());
    ensemble.minSuccessfulModels = 3;
    EXPECT_FALSE(ensemble.hasEnoughSuccessfulModels());
    ensemble.minSuccessfulModels = 0;  // every member must succeed
    EXPECT_FALSE(ensemble.hasEnoughSuccessfulModels());
    // The minimum is still 0; completing the last member is what changes the answer.
    ensemble.members[2].status = TrainingRunStatus::COMPLETED;
    EXPECT_TRUE(ensemble.hasEnoughSuccessfulModels());
    EXPECT_TRUE(ensemble.allCompleted());
}
