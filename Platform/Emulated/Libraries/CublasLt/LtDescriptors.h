// The emulated cuBLASLt descriptors: what a matmul descriptor, a matrix layout, a preference and an
// algorithm hold. Each lives inside the toolkit's own opaque struct (so cublasLt*Init on caller
// memory works as with the real library) and starts with a magic word that tells a live descriptor
// from stray memory.
#pragma once

#include <cublasLt.h>

#include <cstddef>
#include <cstdint>

namespace VexaEmulation {

inline constexpr uint32_t kLtMatmulDescMagic = 0x4c744d44u;   // "LtMD"
inline constexpr uint32_t kLtLayoutMagic = 0x4c744c59u;       // "LtLY"
inline constexpr uint32_t kLtPreferenceMagic = 0x4c745046u;   // "LtPF"
inline constexpr uint32_t kLtAlgoMagic = 0x4c74414cu;         // "LtAL"

struct LtMatmulDesc {
    uint32_t magic;
    uint32_t created;  // 1: made by Create (Destroy frees it); 0: initialised on caller memory
    int32_t computeType;
    int32_t scaleType;
    int32_t pointerMode;
    int32_t transA;
    int32_t transB;
    int32_t transC;
    int32_t fillMode;
    uint32_t epilogue;
    int32_t smCountTarget;
    int32_t auxDataType;   // -1: the type of D
    int32_t biasDataType;  // -1: the type of D (C for FP8 outputs)
    int32_t aScaleMode;
    int32_t bScaleMode;
    int32_t cScaleMode;
    int32_t dScaleMode;
    int32_t auxScaleMode;
    int32_t dOutScaleMode;
    int8_t fastAccum;
    const void *bias;
    void *aux;
    const void *aScale;
    const void *bScale;
    const void *cScale;
    const void *dScale;
    void *amaxD;
    void *auxScale;
    void *auxAmax;
    void *dOutScale;
    void *emulationDesc;
    int64_t biasBatchStride;
    int64_t auxLd;
    int64_t auxBatchStride;
    int64_t alphaVectorBatchStride;
};
static_assert(sizeof(LtMatmulDesc) <= sizeof(cublasLtMatmulDescOpaque_t));

struct LtLayout {
    uint32_t magic;
    uint32_t type;
    int32_t order;
    int32_t batchCount;
    uint32_t batchMode;
    uint32_t created;
    uint64_t rows;
    uint64_t cols;
    int64_t ld;
    int64_t stride;
    int64_t planeOffset;
};
static_assert(sizeof(LtLayout) <= sizeof(cublasLtMatrixLayoutOpaque_t));

struct LtPreference {
    uint32_t magic;
    uint32_t created;
    uint32_t searchMode;
    uint32_t reductionSchemeMask;
    uint32_t minAlignment[4];  // A, B, C, D
    float maxWavesCount;
    uint64_t maxWorkspaceBytes;
    uint64_t implMask;
};
static_assert(sizeof(LtPreference) <= sizeof(cublasLtMatmulPreferenceOpaque_t));

/// An algorithm: the operation types it was made for and its configuration.
struct LtAlgo {
    uint32_t magic;
    int32_t computeType;
    int32_t scaleType;
    int32_t aType;
    int32_t bType;
    int32_t cType;
    int32_t dType;
    int32_t algoId;
    uint32_t tileId;
    int32_t splitK;
    uint32_t reductionScheme;
    uint32_t swizzle;
    uint32_t customOption;
    uint32_t stagesId;
    uint16_t innerShapeId;
    uint16_t clusterShapeId;
};
static_assert(sizeof(LtAlgo) <= sizeof(cublasLtMatmulAlgo_t));

/// The live descriptor behind a handle, or null when it is null or holds no descriptor.
LtMatmulDesc *ltMatmulDesc(cublasLtMatmulDesc_t desc);
LtLayout *ltLayout(cublasLtMatrixLayout_t layout);
LtPreference *ltPreference(cublasLtMatmulPreference_t preference);
const LtAlgo *ltAlgo(const cublasLtMatmulAlgo_t *algo);
LtAlgo *ltAlgo(cublasLtMatmulAlgo_t *algo);

}  // namespace VexaEmulation
