// Status, data types, modes, notes and knobs of the emulated graph API.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace cudnn_frontend {

enum class error_code_t {
    OK,
    ATTRIBUTE_NOT_SET,
    SHAPE_DEDUCTION_FAILED,
    INVALID_TENSOR_NAME,
    INVALID_VARIANT_PACK,
    GRAPH_NOT_SUPPORTED,
    GRAPH_EXECUTION_PLAN_CREATION_FAILED,
    GRAPH_EXECUTION_FAILED,
    HEURISTIC_QUERY_FAILED,
    UNSUPPORTED_GRAPH_FORMAT,
    CUDA_API_FAILED,
    CUDNN_BACKEND_API_FAILED,
    INVALID_CUDA_DEVICE,
    HANDLE_ERROR,
    INVALID_VALUE,
};

/// The result of every graph call: a code and, when it is not OK, a sentence saying why.
struct error_object {
    error_code_t code = error_code_t::OK;
    std::string err_msg;

    error_object() = default;
    error_object(error_code_t code, std::string message) : code(code), err_msg(std::move(message)) {}

    error_code_t get_code() const { return code; }
    const std::string &get_message() const { return err_msg; }
    bool is_good() const { return code == error_code_t::OK; }
    bool is_bad() const { return code != error_code_t::OK; }
    bool operator==(error_code_t other) const { return code == other; }
    bool operator!=(error_code_t other) const { return code != other; }
};
using error_t = error_object;

enum class DataType_t { NOT_SET, FLOAT, DOUBLE, HALF, INT8, INT32, INT64, UINT8, BFLOAT16, BOOLEAN, FP8_E4M3, FP8_E5M2 };

/// Heuristic modes: A is the primary heuristic, B a second opinion, FALLBACK the always-working list.
enum class HeurMode_t { A, B, FALLBACK };

enum class NormFwdPhase_t { NOT_SET, INFERENCE, TRAINING };

enum class BuildPlanPolicy_t { HEURISTICS_CHOICE, ALL };

/// Where the diagonal of a causal or banded attention mask starts: the top-left corner of the score
/// matrix, or aligned so that the last query row sees the last key (decoding).
enum class DiagonalAlignment_t { NOT_SET, TOP_LEFT, BOTTOM_RIGHT };

enum class ConvolutionMode_t { NOT_SET, CONVOLUTION, CROSS_CORRELATION };

enum class PointwiseMode_t {
    NOT_SET,
    ADD,
    SUB,
    MUL,
    DIV,
    MAX,
    MIN,
    IDENTITY,
    NEG,
    EXP,
    LOG,
    SQRT,
    RSQRT,
    RECIPROCAL,
    RELU_FWD,
    TANH_FWD,
    SIGMOID_FWD,
    SWISH_FWD,
};

/// How a reduction node combines the elements it folds into one output element.
enum class ReductionMode_t { NOT_SET, ADD, MAX };

enum class NumericalNote_t {
    TENSOR_CORE,
    DOWN_CONVERT_INPUTS,
    REDUCED_PRECISION_REDUCTION,
    FFT,
    NONDETERMINISTIC,
    WINOGRAD,
};

enum class BehaviorNote_t { RUNTIME_COMPILATION, SUPPORTS_CUDA_GRAPH_NATIVE_API };

/// Knob types. Their numbers are what a serialized engine configuration records; 1 to 32 are the
/// types that a plan can be recreated from by engine id and knob map, the later ones only by
/// deserializing a plan.
enum class KnobType_t : int64_t {
    NOT_SET = 0,
    SPLIT_K = 1,
    SWIZZLE = 2,
    TILE_SIZE = 3,
    EDGE = 5,
    STAGES = 8,
    KERNEL_CFG = 13,
    WORKSPACE = 14,
    BLOCK_SIZE = 19,
    WARP_SPEC_CFG = 40,
};

/// A knob an engine offers: its type and the range of its values (minimum to maximum by stride).
struct Knob {
    KnobType_t type = KnobType_t::NOT_SET;
    int64_t maxValue = 0;
    int64_t minValue = 0;
    int64_t stride = 1;
    Knob() = default;
    Knob(KnobType_t type, int64_t maxValue, int64_t minValue, int64_t stride)
        : type(type), maxValue(maxValue), minValue(minValue), stride(stride) {}
};

}  // namespace cudnn_frontend
