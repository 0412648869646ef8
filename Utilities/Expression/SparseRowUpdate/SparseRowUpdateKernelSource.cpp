/*
 * Generates the text of a CUDA kernel that evaluates a pointwise expression for each listed row of
 * a table and stores the results at that row. The embedding dimension picks one of three forms,
 * and a writer object then emits helpers, signature, loop with bounds checks, one constant per
 * expression node, and the stores, in that order. Slots are mapped by number before any node is
 * emitted, because input nodes are resolved through that map. Expressions with operations outside
 * the supported pointwise set are refused by an exception. The kernel name is built separately but
 * follows the same choice of form.
 */
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdateKernelSource.h"

#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdateText.h"

#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace VexaImplementation {

using namespace SparseRowUpdateText;

namespace {

// Scalar handles one element per loop step, the other two up to four. Vector4Aligned relies on the
// embedding dimension being a multiple of 4, so each vector is full. Vector4Masked passes a lane
// count to its loads and stores, because the last vector of a row may be partial.
enum class KernelForm { Scalar, Vector4Aligned, Vector4Masked };

// Holds references to the caller's outputs, slots and kernel name, so it must not outlive them;
// the functions below use it as a temporary within one statement. Call write() once per object,
// since the text gathers in a member stream and a second call would append to the first.
class KernelSourceWriter {
   public:
    KernelSourceWriter(const PhysicalOutputs &outputs, const std::vector<SparseRowUpdatePlan::RuntimeInputSlot> &inputSlots,
                       const std::vector<SparseRowUpdatePlan::RuntimeOutputSlot> &outputSlots, DataType rowDType,
                       uint64_t embeddingDim, const std::string &kernelName, SparseRowUpdateKernelBounds bounds,
                       KernelForm form)
        : outputs(outputs), inputSlots(inputSlots), outputSlots(outputSlots), rowDType(rowDType), D(embeddingDim),
          kernelName(kernelName), bounds(bounds), form(form),
          prefix(form == KernelForm::Scalar ? "Sparse row update " : "Sparse row vector4 update ") {}

    std::string write() {
        if (outputs.expression == nullptr)
            throw std::runtime_error("Sparse row update requires a non-null expression.");
        if (outputs.outputs.empty())
            throw std::runtime_error("Sparse row update requires at least one output.");
        const PhysicalExpression &expression = *outputs.expression;
        // The slot number is at once the index into inputSlots and the number in the parameter
        // name, so slot 2 is read through in2. Only slots declared by the expression enter the
        // map, and a node naming another one is refused later.
        for (const NamedInput &input : expression.inputs) {
            if (input.slot >= inputSlots.size())
                fail("input slot map is inconsistent.");
            slotByNumber[input.slot] = &inputSlots[input.slot];
        }
        const bool vector = form != KernelForm::Scalar;
        out << "#include <cuda_fp16.h>\n#include <cuda_bf16.h>\n\n" << digammaDefinition();
        if (vector) {
            out << vector4AccessFunctions();
            if (form == KernelForm::Vector4Masked)
                out << vector4MaskedAccessFunctions();
        } else {
            out << scalarAccessFunctions();
        }
        // C linkage keeps the symbol unmangled, so the compiled kernel can be found under
        // kernelName itself.
        out << "\nextern \"C\" __global__\nvoid " << kernelName << parameterText() << "\n";
        // The prologue leaves its loop open; the node constants and stores become the loop body,
        // closed at the end of this method.
        writePrologue();
        // Each node becomes a constant that later nodes refer to by name, so operands must have
        // lower indices than their users or the generated code would not compile.
        for (uint32_t n = 0; n < expression.nodes.size(); ++n)
            out << "    const " << (vector ? "float4 " : "float ") << ref(n) << " = " << nodeValue(expression.nodes[n])
                << ";\n";
        // Stores follow all the node constants, so where a table is both input and output, each
        // element's old values are read before any of its outputs is written.
        for (size_t k = 0; k < outputs.outputs.size(); ++k) {
            const uint32_t node = outputs.outputs[k].node;
            if (node >= expression.nodes.size())
                fail("output node index is out of range.");
            // Parameters are declared from outputSlots but stored to by position in
            // outputs.outputs, so both lists must have the same order and length.
            const std::string pointer = "out" + std::to_string(k);
            if (form == KernelForm::Vector4Aligned)
                out << "    " << vectorOutputStoreStmt(pointer, "indexed_offset", ref(node)) << "\n";
            else if (form == KernelForm::Vector4Masked)
                out << "    vexa_sparse_store_float4_masked(" << pointer << ", indexed_offset, " << ref(node)
                    << ", vector_valid_lanes);\n";
            else
                out << "    vexa_sparse_store_float(" << pointer << ", indexed_offset, " << ref(node) << ");\n";
        }
        out << "  }\n}\n";
        return out.str();
    }

