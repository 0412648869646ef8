// Helpers of the sparse-row update tests: building update expressions node by node, device tensors
// filled from host vectors, and the bits of the narrow floating types.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/DeviceTensors.h"
#include "Utilities/Expression/Core/PhysicalOutputs.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace VexaTest {

// Builds the expressions and data that the sparse-row update tests feed to compiled plans. Each
// builder call appends a node and returns its index, which later calls take as an operand, so
// operands come before the nodes that use them; an output then names one of those indices. The bit
// helpers convert between floats and narrow table entries on the host, so expected values need no
// GPU.
inline const VexaImplementation::TensorPlacement kGpu0 = gpu0();

/// Appends the nodes and inputs of an update expression.
class UpdateExpressionBuilder {
   public:
    UpdateExpressionBuilder() : outputs{std::make_shared<VexaImplementation::PhysicalExpression>(), {}, nullptr} {}

    uint32_t tensor(const std::string &name) { return leaf(name, VexaImplementation::NamedInput::Kind::TENSOR); }
    uint32_t runtimeScalar(const std::string &name) {
        return leaf(name, VexaImplementation::NamedInput::Kind::RUNTIME_SCALAR);
    }
    uint32_t literal(double value) {
        VexaImplementation::ExprNode node;
        node.op = VexaImplementation::ExprOp::F32;
        node.scalar_fp = value;
        return add(node);
    }
    uint32_t op(VexaImplementation::ExprOp op, uint32_t lhs, uint32_t rhs = VexaImplementation::kNoExprNode) {
        VexaImplementation::ExprNode node;
        node.op = op;
        node.lhs = lhs;
        node.rhs = rhs;
        return add(node);
    }
    /// Stores `node` as output `name`, with its element type fixed to `dtype`.
    void output(const std::string &name, uint32_t node, VexaImplementation::DataType dtype) {
        // The type is written on the node itself, so naming one node as two outputs leaves both
        // with the dtype given last.
        outputs.expression->nodes[node].output_dtype = dtype;
        outputs.outputs.push_back({name, node, {}});
    }

    VexaImplementation::PhysicalOutputs outputs;

   private:
    uint32_t leaf(const std::string &name, VexaImplementation::NamedInput::Kind kind) {
        VexaImplementation::ExprNode node;
        node.op = kind == VexaImplementation::NamedInput::Kind::TENSOR ? VexaImplementation::ExprOp::IN
                                                                        : VexaImplementation::ExprOp::RIN;
        // The slot is looked up by name and kind, while each call still appends a new node.
        node.input_slot = outputs.expression->getOrCreateInputSlot(name, kind);
        return add(node);
    }
    uint32_t add(const VexaImplementation::ExprNode &node) {
        outputs.expression->nodes.push_back(node);
        return static_cast<uint32_t>(outputs.expression->nodes.size() - 1);
    }
};

template <typename T>
void writeScalar(VexaImplementation::Tensor &tensor, T value) {
    // Waits for queued GPU work first, so that a kernel still running cannot see the new value. A
    // failed assertion returns from this helper only; the calling test goes on.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), &value, sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
}

inline float floatFromBits(uint32_t bits) {
    float value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

/// fp16 or bf16 bits to float.
inline float narrowToFloat(uint16_t bits, bool bf16) {
    if (bf16)
        return floatFromBits(static_cast<uint32_t>(bits) << 16);
    const uint32_t sign = (bits & 0x8000u) << 16;
    const int exponent = (bits >> 10) & 0x1f;
    const uint32_t mantissa = bits & 0x3ffu;
    // Zero and subnormals have no implicit leading one: the value is mantissa / 2^24, so mantissa
    // 1 gives 2^-24.
    if (exponent == 0)
        return (sign ? -1.0f : 1.0f) * static_cast<float>(mantissa) / 16777216.0f;
    if (exponent == 0x1f)
        return floatFromBits(sign | 0x7f800000u | (mantissa << 13));
    // Moves the exponent from bias 15 to bias 127 and widens the mantissa from 10 to 23 bits. For
    // 0x3c00 the exponent 15 becomes 127, which gives 1.0f.
    return floatFromBits(sign | (static_cast<uint32_t>(exponent - 15 + 127) << 23) | (mantissa << 13));
}

/// Bits of a float that fp16 or bf16 represents exactly (small multiples of powers of two).
inline uint16_t exactNarrowBits(float value, bool bf16) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    // bf16 is the upper half of an fp32, so the result is exact only if the lower 16 bits are
    // zero.
    if (bf16)
        return static_cast<uint16_t>(bits >> 16);
    // Zero has exponent field 0, which the rebias below would wrap to a huge unsigned number; only
    // its sign is kept.
    if ((bits & 0x7fffffffu) == 0)
        return static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    // The result must lie in 1 to 30, so the magnitude must be at least 2^-14 and below 65536. For
    // 0.125 the field 124 becomes 12, which gives the bits 0x3000.
    const uint32_t exponent = ((bits >> 23) & 0xff) - 127 + 15;
    return static_cast<uint16_t>(sign | (exponent << 10) | ((bits & 0x7fffffu) >> 13));
}

}  // namespace VexaTest
