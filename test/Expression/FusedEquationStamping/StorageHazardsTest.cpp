// Anti-dependencies of in-place outputs: a writer of caller storage waits for every other reader of
// the old contents, and the stages are re-sorted when a reader came after the writer.
#include "Expression/FusedEquation/FusedEquationTestSupport.h"

#include "Utilities/Expression/FusedEquation/StampingContext.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

class StorageHazards : public ::testing::Test {
   protected:
    /// Stages 0..2 without operations; `reads` and `writes` of storage id 7 per stage.
    StampingContext context(std::vector<std::vector<uint32_t>> dependencies, std::vector<bool> reads,
                            std::vector<bool> writes) {
        StampingContext made{equation, compiled, Stream(0), {}, {}};
        for (size_t stage = 0; stage < dependencies.size(); ++stage) {
            made.stages.emplace_back();
            made.stages.back().dependency_stage_indices = dependencies[stage];
            made.storageReads.push_back(reads[stage] ? std::vector<uint64_t>{7} : std::vector<uint64_t>{});
            made.storageWrites.push_back(writes[stage] ? std::vector<uint64_t>{7} : std::vector<uint64_t>{});
        }
        made.producers = {{100, 1}, {101, 2}};
        return made;
    }

    FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", Expression::input("x").exp()}}), 0);
    CompiledOutputs compiled;
};

TEST_F(StorageHazards, LaterReadersOfOldContentsMoveBeforeTheWriter) {
    // Stage 1 writes the storage stages 0 and 2 read: the order becomes 0, 2, 1.
    StampingContext hazard = context({{}, {0}, {}}, {true, false, true}, {false, true, false});
    hazard.stages[2].gpu_num = 2;
    resolveStorageHazards(hazard);
    EXPECT_EQ(hazard.stages[1].gpu_num, 2u);
    EXPECT_EQ(hazard.stages[2].dependency_stage_indices, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(hazard.producers.at(100), 2u);
    EXPECT_EQ(hazard.producers.at(101), 1u);

    // A stage reading and writing the storage is its own reader: nothing changes.
    StampingContext own = context({{}, {}, {}}, {false, true, false}, {false, true, false});
    resolveStorageHazards(own);
    EXPECT_TRUE(own.stages[1].dependency_stage_indices.empty());

    // A reader of the old contents that also needs the writer's result cannot be served.
    StampingContext cycle = context({{}, {0}, {1}}, {true, false, true}, {false, true, false});
    EXPECT_EQ(thrownText([&] { resolveStorageHazards(cycle); }),
              "A caller-provided Expression output aliases an input whose old value remains live across a dependent "
              "write; the requested in-place output cannot preserve Expression value semantics.");
}

}  // namespace
