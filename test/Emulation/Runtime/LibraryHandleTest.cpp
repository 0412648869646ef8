// Library handles: creation, stream binding, destroyed handles and status texts.
#include "RuntimeTestSupport.h"

#include <cublasLt.h>
#include <cublas_v2.h>
#include <cudnn.h>
#include <cusparse.h>

#include <cstdlib>
#include <dlfcn.h>
#include <string>

using namespace VexaEmulationTest;

namespace {

// Takes cuDNN, cuBLAS, cuBLASLt and cuSPARSE handles through creation, misuse and destruction, and
// checks the status texts against fixed names and against the installed libraries. Each call
// reports in its own library's status type, so the same mistake is expected under different codes:
// a destroyed handle is a bad parameter to cuDNN but not initialized to the others. Handles belong
// to the device current at their creation, so the switches between devices 0 and 1 decide which
// streams they accept.
TEST(EmulatedLibraryHandles, BindStreamsOfTheirDeviceAndRejectDestroyedHandles) {
    ScopedStream stream;
    cudnnHandle_t cudnn = nullptr;
    ASSERT_EQ(cudnnCreate(&cudnn), CUDNN_STATUS_SUCCESS);
    // Starts as a non-null dummy, so reading null back proves that the call wrote it and that a
    // new handle is bound to the default stream.
    cudaStream_t bound = reinterpret_cast<cudaStream_t>(1);
    ASSERT_EQ(cudnnGetStream(cudnn, &bound), CUDNN_STATUS_SUCCESS);
    EXPECT_EQ(bound, nullptr);
    ASSERT_EQ(cudnnSetStream(cudnn, stream), CUDNN_STATUS_SUCCESS);
    ASSERT_EQ(cudnnGetStream(cudnn, &bound), CUDNN_STATUS_SUCCESS);
    EXPECT_EQ(bound, static_cast<cudaStream_t>(stream));

    cublasHandle_t cublas = nullptr;
    ASSERT_EQ(cublasCreate(&cublas), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasSetStream(cublas, stream), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasGetStream(cublas, &bound), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(bound, static_cast<cudaStream_t>(stream));
    cusparseHandle_t cusparse = nullptr;
    ASSERT_EQ(cusparseCreate(&cusparse), CUSPARSE_STATUS_SUCCESS);
    ASSERT_EQ(cusparseSetStream(cusparse, stream), CUSPARSE_STATUS_SUCCESS);
    cublasLtHandle_t cublasLt = nullptr;
    ASSERT_EQ(cublasLtCreate(&cublasLt), CUBLAS_STATUS_SUCCESS);

    // A stream of another device, and a destroyed stream, are refused.
    ASSERT_CUDA_OK(cudaSetDevice(1));
    // Created while device 1 is current, so it belongs to that device, whereas the handles above
    // were made on device 0.
    cudaStream_t foreign = nullptr;
    ASSERT_CUDA_OK(cudaStreamCreate(&foreign));
    ASSERT_CUDA_OK(cudaSetDevice(0));
    EXPECT_EQ(cudnnSetStream(cudnn, foreign), CUDNN_STATUS_BAD_PARAM_STREAM_MISMATCH);
    EXPECT_EQ(cublasSetStream(cublas, foreign), CUBLAS_STATUS_INVALID_VALUE);
    ASSERT_CUDA_OK(cudaStreamDestroy(foreign));
    // The variable still holds the old value, but cuDNN now answers with a plain bad parameter
    // instead of a device mismatch: a destroyed stream is told apart from a live one of another
    // device.
    EXPECT_EQ(cudnnSetStream(cudnn, foreign), CUDNN_STATUS_BAD_PARAM);
    EXPECT_EQ(cusparseSetStream(cusparse, foreign), CUSPARSE_STATUS_INVALID_VALUE);

    ASSERT_EQ(cudnnDestroy(cudnn), CUDNN_STATUS_SUCCESS);
    ASSERT_EQ(cublasDestroy(cublas), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cusparseDestroy(cusparse), CUSPARSE_STATUS_SUCCESS);
    ASSERT_EQ(cublasLtDestroy(cublasLt), CUBLAS_STATUS_SUCCESS);
    // The variables keep their values after the destroy calls, so these calls pass stale handles
    // and expect an error status from each.
    EXPECT_EQ(cudnnDestroy(cudnn), CUDNN_STATUS_BAD_PARAM);
    EXPECT_EQ(cudnnSetStream(cudnn, stream), CUDNN_STATUS_BAD_PARAM);
    EXPECT_EQ(cublasDestroy(cublas), CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(cublasSetStream(cublas, stream), CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(cusparseDestroy(cusparse), CUSPARSE_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(cublasLtDestroy(cublasLt), CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(cudnnCreate(nullptr), CUDNN_STATUS_BAD_PARAM_NULL_POINTER);
    EXPECT_EQ(cublasCreate(nullptr), CUBLAS_STATUS_INVALID_VALUE);
}

TEST(EmulatedLibraryHandles, ReportTheLibrariesStatusTexts) {
    EXPECT_STREQ(cudnnGetErrorString(CUDNN_STATUS_SUCCESS), "CUDNN_STATUS_SUCCESS");
    EXPECT_STREQ(cudnnGetErrorString(CUDNN_STATUS_BAD_PARAM), "CUDNN_STATUS_BAD_PARAM");
    EXPECT_STREQ(cudnnGetErrorString(CUDNN_STATUS_INTERNAL_ERROR), "CUDNN_STATUS_INTERNAL_ERROR");
    EXPECT_STREQ(cublasGetStatusName(CUBLAS_STATUS_ALLOC_FAILED), "CUBLAS_STATUS_ALLOC_FAILED");
    EXPECT_STREQ(cublasLtGetStatusName(CUBLAS_STATUS_NOT_SUPPORTED), "CUBLAS_STATUS_NOT_SUPPORTED");
    EXPECT_STREQ(cusparseGetErrorName(CUSPARSE_STATUS_INVALID_VALUE), "CUSPARSE_STATUS_INVALID_VALUE");
    // The version reported at run time has to match the header this test was compiled with.
    EXPECT_EQ(cudnnGetVersion(), static_cast<size_t>(CUDNN_VERSION));
}

// The installed libraries answer their status-text calls without a GPU, so each emulated text is held
// against the real one for every code around the defined range (unknown codes included).
TEST(EmulatedLibraryHandles, StatusTextsReadAsTheInstalledLibrariesReadThem) {
    using Text = const char *(*)(int);
    // One signature taking an int lets a single loop drive all seven functions, and pass codes
    // that no enumerator has.
    const struct {
        const char *library;
        const char *function;
        Text emulated;
        // Exclusive upper bound: 20 tries codes 0 to 19. cuDNN spreads its codes over the
        // thousands, hence its larger range.
        int codes;
    } cases[] = {
        {"libcudnn.so.9", "cudnnGetErrorString", reinterpret_cast<Text>(&cudnnGetErrorString), 6000},
        {"libcublas.so.13", "cublasGetStatusName", reinterpret_cast<Text>(&cublasGetStatusName), 20},
        {"libcublas.so.13", "cublasGetStatusString", reinterpret_cast<Text>(&cublasGetStatusString), 20},
        {"libcublasLt.so.13", "cublasLtGetStatusName", reinterpret_cast<Text>(&cublasLtGetStatusName), 20},
        {"libcublasLt.so.13", "cublasLtGetStatusString", reinterpret_cast<Text>(&cublasLtGetStatusString), 20},
        {"libcusparse.so.12", "cusparseGetErrorName", reinterpret_cast<Text>(&cusparseGetErrorName), 20},
        {"libcusparse.so.12", "cusparseGetErrorString", reinterpret_cast<Text>(&cusparseGetErrorString), 20},
    };
    // The environment variable takes precedence over the usual install folder.
    const char *cudaHome = std::getenv("CUDA_HOME");
    const std::string folder = std::string(cudaHome != nullptr ? cudaHome : "/usr/local/cuda") + "/lib64/";
    int compared = 0;
    for (const auto &c : cases) {
        // A namespace of its own, so the library's internal calls cannot bind to the emulation's same-named symbols.
        void *library = dlmopen(LM_ID_NEWLM, (folder + c.library).c_str(), RTLD_NOW | RTLD_LOCAL);
        // An absent library is passed over, so a partial toolkit still checks what it has.
        if (library == nullptr) continue;
        const auto real = reinterpret_cast<Text>(dlsym(library, c.function));
        // Once the library is loaded, a missing function is a failure, and the loop below must not
        // call through null.
        ASSERT_NE(real, nullptr) << c.function;
        for (int code = 0; code < c.codes; ++code) EXPECT_STREQ(c.emulated(code), real(code)) << c.function << " " << code;
        // Counts table entries, not libraries: cuBLAS alone adds two.
        ++compared;
        // Closed only after the loop, because the real texts and the function itself live in the
        // library.
        dlclose(library);
    }
    // Reports a skip rather than a pass when nothing at all was compared.
    if (compared == 0) GTEST_SKIP() << "no toolkit libraries in " << folder;
}

}  // namespace
