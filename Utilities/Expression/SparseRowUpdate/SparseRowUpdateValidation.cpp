/*
 * Checks the tensors, bindings and expression of a sparse-row update and packs what it learned
 * into one SparseRowUpdateFusionBuild. The rows tensor comes first, since its placement and
 * storage length are the yardstick for everything after it. Node types are then resolved from the
 * bound inputs, and the inputs and outputs are walked in turn, agreeing on a shared dense row
 * capacity, vocabulary size and width. These three start unset, are filled by the first tensor
 * that knows them, and are compared with each later one. The final checks combine them, so they
 * must follow both walks.
 */
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdateValidation.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <limits>
#include <optional>
#include <stdexcept>

namespace VexaImplementation {

namespace {

const std::string kPrefix = "Sparse row update ";

[[noreturn]] void refuse(const std::string &prefix, const std::string &text) {
    throw std::invalid_argument(prefix + text);
}

std::string typeName(DataType type) { return TensorDescriptor::getElementTypeName(type); }

// Custom strides are refused even where they would describe a dense tensor, because both
// conditions must hold.
void validateDenseContiguous(const Tensor &tensor, const std::string &what) {
    if (tensor.hasCustomStrides() || !tensor.isDenseContiguous())
        throw std::invalid_argument(kPrefix + what + " tensor must be dense contiguous.");
}

// Initialization is tested before the placement is read, so an empty tensor gets its own message
// rather than a placement mismatch.
void validateSameGpuPlacement(const Tensor &tensor, const TensorPlacement &placement, const std::string &what) {
    if (!tensor.isInitialized())
        throw std::invalid_argument(kPrefix + what + " tensor is not initialized.");
    if (tensor.getPlacement() != placement)
        throw std::invalid_argument(kPrefix + what + " tensor must live on the same GPU placement as rows.");
}

bool isRowType(DataType type) { return type == DataType::UINT16 || type == DataType::UINT32 || type == DataType::UINT64; }
bool isValueType(DataType type) { return type == DataType::FP16 || type == DataType::FP32 || type == DataType::BF16; }

// Builds the slot-indexed type list that type resolution starts from. It is also the first walk
// over the inputs, so it establishes two facts that validateSparseRowUpdate relies on later: every
// slot is below inputs.size(), and every TENSOR input has a binding.
std::vector<DataType> rootInputDTypes(const PhysicalExpression &expression,
                                      const std::unordered_map<std::string, SparseRowUpdateTensorBinding> &bindings) {
    // Slots not backed by a tensor keep FP32; only TENSOR inputs overwrite the default.
    std::vector<DataType> types(expression.inputs.size(), DataType::FP32);
    for (const NamedInput &input : expression.inputs) {
        if (input.slot >= expression.inputs.size())
            throw std::runtime_error("Sparse row update expression input slot is out of range.");
        if (input.kind == NamedInput::Kind::TENSOR) {
            const auto binding = bindings.find(input.name);
            if (binding == bindings.end())
                throw std::invalid_argument("Sparse row update missing tensor input binding for expression input '" +
                                            input.name + "'.");
            types[input.slot] = binding->second.tensor.getDataType();
        } else if (input.kind == NamedInput::Kind::TENSOR_RUNTIME_SCALAR) {
            throw std::invalid_argument("Sparse row update does not support tensor-backed runtime scalar inputs yet.");
        }
    }
    return types;
}

/// The two dimensions of a rank-2 tensor with both non-zero, or nothing.
std::optional<std::pair<uint64_t, uint64_t>> nonEmptyRank2(const Tensor &tensor) {
    // A rank-2 shape with a zero dimension is treated like a wrong rank: [0, 64] and [8, 64, 1]
    // both give nothing.
    const std::vector<uint64_t> dims = tensor.getDimensions();
    if (dims.size() != 2 || dims[0] == 0 || dims[1] == 0)
        return std::nullopt;
    return std::make_pair(dims[0], dims[1]);
}

}  // namespace

uint64_t sparseRowUpdateCheckedProduct(uint64_t a, uint64_t b, const std::string &what) {
    // Dividing the limit avoids the overflow being tested for. With a = b = 2^32 the quotient is
    // 2^32 - 1, which is below b, so it throws. A zero a skips the division and gives 0.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        throw std::overflow_error(kPrefix + what + " exceeds uint64_t range.");
    return a * b;
}

SparseRowUpdateFusionBuild validateSparseRowUpdate(PhysicalOutputs outputs, const Tensor &rows, const Tensor &numRows,
                                                   const std::unordered_map<std::string, SparseRowUpdateTensorBinding> &bindings,
                                                   const std::unordered_map<std::string, Tensor> &outputTensors,
                                                   SparseRowUpdateEntryPoint entryPoint,
                                                   const std::unordered_map<std::string, std::string> *localInputs) {
    const bool fusion = entryPoint == SparseRowUpdateEntryPoint::FusionSource;
    // The prefix picks the entry point's wording for failures raised through refuse.
    const std::string prefix = fusion ? "Sparse row update fusion source " : kPrefix;

    if (outputs.expression == nullptr)
        refuse(prefix, fusion ? "requires expression outputs." : "compile requires expression outputs.");
    if (outputs.outputs.empty())
        refuse(prefix, fusion ? "requires at least one output." : "compile requires at least one output.");
    if (!rows.isInitialized() || !numRows.isInitialized())
        refuse(prefix, "rows and numRows tensors must be initialized.");
    if (rows.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        refuse(prefix, "rows tensor must live on GPU.");
    // The placement of rows becomes the reference for numRows, each tensor input and each output.
    const TensorPlacement placement = rows.getPlacement();
    validateSameGpuPlacement(numRows, placement, "numRows");
    validateDenseContiguous(rows, "rows");
    validateDenseContiguous(numRows, "numRows");
    const DataType rowDType = rows.getDataType();
    // Checking rows for an accepted type and numRows for equality is enough to cover both tensors.
    if (!isRowType(rowDType) || numRows.getDataType() != rowDType)
        refuse(prefix, "rows and numRows tensors must both be uint16, uint32, or uint64 with matching dtype.");
    if (numRows.getDimensions() != std::vector<uint64_t>{1})
        refuse(prefix, "numRows tensor must have shape [1].");
    const std::vector<uint64_t> rowDims = rows.getDimensions();
    if (rowDims.size() != 1 || rowDims[0] == 0)
        refuse(prefix, "rows tensor must have non-empty shape [row_storage_capacity].");
    const uint64_t rowStorage = rowDims[0];

    // Types are resolved in the expression the caller shares, as the compiler does elsewhere.
    PhysicalExpression &expression = *outputs.expression;
    // Must run before the output walk, which compares each node's output_dtype with its bound
    // tensor. The expression is reached through a pointer, so a later refusal does not undo the
    // resolved types.
    resolveOutputsDTypesInPlace(outputs, rootInputDTypes(expression, bindings));

    std::optional<uint64_t> denseCapacity, vocabulary, width;
    // The first tensor sets the width and each later input must repeat it.
    const auto takeWidth = [&](uint64_t d1, const std::string &text) {
        if (width.has_value() && *width != d1)
            refuse(prefix, text);
        width = d1;
    };
    std::vector<SparseRowUpdatePlan::RuntimeInputSlot> slots(expression.inputs.size());
    for (const NamedInput &input : expression.inputs) {
        // Indexing is in bounds because rootInputDTypes has already rejected any slot at or past
        // inputs.size().
        SparseRowUpdatePlan::RuntimeInputSlot &slot = slots[input.slot];
        slot.name = input.name;
        slot.kind = input.kind;
        // Inputs that are not tensors carry just a name and kind; the remaining slot fields keep
        // their defaults.
        if (input.kind != NamedInput::Kind::TENSOR)
            continue;
        // This lookup cannot fail, since rootInputDTypes threw for any TENSOR input without a
        // binding.
        const SparseRowUpdateTensorBinding &binding = bindings.at(input.name);
        const std::string what = "input '" + input.name + "'";
        slot.tensor = binding.tensor;
        slot.indexing = binding.indexing;
        validateSameGpuPlacement(slot.tensor, placement, what);
        validateDenseContiguous(slot.tensor, what);
        slot.dtype = slot.tensor.getDataType();
        if (!isValueType(slot.dtype))
            refuse(prefix, what + " has unsupported dtype " + typeName(slot.dtype) +
                 ". Supported dtypes are fp16, bf16, and fp32.");
        const auto dims = nonEmptyRank2(slot.tensor);
        if (!dims.has_value())
            refuse(prefix, what + " must have non-empty rank-2 shape.");
        const auto [d0, d1] = *dims;
        // With indexing 1 the first dimension is the vocabulary; with any other value it is the
        // dense logical row capacity. An indexed [50000, 64] beside a dense [1000, 64] therefore
        // sets vocabulary 50000, capacity 1000 and width 64.
        if (binding.indexing == 1) {
            // This sees only dense inputs met earlier in the walk. A dense input that comes later
            // is covered by the comparison of vocabulary and capacity after the outputs.
            if (denseCapacity.has_value() && d0 < *denseCapacity)
                refuse(prefix, "indexed input '" + input.name +
                     "' vocabulary dimension cannot be smaller than dense logical row capacity.");
            if (vocabulary.has_value() && *vocabulary != d0)
                refuse(prefix, "indexed tensors must have the same vocabulary dimension.");
            vocabulary = d0;
        } else {
            if (denseCapacity.has_value() && *denseCapacity != d0)
                refuse(prefix, "dense logical inputs must have matching first dimensions.");
            // Each dense logical row needs an entry in rows, though rows may have spare storage:
            // 4096 entries with a dense first dimension of 1000 is accepted.
            if (rowStorage < d0)
                refuse(prefix, "rows tensor storage is smaller than the dense logical row capacity.");
            denseCapacity = d0;
        }
        takeWidth(d1, "tensors must have the same embedding dimension.");
    }
    // There are as many slots as inputs, so a duplicate slot leaves another one nameless. Three
    // inputs using slots 0, 0 and 2 leave slot 1 empty and end here.
    for (const SparseRowUpdatePlan::RuntimeInputSlot &slot : slots)
        if (slot.name.empty())
            throw std::runtime_error(prefix + "expression inputs must use contiguous input slots.");

    if (localInputs != nullptr) {
        // Only the names are checked here; the mapped variable text is not examined.
        for (const auto &[name, variable] : *localInputs) {
            (void)variable;
            const auto binding = bindings.find(name);
            if (binding == bindings.end())
                refuse(prefix, "local input '" + name + "' is not bound as an expression input.");
            if (binding->second.indexing != 0)
                refuse(prefix, "local input '" + name + "' must be a dense logical row input.");
        }
    }

    std::vector<SparseRowUpdatePlan::RuntimeOutputSlot> outputSlots;
    for (const NamedOutput &output : outputs.outputs) {
        const auto bound = outputTensors.find(output.name);
        if (bound == outputTensors.end())
            refuse(prefix, "missing indexed output binding for '" + output.name + "'.");
        const Tensor &tensor = bound->second;
        const std::string what = "output '" + output.name + "'";
        validateSameGpuPlacement(tensor, placement, what);
        validateDenseContiguous(tensor, what);
        const DataType dtype = tensor.getDataType();
        if (!isValueType(dtype))
            refuse(prefix, what + " has unsupported dtype " + typeName(dtype) + ". Supported dtypes are fp16, bf16, and fp32.");
        const auto dims = nonEmptyRank2(tensor);
        if (!dims.has_value())
            refuse(prefix, "indexed " + what + " must have shape [vocabulary, D].");
        const auto [d0, d1] = *dims;
        if (vocabulary.has_value() && *vocabulary != d0)
            refuse(prefix, "indexed outputs must have the same vocabulary dimension as indexed inputs.");
        if (width.has_value() && *width != d1)
            refuse(prefix, "indexed outputs must have the same embedding dimension as inputs.");
        // The node index is tested before the node is read, and the type must be present before it
        // is dereferenced below.
        if (output.node >= expression.nodes.size() || !expression.nodes[output.node].output_dtype.has_value())
            throw std::runtime_error(prefix + "output node is missing resolved dtype.");
        const DataType resolved = *expression.nodes[output.node].output_dtype;
        // Types must match exactly: an FP32 expression bound to an FP16 output is refused, with no
        // conversion inserted.
        if (resolved != dtype)
            refuse(prefix, "expression " + what + " dtype " + typeName(resolved) + " does not match bound output tensor dtype " +
                 typeName(dtype) + ".");
        outputSlots.push_back({output.name, tensor, dtype});
        // Recording the sizes makes later outputs match this one even when the update has no
        // indexed input or no tensor input at all.
        vocabulary = d0;
        width = d1;
    }

    // Without a dense input, the full storage of rows is the capacity.
    const uint64_t capacity = denseCapacity.value_or(rowStorage);
    const uint64_t vocabularySize = *vocabulary;  // every plan has an output, which sets it
    if (vocabularySize < capacity)
        refuse(prefix, "indexed tensor vocabulary dimension cannot be smaller than logical sparse-row capacity.");
    // The vocabulary size itself serves as the invalid-row marker, so it must fit in the row type,
    // not just the largest valid row. For UINT16 a vocabulary of 65535 passes and 65536 is
    // refused.
    const uint64_t sentinelLimit = rowDType == DataType::UINT16   ? 65535ULL
                                   : rowDType == DataType::UINT32 ? 4294967295ULL
                                                                  : std::numeric_limits<uint64_t>::max();
    if (vocabularySize > sentinelLimit)
        refuse(prefix, "row dtype " + typeName(rowDType) + " cannot represent vocabulary_size as the invalid-row sentinel.");
    // Called for its overflow exception alone; the product is discarded.
    sparseRowUpdateCheckedProduct(capacity, *width, fusion ? "fusion source launch domain" : "launch domain");

    SparseRowUpdateFusionBuild build;
    // Moved only now, because the output walk above still reads outputs.outputs.
    build.outputs = std::move(outputs);
    build.rowCapacity = capacity;
    build.vocabularySize = vocabularySize;
    build.embeddingDim = *width;
    build.rowDType = rowDType;
    build.inputSlots = std::move(slots);
    build.outputSlots = std::move(outputSlots);
    return build;
}

}  // namespace VexaImplementation
