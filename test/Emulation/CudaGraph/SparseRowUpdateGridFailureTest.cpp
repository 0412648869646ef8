// A sparse-row update replayed from a CUDA graph whose device-side grid update the runtime refuses
// (injected on the emulated platform): every row is still written and the host learns of it.
#include "Expression/SparseRowUpdate/SparseRowUpdateTestSupport.h"
#include "Support/ThrownText.h"

#include "Utilities/CudaDriver/CudaGraph.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdatePlan.h"

#include <VexaEmulation/TestHooks.h>

#include <gtest/gtest.h>

#include <vector>

using namespace VexaImplementation;
using VexaTest::deviceTensor;
using VexaTest::readTensor;
using VexaTest::UpdateExpressionBuilder;
using VexaTest::writeScalar;

namespace {

// A replay whose grid update the device runtime refuses keeps the last grid (one block, sized for a
// single row); the kernel must still write all the rows and the failure must reach the host.
TEST(SparseRowUpdateGraph, ARefusedGridUpdateStillWritesEveryRowAndIsReported) {
    constexpr uint64_t D = 64, capacity = 64;
    UpdateExpressionBuilder b;
    const uint32_t w = b.tensor("weights"), lr = b.runtimeScalar("lr");
    b.output("weights", b.op(ExprOp::SUB, w, lr), DataType::FP32);
    std::vector<uint64_t> rowIds(capacity);
    for (uint64_t i = 0; i < capacity; ++i)
        rowIds[i] = capacity - 1 - i;
    Tensor rows = deviceTensor(DataType::UINT64, {capacity}, rowIds);
    Tensor numRows = deviceTensor(DataType::UINT64, {1}, std::vector<uint64_t>{1});
    Tensor weights = deviceTensor(DataType::FP32, {capacity, D}, std::vector<float>(capacity * D, 0.0f));
    const auto plan =
        SparseRowUpdatePlan::compile(b.outputs, rows, numRows, {{"weights", {weights, 1}}}, {{"weights", weights}}, 0);

    Stream stream(0);
    CapturedSparseRowUpdate captured(0);
    CudaGraphExecutable executable;
    {
        CudaGraphCaptureBuilder builder(stream, cudaStreamCaptureModeGlobal);
        plan->capture(builder, captured, {{"lr", 1.0f}});
        executable = builder.endCaptureAndInstantiate(stream, false);
    }
    captured.nodeHandle.upload(captured.deviceNode, stream);
    executable.launch(stream);
    captured.checkGridUpdates(stream);

    writeScalar(numRows, capacity);
    VexaEmulation::injectFailure("cudaGraphKernelNodeSetGridDim", cudaErrorInvalidValue);
    executable.launch(stream);
    EXPECT_EQ(VexaTest::thrownText([&] { captured.checkGridUpdates(stream); }),
              "Sparse row update graph replay could not resize its kernel's grid on the device; the kernel ran with "
              "its previous grid.");
    const std::vector<float> values = readTensor<float>(weights);
    for (uint64_t row = 0; row < capacity; ++row)
        ASSERT_EQ(values[row * D + D - 1], row == capacity - 1 ? -2.0f : -1.0f) << "row " << row;
    // The word was cleared by the check; the next replay resizes the grid again.
    executable.launch(stream);
    captured.checkGridUpdates(stream);
}

}  // namespace
