// A generated kernel loaded as a driver module, with everything its launches need to know.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/NamedInput.h"
#include "Utilities/Expression/EquationCompiler/EquationSignature.h"
#include "Utilities/Expression/Ragged/RaggedRuntimeExtentSource.h"

#include <cuda.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// Created by EquationCompiler::loadCubin (or, without a module, by the fused-stage compiler for a
/// stage whose kernels are built per broadcast group) and always held by std::shared_ptr: the
/// compiled-equation cache, compiled stages and runners share it. Not copyable: it owns its module.
struct CompiledEquation {
    /// The key the object was built for.
    EquationCacheKey key;
    /// The loaded module, owned; null when there is none.
    CUmodule module = nullptr;
    /// The entry point inside `module`.
    CUfunction kernel = nullptr;
    std::string kernelName;
    /// 0 flat launch, 2 specialized broadcast, 3 tiled transpose.
    int32_t launchKind = 0;
    /// Groups of a specialized-broadcast launch.
    int32_t broadcastGroupCount = 0;
    uint32_t flatElementsPerThread = 1;
    uint32_t tiledTransposePackScalars = 1;
    /// The flat kernel takes a 32-bit element count.
    bool flatUInt32Numel = false;
    /// The tiled-transpose kernel uses 32-bit index arithmetic.
    bool tiledUInt32Indexing = true;
    /// The kernel reads a ragged run-time extent on the device; its grid is occupancy-limited.
    bool deviceRuntimeExtent = false;
    RaggedRuntimeExtentSource raggedExtentSource = RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT;
    /// The largest grid of a ragged fused launch: one full wave of resident blocks.
    uint32_t occupancyGridBlocks = 0;
    /// Launch details of a specialized-broadcast tiled logical-transpose consumer.
    int32_t tiledLogicalTransposeConsumer = 0;
    int32_t consumerSlotBytes = 4;
    int32_t consumerDensePackedInputLoadCount = 0;
    int32_t consumerVectorizedOutputCount = 0;
    /// The device whose context holds `module`.
    int32_t deviceNum = 0;
    /// Per input slot, the elements a tensor bound to it must hold: none for exactly as many as the
    /// launch computes (the slots read element by element), a value for at least that many (row
    /// partitions read at one index, per-channel inputs). Empty: every tensor slot is element-wise.
    std::vector<std::optional<uint64_t>> inputLeastElements;
    /// The dims and element strides a kernel generated for its bound tensors' layouts reads one tensor
    /// slot with: a specialised-broadcast kernel addresses views through their strides.
    struct InputLayout {
        std::vector<uint64_t> dims;
        std::vector<uint64_t> strides;
    };
    /// Per input slot, the layout the kernel reads it with; none where it reads the slot densely.
    /// Empty: every tensor slot is read densely.
    std::vector<std::optional<InputLayout>> inputReadLayouts;
    /// Batch x channels of a padded-ragged pointwise kernel, whose element count must be a multiple
    /// of it; 0 for every other kernel.
    uint64_t paddedRowChannels = 0;
    /// Kind and compiled element type of each input slot, element type of each output.
    std::vector<NamedInput::Kind> inputKinds;
    std::vector<DataType> inputDTypes;
    std::vector<DataType> outputDTypes;

    CompiledEquation() = default;
    CompiledEquation(const CompiledEquation &) = delete;
    CompiledEquation &operator=(const CompiledEquation &) = delete;
    /// Unloads `module` when there is one; a failed unload is reported on standard error, never
    /// thrown.
    ~CompiledEquation();
};

}  // namespace VexaImplementation
