// y = sigmoid(a * x + b) * x, with `a` a scalar given at each run: compiled once, stamped once and
// run twice, then checked against the same formula on the host.
#include "demo/FusedExpressionDemo.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

using namespace VexaImplementation;

// Evaluates one small expression on GPU 0 and recomputes it element by element on the host. Random
// inputs are made on the host and uploaded, and the equation is stamped onto the GPU tensors. The
// resulting plan then runs once per scalar, and its output is downloaded and compared. Uploads and
// downloads share one stream, and the host reads results only after synchronizing it. An error
// above the tolerance throws.
void fusedExpressionDemo() {
    const TensorPlacement cpu(TensorPlacement::MemDevices::CPU);
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    const TensorDescriptor descriptor(DataType::FP32, {256, 1024});
    Stream stream(0);

    const Expression x = Expression::input("x"), b = Expression::input("b");
    // Unlike x and b, which are bound to tensors when stamping, this value is supplied by name in
    // each run, so changing it needs no new stamp.
    const Expression a = Expression::runtimeScalar("a");
    const FusedEquation equation =
        FusedEquation::compile(Expression::outputs({{"y", (a * x + b).sigmoid() * x}}).physicalOutputs(), 0);

    Tensor hostX = Tensor::randoms(cpu, descriptor, stream, -4.0, 4.0);
    Tensor hostB = Tensor::randoms(cpu, descriptor, stream, -1.0, 1.0);
    Tensor xTensor(gpu, descriptor), bTensor(gpu, descriptor);
    xTensor.copyFromAsync(hostX, stream);
    bTensor.copyFromAsync(hostB, stream);

    // Stamping compiles for the bound element types and allocates the output; a second stamp for the
    // same types finds the compiled stages in the equation's cache.
    StampedExecutionPlan plan = equation.stamp({{"x", xTensor}, {"b", bTensor}}, stream);
    // The returned plan is dropped and the runs below use the first one; the hit count printed
    // next is read after this call.
    equation.stamp({{"x", xTensor}, {"b", bTensor}}, stream);
    std::printf("Fused expression y = sigmoid(a*x + b) * x: %zu stage%s, kernel%s", plan.getStages().size(),
                plan.getStages().size() == 1 ? "" : "s", plan.getStages().size() == 1 ? "" : "s");
    for (const StampedExecutionStage &stage : plan.getStages())
        std::printf(" %s", stage.kernel->getCompiledEquation()->kernelName.c_str());
    std::printf(", compile cache %llu hit%s\n",
                static_cast<unsigned long long>(equation.getCompiledByDTypeCache().getHitCount()),
                equation.getCompiledByDTypeCache().getHitCount() == 1 ? "" : "s");

    Tensor hostY(cpu, descriptor);
    double worstError = 0.0;
    for (const float scalar : {1.0f, -0.5f}) {
        plan.run({{"a", scalar}});
        hostY.copyFromAsync(plan.output(), stream);
        // The download is asynchronous, so hostY may be read only after this wait.
        stream.synchronize();
        const float *xs = hostX.getMemPtr<float>(), *bs = hostB.getMemPtr<float>(), *ys = hostY.getMemPtr<float>();
        for (uint64_t i = 0; i < descriptor.getTotalNumElements(); ++i) {
            // x * sigmoid(z) equals x / (1 + e^-z): x = 2, b = 0.5 and a = 1 give z = 2.5 and
            // about 1.848.
            const double expected = xs[i] / (1.0 + std::exp(-(scalar * xs[i] + bs[i])));
            // The divisor is at least 1, so the error is absolute for small expected values and
            // relative for larger ones.
            worstError = std::fmax(worstError, std::fabs(ys[i] - expected) / std::fmax(std::fabs(expected), 1.0));
        }
    }
    std::printf("  ran with a = 1 and a = -0.5 on GPU 0: worst error %.2e against the host\n", worstError);
    if (!(worstError <= 1e-5))
        throw std::runtime_error("The fused expression returned wrong values.");
}
