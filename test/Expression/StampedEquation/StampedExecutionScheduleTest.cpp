// Stream plans of stamped plans: where each stage runs, which stages record events, and the refused
// dependency lists.
#include "Utilities/Expression/StampedEquation/StampedExecutionSchedule.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionStage.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using Kind = StampedExecutionStageKind;
using VexaTest::thrownText;

// Feeds small stage graphs to buildStampedExecutionSchedule and compares the returned schedule
// field by field. A StageShape holds what these graphs vary, and stagesOf turns a list of them
// into stamped stages whose position is the index that dependencies refer to. A ScheduleCase pairs
// one graph with its expected schedule. Stream 0 stands for the caller's stream and higher numbers
// for helper streams. The remaining tests cover graphs that are refused and the naming and
// classification of stage kinds.
struct StageShape {
    Kind kind;
    std::vector<uint32_t> dependencies;
    uint32_t gpu;
};

// The streams, hasDependents and completionEvents lists have one entry per stage, while streamGpus
// has one per stream and starts with streamGpu, even for an empty graph. In these cases an event
// is expected where a dependent runs on another stream, or where a stage without dependents ends
// on a helper stream. callerStreamReady is true where a stage without dependencies starts on a
// helper stream, since nothing else would order it after the caller's earlier work.
struct ScheduleCase {
    std::string name;
    std::vector<StageShape> stages;
    uint32_t streamGpu;
    std::vector<uint32_t> streams;
    std::vector<uint32_t> streamGpus;
    std::vector<bool> hasDependents;
    std::vector<bool> completionEvents;
    bool callerStreamReady;
};

// Order matters, because dependencies are positions in this list. No operation is attached to the
// stages, which is enough here as they are scheduled but not run.
std::vector<StampedExecutionStage> stagesOf(const std::vector<StageShape> &shapes) {
    std::vector<StampedExecutionStage> stages;
    for (const StageShape &shape : shapes) {
        StampedExecutionStage stage;
        stage.kind = shape.kind;
        stage.dependency_stage_indices = shape.dependencies;
        stage.gpu_num = shape.gpu;
        stages.push_back(stage);
    }
    return stages;
}

// Short name that keeps the tables readable; the cases let this kind run on any stream, while the
// convolution kinds are expected on stream 0.
constexpr Kind F = Kind::FusedKernel;

TEST(StampedExecutionSchedule, AssignsStreamsAndEvents) {
    const std::vector<ScheduleCase> cases = {
        {"empty", {}, 3, {}, {3}, {}, {}, false},
        {"chain", {{F, {}, 0}, {F, {0}, 0}, {F, {1}, 0}}, 0, {0, 0, 0}, {0}, {1, 1, 0}, {0, 0, 0}, false},
        // The second dependent of a fork opens a helper stream; its parent records for it.
        {"fork", {{F, {}, 0}, {F, {0}, 0}, {F, {0}, 0}}, 0, {0, 0, 1}, {0, 0}, {1, 0, 0}, {1, 0, 1}, false},
        // A join continues on stream 0 through the parent it is the first dependent of.
        {"join",
         {{F, {}, 0}, {F, {}, 0}, {Kind::DependencyBarrier, {1, 0}, 0}},
         0,
         {0, 1, 0},
         {0, 0},
         {1, 1, 0},
         {0, 1, 0},
         true},
        {"fork then join",
         {{F, {}, 0}, {F, {0}, 0}, {F, {0}, 0}, {F, {1, 2}, 0}},
         0,
         {0, 0, 1, 0},
         {0, 0},
         {1, 1, 1, 0},
         {1, 0, 1, 0},
         false},
        {"two roots", {{F, {}, 0}, {F, {}, 0}}, 0, {0, 1}, {0, 0}, {0, 0}, {0, 1}, true},
        // A root of another GPU never takes the caller's stream, even as the first stage.
        {"root on another gpu", {{F, {}, 1}, {F, {}, 0}}, 0, {1, 0}, {0, 1}, {0, 0}, {1, 0}, true},
        // A dependent on another GPU is no continuation: it opens a stream of its own GPU.
        {"dependent on another gpu", {{F, {}, 0}, {F, {0}, 1}}, 0, {0, 1}, {0, 1}, {1, 0}, {1, 1}, false},
        {"convolution after a helper stream",
         {{F, {}, 0}, {F, {}, 0}, {Kind::Convolution, {1}, 0}},
         0,
         {0, 1, 0},
         {0, 0},
         {0, 1, 0},
         {0, 1, 0},
         true},
        // A convolution root takes stream 0, so the next root opens a helper stream.
        {"convolution root first",
         {{Kind::RaggedConv1dCausal, {}, 0}, {F, {}, 0}},
         0,
         {0, 1},
         {0, 0},
         {0, 0},
         {0, 1},
         true},
        {"dependency listed twice", {{F, {}, 0}, {F, {0, 0}, 0}, {F, {0}, 0}}, 0, {0, 0, 1}, {0, 0}, {1, 0, 0},
         {1, 0, 1}, false},
    };
    for (const ScheduleCase &c : cases) {
        SCOPED_TRACE(c.name);
        const detail::StampedExecutionSchedule schedule =
            detail::buildStampedExecutionSchedule(stagesOf(c.stages), c.streamGpu);
        EXPECT_EQ(schedule.stage_stream_indices, c.streams);
        EXPECT_EQ(schedule.stream_gpu_nums, c.streamGpus);
        EXPECT_EQ(schedule.has_dependents, c.hasDependents);
        EXPECT_EQ(schedule.needs_completion_event, c.completionEvents);
        EXPECT_EQ(schedule.needs_caller_stream_ready, c.callerStreamReady);
    }
}

