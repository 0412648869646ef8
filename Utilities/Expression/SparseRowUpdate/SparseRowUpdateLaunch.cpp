// Launching a compiled sparse-row update directly or recording it into a CUDA graph whose replays
// size the grid from the device-side row count.
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdatePlan.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/CudaDriver/CudaDriverApi.h"
#include "Utilities/CudaDriver/CudaDriverStatus.h"
#include "Utilities/CudaDriver/CudaGraphDynamicGrid.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdateValidation.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Strips const because the argument vectors hold plain void pointers, and the kernel writes
// through the output ones although the slots arrive as const references.
void *devicePointer(const Tensor &tensor) { return const_cast<void *>(tensor.getMemPtr<void>()); }

// Typed uint64_t so that std::min against the element count in geometryFor deduces a single type.
constexpr uint64_t kBlockThreads = 256;

struct LaunchGeometry {
    uint64_t itemsPerRow = 0;
    uint32_t block = 0;
    uint32_t grid = 0;
};

/// 256 threads per block (fewer for a smaller domain), enough blocks for the whole capacity.
LaunchGeometry geometryFor(uint64_t elements, uint64_t itemsPerRow) {
    LaunchGeometry geometry;
    geometry.itemsPerRow = itemsPerRow;
    // The element count must be nonzero: zero gives a block of 0 and the next line divides by it,
    // so both callers deal with an empty domain first. With 100 elements the block is 100 and the
    // grid 1. With 1000 the block is 256 and the grid (1000 + 255) / 256 = 4, which is 1024
    // threads, 24 of them past the domain.
    geometry.block = static_cast<uint32_t>(std::min(elements, kBlockThreads));
    const uint64_t grid = (elements + geometry.block - 1) / geometry.block;
    // Tested while the value is still 64-bit; after the cast an oversized grid would have wrapped
    // to a smaller one and left rows without threads.
    if (grid > std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("Sparse row update launch grid exceeds uint32_t range.");
    geometry.grid = static_cast<uint32_t>(grid);
    return geometry;
}

// A default-constructed or moved-from plan has a null kernel and is stopped here, before its other
// fields are used.
void requireCompiled(const SparseRowUpdatePlan &plan) {
    if (plan.kernel == nullptr)
        throw std::runtime_error("Sparse row update plan has not been compiled.");
}

}  // namespace

// Works in two passes: the first collects the values, the second collects their addresses in the
// kernel's parameter order, which is rows, numRows, the inputs in slot order, then the outputs.
SparseRowUpdateKernelArgs buildSparseRowUpdateKernelArgs(const Tensor &rows, const Tensor &numRows,
                                                         const std::vector<SparseRowUpdatePlan::RuntimeInputSlot> &inputSlots,
                                                         const std::vector<SparseRowUpdatePlan::RuntimeOutputSlot> &outputSlots,
                                                         const std::unordered_map<std::string, float> &runtimeScalars) {
    SparseRowUpdateKernelArgs kernelArgs;
    // The input count is an upper bound for both vectors, since each input slot lands in just one
    // of them.
    kernelArgs.tensorPointers.reserve(inputSlots.size());
    kernelArgs.scalarValues.reserve(inputSlots.size());
    kernelArgs.outputPointers.reserve(outputSlots.size());
    kernelArgs.rowsPointer = devicePointer(rows);
    kernelArgs.numRowsPointer = devicePointer(numRows);
    for (const SparseRowUpdatePlan::RuntimeInputSlot &slot : inputSlots) {
        if (slot.kind == NamedInput::Kind::TENSOR) {
            kernelArgs.tensorPointers.push_back(devicePointer(slot.tensor));
        } else if (slot.kind == NamedInput::Kind::RUNTIME_SCALAR) {
            const auto value = runtimeScalars.find(slot.name);
            if (value == runtimeScalars.end())
                throw std::invalid_argument("Sparse row update missing runtime scalar '" + slot.name + "'.");
            kernelArgs.scalarValues.push_back(value->second);
        } else {
            throw std::runtime_error("Sparse row update encountered unsupported runtime input kind.");
        }
    }
    for (const SparseRowUpdatePlan::RuntimeOutputSlot &slot : outputSlots)
        kernelArgs.outputPointers.push_back(devicePointer(slot.tensor));

    // Addresses are taken only now that no vector grows any more.
    kernelArgs.args.reserve(inputSlots.size() + outputSlots.size() + 2);
    kernelArgs.args.push_back(&kernelArgs.rowsPointer);
    kernelArgs.args.push_back(&kernelArgs.numRowsPointer);
    // The first pass filled both vectors in slot order, so one cursor per vector finds each value
    // again. Slots tensor, scalar, tensor yield tensorPointers[0], scalarValues[0],
    // tensorPointers[1].
    size_t nextScalar = 0, nextTensor = 0;
    for (const SparseRowUpdatePlan::RuntimeInputSlot &slot : inputSlots) {
        // The else branch can take the slot for a tensor because the first pass threw on other
        // kinds.
        if (slot.kind == NamedInput::Kind::RUNTIME_SCALAR)
            kernelArgs.args.push_back(&kernelArgs.scalarValues[nextScalar++]);
        else
            kernelArgs.args.push_back(&kernelArgs.tensorPointers[nextTensor++]);
    }
    // Iterates by reference: a copy would put the address of the loop variable into args instead
    // of that of the stored pointer.
    for (void *&pointer : kernelArgs.outputPointers)
        kernelArgs.args.push_back(&pointer);
    return kernelArgs;
}

