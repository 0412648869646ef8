// Compiling a sparse-row update into a loaded kernel, and the plan's ownership of its module.
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdatePlan.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/CudaDriver/CudaDriverApi.h"
#include "Utilities/CudaDriver/CudaDriverStatus.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdateKernelSource.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdateValidation.h"

#include <stdexcept>

namespace VexaImplementation {

std::unique_ptr<SparseRowUpdatePlan> SparseRowUpdatePlan::compile(
    PhysicalOutputs outputs, const Tensor &rows, const Tensor &numRows,
    const std::unordered_map<std::string, SparseRowUpdateTensorBinding> &bindings,
    const std::unordered_map<std::string, Tensor> &outputTensors, int gpuNum) {
    // A module lives in one device's context, and every bound tensor lives on the GPU of rows: a
    // kernel loaded elsewhere could not address them.
    if (rows.isInitialized() && rows.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU &&
        rows.getPlacement().getDeviceNum() != gpuNum)
        throw std::invalid_argument("Sparse row update compile GPU " + std::to_string(gpuNum) +
                                    " must be the GPU of the rows tensor (" +
                                    std::to_string(rows.getPlacement().getDeviceNum()) + ").");
    SparseRowUpdateFusionBuild build = validateSparseRowUpdate(std::move(outputs), rows, numRows, bindings,
                                                               outputTensors, SparseRowUpdateEntryPoint::Compile, nullptr);
    const uint64_t D = build.embeddingDim;
    const std::string kernelName = sparseRowUpdateKernelName(build.vocabularySize, D, build.rowDType);
    const std::string source =
        emitKernelSource(build.outputs, build.inputSlots, build.outputSlots, build.rowDType, D, kernelName,
                         SparseRowUpdateKernelBounds{build.rowCapacity, build.vocabularySize});

    ScopedGpu scopedGpu(gpuNum);
    VEXA_CHECK_STATUS(cudaFree(nullptr));
    // The module is loaded through the driver, into the device's primary context.
    ensureCudaContextCurrent(gpuNum);
    // The compile target of the GPU; update kernels are built with fast math, as fused equations are.
    const EquationSignature signature =
        FusedEquation::buildSignature(static_cast<uint32_t>(build.inputSlots.size()), gpuNum, true);
    const std::vector<char> cubin =
        EquationCompiler::linkToCubin(EquationCompiler::compileToLtoIr(source, kernelName, signature), signature);

    auto plan = std::make_unique<SparseRowUpdatePlan>();
    plan->kernelName = kernelName;
    plan->gpuNum = gpuNum;
    plan->vectorLanes = sparseRowUpdateUsesVector4(D) ? 4 : 1;
    plan->rowCapacity = build.rowCapacity;
    plan->vocabularySize = build.vocabularySize;
    plan->embeddingDim = D;
    plan->rowDType = build.rowDType;
    plan->rows = rows;
    plan->numRows = numRows;
    plan->inputSlots = std::move(build.inputSlots);
    plan->outputSlots = std::move(build.outputSlots);
    plan->outputTensors.max_load_factor(1.0f);
    for (const RuntimeOutputSlot &slot : plan->outputSlots)
        plan->outputTensors[slot.name] = slot.tensor;

    // The plan owns the module from the moment it is loaded; a failed lookup unloads it with the plan.
    const CudaDriverApi &driver = CudaDriverApi::instance();
    CUresult status = driver.cuModuleLoadData(&plan->module, cubin.data());
    if (status != CUDA_SUCCESS)
        throwFailedStatus(status, __FILE__, __LINE__, "cuModuleLoadData(&plan->module, cubin.data())");
    status = driver.cuModuleGetFunction(&plan->kernel, plan->module, plan->kernelName.c_str());
    if (status != CUDA_SUCCESS)
        throwFailedStatus(status, __FILE__, __LINE__,
                          "cuModuleGetFunction(&plan->kernel, plan->module, kernelName.c_str())");
    return plan;
}

std::vector<std::string> SparseRowUpdatePlan::outputNames() const {
    std::vector<std::string> names;
    names.reserve(outputSlots.size());
    for (const RuntimeOutputSlot &slot : outputSlots)
        names.push_back(slot.name);
    return names;
}

void SparseRowUpdatePlan::unloadModuleNoThrow() noexcept {
    if (module == nullptr)
        return;
    try {
        const CUresult status = CudaDriverApi::instance().cuModuleUnload(module);
        (void)VEXA_CHECK_STATUS_NOTHROW(status, "SparseRowUpdatePlan", "cuModuleUnload(module)");
    } catch (...) {
        // The driver table could not be built; nothing more can be done for this module.
    }
    module = nullptr;
    kernel = nullptr;
}

SparseRowUpdatePlan::~SparseRowUpdatePlan() { unloadModuleNoThrow(); }

SparseRowUpdatePlan::SparseRowUpdatePlan(SparseRowUpdatePlan &&other) noexcept { *this = std::move(other); }

SparseRowUpdatePlan &SparseRowUpdatePlan::operator=(SparseRowUpdatePlan &&other) noexcept {
    if (this == &other)
        return *this;
    unloadModuleNoThrow();
    module = other.module;
    kernel = other.kernel;
    kernelName = std::move(other.kernelName);
    gpuNum = other.gpuNum;
    rowCapacity = other.rowCapacity;
    vocabularySize = other.vocabularySize;
    embeddingDim = other.embeddingDim;
    vectorLanes = other.vectorLanes;
    rowDType = other.rowDType;
    rows = std::move(other.rows);
    numRows = std::move(other.numRows);
    inputSlots = std::move(other.inputSlots);
    outputSlots = std::move(other.outputSlots);
    outputTensors = std::move(other.outputTensors);
    other.module = nullptr;
    other.kernel = nullptr;
    return *this;
}

}  // namespace VexaImplementation
