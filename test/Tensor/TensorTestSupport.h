// Helpers shared by the tensor tests: exception texts and placements.
#pragma once

#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <exception>
#include <string>
#include <typeinfo>

namespace VexaTest {

/// The what() text of the exception of type E that `function` throws; a failure when it throws
/// nothing or something else.
template <typename E, typename Function>
std::string thrownText(Function &&function) {
    try {
        function();
    } catch (const E &error) {
        return error.what();
    } catch (const std::exception &error) {
        ADD_FAILURE() << "expected " << typeid(E).name() << ", got " << typeid(error).name() << ": " << error.what();
        return {};
    }
    ADD_FAILURE() << "no exception thrown";
    return {};
}

/// The text a failed internal check of `condition` begins with.
inline std::string failedCheckPrefix(const std::string &condition) { return "Vexa check failed: " + condition + " at "; }

inline VexaImplementation::TensorPlacement hostPlacement() {
    return VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU, 0);
}
inline VexaImplementation::TensorPlacement gpuPlacement(int gpu = 0) {
    return VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::GPU, gpu);
}

inline int gpuCount() {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        (void)cudaGetLastError();
        return 0;
    }
    return count;
}

inline int currentGpu() {
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    return device;
}

}  // namespace VexaTest

/// Expects `statement` to fail the internal check `condition` (a std::logic_error).
#define EXPECT_FAILED_CHECK(statement, condition)                                                        \
    EXPECT_PRED2(::VexaTest::startsWith, ::VexaTest::thrownText<std::logic_error>([&] { statement; }), \
                 ::VexaTest::failedCheckPrefix(condition))
