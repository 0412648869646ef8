// The emitters write exactly the pinned texts that the real NVRTC compiles (test/RealNvrtc), and
// the emulated platform builds and loads each of them.
#include "SparseRowUpdateGoldenCases.h"

#include "Expression/CudaSourceEmitter/EmitterTestSupport.h"
#include "RealNvrtc/SparseRowUpdateSources.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const VexaTest::SparseRowUpdateGoldenText &golden(const std::string &label) {
    for (const auto &text : VexaTest::sparseRowUpdateGoldenTexts())
        if (text.label == label)
            return text;
    throw std::runtime_error("no golden text " + label);
}

TEST(SparseRowUpdateGolden, EmittersWriteThePinnedTextsAndTheyBuild) {
    for (const VexaTest::SparseGoldenCase &c : VexaTest::sparseGoldenCases()) {
        const std::string source = VexaTest::sparseGoldenSource(c);
        EXPECT_EQ(source, golden(c.label).source) << c.label;
        EXPECT_NE(VexaTest::compileSource(source, golden(c.label).kernelName)->kernel, nullptr) << c.label;
    }
    const std::string fused = VexaTest::fusedGoldenSource();
    EXPECT_EQ(fused, golden("sparse_fused_fp32_d6").source);
    EXPECT_NE(VexaTest::compileSource(fused, "host_kernel")->kernel, nullptr);
}

}  // namespace
