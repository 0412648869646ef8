// FusedEquation::stampMatmul (both overloads) and the helpers it shares with the matmul stage handler.
#include "Utilities/Expression/FusedEquation/MatmulStamping.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/GpuMemoryDiagnostics.h"
#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedMatmul.h"

#include <stdexcept>

namespace VexaImplementation {

// Checks the operands of a compiled MATMUL or GEMM stage against its plan and binds them, with
// output, workspace and scratch tensors, into a StampedMatmul. Both stampMatmul overloads forward
// to stampMatmulStage, which tells the two forms apart by whether an addend pointer is given. That
// function validates dtypes, lays the input dims out by compiled slot to resolve the output dims,
// prepares the output, auxiliary and bias-gradient tensors, and builds the matmul. Only then can
// the workspace be allocated, because the built object reports its size. The free helpers cover
// that allocation, strided batch views and one-element scalar views.
std::optional<Tensor> allocateExpressionWorkspace(const TensorPlacement &placement, uint64_t bytes,
                                                  std::string_view name, std::string_view detail) {
    // A plan that needs no workspace is a normal case, so callers get an empty optional instead of
    // a zero-length tensor.
    if (bytes == 0)
        return std::nullopt;
    // Reported before the tensor is constructed, so the request is on record even if the
    // allocation throws.
    reportGpuWorkspaceAllocationRequest(name, placement.getDeviceNum(), bytes, detail);
    // Must stay a named local: it has to live until the Tensor in the return statement is
    // constructed, and a temporary would end before the allocation it labels.
    const ScopedGpuAllocationContext context(std::string(name) + ": " + std::string(detail));
    return Tensor(placement, TensorDescriptor(DataType::UINT8, {bytes}));
}

// Keeps the last two dims and strides and replaces all leading axes by one batch axis. For a
// [6,4,5] tensor with strides [20,5,1], batchCount 3, batchStride 40 and elementOffset 20 give a
// [3,4,5] view with strides [40,5,1], which selects matrices 1, 3 and 5. Stride and offset count
// elements, not bytes or matrices.
Tensor groupedMatmulBatchView(const Tensor &tensor, uint64_t batchCount, uint64_t batchStride, uint64_t elementOffset,
                              const std::string &label) {
    const std::vector<uint64_t> dims = tensor.getDimensions();
    const std::vector<uint64_t> strides = tensor.getStridesElements();
    // The rank test also keeps the unsigned rank - 2 below from wrapping, and the size test makes
    // the same indices valid for strides.
    if (dims.size() < 2 || strides.size() != dims.size())
        throw std::runtime_error("Grouped MATMUL " + label + " requires a rank >= 2 tensor with valid strides.");
    if (batchCount == 0)
        throw std::runtime_error("Grouped MATMUL " + label + " requires a non-zero batch count.");
    const size_t rank = dims.size();
    return tensor.aliasView({batchCount, dims[rank - 2], dims[rank - 1]},
                            {batchStride, strides[rank - 2], strides[rank - 1]}, elementOffset);
}

// Works by elimination: a tensor is returned at once and a float is refused because it has no
// buffer to view. What remains is read as a binding, and its checks run in an order where each one
// relies on those before it.
Tensor runtimeInputTensorScalarView(const RuntimeInput &runtimeInput, const std::string &label) {
    if (const Tensor *tensor = std::get_if<Tensor>(&runtimeInput))
        return *tensor;
    if (std::holds_alternative<float>(runtimeInput))
        throw std::runtime_error("Expected tensor or tensor-runtime-scalar runtime input for " + label + ".");
    const TensorScalarBinding &binding = std::get<TensorScalarBinding>(runtimeInput);
    if (binding.tensor.uninitialized())
        throw std::runtime_error("Tensor-runtime-scalar buffer is not initialized for " + label + ".");
    // aliasView is given dims, strides and an offset but no dtype, so the view can only be read
    // correctly if the buffer already has the scalar's dtype.
    if (binding.tensor.getDataType() != binding.dtype)
        throw std::runtime_error("Tensor-runtime-scalar binding for " + label +
                                 " must use a backing buffer with the same dtype as the scalar source dtype.");
    const uint64_t elementBytes = static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(binding.dtype));
    // The view offset is counted in elements, so the division in the return must be exact. With
    // 4-byte elements, byte offset 12 becomes element 3, while 10 is refused.
    if (binding.byteOffset % elementBytes != 0)
        throw std::runtime_error("Tensor-runtime-scalar binding byte offset is not element-aligned for " + label + ".");
    // The size test comes first so that the subtraction cannot wrap, and subtracting avoids the
    // overflow that byteOffset + elementBytes could hit. For a 16-byte buffer and 4-byte elements,
    // offset 12 is the last one accepted.
    if (binding.tensor.getArraySizeInBytes() < elementBytes ||
        binding.byteOffset > binding.tensor.getArraySizeInBytes() - elementBytes)
        throw std::runtime_error("Tensor-runtime-scalar binding exceeds backing buffer size for " + label + ".");
    return binding.tensor.aliasView({1}, {1}, binding.byteOffset / elementBytes);
}

