// The equation runner: argument checks, the kernel parameter array and the flat and tiled launch
// geometry of compiled fused kernels.
#include "Utilities/Expression/EquationRunner.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/CudaDriver/CudaDriverApi.h"
#include "Utilities/CudaDriver/CudaDriverStatus.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/LaunchScratch.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

// Note [Equation runner checks]
// A generated kernel trusts its arguments completely: it reads and writes numel elements (or
// B x R x C for a tiled transpose) at each tensor's first element. So besides the kind, type and
// GPU of every argument, the runner checks what the kernel will touch: every tensor is dense (a
// strided view would be read as if it were dense), unless the kernel was generated for the view's
// layout and reads the slot at recorded dims and strides (inputReadLayouts of a specialised-broadcast
// kernel), which the tensor must then have exactly, so that the kernel reads the view's own elements
// and nothing else; every output holds exactly the launch's element count,
// every element-wise input as many, and an input read at fixed positions (a row partition, a
// per-channel vector) at least as many as the kernel reads. A launch over no element launches
// nothing; a padded-ragged count that is not a whole number of batch x channels rows is refused
// rather than left to the kernel, which would write nothing. A specialised-broadcast kernel
// (launch kind 2) reads its inputs through broadcast strides and writes groups of outputs of their
// own sizes: its element count is the largest output's, and input counts are checked only as far as
// its compiled record states them (inputLeastElements).

namespace {

constexpr uint32_t kTileDim = 32;
constexpr uint32_t kBlockRows = 8;
constexpr uint64_t kUInt32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kGridXLimit = 2147483647ULL;
constexpr uint64_t kGridYZLimit = 65535ULL;

std::string typeName(DataType dtype) { return TensorDescriptor::getElementTypeName(dtype); }

bool onGpuEquationRunner(const Tensor &tensor) {
    return tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU;
}

// `what` and `index` name the tensor ("Output tensor", 2); the text is built only for the refusal.
void requireDense(const Tensor &tensor, const char *what, size_t index) {
    if (!tensor.isDenseContiguous())
        throw std::runtime_error(std::string(what) + " " + std::to_string(index) +
                                 " must be densely packed: a fused kernel reads and writes it element after element.");
}

std::string dimsText(const std::vector<uint64_t> &values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i)
        text += (i == 0 ? "" : ", ") + std::to_string(values[i]);
    return text + "]";
}

// Axes of extent 1 are never stepped along, so their strides do not matter.
bool sameStridesWhereStepped(const std::vector<uint64_t> &dims, const std::vector<uint64_t> &a,
                             const std::vector<uint64_t> &b) {
    if (a.size() != dims.size() || b.size() != dims.size())
        return false;
    for (size_t axis = 0; axis < dims.size(); ++axis)
        if (dims[axis] != 1 && a[axis] != b[axis])
            return false;
    return true;
}

bool isDenseLayout(const CompiledEquation::InputLayout &layout) {
    std::vector<uint64_t> dense(layout.dims.size(), 1);
    for (size_t axis = layout.dims.size(); axis > 1; --axis)
        dense[axis - 2] = dense[axis - 1] * layout.dims[axis - 1];
    return sameStridesWhereStepped(layout.dims, layout.strides, dense);
}

// A kernel generated for a view reads exactly that view's elements, at its dims and strides.
void requireReadLayout(const Tensor &tensor, const CompiledEquation::InputLayout &layout, size_t slot) {
    const std::vector<uint64_t> dims = tensor.getDimensions();
    const std::vector<uint64_t> strides = tensor.getStridesElements();
    if (dims != layout.dims || !sameStridesWhereStepped(dims, strides, layout.strides))
        throw std::runtime_error("Input tensor at slot " + std::to_string(slot) + " has dims " + dimsText(dims) +
                                 " and element strides " +
                                 dimsText(strides) + ", but the fused kernel was generated to read dims " +
                                 dimsText(layout.dims) + " with strides " + dimsText(layout.strides) + ".");
}

