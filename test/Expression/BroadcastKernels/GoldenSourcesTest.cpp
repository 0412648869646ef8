// The emitter still writes the specialised-broadcast kernels pinned for the installed NVRTC, and the
// emulated platform compiles them.
#include "GoldenStages.h"
#include "RealNvrtc/BroadcastKernelSources.h"
#include "BroadcastKernelTestSupport.h"

#include "Expression/CudaSourceEmitter/EmitterTestSupport.h"

#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace VexaImplementation;

// Emits each golden stage and requires the text to equal its pinned source character for
// character, then compiles it. Stages and pinned entries are paired by position, so both lists
// must keep the same order; the size check guards the indexing and the label check exposes a
// mismatch.
TEST(SpecializedBroadcastGoldenSources, EmitterWritesThePinnedTexts) {
    const std::vector<VexaTest::GoldenBroadcastStage> stages = {
        VexaTest::vector2GoldenBroadcast(), VexaTest::raggedWideGoldenBroadcast(), VexaTest::transposedGoldenBroadcast(),
        VexaTest::transposeConsumerGoldenBroadcast(), VexaTest::transposedFp8PairGoldenBroadcast(),
        VexaTest::transposedLineGoldenBroadcast(), VexaTest::transposeConsumerGoldenBroadcast(true),
        VexaTest::transposeConsumerPairGoldenBroadcast()};
    const std::vector<VexaTest::PinnedFusedKernel> pinned = VexaTest::specializedBroadcastSources();
    ASSERT_EQ(pinned.size(), stages.size());
    for (size_t i = 0; i < stages.size(); ++i) {
        const std::string source =
            CudaSourceEmitter::emitSpecializedBroadcast(stages[i].stage, stages[i].groups, pinned[i].kernelName);
        // Written before the comparisons, so a differing text can still be inspected. The variable
        // names a directory that must already exist, because the stream does not create it and a
        // failed open goes unreported.
        if (const char *dump = std::getenv("VEXA_DUMP_GOLDEN"))
            std::ofstream(std::string(dump) + "/" + stages[i].label + ".cu") << source;
        EXPECT_EQ(pinned[i].label, stages[i].label);
        EXPECT_EQ(source, pinned[i].source) << stages[i].label;
        EXPECT_NE(VexaTest::compileSource(source, pinned[i].kernelName), nullptr);
    }
}

}  // namespace