namespace {

/// The texts that differ between the MATMUL and GEMM forms.
struct MatmulStampTexts {
    const char *wrongStage;
    const char *lhsDType;
    const char *rhsDType;
    const char *outputPlacement;
    const char *outputDType;
    const char *outputDims;
    // The four bias-gradient texts are used only when the plan has a bias-gradient dtype.
    const char *bgradRank;
    const char *bgradPlacement;
    const char *bgradDType;
    const char *bgradDims;
};

// Initialized by position, and every field is a const char pointer, so the compiler would not
// notice two swapped strings. Keep the order of the struct.
const MatmulStampTexts kMatmulTexts{
    "stampMatmul(lhs, rhs, ...) called for a non-matmul stage.",
    "Matmul lhs tensor dtype does not match the compiled lhs dtype. Vexa will not implicitly convert matmul operands "
    "during stamping.",
    "Matmul rhs tensor dtype does not match the compiled rhs dtype. Vexa will not implicitly convert matmul operands "
    "or parameter storage during stamping.",
    "Preallocated matmul output tensor placement does not match the input placement.",
    "Preallocated matmul output tensor dtype does not match the compiled output dtype.",
    "Preallocated matmul output tensor dimensions are incompatible with the matmul output shape.",
    "Matmul bias-gradient epilogue requires a rank-2 output matrix.",
    "Preallocated matmul bias-gradient output tensor placement does not match the input placement.",
    "Preallocated matmul bias-gradient output tensor dtype does not match the compiled dtype.",
    "Preallocated matmul bias-gradient output tensor dimensions are incompatible with the output shape."};

// Follows the same field order as kMatmulTexts. A field added to the struct needs a string in both
// tables, or it is left null and then passed to an exception constructor.
const MatmulStampTexts kGemmTexts{
    "stampMatmul(lhs, rhs, addend, ...) called for a non-gemm stage.",
    "GEMM lhs tensor dtype does not match the compiled lhs dtype. Vexa will not implicitly convert matmul operands "
    "during stamping.",
    "GEMM rhs tensor dtype does not match the compiled rhs dtype. Vexa will not implicitly convert matmul operands "
    "or parameter storage during stamping.",
    "Preallocated gemm output tensor placement does not match the input placement.",
    "Preallocated gemm output tensor dtype does not match the compiled output dtype.",
    "Preallocated gemm output tensor dimensions are incompatible with the gemm output shape.",
    "GEMM bias-gradient epilogue requires a rank-2 output matrix.",
    "Preallocated GEMM bias-gradient output tensor placement does not match the input placement.",
    "Preallocated GEMM bias-gradient output tensor dtype does not match the compiled dtype.",
    "Preallocated GEMM bias-gradient output tensor dimensions are incompatible with the output shape."};

// Slots need not be contiguous or arrive in order. With two entries present, placing slot 4 grows
// the list to five and leaves slots 2 and 3 empty until something fills them. A slot that already
// has dims is overwritten.
void placeDims(std::vector<std::vector<uint64_t>> &dims, uint32_t slot, std::vector<uint64_t> value) {
    // The cast widens before adding one, so the largest 32-bit slot does not wrap to zero.
    if (dims.size() <= slot)
        dims.resize(static_cast<size_t>(slot) + 1);
    dims[slot] = std::move(value);
}

// Either allocates a tensor of the wanted dtype and dims or returns the given one once it matches
// exactly. Nothing is reshaped or converted: dims are compared as whole vectors, so [4,1] does not
// pass for [4]. The caller supplies the messages, which lets the main output and the bias gradient
// share these checks.
Tensor preparedOutput(const std::optional<Tensor> &given, const TensorPlacement &placement, DataType dtype,
                      const std::vector<uint64_t> &dims, const char *placementText, const char *dtypeText,
                      const char *dimsText) {
    if (!given.has_value())
        return Tensor(placement, TensorDescriptor(dtype, dims));
    if (given->getPlacement() != placement)
        throw std::runtime_error(placementText);
    if (given->getDataType() != dtype)
        throw std::runtime_error(dtypeText);
    if (given->getDimensions() != dims)
        throw std::runtime_error(dimsText);
    return *given;
}

std::string descriptorText(const Tensor &tensor) { return tensor.getDescriptor().toString(); }

// Shared body of both overloads. A null addend means MATMUL and a non-null one GEMM. Validation
// comes before the first allocation where it depends only on the plan and operands, while the
// checks on the epilogue outputs need the resolved output dims and follow later.
std::shared_ptr<StampedMatmul> stampMatmulStage(const std::shared_ptr<CompiledMatmul> &compiled, Tensor &lhs,
                                                Tensor &rhs, Tensor *addend, const std::optional<Tensor> &out,
                                                const Stream &stream, std::optional<RuntimeInput> alpha,
                                                std::optional<RuntimeInput> beta, std::optional<std::string> alphaName,
                                                std::optional<std::string> betaName,
                                                const std::optional<Tensor> &epilogueAux,
                                                const std::optional<Tensor> &bgradOut,
                                                const std::optional<Tensor> &rowPartition, bool prepared) {
    const bool gemm = addend != nullptr;
    const MatmulStampTexts &texts = gemm ? kGemmTexts : kMatmulTexts;
    if (compiled == nullptr)
        throw std::runtime_error("stampMatmul requires non-null compiled stage.");
    // Compares two booleans, so a mismatch in either direction throws: a MATMUL plan with an
    // addend gives false != true, and any other op without an addend gives true != false.
    if ((compiled->op != ExprOp::MATMUL) != gemm)
        throw std::runtime_error(texts.wrongStage);
    // The dtypes must match exactly because stamping inserts no conversion; the tensors are passed
    // on as they are bound.
    if (lhs.getDataType() != compiled->aDType)
        throw std::runtime_error(texts.lhsDType);
    if (rhs.getDataType() != compiled->bDType)
        throw std::runtime_error(texts.rhsDType);
    if (gemm) {
        // A rank-1 addend is treated as a bias vector and is held to the output dtype. An addend
        // of another rank is compared with the compiled addend dtype instead.
        if (addend->getDimensions().size() == 1) {
            if (addend->getDataType() != compiled->outputDType)
                throw std::runtime_error("GEMM bias epilogue requires the bias tensor dtype to match the matmul output "
                                         "dtype; Vexa will not insert an implicit conversion for a cuBLASLt bias "
                                         "epilogue.");
        } else if (addend->getDataType() != compiled->cDType) {
            throw std::runtime_error("GEMM addend tensor dtype does not match the compiled auxiliary dtype. Vexa will "
                                     "not implicitly convert GEMM operands during stamping.");
        }
    }

    // The input dims by compiled slot.
    std::vector<std::vector<uint64_t>> inputDims{lhs.getDimensions(), rhs.getDimensions()};
    // The addend must be appended before any placeDims call. It belongs in slot 2, right after lhs
    // and rhs, and would land further back if a scale slot had already grown the list.
    if (gemm)
        inputDims.push_back(addend->getDimensions());
    // kNoExprNode means the plan reads no alpha input. An alpha passed anyway adds no dims here
    // but is still handed to the stamped stage below.
    if (compiled->alphaScaleSlot != kNoExprNode) {
        if (!alpha.has_value())
            throw std::runtime_error(std::string("Matmul stage missing bound ") + "alpha" + " scale input.");
        placeDims(inputDims, compiled->alphaScaleSlot, runtimeInputDims(*alpha));
    }
    // Beta follows the same rule as alpha: a compiled slot makes the bound value mandatory, and
    // its dims go to that slot.
    if (compiled->betaScaleSlot != kNoExprNode) {
        if (!beta.has_value())
            throw std::runtime_error(std::string("Matmul stage missing bound ") + "beta" + " scale input.");
        placeDims(inputDims, compiled->betaScaleSlot, runtimeInputDims(*beta));
    }
    // Here the auxiliary tensor is an input of a backward epilogue, so its dims take part in the
    // shape resolution like those of the operands.
    if (compiled->backwardEpilogueAuxSlot != kNoExprNode) {
        if (!epilogueAux.has_value())
            throw std::runtime_error("Matmul stage missing backward epilogue aux tensor.");
        placeDims(inputDims, compiled->backwardEpilogueAuxSlot, epilogueAux->getDimensions());
    }
    // Needs the filled list, because the plan refers to its inputs by slot; an earlier call would
    // see missing or empty dims.
    const std::vector<uint64_t> outputDims = resolveMatmulOutputDimsFromInputs(matmulShapeFields(*compiled), inputDims);

    // The placement of lhs is the reference for every tensor allocated here and for checking the
    // preallocated ones.
    const TensorPlacement placement = lhs.getPlacement();
    const Tensor output = preparedOutput(out, placement, compiled->outputDType, outputDims, texts.outputPlacement,
                                         texts.outputDType, texts.outputDims);

    std::optional<Tensor> aux = epilogueAux;
    // The builder takes a single auxiliary tensor, which is either the caller's backward input or
    // a forward output allocated here, so a plan with the forward form refuses a caller's tensor.
    if (compiled->forwardEpilogueAux) {
        if (epilogueAux.has_value())
            throw std::runtime_error(
                "Forward MATMUL GELU auxiliary output cannot alias a backward epilogue auxiliary input.");
        // Rank is tested first so that outputDims[1] exists. An output of [4,16] passes, and
        // [4,12] throws.
        if (outputDims.size() != 2 || outputDims[1] % 8 != 0)
            throw std::runtime_error("Forward MATMUL GELU auxiliary output requires output columns divisible by 8.");
        aux = Tensor(placement, TensorDescriptor(output.getDataType(), outputDims));
    }

    std::optional<Tensor> bgrad;
    // The bias gradient holds one value per output column, so a [32,64] output needs a [64]
    // tensor. The rank-2 check makes that column index valid.
    if (compiled->biasGradientDType.has_value()) {
        if (outputDims.size() != 2)
            throw std::runtime_error(texts.bgradRank);
        bgrad = preparedOutput(bgradOut, placement, *compiled->biasGradientDType, {outputDims[1]},
                               texts.bgradPlacement, texts.bgradDType, texts.bgradDims);
    } else if (bgradOut.has_value()) {
        bgrad = bgradOut;  // refused by the builder with its own sentence
    }

    const std::optional<Tensor> addendTensor = gemm ? std::optional<Tensor>(*addend) : std::nullopt;
    // Must run before the workspace allocation, which reads workspace_bytes from the result.
    std::unique_ptr<BuiltMatmul> built = StampedEquation::buildMatmul(
        compiled, lhs, rhs, addendTensor, output, placement.getDeviceNum(), aux, bgrad);
    const std::optional<Tensor> workspace = allocateExpressionWorkspace(
        placement, built->workspace_bytes, "matmul",
        "lhs=" + descriptorText(lhs) + " rhs=" + descriptorText(rhs) + " output=" + descriptorText(output));

    // A scale that may live in device memory needs one-element scratch, and so does the other one,
    // which is then moved to the device too (cuBLASLt takes both scales in one pointer mode).
    std::optional<Tensor> alphaScratch, betaScratch;
    // A scale counts as device-resident when it is bound to something other than a float, or when
    // it has a name, even if its present value is a float. For example, a float alpha with a named
    // beta still sets this flag.
    const bool deviceScales = (alpha.has_value() && !std::holds_alternative<float>(*alpha)) ||
                              (beta.has_value() && !std::holds_alternative<float>(*beta)) || alphaName.has_value() ||
                              betaName.has_value();
    // Both buffers are allocated or neither is, each holding one FP32 value whatever the matrix
    // dtypes are.
    if (deviceScales) {
        alphaScratch = Tensor(placement, TensorDescriptor(DataType::FP32, {1}));
        betaScratch = Tensor(placement, TensorDescriptor(DataType::FP32, {1}));
    }
    // The scales, their names and the built object are moved from here, so every read of them,
    // such as the deviceScales test and workspace_bytes, has to stay above this statement.
    return std::make_shared<StampedMatmul>(compiled, std::move(built), lhs, rhs, addendTensor, output, stream,
                                           workspace, std::move(alpha), std::move(beta), std::move(alphaName),
                                           std::move(betaName), aux, bgrad, rowPartition, alphaScratch, betaScratch,
                                           std::nullopt, std::nullopt, prepared);
}

}  // namespace