bool multiplyOverflows(uint64_t a, uint64_t b, uint64_t &product) { return __builtin_mul_overflow(a, b, &product); }

uint64_t ceilDiv(uint64_t value, uint64_t divisor) { return value / divisor + (value % divisor != 0 ? 1 : 0); }

// The launch's element count and, for a tiled transpose, its C, R and B.
struct LaunchExtent {
    uint64_t numel = 0;
    uint64_t C = 0, R = 0, B = 0;
};

LaunchExtent tiledExtent(const std::vector<Tensor> &outputs) {
    if (outputs.empty())
        throw std::runtime_error("Fused tiled-transpose launch expects at least one output.");
    const std::vector<uint64_t> dims = outputs.front().getDimensions();
    if (dims.size() < 2)
        throw std::runtime_error("Fused tiled-transpose launch requires rank >= 2 outputs.");
    for (const Tensor &output : outputs) {
        if (output.getDimensions() != dims)
            throw std::runtime_error("Fused tiled-transpose launch requires all outputs to have identical dimensions.");
    }
    LaunchExtent extent;
    extent.C = dims[dims.size() - 1];
    extent.R = dims[dims.size() - 2];
    extent.B = 1;
    for (size_t a = 0; a + 2 < dims.size(); ++a) {
        if (multiplyOverflows(extent.B, dims[a], extent.B))
            throw std::runtime_error("Fused tiled-transpose launch batch dimensions exceed uint64_t index range.");
    }
    uint64_t matrix = 0;
    if (multiplyOverflows(extent.R, extent.C, matrix))
        throw std::runtime_error("Fused tiled-transpose launch matrix dimensions exceed uint64_t index range.");
    if (multiplyOverflows(extent.B, matrix, extent.numel))
        throw std::runtime_error("Fused tiled-transpose launch dimensions exceed uint64_t index range.");
    return extent;
}

void checkOutputs(const CompiledEquation &compiled, const std::vector<Tensor> &outputs) {
    for (size_t o = 0; o < outputs.size(); ++o) {
        const Tensor &output = outputs[o];
        if (!onGpuEquationRunner(output))
            throw std::runtime_error("Output tensor is not located on a GPU.");
        const DataType dtype = output.getDataType();
        if (dtype != compiled.outputDTypes[o])
            throw std::runtime_error("Output type mismatch. Got: " + typeName(dtype) +
                                     " Expected: " + typeName(compiled.outputDTypes[o]));
        if (output.getPlacement().getDeviceNum() != compiled.deviceNum)
            throw std::runtime_error("Output tensor GPU does not match compiled fused equation device.");
        requireDense(output, "Output tensor", o);
    }
}

// Most fused kernels take a handful of arguments; their parameters stay on the stack.
constexpr size_t kInlineLaunchSlots = 24;

