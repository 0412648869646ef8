// The emulated cuBLASLt's algorithm families, their checks and the heuristic's enumeration.
//
// Note [One candidate per computation]
// Here an algorithm's tile, stages, swizzle and custom option, and the choice among ids 0, 1 and 3,
// change what the heuristic reports (wave counts, the capability attributes) but not what runs: every
// one of them is the same host product. What does differ is split-K (its partial products go through
// the workspace and are summed in slice order, so each split count gives bits and a workspace need of
// its own) and a family's capabilities (id 2 writes in place only, has no strided batches and few
// epilogues, so it refuses calls the others run). The heuristic used to list every configuration,
// up to 98 for a small product, and the measured kernel contest ran each of them 25 times and more
// for the same code: 8 to 64 ms of each contest, eight of them in a small network's first training
// step. So it lists the first (best placed) configuration of each distinct computation: a few
// candidates, as a GPU library gives for a small problem, among which each computation a former
// winner could make is still present. A test hook (setLtHeuristicListsEveryConfiguration) lists them
// all again, for tests of how callers handle many candidates.
#include "Libraries/CublasLt/LtAlgorithms.h"

#include "Runtime/EmulatedDevices.h"

#include <VexaEmulation/TestHooks.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <set>
#include <tuple>

namespace VexaEmulation {

namespace {

constexpr uint32_t kAllEpilogues = 0xffffffffu;
constexpr uint32_t kBasicEpilogues = CUBLASLT_EPILOGUE_DEFAULT | CUBLASLT_EPILOGUE_RELU | CUBLASLT_EPILOGUE_BIAS;

uint64_t roundUp256(uint64_t bytes) { return (bytes + 255) / 256 * 256; }

std::atomic<bool> &listEveryConfiguration() {
    static std::atomic<bool> enabled{false};
    return enabled;
}

bool epilogueAllowed(const LtAlgorithmFamily &family, uint32_t epilogue) {
    if (family.epilogueMask == kAllEpilogues || epilogue == CUBLASLT_EPILOGUE_DEFAULT) return true;
    return (epilogue & ~family.epilogueMask) == 0;
}

}  // namespace

const std::vector<LtAlgorithmFamily> &ltAlgorithmFamilies() {
    static const std::vector<LtAlgorithmFamily> *families = new std::vector<LtAlgorithmFamily>{
        {0,
         {CUBLASLT_MATMUL_TILE_32x32, CUBLASLT_MATMUL_TILE_64x64, CUBLASLT_MATMUL_TILE_128x64},
         {CUBLASLT_MATMUL_STAGES_16x3, CUBLASLT_MATMUL_STAGES_32x3},
         true, 1, 0, true, true, kAllEpilogues},
        {1,
         {CUBLASLT_MATMUL_TILE_64x128, CUBLASLT_MATMUL_TILE_128x128, CUBLASLT_MATMUL_TILE_128x256,
          CUBLASLT_MATMUL_TILE_256x128},
         {CUBLASLT_MATMUL_STAGES_32x4, CUBLASLT_MATMUL_STAGES_32x5},
         true, 1, 0, true, true, kAllEpilogues},
        {2,
         {CUBLASLT_MATMUL_TILE_64x64, CUBLASLT_MATMUL_TILE_128x128},
         {CUBLASLT_MATMUL_STAGES_16x2},
         false, 0, 0, false, false, kBasicEpilogues},
        {3,
         {CUBLASLT_MATMUL_TILE_128x128, CUBLASLT_MATMUL_TILE_256x64},
         {CUBLASLT_MATMUL_STAGES_32x3},
         true, 0, 2, true, true, kAllEpilogues},
    };
    return *families;
}

const LtAlgorithmFamily *ltAlgorithmFamily(int32_t id) {
    for (const LtAlgorithmFamily &family : ltAlgorithmFamilies())
        if (family.id == id) return &family;
    return nullptr;
}

void ltTileShape(uint32_t tileId, int &rows, int &cols) {
    static const int shapes[][2] = {{0, 0},    {8, 8},    {8, 16},   {16, 8},   {8, 32},   {16, 16},  {32, 8},
                                    {8, 64},   {16, 32},  {32, 16},  {64, 8},   {32, 32},  {32, 64},  {64, 32},
                                    {32, 128}, {64, 64},  {128, 32}, {64, 128}, {128, 64}, {64, 256}, {128, 128},
                                    {256, 64}, {64, 512}, {128, 256}, {256, 128}, {512, 64}};
    if (tileId >= sizeof(shapes) / sizeof(shapes[0])) {
        rows = cols = 0;
        return;
    }
    rows = shapes[tileId][0];
    cols = shapes[tileId][1];
}

LtAlgo makeLtAlgo(const LtAlgorithmFamily &family, int32_t compute, int32_t scale, int32_t a, int32_t b, int32_t c,
                  int32_t d) {
    LtAlgo algo;
    std::memset(&algo, 0, sizeof(algo));
    algo.magic = kLtAlgoMagic;
    algo.computeType = compute;
    algo.scaleType = scale;
    algo.aType = a;
    algo.bType = b;
    algo.cType = c;
    algo.dType = d;
    algo.algoId = family.id;
    algo.tileId = CUBLASLT_MATMUL_TILE_UNDEFINED;  // the family's first tile
    algo.splitK = 1;
    algo.reductionScheme = CUBLASLT_REDUCTION_SCHEME_NONE;
    algo.stagesId = CUBLASLT_MATMUL_STAGES_UNDEFINED;
    return algo;
}

int ltPlanningSmCount(const LtProblem &problem, int device) {
    if (problem.desc.smCountTarget > 0) return problem.desc.smCountTarget;
    if (isValidDevice(device) && emulatedDeviceProperties(device).multiProcessorCount > 0)
        return emulatedDeviceProperties(device).multiProcessorCount;
    return 1;
}

cublasStatus_t checkLtAlgo(const LtAlgo &algo, const LtProblem &problem, int smCount, size_t &workspaceBytes,
                           float &wavesCount) {
    const LtAlgorithmFamily *family = ltAlgorithmFamily(algo.algoId);
    if (family == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    if (algo.computeType != problem.desc.computeType || algo.scaleType != problem.desc.scaleType ||
        algo.aType != static_cast<int32_t>(problem.a.type) || algo.bType != static_cast<int32_t>(problem.b.type) ||
        algo.cType != static_cast<int32_t>(problem.c.type) || algo.dType != static_cast<int32_t>(problem.d.type))
        return CUBLAS_STATUS_NOT_SUPPORTED;
    const uint32_t tile = algo.tileId == CUBLASLT_MATMUL_TILE_UNDEFINED ? family->tiles.front() : algo.tileId;
    if (std::find(family->tiles.begin(), family->tiles.end(), tile) == family->tiles.end())
        return CUBLAS_STATUS_INVALID_VALUE;
    if (algo.stagesId != CUBLASLT_MATMUL_STAGES_UNDEFINED &&
        std::find(family->stages.begin(), family->stages.end(), algo.stagesId) == family->stages.end())
        return CUBLAS_STATUS_INVALID_VALUE;
    if (algo.splitK < 1 || (algo.splitK > 1 && !family->splitK) || algo.swizzle > family->swizzleMax ||
        algo.customOption > family->customOptionMax)
        return CUBLAS_STATUS_INVALID_VALUE;
    if (algo.splitK > 1 && algo.reductionScheme != CUBLASLT_REDUCTION_SCHEME_COMPUTE_TYPE &&
        algo.reductionScheme != CUBLASLT_REDUCTION_SCHEME_OUTPUT_TYPE)
        return CUBLAS_STATUS_INVALID_VALUE;
    if (algo.splitK > problem.k) return CUBLAS_STATUS_NOT_SUPPORTED;
    if (problem.batchCount > 1 && !family->stridedBatch) return CUBLAS_STATUS_NOT_SUPPORTED;
    if (!epilogueAllowed(*family, problem.desc.epilogue)) return CUBLAS_STATUS_NOT_SUPPORTED;
    // Split-K keeps its fp32 partial products of one batch in the workspace.
    workspaceBytes = algo.splitK > 1 ? roundUp256(static_cast<uint64_t>(algo.splitK) * problem.m * problem.n * 4) : 0;
    int tileRows = 0, tileCols = 0;
    ltTileShape(tile, tileRows, tileCols);
    const double tiles = std::ceil(static_cast<double>(problem.m) / tileRows) *
                         std::ceil(static_cast<double>(problem.n) / tileCols) * algo.splitK * problem.batchCount;
    wavesCount = static_cast<float>(tiles / smCount);
    return CUBLAS_STATUS_SUCCESS;
}

std::vector<cublasLtMatmulHeuristicResult_t> ltHeuristicCandidates(const LtProblem &problem, int smCount,
                                                                   uint64_t maxWorkspaceBytes, float maxWavesCount) {
    struct Candidate {
        cublasLtMatmulHeuristicResult_t result;
        double score;
    };
    std::vector<Candidate> candidates;
    for (const LtAlgorithmFamily &family : ltAlgorithmFamilies()) {
        for (uint32_t tile : family.tiles) {
            for (int32_t splitK : {1, 2, 4, 8, 16}) {
                if (splitK > 1 && !family.splitK) break;
                for (uint32_t swizzle = 0; swizzle <= family.swizzleMax; ++swizzle) {
                    for (uint32_t custom = 0; custom <= family.customOptionMax; ++custom) {
                        LtAlgo algo = makeLtAlgo(family, problem.desc.computeType, problem.desc.scaleType,
                                                 problem.a.type, problem.b.type, problem.c.type, problem.d.type);
                        algo.tileId = tile;
                        algo.stagesId = family.stages.front();
                        algo.splitK = splitK;
                        algo.reductionScheme =
                            splitK > 1 ? CUBLASLT_REDUCTION_SCHEME_COMPUTE_TYPE : CUBLASLT_REDUCTION_SCHEME_NONE;
                        algo.swizzle = swizzle;
                        algo.customOption = custom;
                        size_t workspace = 0;
                        float waves = 0;
                        if (checkLtAlgo(algo, problem, smCount, workspace, waves) != CUBLAS_STATUS_SUCCESS) continue;
                        if (workspace > maxWorkspaceBytes) continue;
                        if (maxWavesCount > 0 && waves > maxWavesCount) continue;
                        Candidate candidate{};
                        std::memcpy(&candidate.result.algo, &algo, sizeof(algo));
                        candidate.result.workspaceSize = workspace;
                        candidate.result.state = CUBLAS_STATUS_SUCCESS;
                        candidate.result.wavesCount = waves;
                        // Prefer well-filled last waves, then fewer split-K partial sums.
                        const double fill = waves / std::ceil(std::max(waves, 1e-6f));
                        candidate.score = (1.0 - fill) + 0.05 * std::log2(static_cast<double>(splitK)) +
                                          0.01 * (swizzle + custom) + 0.001 * family.id;
                        candidates.push_back(candidate);
                    }
                }
            }
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &x, const Candidate &y) { return x.score < y.score; });
    std::vector<cublasLtMatmulHeuristicResult_t> results;
    results.reserve(candidates.size());
    for (const Candidate &candidate : candidates) results.push_back(candidate.result);
    return results;
}

void keepOneCandidatePerComputation(std::vector<cublasLtMatmulHeuristicResult_t> &candidates) {
    if (listEveryConfiguration().load()) return;
    // What a candidate computes, and what it refuses (Note [One candidate per computation]).
    using Computation = std::tuple<bool, bool, uint32_t, bool, int32_t, uint32_t>;
    std::set<Computation> seen;
    std::erase_if(candidates, [&](const cublasLtMatmulHeuristicResult_t &result) {
        const LtAlgo *algo = ltAlgo(&result.algo);
        const LtAlgorithmFamily *family = ltAlgorithmFamily(algo->algoId);
        return !seen.emplace(family->outOfPlace, family->stridedBatch, family->epilogueMask, family->splitK,
                             algo->splitK, algo->reductionScheme)
                    .second;
    });
}

bool setLtHeuristicListsEveryConfiguration(bool enabled) { return listEveryConfiguration().exchange(enabled); }

}  // namespace VexaEmulation
