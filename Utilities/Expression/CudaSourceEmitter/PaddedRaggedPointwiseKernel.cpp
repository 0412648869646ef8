// The padded ragged pointwise kernel: a fused element-wise stage over ragged data laid out as a
// padded tensor of batch x channels rows of "width" values, one thread per element.
#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"

#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/FlatKernelText.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarNodeEmission.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"

#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

// Rows of "width" values, one row per (batch entry, channel) with the channel varying fastest among
// rows: element idx lies in row idx / width, whose channel is that row modulo the channel count.
// The batch and channel counts are compiled in; the width follows from the element count, which
// the launch checks to be a whole multiple of batch x channels (EquationRunner).
std::string CudaSourceEmitter::emitPaddedRaggedPointwise(const PhysicalExecutionStage &stage,
                                                         const std::vector<uint8_t> &inputAccesses,
                                                         uint64_t B, uint64_t C, const std::string &kernelName) {
    if (stage.kind != 0)
        throw std::runtime_error("emitPaddedRaggedPointwise called on non-fused stage.");
    if (stage.outputs.empty())
        throw std::runtime_error("Padded-ragged pointwise stage requires at least one output.");
    const PhysicalExpression &expr = stage.expr;
    if (inputAccesses.size() != expr.inputs.size())
        throw std::runtime_error("Padded-ragged pointwise input-access metadata does not match expression inputs.");
    constexpr uint64_t kUInt32Max = 0xFFFFFFFFULL;
    if (B == 0 || C == 0 || B > kUInt32Max || C > kUInt32Max || B * C > kUInt32Max)
        throw std::runtime_error("Padded-ragged pointwise B*C geometry must fit uint32_t device indexing.");
    const std::vector<DataType> slotDTypes = collectInputSlotDTypes(expr);
    std::vector<DataType> outputDTypes;
    for (const CompiledStageOutput &output : stage.outputs) {
        if (output.node >= expr.nodes.size())
            throw std::runtime_error("Padded-ragged pointwise output node is out of range.");
        outputDTypes.push_back(requireNodeOutputDType(expr.nodes[output.node]));
    }

    const ScalarInputLoader loader = [&](uint32_t slot) -> std::string {
        if (slot >= inputAccesses.size())
            throw std::runtime_error("Padded-ragged pointwise input slot is out of range.");
        const std::string name = "in" + std::to_string(slot);
        switch (static_cast<uint8_t>(inputAccesses[slot])) {
            case 0: return name + "[idx]";
            case 1: return name + "[channel]";
            case 2:
            case 3: return name + "[0]";
            default: throw std::runtime_error("Unknown padded-ragged pointwise input access mode.");
        }
    };

    std::ostringstream out;
    emitRequiredHeaders(out, expr);
    out << "extern \"C\" __global__ void __launch_bounds__(256) " << kernelName << "("
        << flatKernelParameters(stage, slotDTypes, outputDTypes) << "unsigned int numel) {\n"
        << "  const unsigned int idx = static_cast<unsigned int>(blockIdx.x) * static_cast<unsigned int>(blockDim.x) + "
           "static_cast<unsigned int>(threadIdx.x);\n"
        << "  if (idx >= numel || numel == 0U) return;\n"
        << "  constexpr unsigned int PADDED_BATCH = " << B << "U;\n"
        << "  constexpr unsigned int PADDED_CHANNELS = " << C << "U;\n"
        << "  constexpr unsigned int PADDED_ROW_CHANNELS = PADDED_BATCH * PADDED_CHANNELS;\n"
        << "  const unsigned int width = numel / PADDED_ROW_CHANNELS;\n"
        << "  if (width == 0U || width * PADDED_ROW_CHANNELS != numel) return;\n"
        << "  const unsigned int channel = (idx / width) % PADDED_CHANNELS;\n";
    for (uint32_t i = 0; i < expr.nodes.size(); ++i) {
        const ExprNode &node = expr.nodes[i];
        if (node.op == ExprOp::IN && node.input_slot < inputAccesses.size() &&
            static_cast<uint8_t>(inputAccesses[node.input_slot]) == 3)
            continue;
        if (!shouldEmitScalarNodeDefinition(expr, i))
            continue;
        emitScalarNodeSuffixed(out, expr, i, "idx", "", "  ", "", 0, loader);
    }
    for (size_t k = 0; k < stage.outputs.size(); ++k)
        out << "  out" << k << "[idx] = "
            << emitResolvedScalarValueExprSuffixed(expr, stage.outputs[k].node, outputDTypes[k], "") << ";\n";
    out << "}\n";
    return out.str();
}

}  // namespace VexaImplementation
