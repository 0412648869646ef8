/*
 * Turns a one-operand math operation into the name of its single-precision function by using the
 * distance of its code from ABS as a table index, and tells apart the few operations that have
 * their own fp16 form.
 */
#include "Utilities/Expression/CudaSourceEmitter/Fp32MathFunctions.h"

#include <cstdint>

namespace VexaImplementation {

const char *fp32MathFunction(ExprOp op) {
    // Codes ABS (24) .. NORMCDF (58) are contiguous; the table follows them.
    static const char *const functions[] = {
        "fabsf",   "ceilf",  "floorf", "roundf", "truncf",  "sinf",          "cosf",   "tanf",   "asinf",
        "acosf",   "atanf",  "sinhf",  "coshf",  "asinhf",  "acoshf",        "atanhf", "erff",   "erfcf",
        "erfcxf",  "erfinvf", "erfcinvf", "tgammaf", "lgammaf", "vexa_digammaf", "expf", "expm1f", "exp2f",
        "exp10f",  "logf",   "log1pf", "log2f",  "log10f",  "sqrtf",         "tanhf",  "normcdff"};
    // Only the count is checked: adding or dropping an operation inside the range fails the build,
    // but reordering the operations compiles and must be matched by hand in the table.
    static_assert(static_cast<uint32_t>(ExprOp::NORMCDF) - static_cast<uint32_t>(ExprOp::ABS) + 1 ==
                  sizeof(functions) / sizeof(functions[0]));
    const auto code = static_cast<uint32_t>(op);
    const auto first = static_cast<uint32_t>(ExprOp::ABS);
    if (code < first || code > static_cast<uint32_t>(ExprOp::NORMCDF))
        return nullptr;
    return functions[code - first];
}

bool hasSpecialHalfForm(ExprOp op) {
    return op == ExprOp::EXPM1 || op == ExprOp::LOG1P || op == ExprOp::TANH || op == ExprOp::NORMCDF;
}

}  // namespace VexaImplementation