// The pointer or value each input slot passes; checks every input against the launch. A runtime
// scalar slot takes `runtimeScalarValues[slot]` when that is given, whatever `inputs` holds there.
void checkInputs(const CompiledEquation &compiled, const std::vector<RuntimeInput> &inputs,
                 std::optional<uint64_t> launchElements, void **pointers, float *scalars,
                 const float *runtimeScalarValues) {
    for (size_t k = 0; k < inputs.size(); ++k) {
        const size_t slot = k;
        const RuntimeInput &input = inputs[k];
        switch (compiled.inputKinds[k]) {
            case NamedInput::Kind::TENSOR: {
                const Tensor *tensor = std::get_if<Tensor>(&input);
                if (tensor == nullptr)
                    throw std::runtime_error("Fused equation expected a tensor input at slot " + std::to_string(slot) + ".");
                if (tensor->uninitialized())
                    throw std::runtime_error("All input tensors must be initialized.");
                if (tensor->getDataType() != compiled.inputDTypes[k])
                    throw std::runtime_error("Fused equation input dtype mismatch");
                if (!onGpuEquationRunner(*tensor))
                    throw std::runtime_error("Input tensor is not located on a GPU.");
                if (tensor->getPlacement().getDeviceNum() != compiled.deviceNum)
                    throw std::runtime_error("Input tensor GPU does not match compiled fused equation device.");
                const std::optional<CompiledEquation::InputLayout> *layout =
                    k < compiled.inputReadLayouts.size() && compiled.inputReadLayouts[k].has_value()
                        ? &compiled.inputReadLayouts[k]
                        : nullptr;
                if (layout != nullptr && (!tensor->isDenseContiguous() || !isDenseLayout(**layout))) {
                    // Read as the view it was generated for: no element outside the view is touched.
                    requireReadLayout(*tensor, **layout, k);
                    pointers[k] = const_cast<void *>(tensor->getMemPtr<void>());
                    break;
                }
                requireDense(*tensor, "Input tensor at slot", k);
                const std::optional<uint64_t> least =
                    k < compiled.inputLeastElements.size() ? compiled.inputLeastElements[k] : std::nullopt;
                const uint64_t elements = tensor->getTotalNumElements();
                if (!least.has_value() && launchElements.has_value() && elements != *launchElements)
                    throw std::runtime_error("Input tensor at slot " + std::to_string(slot) + " holds " + std::to_string(elements) +
                                             " elements, but the fused kernel reads " +
                                             std::to_string(*launchElements) + ".");
                if (least.has_value() && elements < *least)
                    throw std::runtime_error("Input tensor at slot " + std::to_string(slot) + " holds " + std::to_string(elements) +
                                             " elements, but the fused kernel reads " + std::to_string(*least) + ".");
                pointers[k] = const_cast<void *>(tensor->getMemPtr<void>());
                break;
            }
            case NamedInput::Kind::RUNTIME_SCALAR: {
                const float *value = runtimeScalarValues != nullptr ? &runtimeScalarValues[k] : std::get_if<float>(&input);
                if (value == nullptr)
                    throw std::runtime_error("Fused equation expected a runtime scalar input at slot " + std::to_string(slot) + ".");
                if (compiled.inputDTypes[k] != DataType::FP32)
                    throw std::runtime_error("Runtime scalar inputs currently require FP32 compiled input dtype.");
                scalars[k] = *value;
                break;
            }
            case NamedInput::Kind::TENSOR_RUNTIME_SCALAR: {
                const TensorScalarBinding *binding = std::get_if<TensorScalarBinding>(&input);
                if (binding == nullptr)
                    throw std::runtime_error("Fused equation expected a tensor-backed runtime scalar input at slot " +
                                             std::to_string(slot) + ".");
                const Tensor &tensor = binding->tensor;
                if (tensor.uninitialized())
                    throw std::runtime_error("Tensor-backed runtime scalar buffer is not initialized.");
                if (!onGpuEquationRunner(tensor))
                    throw std::runtime_error("Tensor-backed runtime scalar buffer is not located on a GPU.");
                if (tensor.getPlacement().getDeviceNum() != compiled.deviceNum)
                    throw std::runtime_error("Tensor-backed runtime scalar GPU does not match compiled fused equation device.");
                if (tensor.getDataType() != compiled.inputDTypes[k])
                    throw std::runtime_error("Tensor-backed runtime scalar dtype mismatch.");
                const uint64_t elementBytes = static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(compiled.inputDTypes[k]));
                if (elementBytes == 0)
                    throw std::runtime_error("Unsupported dtype in runtimeInputScalarSizeBytes.");
                const uint64_t size = tensor.getArraySizeInBytes();
                if (binding->byteOffset > size || size - binding->byteOffset < elementBytes)
                    throw std::runtime_error("Tensor-backed runtime scalar binding exceeds backing buffer size.");
                if (binding->byteOffset % elementBytes != 0)
                    throw std::runtime_error("Tensor-backed runtime scalar binding offset must be a multiple of its "
                                             "element size.");
                pointers[k] = static_cast<char *>(const_cast<void *>(tensor.getMemPtr<void>())) + binding->byteOffset;
                break;
            }
        }
    }
}

}  // namespace

