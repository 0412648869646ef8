// CUDA source of the generated embedding lookup kernels: the exact variant (one warp per lookup,
// rows a whole number of warp-wide vector steps) and the tiny variant (groups of lanes per lookup,
// rows of at most 32 elements). Shape values are compile-time constants of the text; the same
// arguments always give the same text, which is part of the compiled-kernel cache key.
#pragma once

#include "Utilities/TensorOperations/Embedding/EmbeddingLookupTypes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace VexaImplementation {

/// The fixed shape of one generated kernel.
struct GeneratedEmbeddingShape {
    DataType indexDataType = DataType::UINT32;
    DataType valueDataType = DataType::FP32;
    bool hasPadding = false;
    uint64_t numIndices = 0;
    uint64_t vocabularySize = 0;
    uint64_t embeddingDim = 0;
    uint64_t paddingIndex = 0;
};

/// The exact kernel "embedding_lookup" with `elementsPerLane` elements per lane. std::runtime_error
/// when embeddingDim is not a multiple of 32 * elementsPerLane or a type is unsupported,
/// std::invalid_argument for a bad ragged extent.
std::string generatedEmbeddingExactSource(const GeneratedEmbeddingShape &shape, uint32_t elementsPerLane,
                                          const std::optional<RaggedRuntimeExtent> &raggedRuntimeExtent,
                                          const EmbeddingForwardEpilogue &epilogue);
/// The tiny kernel; `vectorAccess` false keeps every access element-wise (weights or output not
/// aligned to the lane vector). std::runtime_error for embeddingDim 0 or above 32.
std::string generatedEmbeddingTinySource(const GeneratedEmbeddingShape &shape, bool vectorAccess,
                                         const std::optional<RaggedRuntimeExtent> &raggedRuntimeExtent,
                                         const EmbeddingForwardEpilogue &epilogue);

/// Byte alignment of the lane vector of `elementsPerLane` values of `valueDataType` (at most 16).
uint32_t generatedEmbeddingLaneVectorAlignment(DataType valueDataType, uint32_t elementsPerLane);

}  // namespace VexaImplementation