// The null addend selects the MATMUL path, so a plan with another op is refused there with the
// MATMUL texts.
std::shared_ptr<StampedMatmul> FusedEquation::stampMatmul(
    const std::shared_ptr<CompiledMatmul> &compiled, Tensor &lhs, Tensor &rhs, const std::optional<Tensor> &out,
    const Stream &stream, std::optional<RuntimeInput> alpha, std::optional<RuntimeInput> beta,
    std::optional<std::string> alphaName, std::optional<std::string> betaName, const std::optional<Tensor> &epilogueAux,
    const std::optional<Tensor> &bgradOut, const std::optional<Tensor> &rowPartition, bool packedOperandsPrepared) const {
    return stampMatmulStage(compiled, lhs, rhs, nullptr, out, stream, std::move(alpha), std::move(beta),
                            std::move(alphaName), std::move(betaName), epilogueAux, bgradOut, rowPartition,
                            packedOperandsPrepared);
}

// The address of a reference is never null, so this overload takes the GEMM path and a plain
// MATMUL plan is refused.
std::shared_ptr<StampedMatmul> FusedEquation::stampMatmul(
    const std::shared_ptr<CompiledMatmul> &compiled, Tensor &lhs, Tensor &rhs, Tensor &addend,
    const std::optional<Tensor> &out, const Stream &stream, std::optional<RuntimeInput> alpha,
    std::optional<RuntimeInput> beta, std::optional<std::string> alphaName, std::optional<std::string> betaName,
    const std::optional<Tensor> &epilogueAux, const std::optional<Tensor> &bgradOut,
    const std::optional<Tensor> &rowPartition, bool packedOperandsPrepared) const {
    return stampMatmulStage(compiled, lhs, rhs, &addend, out, stream, std::move(alpha), std::move(beta),
                            std::move(alphaName), std::move(betaName), epilogueAux, bgradOut, rowPartition,
                            packedOperandsPrepared);
}

}  // namespace VexaImplementation