   private:
    [[noreturn]] void fail(const std::string &text) const { throw std::runtime_error(prefix + text); }

    // This order is the launch contract: row list, row count, inputs by slot number, then outputs.
    // Tensors arrive as pointers in their storage type, runtime scalars as floats by value. The
    // row list and its count share one element type.
    std::string parameterText() const {
        const std::string R = scalarStorageType(rowDType);
        std::string text = "(const " + R + "* rows, const " + R + "* num_rows";
        for (size_t j = 0; j < inputSlots.size(); ++j) {
            const SparseRowUpdatePlan::RuntimeInputSlot &slot = inputSlots[j];
            if (slot.kind == NamedInput::Kind::TENSOR)
                text += ", const " + scalarStorageType(slot.dtype) + "* in" + std::to_string(j);
            else if (slot.kind == NamedInput::Kind::RUNTIME_SCALAR)
                text += ", float in" + std::to_string(j);
            else
                fail("source emitter encountered unsupported input kind.");
        }
        for (size_t k = 0; k < outputSlots.size(); ++k)
            text += ", " + scalarStorageType(outputSlots[k].dtype) + "* out" + std::to_string(k);
        return text + ") {";
    }

    // Note [Sparse-row update grid stride]
    // The kernel strides over the active items with whatever grid it was given: a graph replay whose
    // device-side grid update was refused keeps its previous, possibly smaller, grid, and must still
    // write every active row rather than silently skip those past the old grid.
    void writePrologue() {
        const std::string capacity = std::to_string(bounds.rowCapacity) + "ULL";
        // A count beyond the capacity would read past the row list and update stale rows.
        out << "  const unsigned long long requested_rows = static_cast<unsigned long long>(num_rows[0]);\n"
            << "  const unsigned long long active_rows = requested_rows < " << capacity << " ? requested_rows : "
            << capacity << ";\n"
            << "  const unsigned long long embedding_dim = " << D << "ULL;\n";
        // The scalar form counts single elements. With embedding dimension 10, idx 23 splits into
        // logical_row 2 and dim 3.
        if (form == KernelForm::Scalar) {
            out << "  const unsigned long long total = active_rows * embedding_dim;\n";
            writeStrideLoopHead();
            out << "    const unsigned long long logical_row = idx / embedding_dim;\n"
                << "    const unsigned long long dim = idx - logical_row * embedding_dim;\n";
        } else {
            // Rounding up gives a partial last vector its own loop step: dimension 258 needs 65
            // vectors, 256 needs 64.
            out << "  const unsigned long long vectors_per_row = " << (D + 3) / 4 << "ULL;\n"
                << "  const unsigned long long total = active_rows * vectors_per_row;\n";
            writeStrideLoopHead();
            // With 65 vectors per row, idx 70 is logical_row 1, vector_idx 5, dim 20. Here dim is
            // the first element of the vector, not the vector's number.
            out << "    const unsigned long long logical_row = idx / vectors_per_row;\n"
                << "    const unsigned long long vector_idx = idx - logical_row * vectors_per_row;\n"
                << "    const unsigned long long dim = vector_idx * 4ULL;\n";
            // In the masked form with dimension 258, the last vector starts at dim 256; 260
            // exceeds 258, so 2 lanes are valid. Without that limit it would reach into the next
            // row.
            if (form == KernelForm::Vector4Aligned)
                out << "    constexpr unsigned int vector_valid_lanes = 4U;\n";
            else
                out << "    const unsigned int vector_valid_lanes = (dim + 4ULL <= embedding_dim) ? 4U : "
                       "static_cast<unsigned int>(embedding_dim - dim);\n";
        }
        // Converting to unsigned also turns a negative id of a signed row type into a huge value,
        // which the vocabulary test then skips. The two offsets differ only in the row used: with
        // dimension 8, logical_row 2, row 5 and dim 4, logical_offset is 20 and indexed_offset is
        // 44.
        out << "    const unsigned long long row = static_cast<unsigned long long>(rows[logical_row]);\n"
            // Vacant entries hold the vocabulary size; they name no row of the tables.
            << "    if (row >= " << bounds.vocabularySize << "ULL) continue;\n"
            << "    const unsigned long long logical_offset = logical_row * embedding_dim + dim;\n"
            << "    const unsigned long long indexed_offset = row * embedding_dim + dim;\n\n";
    }