void SparseRowUpdatePlan::run(const std::unordered_map<std::string, float> &runtimeScalars, Stream stream) const {
    requireCompiled(*this);
    VEXA_CHECK(rows.isInitialized());
    VEXA_CHECK(numRows.isInitialized());
    const uint64_t itemsPerRow = sparseRowUpdateItemsPerRow(embeddingDim, vectorLanes);
    const uint64_t elements = sparseRowUpdateCheckedProduct(rowCapacity, itemsPerRow, "max launch elements");
    // An empty domain is a silent no-op here, and it must return before geometryFor, which cannot
    // take zero elements.
    if (elements == 0)
        return;
    // With a capacity of 1000 rows and 16 items per row there are 16000 elements, hence 63 blocks
    // of 256, however few rows are active.
    const LaunchGeometry geometry = geometryFor(elements, itemsPerRow);
    SparseRowUpdateKernelArgs kernelArgs =
        buildSparseRowUpdateKernelArgs(rows, numRows, inputSlots, outputSlots, runtimeScalars);
    CUresult status = CUDA_SUCCESS;
    {
        ScopedGpu scopedGpu(gpuNum);
        // The driver copies the parameter values during this call, so kernelArgs may die when run
        // returns even though the kernel may not have started. The final null is the alternative
        // way of passing arguments, unused with a parameter array.
        status = CudaDriverApi::instance().cuLaunchKernel(kernel, geometry.grid, 1, 1, geometry.block, 1, 1, 0,
                                                          stream.getStream(), kernelArgs.args.data(), nullptr);
    }
    // Reported once the caller's device is current again.
    if (status != CUDA_SUCCESS)
        throwFailedStatus(status, __FILE__, __LINE__,
                          "cuLaunchKernel(kernel, grid, 1, 1, block, 1, 1, 0, stream, kernelArgs.args.data(), nullptr)");
}

