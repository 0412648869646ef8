// The compiled plans of the embedding-lookup stage (with its fused element-wise epilogue) and of the
// in-place rotary position embedding stage.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Builders/RotaryPositionEmbeddingOptions.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

struct CompiledEmbeddingLookup {
    bool hasPaddingIndex = false;
    uint64_t paddingIndex = 0;
    DataType indicesDType = DataType::UINT32;
    DataType weightsDType = DataType::FP32;
    DataType outputDType = DataType::FP32;
    /// "vexa_expr_embedding_lookup", or "vexa_expr_embedding_lookup_fused" with an epilogue.
    std::string kernelName;
    /// The epilogue as a CUDA expression over the looked-up value "v" and the extra inputs
    /// "arg<i>[linear]"; empty without epilogue.
    std::string epilogueExpression;
    /// The types of the epilogue's extra tensor inputs, in stage-input order.
    std::vector<DataType> epilogueInputDTypes;
};

/// One tensor rotated in place.
struct CompiledInPlaceRopeTarget {
    /// The stage input slot of the tensor.
    uint32_t inputSlot = 0;
    /// The dims of the reshape that views it.
    std::vector<uint64_t> reshapeDims;
    RotaryPositionEmbeddingOptions options;
    DataType outputDType = DataType::FP32;
};

struct CompiledInPlaceRope {
    /// One per stage output, in output order.
    std::vector<CompiledInPlaceRopeTarget> targets;
};

/// The epilogue rooted at `node` as a CUDA expression text: the lookup is "v", the input of slot
/// s >= 2 is "arg<s-2>[linear]", constants are "ValueT(<17-digit scientific>f)", and add, sub, mul,
/// div and neg are parenthesised. `visiting` holds the nodes on the current path (a cycle is refused).
std::string compileEmbeddingEpilogueExpression(const PhysicalExpression &expr, uint32_t node, uint32_t lookup,
                                               std::unordered_set<uint32_t> &visiting);

}  // namespace VexaImplementation
