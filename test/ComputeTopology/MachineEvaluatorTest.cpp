/*
 * Compares what the machine description reports with what the CUDA runtime says about the same
 * devices, then checks how bad GPU numbers are refused. The description is a single shared
 * instance, and its queries take GPU numbers starting at 0. Most bad numbers end in a failed check
 * that names the condition, so the expected texts here follow the wording of those conditions. A
 * small console helper is tested at the end.
 */
#include "Utilities/ComputeTopology/MachineEvaluator.h"

#include "Support/ThrownText.h"

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

using namespace VexaImplementation;
using namespace VexaTest;

TEST(MachineEvaluator, DescribesTheMachine) {
    MachineEvaluator &machine = MachineEvaluator::instance();
    EXPECT_EQ(&machine, &MachineEvaluator::instance());
    int numGpus = 0;
    ASSERT_EQ(cudaGetDeviceCount(&numGpus), cudaSuccess);
    ASSERT_EQ(machine.getNumGpus(), (uint32_t)numGpus);
    EXPECT_EQ(machine.getCurrentGpuNum(), 0);
    for (int gpu = 0; gpu < numGpus; ++gpu) {
        cudaDeviceProp properties{};
        ASSERT_EQ(cudaGetDeviceProperties(&properties, gpu), cudaSuccess);
        EXPECT_EQ(machine.getGpuType(gpu), properties.name);
        EXPECT_EQ(machine.getNumMultiProcessors(gpu), properties.multiProcessorCount);
        EXPECT_EQ(machine.getTotalGlobalMemBytes(gpu), properties.totalGlobalMem);
        EXPECT_EQ(machine.getGpuPciBusId(gpu), properties.pciBusID);
        // The lookup from bus id to GPU number must undo the one before it, which needs a
        // different bus id for each GPU.
        EXPECT_EQ(machine.getGpuNumFromBusId(properties.pciBusID), gpu);
        EXPECT_GT(machine.getFreeMemBytes(gpu), 0u);
        // Free memory can change between two calls, so it is only held between zero and the total,
        // not compared with an exact figure.
        EXPECT_LE(machine.getFreeMemBytes(gpu), machine.getTotalGlobalMemBytes(gpu));
        // A GPU is not ranked against itself: four GPUs give three entries, and a single one gives
        // an empty list.
        EXPECT_EQ(machine.getConnectionSpeedRankings(gpu).size(), (size_t)numGpus - 1);
    }
    // Without an argument these queries answer for GPU 0.
    EXPECT_EQ(machine.getGpuType(), machine.getGpuType(0));
    EXPECT_EQ(machine.getNumMultiProcessors(), machine.getNumMultiProcessors(0));
    // Unlike the queries in the next test, this one answers an unknown GPU number with an empty
    // list.
    EXPECT_TRUE(machine.getConnectionSpeedRankings(numGpus + 4).empty());
    EXPECT_FALSE(machine.isPeerToPeerAvailable(0, 1));
    EXPECT_EQ(MachineEvaluator::NONE, -10);
    EXPECT_EQ(MachineEvaluator::CPU_DEVICE_NUM, -1);
}

TEST(MachineEvaluator, IndexChecks) {
    const MachineEvaluator &machine = MachineEvaluator::instance();
    const int numGpus = (int)machine.getNumGpus();
    struct Case {
        std::function<void()> query;
        const char *condition;
    };
    // Where a condition casts to unsigned, -1 becomes the largest unsigned value, so the one
    // comparison refuses negative numbers and numbers that are too large.
    const Case cases[] = {
        {[&] { machine.getGpuType(numGpus); }, "(unsigned int)gpuNum < gpuType.size()"},
        {[&] { machine.getNumMultiProcessors(-1); }, "(unsigned int)gpuNum < numGpus"},
        {[&] { machine.getTotalGlobalMemBytes(-1); }, "gpuNum < (int)deviceProps.size()"},
        {[&] { machine.getTotalGlobalMemBytes(numGpus); }, "gpuNum < (int)deviceProps.size()"},
        {[&] { machine.getFreeMemBytes(numGpus); }, "(unsigned int)gpuNum < numGpus"},
        {[&] { machine.getGpuPciBusId(numGpus); }, "(unsigned int)gpuNum < gpuPciBusId.size()"},
        {[&] { machine.getGpuNumFromBusId(-5); }, "gpuNumFromBusId.count(gpuBusId) == 1"},
        {[&] { machine.getAdjacentHigherGpu(numGpus); }, "(unsigned int)gpuNum < orderedGpus.size()"},
        {[&] { machine.getAdjacentLowerGpu(-1); }, "(unsigned int)gpuNum < orderedGpus.size()"},
        {[&] { MachineEvaluator::swapActiveDevice(numGpus); }, "newGpuNum < deviceCount"},
    };
    for (const Case &c : cases) {
        const std::string text = thrownText(c.query);
        EXPECT_TRUE(isFailedCheck(text, c.condition)) << text;
    }
    // A negative number is below the device count, so it gets past that check and CUDA itself
    // refuses it.
    EXPECT_TRUE(isStatusFailure(thrownText([] { MachineEvaluator::swapActiveDevice(-1); }), "cudaSetDevice(newGpuNum)"));
    EXPECT_EQ(machine.getCurrentGpuNum(), 0);
}

TEST(MachineEvaluator, MoveCursorWritesTheEscapeSequence) {
    testing::internal::CaptureStdout();
    const int written = moveCursor(3, 14);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\x1b[3;14H");
    // The return value counts the characters written: escape, bracket, 3, semicolon, 1, 4 and H
    // make seven.
    EXPECT_EQ(written, 7);
}
