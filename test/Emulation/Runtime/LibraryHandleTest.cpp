// Library handles: creation, stream binding, destroyed handles and status texts.
#include "RuntimeTestSupport.h"

#include <cublasLt.h>
#include <cublas_v2.h>
#include <cudnn.h>
#include <cusparse.h>

using namespace VexaEmulationTest;

namespace {

TEST(EmulatedLibraryHandles, BindStreamsOfTheirDeviceAndRejectDestroyedHandles) {
    ScopedStream stream;
    cudnnHandle_t cudnn = nullptr;
    ASSERT_EQ(cudnnCreate(&cudnn), CUDNN_STATUS_SUCCESS);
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
    cudaStream_t foreign = nullptr;
    ASSERT_CUDA_OK(cudaStreamCreate(&foreign));
    ASSERT_CUDA_OK(cudaSetDevice(0));
    EXPECT_EQ(cudnnSetStream(cudnn, foreign), CUDNN_STATUS_BAD_PARAM_STREAM_MISMATCH);
    EXPECT_EQ(cublasSetStream(cublas, foreign), CUBLAS_STATUS_INVALID_VALUE);
    ASSERT_CUDA_OK(cudaStreamDestroy(foreign));
    EXPECT_EQ(cudnnSetStream(cudnn, foreign), CUDNN_STATUS_BAD_PARAM);
    EXPECT_EQ(cusparseSetStream(cusparse, foreign), CUSPARSE_STATUS_INVALID_VALUE);

    ASSERT_EQ(cudnnDestroy(cudnn), CUDNN_STATUS_SUCCESS);
    ASSERT_EQ(cublasDestroy(cublas), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cusparseDestroy(cusparse), CUSPARSE_STATUS_SUCCESS);
    ASSERT_EQ(cublasLtDestroy(cublasLt), CUBLAS_STATUS_SUCCESS);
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
    EXPECT_EQ(cudnnGetVersion(), static_cast<size_t>(CUDNN_VERSION));
}

}  // namespace
