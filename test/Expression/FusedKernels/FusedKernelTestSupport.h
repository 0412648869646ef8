// Helpers of the whole-kernel tests: a stage compiled through the equation compiler and run by the
// equation runner on GPU 0, on views inside larger tensors whose guard elements must survive.
#pragma once

#include "Expression/CudaSourceEmitter/EmitterTestSupport.h"
#include "Expression/EquationCompiler/CompiledEquationTestSupport.h"
#include "Support/DeviceTensors.h"

#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationRunner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace VexaTest {

/// `stage` compiled for GPU 0.
inline std::shared_ptr<VexaImplementation::CompiledEquation> compileStage(
    const VexaImplementation::PhysicalExecutionStage &stage, bool use32 = true) {
    return VexaImplementation::EquationCompiler::compileFusedStage(
        stage, signatureOf(0, static_cast<uint32_t>(stage.expr.inputs.size())), use32);
}

/// `count` elements of `dtype` (their bytes given) at element `offset` inside a larger tensor that
/// also holds `guard` elements after them; every byte outside the view holds 0xA5 and must keep it.
struct GuardedTensor {
    GuardedTensor(VexaImplementation::DataType dtype, uint32_t elementBytes, const std::vector<uint8_t> &bytes,
                  uint64_t offset, uint64_t guard, std::vector<uint64_t> dims = {})
        : elementBytes(elementBytes), offset(offset), count(bytes.size() / elementBytes) {
        std::vector<uint8_t> whole((offset + count + guard) * elementBytes, 0xA5);
        std::copy(bytes.begin(), bytes.end(), whole.begin() + static_cast<std::ptrdiff_t>(offset * elementBytes));
        backing = deviceTensor(dtype, {offset + count + guard}, whole);
        if (dims.empty())
            dims = {count};
        std::vector<uint64_t> strides(dims.size(), 1);
        for (size_t a = dims.size() - 1; a > 0; --a)
            strides[a - 1] = strides[a] * dims[a];
        view = backing.aliasView(dims, strides, offset);
    }
    /// The view's bytes; fails the test when a guard byte changed.
    std::vector<uint8_t> read() const {
        const std::vector<uint8_t> whole = readTensor<uint8_t>(backing);
        const size_t begin = offset * elementBytes, end = (offset + count) * elementBytes;
        size_t changed = 0;
        for (size_t i = 0; i < whole.size(); ++i)
            changed += (i < begin || i >= end) && whole[i] != 0xA5;
        EXPECT_EQ(changed, 0u) << "guard bytes around the view changed";
        return std::vector<uint8_t>(whole.begin() + static_cast<std::ptrdiff_t>(begin),
                                    whole.begin() + static_cast<std::ptrdiff_t>(end));
    }

    uint32_t elementBytes;
    uint64_t offset, count;
    VexaImplementation::Tensor backing, view;
};

/// Runs `compiled` on GPU 0 and waits for it.
inline void runAndWait(const std::shared_ptr<VexaImplementation::CompiledEquation> &compiled,
                       const std::vector<VexaImplementation::RuntimeInput> &inputs,
                       const std::vector<VexaImplementation::Tensor> &outputs) {
    VexaImplementation::Stream stream(0);
    VexaImplementation::EquationRunner::run(compiled, inputs, outputs, stream);
    ASSERT_EQ(cudaStreamSynchronize(stream.getStream()), cudaSuccess);
}

}  // namespace VexaTest
