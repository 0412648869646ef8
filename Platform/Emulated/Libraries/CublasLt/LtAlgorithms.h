// The emulated cuBLASLt's algorithms. Four algorithm ids with their own tiles, split-K and swizzle
// support; the heuristic enumerates their configurations for a problem with honest workspace sizes
// (split-K keeps its fp32 partial products in the workspace) and wave counts (tiles over the
// device's multiprocessors). Algorithm 2 writes in place only and has no strided-batch support, so
// callers' capability checks are exercised.
#pragma once

#include "Libraries/CublasLt/LtDescriptors.h"
#include "Libraries/CublasLt/LtProblem.h"

#include <cstdint>
#include <vector>

namespace VexaEmulation {

struct LtAlgorithmFamily {
    int32_t id;
    std::vector<uint32_t> tiles;
    std::vector<uint32_t> stages;
    bool splitK;
    uint32_t swizzleMax;
    uint32_t customOptionMax;
    bool outOfPlace;
    bool stridedBatch;
    uint32_t epilogueMask;
};

/// The family of an algorithm id, or null.
const LtAlgorithmFamily *ltAlgorithmFamily(int32_t id);
const std::vector<LtAlgorithmFamily> &ltAlgorithmFamilies();

/// Tile rows and columns of a tile id (0 x 0 when unknown).
void ltTileShape(uint32_t tileId, int &rows, int &cols);

/// A fresh algorithm of `family` for the given types with its default configuration.
LtAlgo makeLtAlgo(const LtAlgorithmFamily &family, int32_t compute, int32_t scale, int32_t a, int32_t b, int32_t c,
                  int32_t d);

/// Checks `algo` against `problem`: INVALID_VALUE for a configuration outside its family,
/// NOT_SUPPORTED for types it was not made for or what the family cannot do (epilogue, batch).
/// On success gives the workspace bytes and wave count it needs on a device with `smCount` SMs.
cublasStatus_t checkLtAlgo(const LtAlgo &algo, const LtProblem &problem, int smCount, size_t &workspaceBytes,
                           float &wavesCount);

/// The heuristic's candidates for `problem`, best first, within the workspace and waves limits.
std::vector<cublasLtMatmulHeuristicResult_t> ltHeuristicCandidates(const LtProblem &problem, int smCount,
                                                                   uint64_t maxWorkspaceBytes, float maxWavesCount);

/// Keeps, in order, the first of `candidates` of each distinct computation, unless the test hook asks
/// for every configuration (Note [One candidate per computation]).
void keepOneCandidatePerComputation(std::vector<cublasLtMatmulHeuristicResult_t> &candidates);

/// The multiprocessors a problem is planned for: the descriptor's target when set, else the device's.
int ltPlanningSmCount(const LtProblem &problem, int device);

}  // namespace VexaEmulation
