// Checks every dedicated-stage compiler shares: the stage's output node, operands that must be local
// inputs of the stage, and the row-partition binding of packed ragged rows.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VexaImplementation {

/// The stage's output node; std::runtime_error "<kindName> stage output_node is out of range." when
/// it names none.
const ExprNode &stageOutputNode(const PhysicalExpression &expr, const std::string &kindName);

/// The operand `index` as a local IN node with a stored type: prefix + name + " input index is out
/// of range.", " input must be a local INPUT node." or " input missing resolved input_tensor_dtype.".
const ExprNode &requireLocalInputOperand(const PhysicalExpression &expr, uint32_t index, const std::string &prefix,
                                         const std::string &name);

/// Whether `index` names a local IN node of `expr`.
bool isLocalInput(const PhysicalExpression &expr, uint32_t index);

/// The sentences of one kind's row-partition binding check.
struct RowPartitionBindingTexts {
    const char *denseCarriesBinding;
    const char *packedMissingBinding;
    const char *slotOutOfRange;
    const char *slotNotInput;
    const char *missingDType;
};

/// A node with a packed-row capacity is packed: it needs its row-partition slot, a batch size, a
/// capacity equal to its maximum active values and a slot naming a typed local IN node. A dense node
/// (capacity 0) carries no slot.
void checkRowPartitionBinding(const PhysicalExpression &expr, const ExprNode &node, uint64_t packedRowCapacity,
                              const RowPartitionBindingTexts &texts);

/// Sorted, each value once.
std::vector<uint64_t> sortedUniqueAxes(std::vector<uint64_t> axes);

bool isRowOffsetsDType(DataType dtype);

}  // namespace VexaImplementation
