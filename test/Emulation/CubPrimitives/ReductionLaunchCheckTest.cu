// A kernel launch that fails is reported with the launcher's own line in the text, the error's name,
// its numeric code and its description, so a report tells which strategy could not launch. An
// empty outer extent gives each launcher an empty grid, which the runtime refuses.
#include "RowReductionKernelSupport.h"

#include "Utilities/TensorOperations/Cub/CubReductionAsyncRows.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionBlockShardedRows.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowLanes.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionShardRange.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionViewLayouts.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionVectorizedGroupedRows.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionVectorizedRows.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionWideComponentTranspose.cuh"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

using namespace RowReductionKernelSupport;
using VexaImplementation::CubReductionGeometry;
using VexaImplementation::CubReductionPath;
using VexaImplementation::CubReductionPitchedTiledGeometry;
using VexaImplementation::CubReductionInternal::ShardRange;

namespace {

using P = PlusFp32;
using I = IdentityFp32;

TEST(ReductionLaunchCheck, AFailedLaunchNamesItsLauncherAndTheError) {
    DeviceArray<float> input(8192), output(8192);
    float *in = input.data;
    void *out = output.data;
    const auto empty = [](uint64_t reduction, uint64_t inner) {
        return RowLaneGeometry{0, reduction, inner, inner, 1};
    };
    // Steps of 3 components 8 elements apart, outer rows 40 apart, and no outer rows.
    CubReductionGeometry pitched;
    pitched.path = CubReductionPath::TiledFixedSegment;
    pitched.reduction_size = 4, pitched.inner_size = 3;
    pitched.output_outer_stride = 3, pitched.output_inner_stride = 1;
    pitched.pitched_tiled = CubReductionPitchedTiledGeometry{0, 4, 3, 40, 8};
    const struct {
        const char *launcher;
        int line;
        std::function<void()> launch;
    } launches[] = {
        {"row lanes", 2671,
         [&] {
             launchDirectTiledFixedSegmentReductionForRowLanes<float, P, I, I, 1>(in, out, 11, empty(4, 3), P{}, 0.0f,
                                                                                 I{}, I{}, 1.0f, nullptr);
         }},
        {"vectorised direct", 1969,
         [&] {
             launchVectorizedDirectFullRowReduction<float, P, I, I, 2>(in, out, 11, empty(4, 64), false, P{}, 0.0f,
                                                                      I{}, I{}, 1.0f, nullptr);
         }},
        {"vectorised direct grouped", 2091,
         [&] {
             launchVectorizedDirectGroupedFullRowReduction<float, P, I, I, 2, 16>(in, out, 11, empty(4, 1024), P{},
                                                                                 0.0f, I{}, I{}, 1.0f, nullptr);
         }},
        {"staged narrow", 1041,
         [&] {
             launchAsyncNarrowFullRowReduction<float, P, I, I, 4>(in, out, 11, empty(64, 5), false, P{}, 0.0f, I{},
                                                                 I{}, 1.0f, nullptr);
         }},
        {"staged wide", 1359,
         [&] {
             launchAsyncWideFullRowReduction<float, P, I, I, 4>(in, out, 11, empty(64, 100), false, P{}, 0.0f, I{},
                                                               I{}, 1.0f, nullptr);
         }},
        {"staged grouped", 1615,
         [&] {
             launchAsyncGroupedFullRowReduction<float, P, I, I, 2>(in, out, 11, empty(64, 600), P{}, 0.0f, I{}, I{},
                                                                  1.0f, nullptr);
         }},
        {"shared transpose", 3177,
         [&] {
             launchWideComponentTiledSharedTransposeReductionForItems<float, P, I, I, 16>(
                 in, out, 11, RowLaneGeometry{0, 4, 600, 1, 0}, P{}, 0.0f, I{}, I{}, 1.0f, nullptr);
         }},
        {"block sharded", 2205,
         [&] {
             launchVectorizedDirectBlockShardedReduction<float, P, I, I, 16>(in, out, 11, empty(4, 8192), P{}, 0.0f,
                                                                             I{}, I{}, 1.0f, nullptr);
         }},
        {"shard range", 2339,
         [&] {
             launchAlignmentSafeVectorizedShardRange<float, P, I, I, 16>(in, out, 11, empty(4, 5000),
                                                                         ShardRange{4096, 904, 0, 1}, P{}, 0.0f, I{},
                                                                         I{}, 1.0f, nullptr);
         }},
        {"pitched rows", 2828,
         [&] {
             launchPitchedTiledFixedSegmentReduction<float>(in, out, 11, pitched, P{}, 0.0f, I{}, I{}, 1.0f, nullptr);
         }},
    };
    for (const auto &l : launches) {
        SCOPED_TRACE(l.launcher);
        const std::string expected = "Utilities/TensorOperations/Cub/CubReductionOperation:" + std::to_string(l.line) +
                                     ": cudaGetLastError() failed with cudaErrorInvalidConfiguration (" +
                                     std::to_string(static_cast<int>(cudaErrorInvalidConfiguration)) + "): ";
        try {
            l.launch();
            ADD_FAILURE() << "the launch of an empty grid was not reported";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
        }
        // The status was read and cleared by the check.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}

}  // namespace
