// The environment switch and the floating element-type check.
#include "DeepLearning/Api/Losses/FloatingDTypeCheck.h"
#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/EnvironmentSwitch.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace VexaImplementation;

// A numeric reading of the variable would get "00" and " 0" wrong: both parse to zero, yet they
// must count as on because only the exact text "0" is off.
TEST(EnvironmentSwitch, OnlyUnsetEmptyAndExactZeroAreOff) {
    const char *name = "VEXA_TEST_ENVIRONMENT_SWITCH";
    // Clearing first keeps a value inherited from the shell out of the unset check.
    unsetenv(name);
    EXPECT_FALSE(environmentEnabled(name));
    for (const auto &[value, enabled] : std::vector<std::pair<const char *, bool>>{
             {"", false}, {"0", false}, {"00", true}, {" 0", true}, {"no", true}, {"false", true}, {"1", true}}) {
        // The last argument allows overwriting. With 0 there, the empty string of the first pair
        // would stay in place for the later ones.
        setenv(name, value, 1);
        EXPECT_EQ(environmentEnabled(name), enabled) << '"' << value << '"';
    }
    unsetenv(name);
}

TEST(FloatingDTypeCheck, PassesFp16AndFp32Only) {
    EXPECT_EQ(VexaTest::thrownText([] { Vexa::validateFloatingDType("Loss", "real_scores", DataType::FP16); }), "<no exception>");
    EXPECT_EQ(VexaTest::thrownText([] { Vexa::validateFloatingDType("Loss", "real_scores", DataType::FP32); }), "<no exception>");
    // BF16 is refused although it is a 16-bit floating type, so a check by width or by "is
    // floating" would not pass here.
    for (const DataType refused : {DataType::BF16, DataType::FP64, DataType::INT32})
        EXPECT_EQ(VexaTest::thrownText([&] {
                      Vexa::validateFloatingDType("WassersteinGANCriticGradientPenaltyLoss", "fake_scores", refused);
                  }),
                  "Unsupported WassersteinGANCriticGradientPenaltyLoss fake_scores dtype: " +
                      TensorDescriptor::getElementTypeName(refused));
}

TEST(InterfaceTensorJson, OnlyTheFirstDimensionMayBeZero) {
    nlohmann::json j = {{"version", "1.0.0"}, {"id", 7}, {"dimensions", {0, 4}}, {"data_type", "fp16"}};
    const Vexa::Tensor loaded = Vexa::Tensor::deserialize(j);
    EXPECT_EQ(loaded.getDimensions(), (std::vector<uint64_t>{0, 4}));
    EXPECT_EQ(loaded.getOriginalId(), 7u);
    // The same two sizes swapped: the zero now sits in second place, and only its position makes
    // the document invalid.
    j["dimensions"] = {4, 0};
    EXPECT_EQ(VexaTest::thrownText([&] { Vexa::Tensor::deserialize(j); }),
              "Saved tensor document field 'dimensions' may hold 0 only as its first dimension, got [4,0].");
    // The dimensions are made valid again so that the version is the only fault left to report.
    j["dimensions"] = {4};
    j["version"] = "1.0";
    EXPECT_EQ(VexaTest::thrownText([&] { Vexa::Tensor::deserialize(j); }), "Unsupported version in Tensor::deserialize: 1.0");
}

}  // namespace
