// Helpers of the emulated cuBLASLt tests: typed device matrices with guard bands, host encodings of
// every element type through the toolkit's own conversions, and descriptor builders.
#pragma once

#include <gtest/gtest.h>

#include <cublasLt.h>
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace LtTest {

// Backs matrix tests with typed device buffers whose host-side values are known exactly.
// DeviceMatrix keeps its values as doubles; randomize rounds them to the element type, upload
// encodes them to raw bytes, and download decodes device bytes back to doubles for comparison. The
// element type decides the byte width, so elementSize, encode and decode have to agree on it for
// each type. makeLayout and setDesc wrap the cuBLASLt calls that describe such buffers and report
// a refused call as a test failure.
inline size_t elementSize(cudaDataType type) {
    switch (type) {
    case CUDA_R_32F:
    case CUDA_R_32I: return 4;
    case CUDA_R_16F:
    case CUDA_R_16BF: return 2;
    default: return 1;
    }
}

/// `value` rounded to `type` and back, as the toolkit's host conversions do it.
inline double representable(cudaDataType type, double value) {
    // The result is what a device element can really hold, so a reference computed from it starts
    // from the same inputs as the device. For example, 1.003 becomes 1.0 as bfloat16, whose step
    // just above 1 is 0.0078125.
    switch (type) {
    case CUDA_R_32F: return static_cast<float>(value);
    case CUDA_R_16F: return __half2float(__float2half(static_cast<float>(value)));
    case CUDA_R_16BF: return __bfloat162float(__float2bfloat16(static_cast<float>(value)));
    case CUDA_R_8F_E4M3: return static_cast<float>(__nv_fp8_e4m3(static_cast<float>(value)));
    case CUDA_R_8F_E5M2: return static_cast<float>(__nv_fp8_e5m2(static_cast<float>(value)));
    // In the default rounding mode ties go to the even integer, so 2.5 becomes 2 and 3.5 becomes
    // 4.
    case CUDA_R_8I: return std::nearbyint(value);
    case CUDA_R_32I: return std::nearbyint(value);
    default: return 0;
    }
}

// Writes exactly elementSize(type) bytes through memcpy, so `out` needs no alignment; an unlisted
// type leaves it untouched.
inline void encode(cudaDataType type, double value, void *out) {
    switch (type) {
    case CUDA_R_32F: { float v = static_cast<float>(value); std::memcpy(out, &v, 4); return; }
    case CUDA_R_16F: { __half v = __float2half(static_cast<float>(value)); std::memcpy(out, &v, 2); return; }
    case CUDA_R_16BF: { __nv_bfloat16 v = __float2bfloat16(static_cast<float>(value)); std::memcpy(out, &v, 2); return; }
    case CUDA_R_8F_E4M3: { __nv_fp8_e4m3 v(static_cast<float>(value)); std::memcpy(out, &v, 1); return; }
    case CUDA_R_8F_E5M2: { __nv_fp8_e5m2 v(static_cast<float>(value)); std::memcpy(out, &v, 1); return; }
    // The integer casts truncate, so values should already be whole and in range, as representable
    // leaves them for a suitable range.
    case CUDA_R_8I: { int8_t v = static_cast<int8_t>(value); std::memcpy(out, &v, 1); return; }
    case CUDA_R_32I: { int32_t v = static_cast<int32_t>(value); std::memcpy(out, &v, 4); return; }
    default: return;
    }
}

// Inverse of encode. Each listed type fits in a double without loss, so comparing decoded values
// adds no rounding of its own.
inline double decode(cudaDataType type, const void *in) {
    switch (type) {
    case CUDA_R_32F: { float v; std::memcpy(&v, in, 4); return v; }
    case CUDA_R_16F: { __half v; std::memcpy(&v, in, 2); return __half2float(v); }
    case CUDA_R_16BF: { __nv_bfloat16 v; std::memcpy(&v, in, 2); return __bfloat162float(v); }
    case CUDA_R_8F_E4M3: { __nv_fp8_e4m3 v; std::memcpy(&v, in, 1); return static_cast<float>(v); }
    case CUDA_R_8F_E5M2: { __nv_fp8_e5m2 v; std::memcpy(&v, in, 1); return static_cast<float>(v); }
    case CUDA_R_8I: { int8_t v; std::memcpy(&v, in, 1); return v; }
    case CUDA_R_32I: { int32_t v; std::memcpy(&v, in, 4); return v; }
    default: return 0;
    }
}

/// A device buffer of `count` elements of `type`, with guard bytes before and after.
class DeviceMatrix {
   public:
    // Bytes on each side of the payload. Ten floats take 40 bytes, so the allocation is 168 bytes
    // and the payload occupies offsets 64 to 103.
    static constexpr size_t guard = 64;
    static constexpr unsigned char pattern = 0x5A;

    DeviceMatrix(cudaDataType type, size_t count) : type(type), count(count), host(count) {
        EXPECT_EQ(cudaMalloc(&base, bytes() + 2 * guard), cudaSuccess);
        // The payload gets the pattern too, not only the guards. Until upload runs, the device
        // therefore does not match `host`, which starts as zeros.
        std::vector<unsigned char> fill(bytes() + 2 * guard, pattern);
        EXPECT_EQ(cudaMemcpy(base, fill.data(), fill.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~DeviceMatrix() { cudaFree(base); }
    DeviceMatrix(const DeviceMatrix &) = delete;
    DeviceMatrix &operator=(const DeviceMatrix &) = delete;

    size_t bytes() const { return count * elementSize(type); }
    void *data() const { return static_cast<char *>(base) + guard; }

    /// Fills every element with a representable random value in [-range, range] and uploads.
    void randomize(std::mt19937 &random, double range) {
        // The generator comes in by reference, so successive matrices draw different values from
        // one seed. For CUDA_R_8I keep `range` at 127 or less, or the cast in encode overflows.
        std::uniform_real_distribution<double> distribution(-range, range);
        for (double &value : host) value = representable(type, distribution(random));
        upload();
    }
    void upload() {
        std::vector<unsigned char> raw(bytes());
        for (size_t i = 0; i < count; ++i) encode(type, host[i], raw.data() + i * elementSize(type));
        EXPECT_EQ(cudaMemcpy(data(), raw.data(), raw.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    // Reads the device only and leaves `host` as it was, so inputs and results can be compared.
    // Work still pending on a non-blocking stream must be synchronized first.
    std::vector<double> download() const {
        std::vector<unsigned char> raw(bytes());
        EXPECT_EQ(cudaMemcpy(raw.data(), data(), raw.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        std::vector<double> values(count);
        for (size_t i = 0; i < count; ++i) values[i] = decode(type, raw.data() + i * elementSize(type));
        return values;
    }
    bool guardsIntact() const {
        std::vector<unsigned char> raw(bytes() + 2 * guard);
        EXPECT_EQ(cudaMemcpy(raw.data(), base, raw.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        // Walks both guards at once: raw[i] moves forward from the start and raw[size - 1 - i]
        // backward from the end, so the payload is never examined.
        for (size_t i = 0; i < guard; ++i)
            if (raw[i] != pattern || raw[raw.size() - 1 - i] != pattern) return false;
        return true;
    }

    const cudaDataType type;
    const size_t count;
    std::vector<double> host;  // the values uploaded

   private:
    void *base = nullptr;
};

/// A layout created with its order, batch count and stride.
inline cublasLtMatrixLayout_t makeLayout(cudaDataType type, uint64_t rows, uint64_t cols, int64_t ld, bool rowMajor,
                                         int32_t batchCount = 1, int64_t stride = 0) {
    // The caller owns the returned handle and has to destroy it.
    cublasLtMatrixLayout_t layout = nullptr;
    EXPECT_EQ(cublasLtMatrixLayoutCreate(&layout, type, rows, cols, ld), CUBLAS_STATUS_SUCCESS);
    const int32_t order = rowMajor ? CUBLASLT_ORDER_ROW : CUBLASLT_ORDER_COL;
    EXPECT_EQ(cublasLtMatrixLayoutSetAttribute(layout, CUBLASLT_MATRIX_LAYOUT_ORDER, &order, sizeof(order)),
              CUBLAS_STATUS_SUCCESS);
    // A single matrix keeps the library's default batch attributes, and `stride` is then ignored.
    // For batches it counts elements, not bytes.
    if (batchCount > 1) {
        EXPECT_EQ(cublasLtMatrixLayoutSetAttribute(layout, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT, &batchCount,
                                                   sizeof(batchCount)),
                  CUBLAS_STATUS_SUCCESS);
        EXPECT_EQ(cublasLtMatrixLayoutSetAttribute(layout, CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET, &stride,
                                                   sizeof(stride)),
                  CUBLAS_STATUS_SUCCESS);
    }
    return layout;
}

// The size passed on is that of the deduced type, so the argument must have the attribute's exact
// type: a plain int literal sends 4 bytes where an int64_t attribute needs 8. ASSERT_EQ returns
// only from this helper, so the calling test continues after a failure.
template <typename Value>
void setDesc(cublasLtMatmulDesc_t desc, cublasLtMatmulDescAttributes_t attribute, Value value) {
    ASSERT_EQ(cublasLtMatmulDescSetAttribute(desc, attribute, &value, sizeof(value)), CUBLAS_STATUS_SUCCESS);
}

}  // namespace LtTest