TEST(StampedExecutionSchedule, RefusesForwardDependenciesAndMisplacedConvolutions) {
    const std::string unordered = "StampedExecutionPlan::runOn requires dependency_stage_indices to be topologically ordered.";
    // Stage 0 names stage 1, which comes later in the list.
    EXPECT_EQ(thrownText([] { detail::buildStampedExecutionSchedule(stagesOf({{F, {1}, 0}, {F, {}, 0}}), 0); }),
              unordered);
    // Stage 1 names itself, so a dependency must be strictly smaller than the index of the stage
    // that lists it.
    EXPECT_EQ(thrownText([] { detail::buildStampedExecutionSchedule(stagesOf({{F, {}, 0}, {F, {1}, 0}}), 0); }),
              unordered);
    // The dependency is in order, so the refusal comes from the GPU alone: the convolution sits on
    // GPU 1 while the stamping stream is on GPU 0.
    EXPECT_EQ(thrownText([] {
                  detail::buildStampedExecutionSchedule(stagesOf({{F, {}, 0}, {Kind::ConvolutionBackward, {0}, 1}}), 0);
              }),
              "Stamped cuDNN convolution stage cannot be scheduled on a different GPU from its stamping Stream.");
}

TEST(StampedExecutionStageKind, NamesEveryKind) {
    EXPECT_EQ(StampedExecutionStage::kindToString(Kind::FusedKernel), "FusedKernel");
    EXPECT_EQ(StampedExecutionStage::kindToString(Kind::Matmul), "Matmul");
    EXPECT_EQ(StampedExecutionStage::kindToString(Kind::DependencyBarrier), "DependencyBarrier");
    EXPECT_EQ(StampedExecutionStage::kindToString(Kind::RaggedConv1dCausalBackwardFilter),
              "RaggedConv1dCausalBackwardFilter");
    // A code that matches no kind yields placeholder text instead of an exception.
    EXPECT_EQ(StampedExecutionStage::kindToString(static_cast<Kind>(30)), "<unknown>");
    // The loop includes the last kind, so a further kind classified as a frontend convolution
    // changes the total and fails the test until the expected 5 is updated.
    int frontendConvolutionKinds = 0;
    for (uint32_t code = 0; code <= kLastStampedExecutionStageKind; ++code)
        frontendConvolutionKinds += isFrontendConvolutionStageKind(static_cast<Kind>(code)) ? 1 : 0;
    EXPECT_EQ(frontendConvolutionKinds, 5);
}

}  // namespace