void EquationRunner::run(const std::shared_ptr<CompiledEquation> &compiledEquation,
                         const std::vector<RuntimeInput> &inputs, const std::vector<Tensor> &outputs, Stream &stream) {
    run(compiledEquation, inputs, outputs, stream, nullptr);
}

void EquationRunner::run(const std::shared_ptr<CompiledEquation> &compiledEquation,
                         const std::vector<RuntimeInput> &inputs, const std::vector<Tensor> &outputs, Stream &stream,
                         const float *runtimeScalarValues) {
    if (compiledEquation == nullptr)
        throw std::runtime_error("EquationInstance has no compiled equation.");
    const CompiledEquation &compiled = *compiledEquation;
    if (inputs.size() != compiled.inputKinds.size())
        throw std::runtime_error("Wrong number of inputs actual " + std::to_string(inputs.size()) + " vs expected " +
                                 std::to_string(compiled.inputKinds.size()) + "\n");
    if (outputs.size() != compiled.outputDTypes.size())
        throw std::runtime_error("Wrong number of outputs passed to EquationRunner::run.");
    checkOutputs(compiled, outputs);

    const bool tiled = compiled.launchKind == 3;
    const bool broadcast = compiled.launchKind == 2;
    LaunchExtent extent;
    if (tiled) {
        extent = tiledExtent(outputs);
    } else {
        for (const Tensor &output : outputs)
            extent.numel = std::max(extent.numel, output.getTotalNumElements());
    }
    for (size_t o = 0; o < outputs.size() && !broadcast; ++o) {
        if (outputs[o].getTotalNumElements() != extent.numel)
            throw std::runtime_error("Output tensor " + std::to_string(o) + " holds " +
                                     std::to_string(outputs[o].getTotalNumElements()) +
                                     " elements, but the fused kernel writes " + std::to_string(extent.numel) +
                                     " into every output.");
    }

    LaunchScratch<void *, kInlineLaunchSlots> pointers(inputs.size() + outputs.size(), nullptr);
    LaunchScratch<float, kInlineLaunchSlots> scalars(inputs.size(), 0.0f);
    checkInputs(compiled, inputs, broadcast ? std::nullopt : std::optional<uint64_t>(extent.numel), pointers.data(),
                scalars.data(), runtimeScalarValues);
    for (size_t o = 0; o < outputs.size(); ++o)
        pointers[inputs.size() + o] = const_cast<void *>(outputs[o].getMemPtr<void>());
    if (stream.getGpuNum() != compiled.deviceNum)
        throw std::runtime_error("The stream is on GPU " + std::to_string(stream.getGpuNum()) +
                                 ", but the fused equation was compiled for GPU " + std::to_string(compiled.deviceNum) +
                                 ".");
    if (compiled.paddedRowChannels != 0 && extent.numel % compiled.paddedRowChannels != 0)
        throw std::runtime_error("Padded-ragged pointwise launch of " + std::to_string(extent.numel) +
                                 " elements is not a whole number of rows of batch x channels = " +
                                 std::to_string(compiled.paddedRowChannels) + ".");
    if (!tiled && compiled.flatUInt32Numel && extent.numel > kUInt32Max)
        throw std::runtime_error("Flat kernel compiled for uint32_t numel was launched with numel exceeding uint32_t.");
    if (tiled && compiled.tiledUInt32Indexing &&
        (extent.C > kUInt32Max - kTileDim || extent.R > kUInt32Max - kTileDim || extent.B > kUInt32Max ||
         extent.numel > kUInt32Max))
        throw std::runtime_error("Fused tiled-transpose kernel compiled for uint32_t indexing was launched with "
                                 "dimensions whose indexes exceed uint32_t.");
    if (extent.numel == 0)
        return;

    // The parameter array: every entry points at a value that outlives the launch call.
    LaunchScratch<void *, kInlineLaunchSlots + 3> args(pointers.size() + 3, nullptr);
    size_t argCount = 0;
    for (size_t k = 0; k < inputs.size(); ++k)
        args[argCount++] = compiled.inputKinds[k] == NamedInput::Kind::RUNTIME_SCALAR ? static_cast<void *>(&scalars[k])
                                                                                       : static_cast<void *>(&pointers[k]);
    for (size_t o = 0; o < outputs.size(); ++o)
        args[argCount++] = &pointers[inputs.size() + o];
    uint32_t counts32[3] = {};
    uint64_t counts64[3] = {};
    const CudaDriverApi &driver = CudaDriverApi::instance();
    ensureCudaContextCurrent(compiled.deviceNum);
    const CUstream cuStream = reinterpret_cast<CUstream>(stream.getStream());

    if (!tiled) {
        counts32[0] = static_cast<uint32_t>(extent.numel);
        counts64[0] = extent.numel;
        args[argCount++] = compiled.flatUInt32Numel ? static_cast<void *>(&counts32[0]) : static_cast<void *>(&counts64[0]);
        const uint64_t threads = ceilDiv(extent.numel, std::max<uint32_t>(compiled.flatElementsPerThread, 1));
        const uint64_t block = std::min<uint64_t>(threads, FLAT_BLOCK_THREADS);
        uint64_t grid = ceilDiv(threads, block);
        if (compiled.deviceRuntimeExtent) {
            if (compiled.occupancyGridBlocks == 0)
                throw std::runtime_error("Ragged fused kernel is missing its stamped occupancy launch grid.");
            grid = std::min<uint64_t>(grid, compiled.occupancyGridBlocks);
        }
        if (grid > kGridXLimit)
            throw std::runtime_error("Flat fused launch needs " + std::to_string(grid) +
                                     " blocks, more than the CUDA grid limit of 2147483647.");
        VEXA_CHECK_STATUS(driver.cuLaunchKernel(compiledEquation->kernel, static_cast<unsigned>(grid), 1, 1,
                                                static_cast<unsigned>(block), 1, 1, 0, cuStream, args.data(), nullptr));
        return;
    }

    const uint64_t values[3] = {extent.C, extent.R, extent.B};
    for (int i = 0; i < 3; ++i) {
        counts32[i] = static_cast<uint32_t>(values[i]);
        counts64[i] = values[i];
        args[argCount++] = compiled.tiledUInt32Indexing ? static_cast<void *>(&counts32[i])
                                                        : static_cast<void *>(&counts64[i]);
    }
    const uint64_t gridX = ceilDiv(extent.R, uint64_t(kTileDim) * std::max<uint32_t>(compiled.tiledTransposePackScalars, 1));
    if (gridX > kGridXLimit)
        throw std::runtime_error("Fused tiled-transpose launch grid X dimension exceeds the CUDA limit.");
    uint64_t flatY = 0;
    if (multiplyOverflows(extent.B, ceilDiv(extent.C, kTileDim), flatY))
        throw std::runtime_error("Fused tiled-transpose launch grid dimensions exceed uint64_t.");
    uint64_t gridY = 1, gridZ = 1;
    if (flatY < kGridYZLimit + 1) {
        gridY = std::max<uint64_t>(flatY, 1);
    } else {
        gridY = kGridYZLimit;
        gridZ = ceilDiv(flatY, kGridYZLimit);
        if (gridZ > kGridYZLimit)
            throw std::runtime_error("Fused tiled-transpose launch flattened Y dimension exceeds CUDA Y/Z grid capacity.");
    }
    const unsigned grid_x = static_cast<unsigned>(gridX), grid_y = static_cast<unsigned>(gridY),
                   grid_z = static_cast<unsigned>(gridZ);
    VEXA_CHECK_STATUS(driver.cuLaunchKernel(compiledEquation->kernel, grid_x, grid_y, grid_z, kTileDim, kBlockRows, 1,
                                            0, cuStream, args.data(), nullptr));
}

}  // namespace VexaImplementation
