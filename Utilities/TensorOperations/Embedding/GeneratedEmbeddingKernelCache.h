// Generated embedding lookup kernels compiled once per source and GPU and shared through a
// process-wide cache (no eviction; a cached kernel stays loaded for the life of the process).
#pragma once

#include "Utilities/TensorOperations/Embedding/EmbeddingForwardSource.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingKernels.h"

#include <memory>
#include <optional>

namespace VexaImplementation {

/// The exact kernel for `shape` on `deviceNum`, from the cache or compiled and loaded now (the
/// GPU's primary context is made current on the calling thread; the current device is restored).
std::shared_ptr<GeneratedEmbeddingKernel> compileGeneratedEmbeddingExactKernel(
    const GeneratedEmbeddingShape &shape, uint32_t elementsPerLane, int deviceNum,
    const std::optional<RaggedRuntimeExtent> &raggedRuntimeExtent, const EmbeddingForwardEpilogue &epilogue);
/// The same for the tiny kernel.
std::shared_ptr<GeneratedEmbeddingKernel> compileGeneratedEmbeddingTinyKernel(
    const GeneratedEmbeddingShape &shape, bool vectorAccess, int deviceNum,
    const std::optional<RaggedRuntimeExtent> &raggedRuntimeExtent, const EmbeddingForwardEpilogue &epilogue);

}  // namespace VexaImplementation