    // Each thread starts at its own global index and steps by the number of threads in the grid,
    // so no item is visited twice. With 2 blocks of 4 threads the stride is 8, and thread 3 of
    // block 1 takes items 7, 15, 23 and so on. The casts come before the multiplications so that
    // the products are 64 bits wide.
    void writeStrideLoopHead() {
        out << "  const unsigned long long stride = static_cast<unsigned long long>(gridDim.x) * blockDim.x;\n"
            << "  for (unsigned long long idx = static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x; "
               "idx < total; idx += stride) {\n";
    }

    // Null means the expression did not declare the slot; both callers turn that into an
    // exception.
    const SparseRowUpdatePlan::RuntimeInputSlot *slotOf(const ExprNode &node) const {
        const auto found = slotByNumber.find(node.input_slot);
        return found == slotByNumber.end() ? nullptr : found->second;
    }

    // Returns the right-hand side of one node's constant. Operands appear by name only, so nothing
    // is expanded recursively and a shared node is computed once.
    std::string nodeValue(const ExprNode &node) const {
        const bool vector = form != KernelForm::Scalar;
        const std::string a = ref(node.lhs), b = ref(node.rhs);
        switch (node.op) {
            case ExprOp::IN: {
                const auto *slot = slotOf(node);
                if (slot == nullptr)
                    fail("INPUT node references an unknown input slot.");
                if (slot->kind != NamedInput::Kind::TENSOR)
                    fail("INPUT node was not bound to a tensor input.");
                const std::string pointer = "in" + std::to_string(node.input_slot);
                // Indexing 1 reads the table at the row id; any other value reads a dense tensor
                // whose rows follow the order of the row list.
                const std::string offset = slot->indexing == 1 ? "indexed_offset" : "logical_offset";
                if (form == KernelForm::Vector4Aligned)
                    return vectorLoadExpr(pointer, offset);
                if (form == KernelForm::Vector4Masked)
                    return "vexa_sparse_load_float4_masked(" + pointer + ", " + offset + ", vector_valid_lanes)";
                return "vexa_sparse_load_float(" + pointer + ", " + offset + ")";
            }
            case ExprOp::RIN: {
                const auto *slot = slotOf(node);
                if (slot == nullptr)
                    fail("RUNTIME_SCALAR node references an unknown input slot.");
                if (slot->kind != NamedInput::Kind::RUNTIME_SCALAR)
                    fail("runtime scalar node was not bound to a runtime scalar input.");
                const std::string value = "in" + std::to_string(node.input_slot);
                return vector ? splatFloat4(value) : value;
            }
            case ExprOp::F32: {
                const std::string literal = emitScalarFpLiteral(node.scalar_fp);
                return vector ? splatFloat4(literal) : literal;
            }
            case ExprOp::NEG:
                return vector ? vectorUnaryExpr(node.op, a) : "-" + a;
            default:
                break;
        }
        // Each lookup returns an empty string for an operation that is not of its kind, so the
        // chain tries operators, then two-argument functions, then one-argument functions. An
        // operation unknown to all three reaches the refusal below.
        if (const std::string s = arithmeticSymbol(node.op); !s.empty())
            return vector ? vectorArithmeticExpr(s, a, b) : "(" + a + " " + s + " " + b + ")";
        if (const std::string g = binaryFunctionName(node.op); !g.empty())
            return vector ? vectorBinaryExpr(node.op, a, b) : g + "(" + a + ", " + b + ")";
        if (const std::string f = unaryFunctionName(node.op); !f.empty())
            return vector ? vectorUnaryExpr(node.op, a) : f + "(" + a + ")";
        fail("expression uses unsupported op " + std::to_string(static_cast<uint32_t>(node.op)) +
             ". Sparse optimizer updates currently support scalar pointwise expression math only.");
    }

