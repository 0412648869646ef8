// The output dims of compiled attention and attention-backward stages for the dims of their inputs.
#pragma once

#include "Utilities/Expression/Core/ExprOp.h"
#include "Utilities/Expression/EquationCompiler/CompiledAttentionPlans.h"

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VexaImplementation {

/// Inputs q, k, v, then the bias, the two padding-mask lengths, the two page tables (dense) or the
/// two row partitions (ragged), each present as the settings say. Dense attention gives the output
/// layout's dims of (batch, query heads, query length, value head dim); ragged attention with a
/// packed query [tokens, heads, dim] gives [tokens, query heads, value head dim].
std::vector<uint64_t> resolveAttentionOutputDimsFromInputs(const CompiledAttentionSettings &settings,
                                                           const std::vector<std::vector<uint64_t>> &inputDims);

/// The forward attention a backward stage differentiates: its settings, `computeDType`, and the
/// backward record's graph name followed by `nameSuffix`.
CompiledAttention makeForwardAttentionView(const CompiledAttentionBackward &backward, DataType computeDType,
                                           const std::string &nameSuffix);

/// Inputs q, k, v, dO, then the forward side inputs. ATTN_BW_Q, _K and _V give q's, k's and v's
/// dims, ATTN_BW_BIAS [B, Hq, Sq, Skv]; dO must be the forward output's shape.
std::vector<uint64_t> resolveAttentionBackwardOutputDimsFromInputs(const CompiledAttentionSettings &settings,
                                                                   const std::vector<std::vector<uint64_t>> &inputDims,
                                                                   ExprOp route);

}  // namespace VexaImplementation
