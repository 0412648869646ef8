/*
 * Maps an edge kind's numeric code to a fixed label through a position-indexed table; the importer
 * puts these labels in its error text.
 */
#include "Utilities/Expression/Logical/LogicalDependency.h"

#include <iterator>

namespace VexaImplementation {

const char *logicalDependencyKindName(LogicalDependencyKind kind) {
    // Position equals the enum value, so a new kind needs its label at the same place here, with
    // "count" still last.
    static constexpr const char *kNames[] = {
        "lhs",
        "rhs",
        "aux",
        "alpha",
        "beta",
        "matmul_epilogue_aux",
        "rope_effective_sequence_length",
        "rope_position_ids",
        "attention_seq_len_q",
        "attention_seq_len_kv",
        "attention_ragged_offset_q",
        "attention_ragged_offset_kv",
        "attention_page_table_k",
        "attention_page_table_v",
        "attention_dropout_seed",
        "attention_dropout_offset",
        "attention_descale_q",
        "attention_descale_k",
        "attention_descale_v",
        "attention_descale_s",
        "attention_scale_s",
        "attention_scale_o",
        "attention_amax_s",
        "attention_amax_o",
        "count",
    };
    // Code 23 gives "attention_amax_o"; 25 is past the table and gives "unknown".
    const auto code = static_cast<uint8_t>(kind);
    return code < std::size(kNames) ? kNames[code] : "unknown";
}

}  // namespace VexaImplementation
