// A fused fp32 kernel y = build(x, operand), its tensors uploaded and the equation stamped once on a
// stream of its own: what the element-wise benchmarks of bench/Emulation set up alike.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <cuda_runtime_api.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace VexaBench {

// The constructor does all the one-time work, so that repeated run() calls time only the launch
// and the wait; result() then reads y back.
class StampedBinaryKernel {
public:
    using Build = VexaImplementation::Expression (*)(const VexaImplementation::Expression &x,
                                                     const VexaImplementation::Expression &operand);

    // y takes x's shape, so the operand must broadcast to it: for x [256, 128], a [256, 1] operand
    // holds one value per row. Each host vector must hold exactly its tensor's element count,
    // since its own size sets the bytes copied.
    StampedBinaryKernel(Build build, const char *operandName, const std::vector<uint64_t> &shape,
                        const std::vector<uint64_t> &operandShape, const std::vector<float> &hostX,
                        const std::vector<float> &hostOperand)
        : x_(gpu(), VexaImplementation::TensorDescriptor(VexaImplementation::DataType::FP32, shape)),
          operand_(gpu(), VexaImplementation::TensorDescriptor(VexaImplementation::DataType::FP32, operandShape)),
          y_(gpu(), VexaImplementation::TensorDescriptor(VexaImplementation::DataType::FP32, shape)), stream_(0) {
        using VexaImplementation::Expression;
        // The cast is needed because getMemPtr is used here as a pointer to const. A [256, 128] x
        // copies 32768 floats, 131072 bytes.
        cudaMemcpy(const_cast<void *>(x_.getMemPtr<void>()), hostX.data(), hostX.size() * sizeof(float), cudaMemcpyHostToDevice);
        cudaMemcpy(const_cast<void *>(operand_.getMemPtr<void>()), hostOperand.data(), hostOperand.size() * sizeof(float),
                   cudaMemcpyHostToDevice);
        const VexaImplementation::FusedEquation equation = VexaImplementation::FusedEquation::compile(
            Expression::outputs({{"y", build(Expression::input("x"), Expression::input(operandName))}}).physicalOutputs(), 0);
        // Tensors are bound by name, so these keys must match the inputs and output named above,
        // and operandName must differ from "x".
        plan_.emplace(equation.stamp({{"x", x_}, {operandName, operand_}}, stream_, {}, {{"y", y_}}));
    }

    /// Runs the plan and waits for it.
    void run() {
        plan_->run();
        // Without this wait a caller's clock would stop before the kernel finished, and result()
        // could read y too early.
        cudaStreamSynchronize(stream_.getStream());
    }
    // Call after run(), as nothing else here fills y.
    std::vector<float> result() const {
        std::vector<float> values(y_.getDescriptor().getTotalNumElements());
        cudaMemcpy(values.data(), y_.getMemPtr<void>(), values.size() * sizeof(float), cudaMemcpyDeviceToHost);
        return values;
    }
    const VexaImplementation::Tensor &x() const { return x_; }
    cudaStream_t stream() const { return stream_.getStream(); }
    size_t stageCount() const { return plan_->getStages().size(); }

private:
    static VexaImplementation::TensorPlacement gpu() {
        return VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    }

    VexaImplementation::Tensor x_, operand_, y_;
    VexaImplementation::Stream stream_;
    // Optional because it can be stamped only in the constructor's body. Declared last, it is
    // destroyed before the stream and tensors it was stamped with.
    std::optional<VexaImplementation::StampedExecutionPlan> plan_;
};

}  // namespace VexaBench
