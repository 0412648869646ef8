// Proving on the GPU that a candidate convolution kernel computes the right result: inputs filled
// with a seeded +-1/16 pattern, a check that the candidate left them unchanged, and an exact integer
// reference of every output element compared under a tolerance of the output and compute types.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <string>

namespace VexaImplementation {

class Tensor;

enum class ConvolutionKernelValidationKind : uint32_t { Forward = 0, BackwardData = 1, BackwardFilter = 2 };

/// The convolution under test. For a 2-D convolution the depth entries must still be valid.
struct ConvolutionKernelValidationSpec {
    ConvolutionKernelValidationKind kind = ConvolutionKernelValidationKind::Forward;
    bool three_dimensional = false;
    uint64_t groups = 1;
    int32_t stride[3] = {1, 1, 1};
    int32_t padding[3] = {0, 0, 0};
    int32_t dilation[3] = {1, 1, 1};
    DataType compute_dtype = DataType::FP32;
};

struct ConvolutionKernelValidationResult {
    bool passed = false;
    uint64_t checked_elements = 0;
    uint64_t bad_elements = 0;
    /// All ones when nothing was bad.
    uint64_t first_bad_index = ~uint64_t{0};
    float actual = 0, expected = 0, tolerance = 0;
    float max_abs_error = 0;
};

/// Fills the tensor (fp16, fp32, fp8 or bf16, dense, on the stream's GPU) with the seeded pattern;
/// enqueued on `stream`.
void fillConvolutionKernelValidationTensor(Tensor &tensor, uint64_t seed, Stream stream);

/// Whether the tensor still holds the pattern of `seed`; waits for `stream`.
ConvolutionKernelValidationResult validateConvolutionKernelValidationInputUnchanged(const Tensor &tensor,
                                                                                    uint64_t seed, Stream stream);

/// Compares the candidate's output with the exact reference of the convolution that `spec` and the
/// tensors' dimensions describe (lhs/rhs/output per kind: x, w, y; w, dy, dx; x, dy, dw). Waits for
/// `stream`. Refuses invalid geometry and an unknown kind with std::runtime_error.
ConvolutionKernelValidationResult validateConvolutionKernelOutput(const Tensor &lhs, const Tensor &rhs,
                                                                  const Tensor &output,
                                                                  const ConvolutionKernelValidationSpec &spec,
                                                                  Stream stream);

/// "passed", or the counts, the first bad element and the largest error.
std::string describeConvolutionKernelValidationFailure(const ConvolutionKernelValidationResult &result);

}  // namespace VexaImplementation