void SparseRowUpdatePlan::capture(CudaGraphCaptureBuilder &builder, CapturedSparseRowUpdate &captured,
                                  const std::unordered_map<std::string, float> &runtimeScalars) const {
    requireCompiled(*this);
    VEXA_CHECK(rows.isInitialized());
    VEXA_CHECK(numRows.isInitialized());
    // These checks come before anything is recorded, so a rejected call leaves the builder's graph
    // as it was.
    if (captured.nodeHandle.getDeviceNode() == nullptr || !captured.gridUpdateErrors.isInitialized())
        throw std::invalid_argument(
            "Sparse row update graph capture requires a preallocated target-node handle. Allocate "
            "CapturedSparseRowUpdate before stream capture begins.");
    if (captured.nodeHandle.getGpuNum() != gpuNum)
        throw std::invalid_argument("Sparse row update graph capture target-node handle must live on the compiled plan GPU.");
    if (builder.getStream().getGpuNum() != gpuNum)
        throw std::invalid_argument("Sparse row update graph capture stream must be on the compiled plan GPU.");
    const uint64_t itemsPerRow = sparseRowUpdateItemsPerRow(embeddingDim, vectorLanes);
    const uint64_t elements = sparseRowUpdateCheckedProduct(rowCapacity, itemsPerRow, "max graph launch elements");
    // Unlike run, an empty domain is an error, because there would be no kernel node to hand back
    // in captured.deviceNode.
    if (elements == 0)
        throw std::runtime_error("Sparse row update graph capture requires a non-empty launch domain.");
    const LaunchGeometry geometry = geometryFor(elements, itemsPerRow);

    // Captured first, the grid update runs before the kernel at every replay and shrinks its grid
    // to the row count of that moment.
    DynamicGrid1DFromScalarDescriptor gridUpdate;
    // The handle does not name the kernel node yet: that node is created at the end of this
    // method, and the caller uploads it into the handle after instantiation.
    gridUpdate.targetNode = &captured.nodeHandle;
    gridUpdate.countTensor = numRows;
    // Items per row and block size turn a row count into blocks: 100 active rows of 16 items are
    // 1600 items, which need 7 blocks of 256. The block size must equal the one the kernel is
    // launched with, or the grid would cover the wrong number of items.
    gridUpdate.itemsPerCount = itemsPerRow;
    gridUpdate.targetBlockDimX = geometry.block;
    // A count of zero still launches one block, since CUDA does not accept an empty grid; the
    // kernel's own check of the count leaves that block without work.
    gridUpdate.minGridDimX = 1;
    // A count above the capacity cannot push the grid past the size computed for the full row
    // list.
    gridUpdate.maxGridDimX = geometry.grid;
    gridUpdate.errorWord = captured.gridUpdateErrors;
    launchUpdateDeviceGrid1DFromScalar(gridUpdate, builder.getStream());

    SparseRowUpdateKernelArgs kernelArgs =
        buildSparseRowUpdateKernelArgs(rows, numRows, inputSlots, outputSlots, runtimeScalars);
    ScopedGpu scopedGpu(gpuNum);
    CudaGraphKernelLaunch launch;
    launch.function = kernel;
    // The capacity's grid until the first update: a refused update leaves a grid that covers it all.
    launch.gridDim = dim3(geometry.grid, 1, 1);
    launch.blockDim = dim3(geometry.block, 1, 1);
    launch.sharedMemBytes = 0;
    launch.kernelParams = kernelArgs.args.data();
    // The returned node is what the caller must publish into nodeHandle; until then the recorded
    // grid update has no target.
    captured.deviceNode = builder.captureDeviceUpdatableKernel(launch);
}

CapturedSparseRowUpdate::CapturedSparseRowUpdate(int32_t gpuNum)
    : nodeHandle(gpuNum), gridUpdateErrors(TensorPlacement(TensorPlacement::MemDevices::GPU, gpuNum),
                                           TensorDescriptor(DataType::UINT32, {1})) {
    // The legacy stream belongs to the current device, so the GPU must be switched before both the
    // clear and the wait.
    ScopedGpu scopedGpu(gpuNum);
    // The clear runs on the legacy stream, which the non-blocking streams that replay the graph do not
    // wait for: it must be done before the word is handed to them.
    VEXA_CHECK_STATUS(cudaMemset(gridUpdateErrors.getMemPtr<void>(), 0, sizeof(uint32_t)));
    VEXA_CHECK_STATUS(cudaStreamSynchronize(cudaStreamLegacy));
}

void CapturedSparseRowUpdate::checkGridUpdates(Stream stream) const {
    if (!gridUpdateErrors.isInitialized())
        throw std::invalid_argument("Sparse row update grid check requires a CapturedSparseRowUpdate built on a GPU.");
    // The copy below is asynchronous and writes into this local, so the stream must be
    // synchronized before the value is read or the function returns.
    uint32_t errors = 0;
    {
        ScopedGpu scopedGpu(stream.getGpuNum());
        void *word = const_cast<void *>(gridUpdateErrors.getMemPtr<void>());
        VEXA_CHECK_STATUS(cudaMemcpyAsync(&errors, word, sizeof(errors), cudaMemcpyDeviceToHost, stream.getStream()));
        // Queued behind the copy on the same stream, so the old value is read before it is
        // cleared. The clear happens before the throw below, so one failure is reported by one
        // check and not again by the next.
        VEXA_CHECK_STATUS(cudaMemsetAsync(word, 0, sizeof(uint32_t), stream.getStream()));
        VEXA_CHECK_STATUS(cudaStreamSynchronize(stream.getStream()));
    }
    if ((errors & DYNAMIC_GRID_UPDATE_FAILED) != 0)
        throw std::runtime_error(
            "Sparse row update graph replay could not resize its kernel's grid on the device; the kernel ran with "
            "its previous grid.");
}

}  // namespace VexaImplementation
