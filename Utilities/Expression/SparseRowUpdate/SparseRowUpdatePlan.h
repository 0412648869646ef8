// Row-selective pointwise updates of [vocabulary, D] tables: a generated kernel applies one
// expression to exactly the rows that a device-side row list names (an optimizer step on an
// embedding table touches only the rows of the batch). The plan validates and compiles once; each
// update is one launch, or one device-updatable node of a CUDA graph whose grid follows the count.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/CudaDriver/CudaGraph.h"
#include "Utilities/Expression/Core/NamedInput.h"
#include "Utilities/Expression/Core/PhysicalOutputs.h"

#include <cuda.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

// Note [Sparse-row update addressing]
// Every tensor is dense, row-major, [rows, D]. An indexed tensor is a whole table [V, D]: logical
// row i of an update addresses its row rows[i]. A dense logical tensor is [C, D]: logical row i
// addresses row i. Outputs are always indexed. C, the capacity, is the first dimension of the dense
// logical inputs, or the length of `rows` without any. numRows[0] (on the device; the host never
// reads it) says how many entries of `rows` are active. Producers of row lists write V into vacant
// entries, so the row type must represent V. Generated kernels clamp the active count to C and skip
// any row id at or above V: a stale count or a vacant entry never writes outside the tables.

/// A tensor bound to an expression input by name.
struct SparseRowUpdateTensorBinding {
    Tensor tensor;
    /// 0 = dense logical rows, 1 = indexed rows.
    uint32_t indexing = 0;
};

/// The arguments of one launch; kept alive by the caller until the launch or capture returns.
struct SparseRowUpdateKernelArgs {
    std::vector<void *> tensorPointers;
    std::vector<void *> outputPointers;
    std::vector<float> scalarValues;
    /// The kernel's parameter array: addresses of rowsPointer, numRowsPointer, each input slot's
    /// value (in slot order), each output pointer.
    std::vector<void *> args;
    void *rowsPointer = nullptr;
    void *numRowsPointer = nullptr;
};

/// What a capture records and what the caller publishes after instantiation: construct it on the
/// plan's GPU before stream capture begins; after the graph is instantiated, upload `deviceNode`
/// into `nodeHandle` before the first replay.
struct CapturedSparseRowUpdate {
    DeviceUpdatableKernelNodeDeviceHandle nodeHandle;
    DeviceUpdatableKernelNode deviceNode;
    /// One UINT32: DYNAMIC_GRID_UPDATE_FAILED once a replay could not resize the kernel's grid
    /// (the kernel still covers every row; see Note [Sparse-row update grid stride]).
    Tensor gridUpdateErrors;

    CapturedSparseRowUpdate() = default;
    /// Allocates the node slot and the zeroed error word on `gpuNum`; blocks until the word is zeroed.
    explicit CapturedSparseRowUpdate(int32_t gpuNum);
    /// std::runtime_error when a replay since the last check could not resize the kernel's grid;
    /// clears the word either way. Blocks on `stream`, after the replays enqueued on it.
    void checkGridUpdates(Stream stream) const;
};

struct SparseRowUpdateFusionSource;

class SparseRowUpdatePlan {
   public:
    struct RuntimeInputSlot {
        std::string name;
        NamedInput::Kind kind = NamedInput::Kind::TENSOR;
        uint32_t indexing = 0;
        Tensor tensor;
        DataType dtype = DataType::FP32;
    };
    struct RuntimeOutputSlot {
        std::string name;
        Tensor tensor;
        DataType dtype = DataType::FP32;
    };

    /// Validates the expression and bindings, emits, compiles and loads the kernel on `gpuNum`, which
    /// must be the GPU of `rows`. Every call compiles anew. std::invalid_argument for bad bindings,
    /// std::runtime_error for malformed expressions and compile or driver failures.
    static std::unique_ptr<SparseRowUpdatePlan> compile(PhysicalOutputs outputs, const Tensor &rows,
                                                        const Tensor &numRows,
                                                        const std::unordered_map<std::string, SparseRowUpdateTensorBinding> &bindings,
                                                        const std::unordered_map<std::string, Tensor> &outputTensors,
                                                        int gpuNum);

