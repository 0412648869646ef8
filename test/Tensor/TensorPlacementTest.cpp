/*
 * Checks the small value that says where a tensor lives: a kind of memory and a device number. Any
 * combination can be constructed and compared, and the rules are applied only when validity for a
 * tensor is asked for. The GPU limit depends on the machine, so the expected results are built
 * from the GPU count found at run time.
 */
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using namespace VexaTest;

using MemDevices = TensorPlacement::MemDevices;

TEST(TensorPlacement, FieldsAndEquality) {
    const TensorPlacement none;
    // The default kind is 0, which is neither CPU (1) nor GPU (2), so a placement nobody filled in
    // fails validation.
    EXPECT_EQ((int)none.getMemDevice(), 0);
    EXPECT_EQ(none.getDeviceNum(), 0);
    EXPECT_EQ((int)MemDevices::CPU, 1);
    EXPECT_EQ((int)MemDevices::GPU, 2);
    EXPECT_EQ(TensorPlacement(MemDevices::GPU, 0), TensorPlacement(MemDevices::GPU, 0));
    EXPECT_FALSE(TensorPlacement(MemDevices::GPU, 0) == TensorPlacement(MemDevices::CPU, 0));
    EXPECT_FALSE(TensorPlacement(MemDevices::GPU, 0) == TensorPlacement(MemDevices::GPU, 1));
}

TEST(TensorPlacement, ValidityForTensors) {
    const int numGpus = (int)MachineEvaluator::instance().getNumGpus();
    struct Case {
        TensorPlacement placement;
        const char *condition;  // null: valid
    };
    // GPU numbers run from 0 to numGpus - 1, so the valid GPU row needs at least one GPU. A CPU
    // number of -1 breaks two rules and must report the negative number first.
    const Case cases[] = {
        {TensorPlacement(MemDevices::CPU, 0), nullptr},
        {TensorPlacement(MemDevices::GPU, numGpus - 1), nullptr},
        {TensorPlacement(),
         "placement.getMemDevice() == TensorPlacement::MemDevices::CPU || placement.getMemDevice() == "
         "TensorPlacement::MemDevices::GPU"},
        {TensorPlacement(MemDevices::CPU, -1), "placement.getDeviceNum() >= 0"},
        {TensorPlacement(MemDevices::GPU, -1), "placement.getDeviceNum() >= 0"},
        {TensorPlacement(MemDevices::CPU, 1), "placement.getDeviceNum() == 0"},
        {TensorPlacement(MemDevices::GPU, numGpus), "placement.getDeviceNum() < (int)MachineEvaluator::instance().getNumGpus()"},
    };
    for (const Case &c : cases) {
        // The name passed in is the one the message reports as the failing function.
        const std::string text = thrownText([&] { c.placement.checkValidForTensor("construct"); });
        if (c.condition == nullptr) {
            EXPECT_EQ(text, "<no exception>");
        } else {
            EXPECT_TRUE(isFailedCheck(text, c.condition)) << text;
            EXPECT_TRUE(contains(text, " in construct()")) << text;
        }
    }
}
