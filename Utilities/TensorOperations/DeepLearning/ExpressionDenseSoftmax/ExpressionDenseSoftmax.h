// Softmax and log-softmax over the channel axis of a dense [outerSize, channelCount] tensor, forward
// and backward, without cuDNN: every step is an expression compiled into a fused equation and run
// through a stamped execution plan. Arithmetic is in FP32 whatever the storage types.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

class FusedEquation;

/// 0 is softmax; every other value selects log-softmax.
enum class ExpressionDenseSoftmaxKind : int32_t { softmax = 0, logSoftmax = 1 };

/// "softmax", "log_softmax", "unknown" for any other value.
std::string toString(ExpressionDenseSoftmaxKind kind);

struct ExpressionDenseSoftmaxDescriptor {
    uint64_t outerSize = 0;
    /// The softmax runs along this axis.
    uint64_t channelCount = 0;
    /// Storage of the forward input x and of the backward result dx: fp16, fp32 or bf16.
    DataType inputDType = DataType::FP32;
    /// Storage of y (and of dy in backward): fp16, fp32, bf16 or fp8; inputDType when empty.
    std::optional<DataType> outputDType;
    DataType computeDType = DataType::FP32;
    ExpressionDenseSoftmaxKind kind = ExpressionDenseSoftmaxKind::softmax;
    /// Carried into the plan; nothing reads it.
    std::string name;

    /// std::invalid_argument beginning "Invalid Expression dense Softmax descriptor: ". The two run
    /// the same checks.
    void validateForward() const;
    void validateBackward() const;
    /// outputDType when present, else inputDType.
    DataType effectiveOutputDType() const { return outputDType.value_or(inputDType); }
    bool isLogSoftmax() const { return kind != ExpressionDenseSoftmaxKind::softmax; }
};

/// Never modified after preparation; copies share the compiled equations.
struct ExpressionDenseSoftmaxPlan {
    ExpressionDenseSoftmaxDescriptor descriptor;
    /// 0 forward, 1 backward.
    uint32_t pass = 0;
    int32_t deviceNum = 0;
    /// In the order in which they run; each has the single output "output".
    std::vector<std::shared_ptr<FusedEquation>> equations;
};

/// Caller-owned tensors; y is written.
struct ExpressionDenseSoftmaxForwardArgs {
    Tensor x;
    Tensor y;
};

/// Caller-owned tensors; dx is written.
struct ExpressionDenseSoftmaxBackwardArgs {
    Tensor y;
    Tensor dy;
    Tensor dx;
};

/// Stateless; takes no lock. Forward: row_max = max(x), exp_centered = exp(x - row_max),
/// row_sum = sum(exp_centered), then y = exp_centered / row_sum or (x - row_max) - log(row_sum).
/// Backward of softmax: dx = y (dy - sum(y dy)); of log-softmax: dx = dy - exp(y) sum(dy).
class ExpressionDenseSoftmax {
   public:
    static ExpressionDenseSoftmax &instance();

    /// Validates the descriptor and compiles the equations of the direction for `deviceNum`
    /// (blocking; nothing is enqueued). std::invalid_argument for a negative GPU number.
    ExpressionDenseSoftmaxPlan prepareForward(const ExpressionDenseSoftmaxDescriptor &descriptor,
                                              int32_t deviceNum) const;
    ExpressionDenseSoftmaxPlan prepareBackward(const ExpressionDenseSoftmaxDescriptor &descriptor,
                                               int32_t deviceNum) const;

    /// Checks every tensor against the plan, then enqueues the equations in order on `stream`; y (dx)
    /// is complete when the stream's work so far has completed. The FP32 temporaries of the call are
    /// allocated on the plan's GPU and released before returning (their release waits for the GPU).
    /// All refusals are thrown before anything is enqueued.
    void forward(const ExpressionDenseSoftmaxPlan &plan, const ExpressionDenseSoftmaxForwardArgs &args,
                 Stream stream) const;
    void backward(const ExpressionDenseSoftmaxPlan &plan, const ExpressionDenseSoftmaxBackwardArgs &args,
                  Stream stream) const;
};

}  // namespace VexaImplementation