    const PhysicalOutputs &outputs;
    const std::vector<SparseRowUpdatePlan::RuntimeInputSlot> &inputSlots;
    const std::vector<SparseRowUpdatePlan::RuntimeOutputSlot> &outputSlots;
    DataType rowDType;
    uint64_t D;
    const std::string &kernelName;
    SparseRowUpdateKernelBounds bounds;
    KernelForm form;
    std::string prefix;
    // The values point into inputSlots, so that vector must not be resized while the writer is in
    // use.
    std::unordered_map<uint32_t, const SparseRowUpdatePlan::RuntimeInputSlot *> slotByNumber;
    std::ostringstream out;
};

// The flag must agree with the dimension: claiming alignment for a dimension that is not a
// multiple of 4 would make the last vector of a row run into the next.
std::string emitVector4KernelSource(const PhysicalOutputs &outputs,
                                    const std::vector<SparseRowUpdatePlan::RuntimeInputSlot> &inputSlots,
                                    const std::vector<SparseRowUpdatePlan::RuntimeOutputSlot> &outputSlots,
                                    DataType rowDType, uint64_t embeddingDim, const std::string &kernelName,
                                    SparseRowUpdateKernelBounds bounds, bool aligned) {
    return KernelSourceWriter(outputs, inputSlots, outputSlots, rowDType, embeddingDim, kernelName, bounds,
                              aligned ? KernelForm::Vector4Aligned : KernelForm::Vector4Masked)
        .write();
}

}  // namespace

std::string emitKernelSource(const PhysicalOutputs &outputs,
                             const std::vector<SparseRowUpdatePlan::RuntimeInputSlot> &inputSlots,
                             const std::vector<SparseRowUpdatePlan::RuntimeOutputSlot> &outputSlots, DataType rowDType,
                             uint64_t embeddingDim, const std::string &kernelName, SparseRowUpdateKernelBounds bounds) {
    // Dimension 128 takes the aligned form, 258 the masked one, and 130 the scalar one, being
    // neither above 255 nor a multiple of 4.
    if (sparseRowUpdateUsesVector4(embeddingDim))
        return emitVector4KernelSource(outputs, inputSlots, outputSlots, rowDType, embeddingDim, kernelName, bounds,
                                       embeddingDim % 4 == 0);
    return KernelSourceWriter(outputs, inputSlots, outputSlots, rowDType, embeddingDim, kernelName, bounds,
                              KernelForm::Scalar)
        .write();
}

std::string sparseRowUpdateKernelName(uint64_t vocabularySize, uint64_t embeddingDim, DataType rowDType) {
    // For integers, 256 and up is the same bound as the "> 255" in sparseRowUpdateUsesVector4;
    // change both together or the suffix will name the wrong form. Dimension 130 gets no suffix,
    // 258 gets "_vec4_masked". Row capacity, slots and expression do not enter the name, so the
    // name alone does not identify a source.
    const std::string suffix = embeddingDim % 4 == 0 ? "_vec4" : (embeddingDim >= 256 ? "_vec4_masked" : "");
    return "vexa_sparse_row_update_v" + std::to_string(vocabularySize) + "_d" + std::to_string(embeddingDim) + suffix +
           "_r" + std::to_string(static_cast<int32_t>(rowDType));
}

}  // namespace VexaImplementation
