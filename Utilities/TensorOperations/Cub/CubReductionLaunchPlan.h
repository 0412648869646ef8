// How a reduction is launched: the walk over the input that a geometry implies, and the kernel
// shape chosen for it (one output per thread, per warp or per block, or one long reduction split
// over many blocks). The workspace query and the launch both read the same plan.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"

#include <cstdint>

namespace VexaImplementation::CubReductionInternal {

/// Launch geometry of every reduction kernel.
struct CubReductionPolicy {
    static constexpr uint32_t threads = 256;
    static constexpr uint32_t warpsPerBlock = threads / 32;
    /// Consecutive reduction indices a lane reads per step.
    static constexpr uint32_t itemsPerLane = 4;
    /// Grids stay at most this wide and loop over the rest.
    static constexpr uint64_t maxBlocks = 16384;
    /// A single reduction of at least this many elements is split over several blocks.
    static constexpr uint64_t splitThreshold = 32768;
    static constexpr uint64_t elementsPerSplitBlock = 65536;
    static constexpr uint64_t maxSplitBlocks = 256;
    /// Contiguous reductions up to this size run one output per thread.
    static constexpr uint64_t threadPerOutputMaxContiguous = 16;
    /// Strided reductions run one output per block when there are at most this many outputs...
    static constexpr uint64_t blockPerOutputMaxOutputs = 512;
    /// ...that each fold at least this many elements.
    static constexpr uint64_t blockPerOutputMinReduction = 2048;
};

/// Where the elements of one output lie: the output index splits over up to three retained levels
/// (outermost first, in output order), each with its element stride in the input; the reduced
/// elements follow at reductionStride from there, in the order of the flattened reduced axes.
struct ReductionWalk {
    uint64_t extent[3];
    uint64_t stride[3];
    uint32_t levels;
    uint64_t reduction;
    uint64_t reductionStride;
    uint64_t outputs;
};

enum class ReductionKernelShape : uint8_t { ThreadPerOutput, WarpPerOutput, BlockPerOutput, Split };

struct ReductionLaunchPlan {
    ReductionKernelShape shape = ReductionKernelShape::ThreadPerOutput;
    uint32_t blocks = 1;
    /// Split: elements per block of the first pass.
    uint64_t chunk = 0;
    /// At least 1; the split's partials otherwise.
    uint64_t workspaceBytes = 1;
};

/// The walk of a direct geometry (Full, FixedSegment, TiledFixedSegment); a composed geometry is a
/// failed check.
ReductionWalk makeReductionWalk(const CubReductionGeometry &geometry);
/// The kernel shape for a walk; `partialBytes` is the size of one split partial.
ReductionLaunchPlan planReductionLaunch(const ReductionWalk &walk, uint64_t partialBytes);

}  // namespace VexaImplementation::CubReductionInternal
