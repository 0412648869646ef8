// Preparation and runs of the expression-built dense softmax: each equation is compiled once per
// plan and stamped again, with the call's temporaries, at every run.
#include "Utilities/TensorOperations/DeepLearning/ExpressionDenseSoftmax/ExpressionDenseSoftmax.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/TensorOperations/DeepLearning/ExpressionDenseSoftmax/ExpressionDenseSoftmaxChecks.h"
#include "Utilities/TensorOperations/DeepLearning/ExpressionDenseSoftmax/ExpressionDenseSoftmaxEquations.h"

#include <stdexcept>
#include <utility>

namespace VexaImplementation {

namespace {

// Runs a dense softmax or log-softmax, and its gradient, as a short chain of separately compiled
// equations. prepareForward and prepareBackward validate the descriptor and compile one equation
// per root into a plan that records its pass and GPU. forward and backward check the plan and
// tensors, allocate fp32 temporaries and run the equations in order on one stream, each feeding
// later ones. Equations are picked by index, so the order of the roots and the order of the calls
// must stay in step.
constexpr uint32_t FORWARD_PASS = 0;
constexpr uint32_t BACKWARD_PASS = 1;

// Each root becomes an equation of its own with a single output, which is what lets runEquation
// direct it into one given tensor, a temporary or the caller's.
std::shared_ptr<FusedEquation> compileSingleOutput(const Expression &root, int32_t deviceNum) {
    const PhysicalOutputs outputs = Expression::outputs({{"output", root}}).physicalOutputs();
    return std::make_shared<FusedEquation>(FusedEquation::compileWithOptions(outputs, deviceNum, false));
}

// Shared by both directions. The descriptor is copied into the plan, so later runs do not depend
// on the caller's object; its rules were checked by the public method before this call.
ExpressionDenseSoftmaxPlan prepare(const ExpressionDenseSoftmaxDescriptor &descriptor, int32_t deviceNum,
                                   uint32_t pass) {
    if (deviceNum < 0)
        throw std::invalid_argument("Expression dense Softmax GPU number must be non-negative.");
    ExpressionDenseSoftmaxPlan plan;
    plan.descriptor = descriptor;
    plan.pass = pass;
    plan.deviceNum = deviceNum;
    // Any pass other than FORWARD_PASS takes the backward roots; the two callers here pass only
    // the two constants. The order of this list becomes the index used in forward and backward.
    const std::vector<Expression> roots = pass == FORWARD_PASS ? expressionDenseSoftmaxForwardRoots(descriptor)
                                                               : expressionDenseSoftmaxBackwardRoots(descriptor);
    for (const Expression &root : roots)
        plan.equations.push_back(compileSingleOutput(root, deviceNum));
    return plan;
}

/// Stamps the equation for these tensors, writing `output`, and enqueues it on `stream`. The stamped
/// plan is dropped afterwards: its work is already enqueued and every tensor it holds is shared.
void runEquation(const FusedEquation &equation, const FusedEquation::TensorMap &inputs, const Tensor &output,
                 Stream &stream) {
    const StampedExecutionPlan stamped = equation.stampSingleOutput(inputs, stream, {}, output, {});
    stamped.runOn(stream, {});
}

// The memory is not filled here, so an equation must write a temporary before another reads it.
Tensor fp32Temporary(int32_t gpu, uint64_t rows, uint64_t columns) {
    return Tensor(TensorPlacement(TensorPlacement::MemDevices::GPU, gpu),
                  TensorDescriptor(DataType::FP32, {rows, columns}));
}

// The equations were compiled for one GPU and the temporaries are placed on it, so a stream of
// another GPU is refused before anything is allocated or enqueued.
void requireStreamGpu(const ExpressionDenseSoftmaxPlan &plan, const Stream &stream, const char *direction) {
    if (stream.getGpuNum() != plan.deviceNum)
        throw std::invalid_argument(std::string("Expression dense Softmax ") + direction +
                                    " stream GPU does not match prepared plan GPU.");
}

}  // namespace

ExpressionDenseSoftmax &ExpressionDenseSoftmax::instance() {
    static ExpressionDenseSoftmax softmax;
    return softmax;
}

ExpressionDenseSoftmaxPlan ExpressionDenseSoftmax::prepareForward(const ExpressionDenseSoftmaxDescriptor &descriptor,
                                                                  int32_t deviceNum) const {
    descriptor.validateForward();
    return prepare(descriptor, deviceNum, FORWARD_PASS);
}

ExpressionDenseSoftmaxPlan ExpressionDenseSoftmax::prepareBackward(const ExpressionDenseSoftmaxDescriptor &descriptor,
                                                                   int32_t deviceNum) const {
    descriptor.validateBackward();
    return prepare(descriptor, deviceNum, BACKWARD_PASS);
}

void ExpressionDenseSoftmax::forward(const ExpressionDenseSoftmaxPlan &plan,
                                     const ExpressionDenseSoftmaxForwardArgs &args, Stream stream) const {
    // Tested before the equations are used, since both passes share one plan type and a backward
    // plan's equations expect other inputs.
    if (plan.pass != FORWARD_PASS)
        throw std::invalid_argument("Expression dense Softmax forward received a backward plan.");
    requireStreamGpu(plan, stream, "forward");
    const ExpressionDenseSoftmaxDescriptor &d = plan.descriptor;
    requireExpressionDenseSoftmaxTensor(args.x, "x", d.inputDType, plan.deviceNum, d);
    requireExpressionDenseSoftmaxTensor(args.y, "y", d.effectiveOutputDType(), plan.deviceNum, d);
    // Guards the fixed indexes 0 to 3 below, so a plan not filled by prepare throws instead of
    // being read past its end.
    if (plan.equations.size() != 4)
        throw std::runtime_error("Expression dense Softmax forward plan has an unexpected equation count.");

    // Temporaries belong to the call, not to the plan, so two runs of one plan do not write to
    // each other's intermediates. With outerSize 32 and channelCount 1000, rowMax and rowSum are
    // [32, 1] and expCentered is [32, 1000].
    const Tensor rowMax = fp32Temporary(plan.deviceNum, d.outerSize, 1);
    const Tensor expCentered = fp32Temporary(plan.deviceNum, d.outerSize, d.channelCount);
    const Tensor rowSum = fp32Temporary(plan.deviceNum, d.outerSize, 1);
    // The order is a chain of dependencies: equation 1 reads rowMax, equation 2 reads expCentered
    // and equation 3 reads rowSum. All go on the same stream, which keeps that order on the GPU
    // without a host wait.
    runEquation(*plan.equations[0], {{"x", args.x}}, rowMax, stream);
    runEquation(*plan.equations[1], {{"x", args.x}, {"row_max", rowMax}}, expCentered, stream);
    runEquation(*plan.equations[2], {{"exp_centered", expCentered}}, rowSum, stream);
    // Both forms need expCentered to get rowSum, but only softmax reads it again here. The log
    // form goes back to x and rowMax, so its last equation has a different set of named inputs.
    if (d.isLogSoftmax())
        runEquation(*plan.equations[3], {{"x", args.x}, {"row_max", rowMax}, {"row_sum", rowSum}}, args.y, stream);
    else
        runEquation(*plan.equations[3], {{"exp_centered", expCentered}, {"row_sum", rowSum}}, args.y, stream);
}

void ExpressionDenseSoftmax::backward(const ExpressionDenseSoftmaxPlan &plan,
                                      const ExpressionDenseSoftmaxBackwardArgs &args, Stream stream) const {
    if (plan.pass != BACKWARD_PASS)
        throw std::invalid_argument("Expression dense Softmax backward received a forward plan.");
    requireStreamGpu(plan, stream, "backward");
    const ExpressionDenseSoftmaxDescriptor &d = plan.descriptor;
    // y and dy have the forward output's type and dx the forward input's type, so a descriptor
    // with two types swaps them here. The forward input x is not needed.
    requireExpressionDenseSoftmaxTensor(args.y, "y", d.effectiveOutputDType(), plan.deviceNum, d);
    requireExpressionDenseSoftmaxTensor(args.dy, "dy", d.effectiveOutputDType(), plan.deviceNum, d);
    requireExpressionDenseSoftmaxTensor(args.dx, "dx", d.inputDType, plan.deviceNum, d);

    // The log form has two equations and a single [outerSize, 1] temporary; it returns early
    // because the three-equation count below applies only to plain softmax.
    if (d.isLogSoftmax()) {
        if (plan.equations.size() != 2)
            throw std::runtime_error("Expression dense LogSoftmax backward plan has an unexpected equation count.");
        const Tensor rowDySum = fp32Temporary(plan.deviceNum, d.outerSize, 1);
        runEquation(*plan.equations[0], {{"dy", args.dy}}, rowDySum, stream);
        runEquation(*plan.equations[1], {{"y", args.y}, {"dy", args.dy}, {"row_dy_sum", rowDySum}}, args.dx, stream);
        return;
    }
    if (plan.equations.size() != 3)
        throw std::runtime_error("Expression dense Softmax backward plan has an unexpected equation count.");
    // yDy is full size, outerSize by channelCount, since it holds an entry for each channel until
    // equation 1 reduces it to one rowDot per row.
    const Tensor yDy = fp32Temporary(plan.deviceNum, d.outerSize, d.channelCount);
    const Tensor rowDot = fp32Temporary(plan.deviceNum, d.outerSize, 1);
    runEquation(*plan.equations[0], {{"y", args.y}, {"dy", args.dy}}, yDy, stream);
    runEquation(*plan.equations[1], {{"y_dy", yDy}}, rowDot, stream);
    // Equation 2 reads the caller's y and dy again beside rowDot, so both must keep their contents
    // until this last step has run on the stream.
    runEquation(*plan.equations[2], {{"y", args.y}, {"dy", args.dy}, {"row_dot", rowDot}}, args.dx, stream);
}

}  // namespace VexaImplementation
