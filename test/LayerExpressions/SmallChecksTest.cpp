// The environment switch and the floating element-type check.
#include "DeepLearning/Api/Losses/FloatingDTypeCheck.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/EnvironmentSwitch.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace VexaImplementation;

TEST(EnvironmentSwitch, OnlyUnsetEmptyAndExactZeroAreOff) {
    const char *name = "VEXA_TEST_ENVIRONMENT_SWITCH";
    unsetenv(name);
    EXPECT_FALSE(environmentEnabled(name));
    for (const auto &[value, enabled] : std::vector<std::pair<const char *, bool>>{
             {"", false}, {"0", false}, {"00", true}, {" 0", true}, {"no", true}, {"false", true}, {"1", true}}) {
        setenv(name, value, 1);
        EXPECT_EQ(environmentEnabled(name), enabled) << '"' << value << '"';
    }
    unsetenv(name);
}

TEST(FloatingDTypeCheck, PassesFp16AndFp32Only) {
    EXPECT_EQ(VexaTest::thrownText([] { Vexa::validateFloatingDType("Loss", "real_scores", DataType::FP16); }), "<no exception>");
    EXPECT_EQ(VexaTest::thrownText([] { Vexa::validateFloatingDType("Loss", "real_scores", DataType::FP32); }), "<no exception>");
    for (const DataType refused : {DataType::BF16, DataType::FP64, DataType::INT32})
        EXPECT_EQ(VexaTest::thrownText([&] {
                      Vexa::validateFloatingDType("WassersteinGANCriticGradientPenaltyLoss", "fake_scores", refused);
                  }),
                  "Unsupported WassersteinGANCriticGradientPenaltyLoss fake_scores dtype: " +
                      TensorDescriptor::getElementTypeName(refused));
}

}  // namespace