    /// The same validation, then source fragments for splicing into another kernel; compiles
    /// nothing. `localInputs` maps dense logical inputs to the host kernel's float4 variables.
    static SparseRowUpdateFusionSource emitFusionSource(
        PhysicalOutputs outputs, const Tensor &rows, const Tensor &numRows,
        const std::unordered_map<std::string, SparseRowUpdateTensorBinding> &bindings,
        const std::unordered_map<std::string, Tensor> &outputTensors,
        const std::unordered_map<std::string, std::string> &localInputs);

    /// One launch sized for the whole capacity on `stream`; the kernel reads the active count on the
    /// device. Runtime scalars are looked up by input name; extra names are ignored.
    void run(const std::unordered_map<std::string, float> &runtimeScalars, Stream stream) const;
    /// Records the grid update and the kernel as a device-updatable node into the builder's capture.
    /// The node keeps the runtime scalar values of this call.
    void capture(CudaGraphCaptureBuilder &builder, CapturedSparseRowUpdate &captured,
                 const std::unordered_map<std::string, float> &runtimeScalars) const;

    std::vector<std::string> outputNames() const;

    SparseRowUpdatePlan() = default;
    ~SparseRowUpdatePlan();
    SparseRowUpdatePlan(SparseRowUpdatePlan &&other) noexcept;
    SparseRowUpdatePlan &operator=(SparseRowUpdatePlan &&other) noexcept;
    SparseRowUpdatePlan(const SparseRowUpdatePlan &) = delete;
    SparseRowUpdatePlan &operator=(const SparseRowUpdatePlan &) = delete;

    CUmodule module = nullptr;
    /// Null until compiled; a plan without a kernel counts as not compiled.
    CUfunction kernel = nullptr;
    std::string kernelName;
    int gpuNum = 0;
    uint64_t rowCapacity = 0;
    uint64_t vocabularySize = 0;
    uint64_t embeddingDim = 0;
    /// 4 for the vector-of-4 kernel, 1 for the scalar kernel.
    uint32_t vectorLanes = 1;
    DataType rowDType = DataType::UINT64;
    Tensor rows;
    Tensor numRows;
    std::vector<RuntimeInputSlot> inputSlots;
    std::vector<RuntimeOutputSlot> outputSlots;
    std::unordered_map<std::string, Tensor> outputTensors;

   private:
    void unloadModuleNoThrow() noexcept;
};

/// The argument block of one launch (see SparseRowUpdateKernelArgs). std::invalid_argument
/// "Sparse row update missing runtime scalar '<name>'." for a runtime scalar not in the map.
SparseRowUpdateKernelArgs buildSparseRowUpdateKernelArgs(const Tensor &rows, const Tensor &numRows,
                                                         const std::vector<SparseRowUpdatePlan::RuntimeInputSlot> &inputSlots,
                                                         const std::vector<SparseRowUpdatePlan::RuntimeOutputSlot> &outputSlots,
                                                         const std::unordered_map<std::string, float> &runtimeScalars);

/// Fragments of a fused update (see SparseRowUpdatePlan::emitFusionSource and Note [Fused
/// sparse-row update] in SparseRowUpdateFusionSource.cpp).
struct SparseRowUpdateFusionSource {
    /// Device functions to place before the host kernel.
    std::string deviceFunctions;
    /// The tail of the host kernel's parameter list; empty or starting with ", ".
    std::string parameterText;
    /// The statements updating one four-column vector of one row.
    std::string bodyText;
    /// The input slots that became parameters, in parameter order.
    std::vector<SparseRowUpdatePlan::RuntimeInputSlot> parameterInputs;
    /// Every output, in parameter order.
    std::vector<SparseRowUpdatePlan::RuntimeOutputSlot> outputs;
};

}  // namespace VexaImplementation
